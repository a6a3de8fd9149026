/*
 * Serves a fake Docker Engine HTTP API on a Unix socket. The constructor binds the socket and
 * starts an accept thread. Each accepted connection gets a Conn and its own thread running serve,
 * which reads request heads, records their targets and passes each one to respond. A logs request
 * moves into streamLogs, which sends the container's script, marks the Conn as an open stream and
 * blocks on cv_ until the stream is closed or the daemon stops. Log, CloseStreams and OpenStreams
 * act on open streams from the test's thread under mu_, which guards containers_, targets_, conns_
 * and every Conn's stream fields.
 */
#include "fake_docker.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/time.h"

namespace skerrywick::pull::testing {

// Per-connection state: fd and thread are set when the connection is accepted. The stream fields
// are written by streamLogs and read by Log, CloseStreams and OpenStreams, all under mu_.
struct FakeDockerDaemon::Conn {
  int fd = -1;
  std::thread thread;
  std::mutex write_mu;
  std::string container;  // the followed container, if any
  bool tty = false;
  // These defaults are always overwritten by streamLogs from the query before open_stream is set.
  bool stdout_on = true, stderr_on = true, timestamps = false;
  bool split = false;
  // Set while streamLogs still holds mu_, and only seen by other threads once streamLogs waits on
  // cv_, so Log's lines always come after the script.
  bool open_stream = false;
  // Set by CloseStreams or by a failed send in Log; it wakes the streamLogs wait for this
  // connection.
  bool closed = false;
};

namespace {

#if defined(MSG_NOSIGNAL)
// With MSG_NOSIGNAL, a send to a peer that has gone returns an error instead of raising SIGPIPE,
// which would end the test process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on each connection
#endif

// Loops because send may write only part of the data. Returns false on an error or a zero return,
// and the caller does not learn how much was already written.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Wraps data as one HTTP/1.1 chunk: hex length, CRLF, data, CRLF. For example, "hello" becomes
// "5\r\nhello\r\n". An empty view yields "0\r\n\r\n", the terminating chunk.
std::string Chunk(std::string_view data) {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  return common::Cat(head, data, "\r\n");
}

// Scans the &-separated pairs for the first key equal to name, with no URL decoding. The value is
// false if it is empty, "0", "no", "false" or "none", and true otherwise. def is used only when
// the key is absent. For example, "stdout=1&stderr=0" gives stderr false, and a bare "stdout" with
// no '=' gives false.
bool BoolParam(const std::string& query, const std::string& name, bool def) {
  std::size_t at = 0;
  while (at < query.size()) {
    std::size_t amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // at is advanced before the key test, so the continue below still moves on to the next pair.
    at = amp == std::string::npos ? query.size() : amp + 1;
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    return !(v.empty() || v == "0" || v == "no" || v == "false" || v == "none");
  }
  return def;
}

// Returns major and minor so that pair ordering compares major first: "1.9" gives (1,9), which is
// less than (1,24) from "1.24". Parts that fail to parse stay 0.
std::pair<int, int> Version(const std::string& v) {
  int a = 0, b = 0;
  std::sscanf(v.c_str(), "%d.%d", &a, &b);
  return {a, b};
}

}  // namespace

// Unlinks any leftover socket file first, because bind fails on an existing path. A failed bind or
// listen aborts the process.
FakeDockerDaemon::FakeDockerDaemon(std::string socket_path, FakeDockerOptions options)
    : path_(std::move(socket_path)), options_(std::move(options)) {
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    std::perror("fake docker: bind");
    std::abort();
  }
  // Started last, once listen_fd_ is listening. It captures this, and the destructor joins it
  // before any member is torn down.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// stopping_ is set before the shutdown, so the failing accept in acceptLoop returns instead of
// retrying. The acceptor is joined before conns_ is copied, so no connection can be added
// afterwards.
FakeDockerDaemon::~FakeDockerDaemon() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<Conn*> conns;
  {
    std::lock_guard lock(mu_);
    // Shutting down every socket under mu_ makes blocked recv calls in serve return. notify_all,
    // with stopping_ set, wakes every streamLogs wait. The joins happen outside the lock because
    // streamLogs must reacquire mu_ to leave its wait.
    conns = conns_;
    for (Conn* c : conns) ::shutdown(c->fd, SHUT_RDWR);
    cv_.notify_all();
  }
  for (Conn* c : conns) {
    // A Conn's fd is closed and the Conn freed only after its thread has ended.
    c->thread.join();
    ::close(c->fd);
    delete c;
  }
  ::unlink(path_.c_str());
}

// Runs until stopping_ is set. An accept error while not stopping is simply retried.
void FakeDockerDaemon::acceptLoop() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
#if defined(SO_NOSIGPIPE)
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    // stopping_ is checked again under mu_, so a connection accepted during shutdown is closed
    // instead of getting a thread.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto* c = new Conn();
    c->fd = fd;
    conns_.push_back(c);
    // The thread is assigned while mu_ is held, so the destructor never copies a Conn whose thread
    // has not been set.
    c->thread = std::thread([this, c] { serve(c); });
  }
}

// Reads until a header block ends in a blank line and keeps any extra bytes in buf for the next
// request. Requests are treated as having no body. Returns when the peer closes, recv fails, or
// respond returns false.
void FakeDockerDaemon::serve(Conn* conn) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(conn->fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    // The method is the text before the first space, and the target runs to the next space. For
    // example, "GET /v1.47/containers/json HTTP/1.1" gives "/v1.47/containers/json".
    std::string method = head.substr(0, head.find(' '));
    std::size_t t0 = head.find(' ') + 1;
    std::string target = head.substr(t0, head.find(' ', t0) - t0);
    {
      std::lock_guard lock(mu_);
      // Recorded before responding, so Targets() also lists requests that were answered with an
      // error.
      targets_.push_back(target);
    }
    if (!respond(conn, method, target)) return;
  }
}

// Returns whether the connection may take another request. Plain replies return SendAll's result,
// and a matched logs request always returns false.
bool FakeDockerDaemon::respond(Conn* conn, const std::string& method, const std::string& target) {
  auto reply = [&](int status, const char* reason, const std::string& body) {
    return SendAll(conn->fd, common::Cat("HTTP/1.1 ", status, " ", reason,
                                         "\r\nApi-Version: ", options_.api_version,
                                         "\r\nContent-Type: application/json\r\nServer: Docker/27.0.0 (linux)"
                                         "\r\nContent-Length: ", body.size(), "\r\n\r\n", body));
  };
  auto message = [](const std::string& text) { return nlohmann::json{{"message", text}}.dump() + "\n"; };
  // Any method other than GET gets 405 before the path is looked at.
  if (method != "GET") return reply(405, "Method Not Allowed", message("page not found"));
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);

  // Both paths are matched only in unversioned form. "/v1.47/version" passes through the version
  // prefix below and ends in 404. /_ping answers "OK" even when version_endpoint is off.
  if (path == "/version" || path == "/_ping") {
    if (path == "/_ping") return reply(200, "OK", "OK");
    if (!options_.version_endpoint) return reply(404, "Not Found", message("page not found"));
    nlohmann::json v{{"Version", "27.0.0"}, {"ApiVersion", options_.api_version},
                     {"MinAPIVersion", options_.min_api_version}, {"Os", "linux"}, {"Arch", "amd64"},
                     {"GitCommit", "0000000"}, {"GoVersion", "go1.22.0"}, {"KernelVersion", "6.1.0"}};
    return reply(200, "OK", v.dump() + "\n");
  }
  // Strips a "/vX.Y" prefix. For "/v1.47/containers/json", slash is 6, version is "1.47" and path
  // becomes "/containers/json".
  if (path.starts_with("/v")) {
    std::size_t slash = path.find('/', 1);
    std::string version = path.substr(2, slash - 2);
    path = path.substr(slash);
    // Versions outside [min_api_version, api_version] get 400; equal versions pass both tests.
    if (Version(version) < Version(options_.min_api_version)) {
      return reply(400, "Bad Request",
                   message(common::Cat("client version ", version, " is too old. Minimum supported API version is ",
                                       options_.min_api_version, ", please upgrade your client to a newer version")));
    }
    if (Version(version) > Version(options_.api_version)) {
      return reply(400, "Bad Request",
                   message(common::Cat("client version ", version, " is too new. Maximum supported API version is ",
                                       options_.api_version)));
    }
  }
  // Copied under mu_, so SetContainers can replace the list while this request is answered from
  // the copy.
  std::vector<FakeContainer> containers;
  {
    std::lock_guard lock(mu_);
    containers = containers_;
  }
  if (path == "/containers/json") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : containers) {
      list.push_back({{"Id", c.id}, {"Names", c.names}, {"Image", c.image}, {"ImageID", "sha256:" + c.id},
                      {"Command", "/bin/app"}, {"Created", 1700000000}, {"Ports", nlohmann::json::array()},
                      {"Labels", c.labels}, {"State", "running"}, {"Status", "Up 5 minutes"},
                      {"HostConfig", {{"NetworkMode", "default"}}}, {"NetworkSettings", {{"Networks", nlohmann::json::object()}}},
                      {"Mounts", nlohmann::json::array()}});
    }
    return reply(200, "OK", list.dump() + "\n");
  }
  if (path.starts_with("/containers/") && path.ends_with("/logs")) {
    // 12 is the length of "/containers/" and 5 the length of "/logs". For example,
    // "/containers/web/logs" gives "web".
    std::string id = path.substr(12, path.size() - 12 - 5);
    for (const auto& c : containers) {
      // Matches the exact id, or the first name with its leading slash: "web" matches names
      // {"/web"}. Later names are never tried.
      if (c.id != id && (c.names.empty() || c.names.front() != "/" + id)) continue;
      // With ignore_stream_params, both streams are sent whatever the query says. Otherwise a
      // stream is sent only if its parameter is present and true.
      bool all = options_.ignore_stream_params;
      streamLogs(conn, c, all || BoolParam(query, "stdout", false), all || BoolParam(query, "stderr", false),
                 BoolParam(query, "timestamps", false));
      return false;  // a log stream ends its connection
    }
    return reply(404, "Not Found", message("No such container: " + id));
  }
  return reply(404, "Not Found", message("page not found"));
}

// Unless item.raw is set, prefixes the current time when timestamps is on and appends a line feed.
// A tty container gets the payload alone. Otherwise an 8-byte header carries the stream in byte 0,
// zeros in bytes 1 to 3, and the big-endian length in bytes 4 to 7. For example, "hello\n" on
// stderr gets the header 02 00 00 00 00 00 00 06.
std::string FakeDockerDaemon::frame(const FakeContainer& c, const LogItem& item, bool timestamps) const {
  std::string payload = item.text;
  if (!item.raw) {
    if (timestamps) payload = common::FormatRFC3339(common::Now()) + " " + payload;
    payload += "\n";
  }
  if (c.tty) return payload;
  std::string head(8, '\0');
  head[0] = static_cast<char>(item.stream);
  auto n = static_cast<uint32_t>(payload.size());
  head[4] = static_cast<char>(n >> 24);
  head[5] = static_cast<char>(n >> 16);
  head[6] = static_cast<char>(n >> 8);
  head[7] = static_cast<char>(n);
  return head + payload;
}

void FakeDockerDaemon::streamLogs(Conn* conn, const FakeContainer& c, bool stdout_on, bool stderr_on,
                                  bool timestamps) {
  const char* type = c.tty ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream";
  if (!SendAll(conn->fd, common::Cat("HTTP/1.1 200 OK\r\nApi-Version: ", options_.api_version,
                                     "\r\nContent-Type: ", type, "\r\nTransfer-Encoding: chunked\r\n\r\n"))) {
    return;
  }
  // Sends the headers and then the terminating chunk, so the body ends before any log. The
  // connection still ends, because respond returns false.
  if (c.stream == FakeContainer::Stream::kCloseAtOnce) {
    SendAll(conn->fd, "0\r\n\r\n");
    return;
  }
  // mu_ stays held from here until cv_.wait. This keeps Log from interleaving lines with the
  // script, and keeps CloseStreams from closing the stream before the script is sent.
  std::unique_lock lock(mu_);
  conn->container = c.id;
  conn->tty = c.tty;
  conn->stdout_on = stdout_on;
  conn->stderr_on = stderr_on;
  conn->timestamps = timestamps;
  conn->split = c.split_frames;
  conn->open_stream = true;
  cv_.notify_all();
  // Skips items on a stream that was not asked for. With split_frames, each frame goes out as
  // 3-byte chunks: a 14-byte frame becomes chunks of 3, 3, 3, 3 and 2 bytes, splitting headers
  // across reads.
  auto send = [&](const LogItem& item) {
    if ((item.stream == 1 && !stdout_on) || (item.stream == 2 && !stderr_on)) return true;
    std::string f = frame(c, item, timestamps);
    if (!c.split_frames) return SendAll(conn->fd, Chunk(f));
    for (std::size_t i = 0; i < f.size(); i += 3) {
      if (!SendAll(conn->fd, Chunk(std::string_view(f).substr(i, 3)))) return false;
    }
    return true;
  };
  // A failed send stops the script but not the wait below.
  for (const auto& item : c.script) {
    if (!send(item)) break;
  }
  // Silent until the test closes the stream, the client goes or the daemon stops.
  cv_.wait(lock, [&] { return conn->closed || stopping_.load(); });
  conn->open_stream = false;
  // The terminating chunk is sent only after a close. When the daemon stops, the socket has
  // already been shut down.
  if (conn->closed) SendAll(conn->fd, "0\r\n\r\n");
  cv_.notify_all();
}

void FakeDockerDaemon::SetContainers(std::vector<FakeContainer> containers) {
  std::lock_guard lock(mu_);
  containers_ = std::move(containers);
}

// Frames the line for each connection that follows id, using that connection's tty and timestamps
// settings through a FakeContainer with only tty set. Lines go out as whole chunks even for
// split_frames containers. A failed send marks the stream closed and wakes its streamLogs thread.
void FakeDockerDaemon::Log(const std::string& id, int stream, const std::string& text) {
  std::lock_guard lock(mu_);
  for (Conn* c : conns_) {
    if (!c->open_stream || c->container != id) continue;
    if ((stream == 1 && !c->stdout_on) || (stream == 2 && !c->stderr_on)) continue;
    FakeContainer shape;
    shape.tty = c->tty;
    std::string f = frame(shape, LogItem{stream, text}, c->timestamps);
    if (!SendAll(c->fd, Chunk(f))) {
      c->closed = true;
      cv_.notify_all();
    }
  }
}

void FakeDockerDaemon::CloseStreams(const std::string& id) {
  std::lock_guard lock(mu_);
  for (Conn* c : conns_) {
    // Only connections that are currently streaming this container are marked, so later streams of
    // the same id stay open.
    if (c->open_stream && c->container == id) c->closed = true;
  }
  cv_.notify_all();
}

// Counts connections streaming id. A non-blocking MSG_PEEK returning 0 means the peer reached end
// of file; a result of -1 (nothing to read yet) or available data still counts as open.
int FakeDockerDaemon::OpenStreams(const std::string& id) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (Conn* c : conns_) {
    if (c->open_stream && c->container == id) {
      // A client that went away counts as closed.
      char b;
      ssize_t r = ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0) continue;
      ++n;
    }
  }
  return n;
}

// Polls every 10 ms for up to 10 seconds, then checks once more, so a count reached right at the
// deadline still returns true.
bool FakeDockerDaemon::WaitForStreams(const std::string& id, int n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (OpenStreams(id) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return OpenStreams(id) == n;
}

// Returns a copy taken under mu_, in arrival order across all connections.
std::vector<std::string> FakeDockerDaemon::Targets() {
  std::lock_guard lock(mu_);
  return targets_;
}

}  // namespace skerrywick::pull::testing
