// A small HTTP/1.1 server on an already bound listener.
//
// One thread per connection; handlers see the raw request target, the raw
// body, any method; a handler may stream its reply (server-sent events).
// Optional TLS (OpenSSL, PEM files). `Shutdown` stops accepting, waits for the
// requests in flight until a deadline, and then closes what is left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "netutil/listener.h"

namespace skerrywick::netutil {

using common::Result;
using common::Status;

// `Serve` returns this once `Shutdown` has been called.
inline constexpr common::ErrorCode kErrServerClosed{"http: Server closed"};
// `Shutdown` returns this when the deadline passed before every request ended.
inline constexpr common::ErrorCode kErrDeadlineExceeded{"context deadline exceeded"};

struct HttpRequest {
  std::string method;
  std::string target;     // raw request target, e.g. "/api/logs?limit=5"
  std::string path;       // target up to '?', still percent-encoded
  std::string raw_query;  // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // raw bytes as received (after chunked decoding)
  std::string remote_addr;  // "ip:port" ("[ip]:port" for IPv6)
  std::string remote_ip;    // the peer address without port or brackets
  bool tls = false;

  // First value of a header, case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// How a handler answers. Either one whole reply with `Write`, or a stream:
// `BeginStream` sends the status and headers, each `WriteChunk` is sent and
// flushed at once.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces a header of the reply (case-insensitive name).
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual Status Write(int status, std::string_view body) = 0;
  virtual Status BeginStream(int status) = 0;
  // Fails once the client has gone or the server is shutting down.
  virtual Status WriteChunk(std::string_view data) = 0;
  virtual bool started() const = 0;
  // Set when the server is shutting down, so long-running handlers can end.
  virtual bool stopping() const = 0;
};

using Handler = std::function<void(const HttpRequest&, ResponseWriter&)>;

struct TlsFiles {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
};

struct ServerOptions {
  // Bodies larger than this are answered 413 without calling the handler.
  std::size_t max_body_bytes = 64 << 20;
  std::optional<TlsFiles> tls;  // TLS 1.2 minimum, no client certificates
  std::chrono::seconds idle_timeout{120};
};

class HttpServer {
 public:
  // Fails when the TLS files cannot be loaded.
  static Result<std::unique_ptr<HttpServer>> Create(Handler handler, ServerOptions options = {});
  virtual ~HttpServer() = default;
  // Serves on the listener until Shutdown; returns kErrServerClosed then, or
  // another error when accepting fails.
  virtual Status Serve(Listener listener) = 0;
  // Stops accepting, waits for active requests until `deadline`, then closes
  // the remaining connections. Returns kErrDeadlineExceeded when it had to cut
  // requests off.
  virtual Status Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace skerrywick::netutil
