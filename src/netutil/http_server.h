// A small HTTP/1.1 server on an already bound listener.
//
// One thread per connection; handlers see the raw request target, the raw
// body, any method; a handler may stream its reply (server-sent events).
// Optional TLS (OpenSSL, PEM files). `Shutdown` stops accepting, waits for the
// requests in flight until a deadline, and then closes what is left.
//
// Protocol details handled here, so handlers need not care:
//  - HTTP/1.1 keep-alive and pipelining, HTTP/1.0 (keep-alive only when the
//    client asks for it), "Connection: close" from either side; a Connection
//    header that the handler sets goes out as it is, unless the connection
//    closes after the reply (then "close");
//  - "Expect: 100-continue" (answered before the body is read);
//  - a body over `max_body_bytes` is answered 413 "http: request body too
//    large" before the handler runs (Content-Length checked up front, chunked
//    bodies counted as they arrive), headers over `max_header_bytes` or a
//    single header line of 64 KiB or more 431, any malformed request 400
//    (also a request target that is neither a path starting with "/", an
//    absolute URL, nor "*" for OPTIONS); each of these closes the connection;
//  - a body that cannot be read whole (broken chunked framing, a client that
//    stops part-way) is answered 400 as well, unless the handler asked to see
//    such requests (`ServerOptions::handle_body_errors`);
//  - time limits: waiting for a request (`idle_timeout`), the whole request
//    header (`header_timeout`), a body that stalls (`idle_timeout`), and
//    every write of a reply (`write_timeout`, measured from the last progress,
//    so a slow reader is fine and one that stops reading is cut off);
//  - a Date header on every reply; Content-Type "text/plain; charset=utf-8"
//    when the handler set none and the body is not empty;
//  - HEAD: the headers of the reply, never a body;
//  - a handler that writes nothing answers 200 with an empty body;
//  - a handler that throws answers 500 (when nothing was sent yet) and the
//    connection is closed; the exception is logged.
//
// Streaming handlers and clients that go away
// -------------------------------------------
// A streaming handler (BeginStream + WriteChunk) that waits for events must
// end when its client leaves or the server stops. `WriteChunk` fails once the
// connection is gone, but a quiet stream writes nothing, so also poll: wait for
// your events with a timeout (a second or less) and end when
// `w.Closed() || w.stopping()`. `Closed()` is cheap (one non-blocking poll).
// A client that stops reading is cut off once a write has made no progress
// for `write_timeout`; `WriteChunk` then fails.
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
// Writing to a connection that the client closed or the server cut off.
inline constexpr common::ErrorCode kErrConnClosed{"http: connection closed"};

struct HttpRequest {
  std::string method;
  std::string target;     // raw request target, e.g. "/api/logs?limit=5"
  std::string path;       // target up to '?', still percent-encoded
  std::string raw_query;  // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // raw bytes as received (after chunked decoding)
  // Why the body could not be read whole ("unexpected EOF", "malformed chunked
  // encoding", "i/o timeout", ...); empty when it was. Only ever set with
  // `ServerOptions::handle_body_errors`; `body` then holds what arrived.
  std::string body_error;
  std::string remote_addr;  // "ip:port" ("[ip]:port" for IPv6)
  std::string remote_ip;    // the peer address without port or brackets
  bool tls = false;

  // First value of a header, case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// How a handler answers. Either one whole reply with `Write`, or a stream:
// `BeginStream` sends the status and headers, each `WriteChunk` is sent and
// flushed at once (chunked; to an HTTP/1.0 client as plain bytes, ended by
// closing the connection). Use it only on the handler's own thread and only
// until the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces a header of the reply (case-insensitive name).
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual Status Write(int status, std::string_view body) = 0;
  virtual Status BeginStream(int status) = 0;
  // Fails (kErrConnClosed) once the client has gone or the server cut the
  // connection off. An empty chunk is a no-op.
  virtual Status WriteChunk(std::string_view data) = 0;
  virtual bool started() const = 0;
  // Set when the server is shutting down, so long-running handlers can end.
  virtual bool stopping() const = 0;
  // True once the client has closed the connection (or it failed, or the
  // server cut it off). Checks without blocking. Over TLS a client that sends
  // anything during a stream counts as closing (clients send nothing but the
  // closing alert then).
  virtual bool Closed() const { return false; }
  // Ends a started reply as broken: nothing more is sent and the connection
  // is closed without the end of the body, so the client sees a cut-off reply
  // instead of a short one. For a stream that fails part-way.
  virtual void Abort() {}
  // Caps what the system buffers for this connection's replies (about twice
  // `bytes`). For endless streams of small events: a client that stops
  // reading then stalls the stream after little data instead of megabytes.
  virtual void LimitSendBuffer(std::size_t bytes) { (void)bytes; }
};

// The plain-text error reply: `status`, Content-Type "text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", the text and a newline.
void WritePlainError(ResponseWriter& w, int status, std::string_view text);

using Handler = std::function<void(const HttpRequest&, ResponseWriter&)>;

struct TlsFiles {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
};

struct ServerOptions {
  // Bodies larger than this are answered 413 without calling the handler;
  // 0 means no limit.
  std::size_t max_body_bytes = 64 << 20;
  // Request line and headers larger than this are answered 431.
  std::size_t max_header_bytes = 1 << 20;
  std::optional<TlsFiles> tls;  // TLS 1.2 minimum, no client certificates
  // How long a connection may wait for the first byte of the next request,
  // and how long a request body may stall; 0 means forever.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // How long the whole request line and headers may take from their first
  // byte; 0 means no limit of its own.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // How long a write of the reply may make no progress (the client reads
  // nothing) before the connection is cut off; 0 means forever. Handlers
  // have no time limit of their own.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // When set, a request whose body could not be read whole still reaches the
  // handler, with `HttpRequest::body_error` set, so it can answer in its own
  // words; the connection is closed after that reply. Otherwise the server
  // answers such a request 400 "400 Bad Request" (or, when the client has
  // gone, nothing).
  bool handle_body_errors = false;
  // Tests only: when set, every request reports this address as its peer
  // (`remote_ip`, and `remote_addr` with the connection's real port), so a
  // test that connects over loopback can stand for a remote machine.
  std::string peer_ip_override;
};

class HttpServer {
 public:
  // Fails when the TLS files cannot be loaded ("open <file>: ...", "tls: ...").
  static Result<std::unique_ptr<HttpServer>> Create(Handler handler, ServerOptions options = {});
  // Cuts off every connection and waits for their threads (and so for their
  // handlers) to end. Serve must have returned before the server is destroyed.
  virtual ~HttpServer() = default;
  // Serves on the listener (taking it over) until Shutdown; returns
  // kErrServerClosed then (also when called after Shutdown), or another error
  // when accepting fails. The listener is closed when Serve returns.
  virtual Status Serve(Listener listener) = 0;
  // Stops accepting at once, closes idle connections, waits for active
  // requests until `deadline`, then cuts off the remaining connections (their
  // handlers see stopping() and Closed() true and WriteChunk failing) and
  // returns kErrDeadlineExceeded. Otherwise returns once every connection
  // thread has ended. `stopping()` is true from the start of the first call.
  virtual Status Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace skerrywick::netutil
