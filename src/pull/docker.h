// The Docker log follower: the runner of a "docker" pull source.
//
// It talks to the Docker Engine API over the daemon's Unix socket
// ("unix:///var/run/docker.sock") or TCP ("tcp://host:port"), lists the
// running containers every `discoverEvery`, and follows the log stream of
// each one whose name contains `nameFilter` from the moment it is found.
// Every line becomes a log record (timestamp from Docker, body and severity
// from decodeStructuredLine, resource name the container's name, attributes
// "container.id", "container.name", "container.image.name",
// "docker.container.service" (from the compose label) and "log.iostream").
//
// The API version is negotiated once per client: the daemon's own version
// (from the unversioned GET /version), capped at the newest version this
// client was checked against, never below the daemon's minimum; a daemon that
// does not say gets 1.41.
//
// Stopping the source ends every follow at once, also on a silent stream.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "pull/controller.h"
#include "pull/http.h"
#include "pull/lines.h"
#include "pull/sink.h"

namespace skerrywick::pull {

// The newest Docker Engine API version this client was checked against, and
// the version spoken to a daemon that does not tell its own.
inline constexpr std::string_view kNewestDockerAPI = "1.52";
inline constexpr std::string_view kFallbackDockerAPI = "1.41";

struct DockerContainer {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image;
  common::StringMap Labels;
};

// The container's first name without its leading "/", else the first 12
// characters of its id.
std::string displayName(const DockerContainer& c);

// The version to speak to a daemon that offers `api` and accepts no older
// than `min` (either may be empty when unknown).
std::string negotiateDockerAPI(std::string_view api, std::string_view min);

class DockerClient {
 public:
  // "unix://<path>", "tcp://host:port" or "http://host:port".
  static common::Result<std::unique_ptr<DockerClient>> New(std::string_view endpoint);

  // The running containers (10 seconds at most, or until `deadline`).
  common::Result<std::vector<DockerContainer>> listContainers(
      const common::Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Follows a container's log from now on, handing each piece of the stream
  // to `body` until the stream ends. `opened` tells whether the stream was
  // opened (a failure before that is an open failure).
  common::Status followLogs(const common::Context& ctx, const std::string& id, bool stdout_on, bool stderr_on,
                            const BodyFn& body, bool* opened);
  // The version in use ("1.47"); asks the daemon the first time.
  common::Result<std::string> apiVersion(const common::Context& ctx,
                                         std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  DockerClient() = default;
  HttpGet request(std::string path) const;

  std::string unix_socket_;
  std::string host_;
  std::mutex mu_;
  std::optional<std::string> version_;
};

// Decodes a container log stream: the multiplexed frames of a container
// without a terminal (8-byte headers naming stdout or stderr) or the raw
// lines of one with a terminal, told apart by the first byte. Each line goes
// to the callback without its Docker timestamp, which becomes the line's time.
class DockerStreamDecoder {
 public:
  using LineFn = std::function<common::Status(std::string_view stream, std::string_view line, common::Time ts)>;
  explicit DockerStreamDecoder(LineFn fn) : fn_(std::move(fn)) {}
  // A callback's error stops the decoding and is returned.
  common::Status Feed(std::string_view data);
  // The end of the stream: an unfinished frame or line is dropped; a stream
  // that ends inside an oversized frame is an error.
  common::Status Finish();

 private:
  common::Status emitPayload();
  common::Status emit(std::string_view stream, std::string_view line);

  enum class Mode { kUnknown, kMultiplexed, kTTY };
  LineFn fn_;
  Mode mode_ = Mode::kUnknown;
  std::string header_;
  std::string payload_;
  std::size_t need_ = 0;  // payload bytes still to come
  std::size_t skip_ = 0;  // bytes of an oversized frame still to discard
  std::string_view stream_ = "stdout";
  LineAssembler tty_;
};

class DockerLogFollower : public Runner {
 public:
  static common::Result<std::unique_ptr<DockerLogFollower>> New(std::shared_ptr<Sink> sink);
  ~DockerLogFollower() override;

  void Run(const common::Context& ctx) override;
  // One discovery pass: follows every matching container not yet followed.
  void discover(const common::Context& ctx);
  // Waits for every follow thread (they end once `ctx` is cancelled).
  void joinAll();

 private:
  explicit DockerLogFollower(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  void follow(const common::Context& ctx, const DockerContainer& c, const std::string& name);
  void joinFinished();

  struct FollowThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<Sink> sink_;
  std::unique_ptr<DockerClient> client_;
  std::string name_filter_;
  std::string severity_;
  bool stdout_ = true;
  bool stderr_ = true;
  common::Duration discover_every_{};

  std::mutex mu_;
  std::set<std::string> following_;
  std::vector<FollowThread> threads_;  // discover's thread only
};

// Lists the daemon's containers and tells which match; never fails.
ProbeResult probeDocker(const common::Context& ctx, std::chrono::steady_clock::time_point deadline,
                        const storage::PullSource& source);

}  // namespace skerrywick::pull
