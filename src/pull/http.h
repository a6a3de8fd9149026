// HTTP GET over libcurl for the runners and probes, over TCP or a Unix
// socket, that a cancelled context ends at once.
//
// Cancellation wakes the transfer wherever it waits (name lookup, connect, a
// silent body): the context's callback wakes libcurl's poll, and libcurl's
// progress callback aborts the transfer; no socket is closed from another
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace skerrywick::pull {

// The transfer ended because its context was cancelled.
inline constexpr common::ErrorCode kErrCancelled{"context canceled"};

struct HttpGet {
  std::string url;
  // When set, every connection goes to this Unix socket, whatever host the
  // URL names.
  std::string unix_socket;
  std::vector<std::string> headers;  // "Accept: text/plain"
  // The whole request, body included; zero: no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // Ends the request too (the earlier of this and `timeout` applies).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool follow_redirects = false;  // up to 10, http and https only
};

struct HttpStatus {
  int code = 0;
  std::string text;  // "200 OK", "404 Not Found"
};

// Receives the body of a 200 answer piece by piece; returning false stops
// reading (the request then ends without error).
using BodyFn = std::function<bool(std::string_view)>;

// Performs the request. A status other than 200 is returned without its
// body. Fails with libcurl's text for transport failures and time-outs, and
// with kErrCancelled when `ctx` was cancelled.
common::Result<HttpStatus> Get(const common::Context& ctx, const HttpGet& req, const BodyFn& body);

}  // namespace skerrywick::pull
