// A stand-in for the Docker Engine API on a Unix socket, for tests of the
// Docker log follower (and, through its executable, for checking it against
// a real Docker client library).
//
// It speaks HTTP/1.1 as the daemon does: GET /version (unversioned); the
// versioned and unversioned forms of GET /containers/json and
// GET /containers/{id}/logs; a versioned request outside
// [min_api_version, api_version] answers 400 "client version ... is too
// old/new" as the daemon does. Log streams are chunked; a container without a
// terminal sends multiplexed frames (8-byte header: stream 1 stdout or 2
// stderr, then the big-endian payload length), one with a terminal raw bytes;
// with timestamps=1 each line starts with its RFC 3339 time and a blank.
// A followed stream stays open (silent once its script is sent) until the
// test closes it or the daemon stops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace skerrywick::pull::testing {

struct LogItem {
  int stream = 1;        // 1 stdout, 2 stderr
  std::string text;      // one line without its line feed, or the raw payload
  bool raw = false;      // sent as it is: no timestamp, no line feed added
};

struct FakeContainer {
  std::string id;
  std::vector<std::string> names;  // "/shop-web-1"
  std::string image;
  std::map<std::string, std::string> labels;
  bool tty = false;
  enum class Stream { kScript, kCloseAtOnce } stream = Stream::kScript;
  std::vector<LogItem> script;  // sent as soon as a stream opens
  bool split_frames = false;    // send each frame in 3-byte chunks
};

struct FakeDockerOptions {
  std::string api_version = "1.47";
  std::string min_api_version = "1.24";
  bool version_endpoint = true;  // false: /version answers 404 (a very old daemon)
  bool ignore_stream_params = false;  // send stdout and stderr whatever was asked
};

class FakeDockerDaemon {
 public:
  FakeDockerDaemon(std::string socket_path, FakeDockerOptions options = {});
  ~FakeDockerDaemon();  // ends every stream and connection
  FakeDockerDaemon(const FakeDockerDaemon&) = delete;
  FakeDockerDaemon& operator=(const FakeDockerDaemon&) = delete;

  const std::string& socket_path() const { return path_; }
  std::string endpoint() const { return "unix://" + path_; }

  void SetContainers(std::vector<FakeContainer> containers);
  // Sends a line to every open stream of the container (as it would print it).
  void Log(const std::string& id, int stream, const std::string& text);
  // Ends the container's open streams (the container stopped).
  void CloseStreams(const std::string& id);
  // Open log streams of a container right now.
  int OpenStreams(const std::string& id);
  // Waits (bounded) until the container has `n` open streams.
  bool WaitForStreams(const std::string& id, int n);
  // Every request target received, in order ("/v1.47/containers/json").
  std::vector<std::string> Targets();

 private:
  struct Conn;
  void acceptLoop();
  void serve(Conn* conn);
  bool respond(Conn* conn, const std::string& method, const std::string& target);
  void streamLogs(Conn* conn, const FakeContainer& c, bool stdout_on, bool stderr_on, bool timestamps);
  std::string frame(const FakeContainer& c, const LogItem& item, bool timestamps) const;

  std::string path_;
  FakeDockerOptions options_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FakeContainer> containers_;
  std::vector<std::string> targets_;
  std::vector<Conn*> conns_;  // owned; joined in the destructor
};

}  // namespace skerrywick::pull::testing
