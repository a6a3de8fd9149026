#include "netutil/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "netutil/http_wire.h"
#include "netutil/sys.h"

namespace skerrywick::netutil {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using common::Cat;
using common::Error;
using common::Fail;
using common::Ok;

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (common::EqualsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

constexpr int64_t kNoDeadline = INT64_MAX;
// How long a connection that we close after an error reply keeps reading
// (and dropping) what the client still sends, so that it sees the reply
// rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;
// Replies are written in pieces of at most this size; each piece that goes
// out moves the write deadline on.
constexpr std::size_t kWriteSlice = 64 * 1024;

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One accepted connection as the server's bookkeeping sees it.
struct Conn {
  enum State { kIdle, kActive };
  uint64_t id = 0;
  int fd = -1;
  std::atomic<int> state{kIdle};
  // Steady-clock ns. Past `deadline` the watchdog stops the reading side (the
  // read in progress ends; an answer can still be written); past
  // `write_deadline` it cuts the connection off.
  std::atomic<int64_t> deadline{kNoDeadline};
  std::atomic<int64_t> write_deadline{kNoDeadline};
  std::atomic<bool> timed_out{false};  // a read deadline passed
  std::atomic<bool> cut{false};        // cut off by the server
  bool closed_by_server = false;       // closed as idle at shutdown; guarded by the server's mutex
};

int64_t DeadlineIn(std::chrono::milliseconds d) {
  return d.count() > 0 ? NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() : kNoDeadline;
}

// The text of a failed body read, for handlers that answer it themselves.
std::string BodyErrorText(const error_code& ec, bool timed_out) {
  if (timed_out) return "i/o timeout";
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == net::error::eof ||
      ec == net::ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) return "malformed chunked encoding";
  return ec.message();
}

// Whether a request target is one a server can answer: a path ("/..."), an
// absolute URL ("http://host/..."), or "*" for OPTIONS.
bool TargetAllowed(std::string_view method, std::string_view target) {
  if (target.starts_with('/')) return true;
  if (target == "*") return method == "OPTIONS";
  std::size_t scheme_end = target.find("://");
  return scheme_end != std::string_view::npos && scheme_end > 0 &&
         target.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos;
}

// Stops sending, then reads and drops what the client still sends for a
// short while, so a reply written just before is not lost to a reset.
void LingerClose(int fd, std::chrono::milliseconds budget) {
  ::shutdown(fd, SHUT_WR);
  auto end = std::chrono::steady_clock::now() + budget;
  std::size_t total = 0;
  char scratch[16 * 1024];
  while (total < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

common::Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(Cat("open ", path, ": ", ErrnoText(errno)));
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool err = std::ferror(f) != 0;
  std::fclose(f);
  if (err) return Fail(Cat("read ", path, ": ", ErrnoText(EIO)));
  return out;
}

// The reason of the last OpenSSL failure, for error texts.
std::string SslErrorText(const error_code& ec) {
  std::string msg = ec.message();
  ERR_clear_error();
  return msg;
}

common::Result<std::unique_ptr<net::ssl::context>> LoadTls(const TlsFiles& files) {
  auto cert = ReadFile(files.cert_file);
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(files.key_file);
  if (!key) return Fail(key.error());
  std::unique_ptr<net::ssl::context> ctx;
  try {
    ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Fail(Cat("tls: ", e.what()));
  }
  error_code ec;
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_compression |
                       net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                       net::ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_verify_mode(net::ssl::verify_none, ec);
  // The key first: a certificate that does not match it then shows as a
  // missing key in the check below, with a clearer text.
  ctx->use_private_key(net::buffer(*key), net::ssl::context::pem, ec);
  if (ec) return Fail(Cat("tls: failed to load private key from ", files.key_file, ": ", SslErrorText(ec)));
  ctx->use_certificate_chain(net::buffer(*cert), ec);
  if (ec) return Fail(Cat("tls: failed to load certificate chain from ", files.cert_file, ": ", SslErrorText(ec)));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return ctx;
}

class ServerImpl;

// One connection's request loop; also the handler's ResponseWriter.
template <class Stream>
class Session final : public ResponseWriter {
 public:
  Session(ServerImpl& srv, Conn& conn, Stream& stream, bool tls, std::string remote_addr, std::string remote_ip)
      : srv_(srv),
        conn_(conn),
        stream_(stream),
        tls_(tls),
        remote_addr_(std::move(remote_addr)),
        remote_ip_(std::move(remote_ip)) {}

  void Run();

  void SetHeader(std::string_view name, std::string_view value) override {
    if (!ValidHeaderName(name)) return;
    std::erase_if(headers_, [&](const auto& h) { return common::EqualsIgnoreCase(h.first, name); });
    headers_.emplace_back(std::string(name), CleanHeaderValue(value));
  }
  Status Write(int status, std::string_view body) override;
  Status BeginStream(int status) override;
  Status WriteChunk(std::string_view data) override;
  bool started() const override { return started_; }
  bool stopping() const override;
  bool Closed() const override;
  void Abort() override {
    failed_ = true;
    close_after_ = true;
  }
  void LimitSendBuffer(std::size_t bytes) override {
    int n = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
    (void)setsockopt(conn_.fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
  }

 private:
  // Reads the next request; false ends the connection (after any error reply).
  bool ReadRequest(HttpRequest& req);
  bool ReadHeader(http::request_parser<http::string_body>& parser);
  bool ReadBody(http::request_parser<http::string_body>& parser, HttpRequest& req);
  void FillRequest(http::request_parser<http::string_body>& parser, HttpRequest& req);
  void OnReadError(const error_code& ec);
  void ReplyErrorAndClose(int status, std::string_view body);
  void CallHandler(const HttpRequest& req);
  void FinishResponse();
  Status StartReply(int status);
  std::string Head(int status, bool has_body, const std::string* content_length);
  template <class Buffers>
  Status Send(const Buffers& buffers);

  ServerImpl& srv_;
  Conn& conn_;
  Stream& stream_;
  const bool tls_;
  const std::string remote_addr_;
  const std::string remote_ip_;
  beast::flat_buffer buf_;

  // The current request and its reply.
  int version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool started_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool body_allowed_ = true;
  bool failed_ = false;
  bool close_after_ = false;
};

class ServerImpl final : public HttpServer {
 public:
  ServerImpl(Handler handler, ServerOptions options, std::unique_ptr<net::ssl::context> ssl, int wake_r, int wake_w)
      : handler_(std::move(handler)), options_(std::move(options)), ssl_(std::move(ssl)), wake_r_(wake_r), wake_w_(wake_w) {
    // The watchdog looks a few times per shortest time limit, at least once a second.
    std::chrono::milliseconds shortest{0};
    for (auto t : {options_.idle_timeout, options_.header_timeout, options_.write_timeout}) {
      if (t.count() > 0 && (shortest.count() == 0 || t < shortest)) shortest = t;
    }
    if (shortest.count() > 0) {
      watchdog_tick_ = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                             std::chrono::seconds(1));
      watchdog_ = std::thread([this] { Watchdog(); });
    }
  }
  ~ServerImpl() override;

  Status Serve(Listener listener) override;
  Status Shutdown(std::chrono::steady_clock::time_point deadline) override;

  // Used by the sessions.
  const Handler& handler() const { return handler_; }
  const ServerOptions& options() const { return options_; }
  bool stopping() const { return stopping_.load(); }
  // Waiting for the next request; false when the connection should end.
  bool EnterIdle(Conn& c) {
    std::lock_guard lk(mu_);
    if (stopping_ || c.closed_by_server) return false;
    c.state = Conn::kIdle;
    Touch(c);
    return true;
  }
  // The first bytes of a request arrived: from now on the header deadline
  // runs. False when shutdown closed the connection meanwhile.
  bool EnterActive(Conn& c) {
    std::lock_guard lk(mu_);
    if (c.closed_by_server) return false;
    c.state = Conn::kActive;
    if (options_.header_timeout.count() > 0) c.deadline = DeadlineIn(options_.header_timeout);
    return true;
  }
  // Progress on a read: the idle deadline starts again.
  void Touch(Conn& c) { c.deadline = DeadlineIn(options_.idle_timeout); }
  static void ClearDeadline(Conn& c) { c.deadline = kNoDeadline; }
  // Progress on a write (or its start): the write deadline starts again.
  void TouchWrite(Conn& c) { c.write_deadline = DeadlineIn(options_.write_timeout); }
  static void EndWrite(Conn& c) { c.write_deadline = kNoDeadline; }

 private:
  Status AcceptLoop(int lfd);
  void StartConn(int fd);
  void RunConn(const std::shared_ptr<Conn>& conn);
  template <class Stream>
  void RunSession(Conn& conn, Stream& stream, bool tls, std::string addr, std::string ip);
  bool TlsAccept(beast::ssl_stream<tcp::socket>& stream, Conn& conn, const std::string& addr);
  void Unregister(const Conn& conn);
  void BeginStopLocked();
  void CutAllLocked();
  void JoinFinishedLocked();
  void Watchdog();

  const Handler handler_;
  const ServerOptions options_;
  const std::unique_ptr<net::ssl::context> ssl_;
  net::io_context ioc_;  // owns the socket objects; only blocking calls are made on them
  const int wake_r_, wake_w_;  // readable once shutdown began

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;  // serving_ or live_ changed
  int serving_ = 0;             // Serve calls in their accept loop
  int live_ = 0;                // connection threads not yet ended
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;  // whose sockets are still open
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;  // threads that ended and wait to be joined
  bool watchdog_stop_ = false;
  std::chrono::milliseconds watchdog_tick_{1000};
  std::condition_variable watchdog_cv_;
  std::thread watchdog_;
};

// ---- Session ----

template <class Stream>
bool Session<Stream>::stopping() const {
  return srv_.stopping();
}

template <class Stream>
bool Session<Stream>::Closed() const {
  if (failed_ || conn_.cut.load()) return true;
  short events = POLLIN;
  short gone = POLLHUP | POLLERR | POLLNVAL;
#ifdef POLLRDHUP
  events |= POLLRDHUP;
  gone |= POLLRDHUP;
#endif
  pollfd p{conn_.fd, events, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & gone) return true;
  if (p.revents & POLLIN) {
    char b;
    ssize_t n = ::recv(conn_.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
#ifndef POLLRDHUP
    // Without a way to see the peer's FIN behind pending bytes: over TLS the
    // only thing a client sends during a stream is its closing alert.
    if (tls_) return true;
#endif
  }
  return false;
}

template <class Stream>
template <class Buffers>
Status Session<Stream>::Send(const Buffers& buffers) {
  if (failed_ || conn_.cut.load()) {
    failed_ = true;
    return Fail(kErrConnClosed);
  }
  error_code ec;
  // Each piece that went out moves the deadline on; a client that reads
  // nothing for the whole write time-out is cut off by the watchdog.
  net::write(
      stream_, buffers,
      [this](const error_code& e, std::size_t) -> std::size_t {
        if (e) return 0;
        srv_.TouchWrite(conn_);
        return kWriteSlice;
      },
      ec);
  ServerImpl::EndWrite(conn_);
  if (ec || conn_.cut.load()) {
    failed_ = true;
    std::string why = ec ? ec.message() : "cut off";
    return Fail(Error(kErrConnClosed, Cat(kErrConnClosed.text, ": ", why)));
  }
  return Ok();
}

template <class Stream>
std::string Session<Stream>::Head(int status, bool has_body, const std::string* content_length) {
  std::string h = Cat("HTTP/1.1 ", status, " ", StatusText(status), "\r\n");
  bool have_type = false, have_date = false;
  const std::string* connection = nullptr;  // the handler's own Connection header
  for (const auto& [k, v] : headers_) {
    if (common::EqualsIgnoreCase(k, "Content-Length") || common::EqualsIgnoreCase(k, "Transfer-Encoding")) continue;
    if (common::EqualsIgnoreCase(k, "Connection")) {
      connection = &v;
      continue;
    }
    have_type = have_type || common::EqualsIgnoreCase(k, "Content-Type");
    have_date = have_date || common::EqualsIgnoreCase(k, "Date");
    h.append(k).append(": ").append(v).append("\r\n");
  }
  if (!have_type && has_body) h.append("Content-Type: text/plain; charset=utf-8\r\n");
  if (!have_date) h.append("Date: ").append(HttpDate(std::chrono::system_clock::now())).append("\r\n");
  if (content_length != nullptr) h.append("Content-Length: ").append(*content_length).append("\r\n");
  if (chunked_) h.append("Transfer-Encoding: chunked\r\n");
  // The connection's fate wins over what the handler set.
  if (close_after_) {
    h.append("Connection: close\r\n");
  } else if (connection != nullptr && !connection->empty()) {
    h.append("Connection: ").append(*connection).append("\r\n");
  } else if (version_ < 11) {
    h.append("Connection: keep-alive\r\n");
  }
  h.append("\r\n");
  return h;
}

template <class Stream>
Status Session<Stream>::StartReply(int status) {
  if (started_) return Fail("http: reply already started");
  if (status < 200 || status > 999) return Fail(Cat("http: invalid status code ", status));
  started_ = true;
  body_allowed_ = status != 204 && status != 304;
  for (const auto& [k, v] : headers_) {
    if (common::EqualsIgnoreCase(k, "Connection") && HeaderHasToken(v, "close")) close_after_ = true;
  }
  if (srv_.stopping()) close_after_ = true;
  return Ok();
}

template <class Stream>
Status Session<Stream>::Write(int status, std::string_view body) {
  if (auto s = StartReply(status); !s) return s;
  if (!body_allowed_) return Send(net::buffer(Head(status, false, nullptr)));
  std::string length = std::to_string(body.size());
  std::string head = Head(status, !body.empty(), &length);
  if (head_ || body.empty()) return Send(net::buffer(head));
  return Send(std::array<net::const_buffer, 2>{net::buffer(head), net::buffer(body.data(), body.size())});
}

template <class Stream>
Status Session<Stream>::BeginStream(int status) {
  if (auto s = StartReply(status); !s) return s;
  streaming_ = true;
  chunked_ = version_ >= 11 && body_allowed_;
  // An HTTP/1.0 client learns where the body ends from the connection closing.
  if (!chunked_ && body_allowed_ && !head_) close_after_ = true;
  return Send(net::buffer(Head(status, false, nullptr)));
}

template <class Stream>
Status Session<Stream>::WriteChunk(std::string_view data) {
  if (!streaming_) return Fail("http: WriteChunk before BeginStream");
  if (failed_ || conn_.cut.load()) {
    failed_ = true;
    return Fail(kErrConnClosed);
  }
  if (data.empty() || head_ || !body_allowed_) return Ok();
  if (!chunked_) return Send(net::buffer(data.data(), data.size()));
  char size_line[24];
  int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
  return Send(std::array<net::const_buffer, 3>{net::buffer(size_line, static_cast<std::size_t>(n)),
                                               net::buffer(data.data(), data.size()), net::buffer("\r\n", 2)});
}

template <class Stream>
void Session<Stream>::ReplyErrorAndClose(int status, std::string_view body) {
  std::string reply = Cat("HTTP/1.1 ", status, " ", StatusText(status),
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                          "Connection: close\r\nContent-Length: ",
                          body.size(), "\r\n\r\n", body);
  close_after_ = true;
  if (Send(net::buffer(reply))) LingerClose(conn_.fd, kLingerTime);
}

template <class Stream>
void Session<Stream>::OnReadError(const error_code& ec) {
  static const auto& http_category = http::make_error_code(http::error::bad_target).category();
  if (ec == http::error::body_limit) {
    ReplyErrorAndClose(413, "http: request body too large\n");
  } else if (ec == http::error::header_limit) {
    ReplyErrorAndClose(431, "431 Request Header Fields Too Large");
  } else if (ec.category() == http_category && ec != http::error::end_of_stream &&
             ec != http::error::partial_message) {
    ReplyErrorAndClose(400, "400 Bad Request");
  }
  // Anything else: the client went away, or the connection was cut.
}

template <class Stream>
bool Session<Stream>::ReadHeader(http::request_parser<http::string_body>& parser) {
  error_code ec;
  try {
    http::read_header(stream_, buf_, parser, ec);
  } catch (const std::length_error&) {
    // One header line longer than a header field can hold (64 KiB).
    ReplyErrorAndClose(431, "431 Request Header Fields Too Large");
    return false;
  }
  if (ec) {
    OnReadError(ec);
    return false;
  }
  return true;
}

template <class Stream>
bool Session<Stream>::ReadBody(http::request_parser<http::string_body>& parser, HttpRequest& req) {
  const auto& msg = parser.get();
  if (version_ >= 11 && HeaderHasToken(SV(msg[http::field::expect]), "100-continue")) {
    if (!Send(net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")))) return false;
  }
  srv_.Touch(conn_);  // the body may stall for the idle time-out at most
  while (!parser.is_done()) {
    error_code ec;
    http::read_some(stream_, buf_, parser, ec);
    if (!ec) {
      srv_.Touch(conn_);
      continue;
    }
    if (ec == http::error::body_limit || !srv_.options().handle_body_errors || conn_.cut.load()) {
      OnReadError(ec);
      return false;
    }
    // The handler answers: it gets what arrived and why the rest did not.
    req.body_error = BodyErrorText(ec, conn_.timed_out.load());
    keep_alive_ = false;  // the framing is lost
    return true;
  }
  return true;
}

template <class Stream>
void Session<Stream>::FillRequest(http::request_parser<http::string_body>& parser, HttpRequest& req) {
  const auto& msg = parser.get();
  req.method = std::string(SV(msg.method_string()));
  req.target = std::string(SV(msg.target()));
  SplitTarget(req.target, &req.path, &req.raw_query);
  for (const auto& f : msg) req.headers.emplace_back(std::string(SV(f.name_string())), std::string(SV(f.value())));
  req.body = std::move(parser.get().body());
  req.remote_addr = remote_addr_;
  req.remote_ip = remote_ip_;
  if (const std::string& peer = srv_.options().peer_ip_override; !peer.empty()) {
    req.remote_ip = peer;
    auto real = SplitHostPort(remote_addr_);
    req.remote_addr = JoinHostPort(peer, real ? real->port : "0");
  }
  req.tls = tls_;
}

template <class Stream>
bool Session<Stream>::ReadRequest(HttpRequest& req) {
  http::request_parser<http::string_body> parser;
  const auto& opts = srv_.options();
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
  if (opts.max_body_bytes == 0) {
    parser.body_limit(boost::none);
  } else {
    parser.body_limit(static_cast<std::uint64_t>(opts.max_body_bytes));
  }
  if (!ReadHeader(parser)) return false;
  const auto& msg = parser.get();
  version_ = static_cast<int>(msg.version());
  keep_alive_ = parser.keep_alive();
  head_ = SV(msg.method_string()) == "HEAD";
  if (!TargetAllowed(SV(msg.method_string()), SV(msg.target()))) {
    ReplyErrorAndClose(400, "400 Bad Request");
    return false;
  }
  if (!parser.is_done() && !ReadBody(parser, req)) return false;
  FillRequest(parser, req);
  return true;
}

template <class Stream>
void Session<Stream>::CallHandler(const HttpRequest& req) {
  std::string what;
  try {
    srv_.handler()(req, *this);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  common::Log(Cat("http: panic serving ", remote_addr_, ": ", what));
  close_after_ = true;
  if (!started_) {
    (void)Write(500, "Internal Server Error\n");
  } else {
    failed_ = true;  // the reply is incomplete: never end it as if it were whole
  }
}

template <class Stream>
void Session<Stream>::FinishResponse() {
  if (!started_) {
    (void)Write(200, "");
  } else if (streaming_ && chunked_ && !head_ && !failed_) {
    (void)Send(net::buffer(std::string_view("0\r\n\r\n")));
  }
}

template <class Stream>
void Session<Stream>::Run() {
  for (;;) {
    if (!srv_.EnterIdle(conn_)) return;
    if (buf_.size() == 0) {
      error_code ec;
      std::size_t n = stream_.read_some(buf_.prepare(16 * 1024), ec);
      if (ec) return;
      buf_.commit(n);
    }
    if (!srv_.EnterActive(conn_)) return;
    HttpRequest req;
    if (!ReadRequest(req)) return;
    ServerImpl::ClearDeadline(conn_);

    headers_.clear();
    started_ = streaming_ = chunked_ = failed_ = false;
    body_allowed_ = true;
    close_after_ = !keep_alive_;
    CallHandler(req);
    FinishResponse();
    if (failed_ || close_after_) {
      if (!failed_ && !conn_.cut.load()) LingerClose(conn_.fd, std::chrono::milliseconds(0));
      return;
    }
  }
}

// ---- ServerImpl ----

ServerImpl::~ServerImpl() {
  std::map<uint64_t, std::thread> threads;
  {
    std::unique_lock lk(mu_);
    BeginStopLocked();
    cv_.wait(lk, [&] { return serving_ == 0; });
    CutAllLocked();
    threads.swap(threads_);
    watchdog_stop_ = true;
  }
  watchdog_cv_.notify_all();
  for (auto& [id, t] : threads) t.join();
  if (watchdog_.joinable()) watchdog_.join();
  ::close(wake_r_);
  ::close(wake_w_);
}

void ServerImpl::BeginStopLocked() {
  if (stopping_) return;
  stopping_ = true;
  char b = 1;
  (void)!::write(wake_w_, &b, 1);
}

void ServerImpl::CutAllLocked() {
  for (auto& [id, c] : conns_) {
    c->cut = true;
    ::shutdown(c->fd, SHUT_RDWR);
  }
}

void ServerImpl::JoinFinishedLocked() {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();  // the thread has only its return left
    threads_.erase(it);
  }
  finished_.clear();
}

void ServerImpl::Unregister(const Conn& conn) {
  std::lock_guard lk(mu_);
  conns_.erase(conn.id);
}

void ServerImpl::Watchdog() {
  std::unique_lock lk(mu_);
  while (!watchdog_stop_) {
    watchdog_cv_.wait_for(lk, watchdog_tick_);
    int64_t now = NowNs();
    for (auto& [id, c] : conns_) {
      if (c->write_deadline.load() <= now) {
        // The client has read nothing for the whole write time-out.
        c->write_deadline = kNoDeadline;
        c->cut = true;
        ::shutdown(c->fd, SHUT_RDWR);
      } else if (c->deadline.load() <= now) {
        // A read took too long: end it, but leave the way back open so a
        // handler that answers a broken body can still be heard.
        c->deadline = kNoDeadline;
        c->timed_out = true;
        ::shutdown(c->fd, SHUT_RD);
      }
    }
  }
}

Status ServerImpl::Serve(Listener listener) {
  if (!listener.valid()) return Fail("http: serve: no listener");
  {
    std::lock_guard lk(mu_);
    if (stopping_) return Fail(kErrServerClosed);
    ++serving_;
  }
  SetNonBlocking(listener.fd(), true);
  Status result = AcceptLoop(listener.fd());
  listener.Close();
  {
    std::lock_guard lk(mu_);
    --serving_;
    cv_.notify_all();
  }
  return result;
}

Status ServerImpl::AcceptLoop(int lfd) {
  int backoff_ms = 0;
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (stopping_) return Fail(kErrServerClosed);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Cat("http: poll: ", ErrnoText(errno)));
    }
    if ((fds[0].revents & POLLNVAL) != 0) return Fail("http: accept: listener closed");
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
#if defined(__linux__)
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = ::accept(lfd, nullptr, nullptr);
#endif
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait a little for connections to end.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        common::Log(Cat("http: Accept error: ", ErrnoText(e), "; retrying in ", backoff_ms, "ms"));
        pollfd w{wake_r_, POLLIN, 0};
        (void)::poll(&w, 1, backoff_ms);
        continue;
      }
      return Fail(Cat("http: accept: ", ErrnoText(e)));
    }
    backoff_ms = 0;
#if !defined(__linux__)
    SetCloseOnExec(fd);
#endif
    SetNonBlocking(fd, false);  // some systems hand down the listener's flag
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
#ifdef SO_NOSIGPIPE
    (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    StartConn(fd);
  }
}

void ServerImpl::StartConn(int fd) {
  std::lock_guard lk(mu_);
  JoinFinishedLocked();
  if (stopping_) {
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<Conn>();
  conn->id = ++next_id_;
  conn->fd = fd;
  Touch(*conn);
  conns_.emplace(conn->id, conn);
  ++live_;
  try {
    threads_.emplace(conn->id, std::thread([this, conn] { RunConn(conn); }));
  } catch (const std::exception& e) {
    conns_.erase(conn->id);
    --live_;
    ::close(fd);
    common::Log(Cat("http: cannot start connection thread: ", e.what()));
  }
}

void ServerImpl::RunConn(const std::shared_ptr<Conn>& conn) {
  try {
    std::string ip;
    std::string addr;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(conn->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      addr = FormatSockAddr(reinterpret_cast<sockaddr*>(&ss), len, &ip);
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(conn->fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    tcp::socket sock(ioc_);
    error_code ec;
    sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), conn->fd, ec);
    if (ec) {
      Unregister(*conn);
      ::close(conn->fd);
    } else if (ssl_) {
      beast::ssl_stream<tcp::socket> stream(std::move(sock), *ssl_);
      RunSession(*conn, stream, true, std::move(addr), std::move(ip));
    } else {
      RunSession(*conn, sock, false, std::move(addr), std::move(ip));
    }
  } catch (const std::exception& e) {
    common::Log(Cat("http: connection error: ", e.what()));
  }
  Unregister(*conn);  // no-op unless an exception skipped it
  std::lock_guard lk(mu_);
  finished_.push_back(conn->id);
  --live_;
  cv_.notify_all();
}

template <class Stream>
void ServerImpl::RunSession(Conn& conn, Stream& stream, bool tls, std::string addr, std::string ip) {
  // The socket closes when `stream` goes out of scope in the caller; it must
  // leave the table first so nobody shuts down a reused descriptor.
  struct UnregisterOnExit {
    ServerImpl* srv;
    Conn* conn;
    ~UnregisterOnExit() { srv->Unregister(*conn); }
  } unregister{this, &conn};
  if constexpr (std::is_same_v<Stream, beast::ssl_stream<tcp::socket>>) {
    if (!TlsAccept(stream, conn, addr)) return;
  }
  Session<Stream>(*this, conn, stream, tls, std::move(addr), std::move(ip)).Run();
}

bool ServerImpl::TlsAccept(beast::ssl_stream<tcp::socket>& stream, Conn& conn, const std::string& addr) {
  // A plain HTTP request to the TLS port gets a readable answer.
  unsigned char first = 0;
  ssize_t n;
  do {
    n = ::recv(conn.fd, &first, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  if (first != 0x16) {  // not a TLS handshake record
    if (first >= 'A' && first <= 'Z') {
      SendAll(conn.fd, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
      LingerClose(conn.fd, kLingerTime);
    }
    return false;
  }
  error_code ec;
  stream.handshake(net::ssl::stream_base::server, ec);
  if (ec) {
    if (!conn.cut.load()) common::Log(Cat("http: TLS handshake error from ", addr, ": ", SslErrorText(ec)));
    return false;
  }
  return true;
}

Status ServerImpl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  BeginStopLocked();
  cv_.wait(lk, [&] { return serving_ == 0; });
  for (auto& [id, c] : conns_) {
    if (c->state.load() == Conn::kIdle) {
      c->closed_by_server = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  bool done = cv_.wait_until(lk, deadline, [&] { return live_ == 0; });
  if (!done) {
    CutAllLocked();
    JoinFinishedLocked();
    return Fail(kErrDeadlineExceeded);
  }
  JoinFinishedLocked();
  return Ok();
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Create(Handler handler, ServerOptions options) {
  if (!handler) return Fail("http: no handler");
  std::unique_ptr<net::ssl::context> ssl;
  if (options.tls) {
    auto loaded = LoadTls(*options.tls);
    if (!loaded) return Fail(loaded.error());
    ssl = std::move(*loaded);
  }
  int wake[2];
  if (::pipe(wake) != 0) return Fail(Cat("http: pipe: ", ErrnoText(errno)));
  SetCloseOnExec(wake[0]);
  SetCloseOnExec(wake[1]);
  return std::unique_ptr<HttpServer>(new ServerImpl(std::move(handler), std::move(options), std::move(ssl), wake[0], wake[1]));
}

void WritePlainError(ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(status, body);
}

}  // namespace skerrywick::netutil
