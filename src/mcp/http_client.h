// The bridge's HTTP client for the backend API.
//
// Only GET requests, only to the URL given (no redirects are followed, no
// proxy for loopback hosts, only http and https), the path sent exactly as
// built, and bodies read up to a fixed limit. `HttpClient` is the seam that
// tests replace; `CurlHttpClient` is safe for concurrent use (one handle per
// call).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerrywick::mcp {

// A response arrived but its body could not be read to its end (including a
// body over the size limit). Errors without this kind mean no response.
inline constexpr common::ErrorCode kErrReadBody{"failed to read the response body"};

// Bodies larger than this are refused: the answer must fit into one MCP
// message, which clients accept up to 10 MiB.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{8} << 20;

// The client was shut down; the request was ended or never sent.
inline constexpr common::ErrorCode kErrShutDown{"the bridge is shutting down"};

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // GET `url`. With `read_body` false only the status is wanted: the body is
  // dropped unread and `Body` stays empty.
  virtual common::Result<HttpResponse> Get(const std::string& url, bool read_body = true) = 0;
  // Ends the requests in progress and fails every later one at once with
  // kErrShutDown (the bridge is stopping).
  virtual void Shutdown() {}
};

class CurlHttpClient : public HttpClient {
 public:
  // `timeout` bounds each whole request: connecting, sending, waiting, reading.
  explicit CurlHttpClient(std::chrono::milliseconds timeout, std::size_t max_body = kMaxBodyBytes);
  common::Result<HttpResponse> Get(const std::string& url, bool read_body = true) override;
  // A request in progress notices at its next progress check (libcurl makes
  // one at least about once a second, also while nothing arrives).
  void Shutdown() override;

 private:
  std::chrono::milliseconds timeout_;
  std::size_t max_body_;
  std::atomic<bool> shut_down_{false};
};

// The URL without user information, query or fragment, for log lines and
// error texts: "http://user:pw@host:1/x?token=y" gives "http://host:1/x".
std::string RedactURL(std::string_view url);

}  // namespace skerrywick::mcp
