// Texts of the HTTP/1.1 wire format used by the server (internal).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace skerrywick::netutil {

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// The reason phrase of a status code ("Not Found"); "status code 499" for
// codes without one.
std::string StatusText(int code);

// A header name that may be written: a non-empty token.
bool ValidHeaderName(std::string_view name);
// A header value with CR and LF turned into spaces, so it cannot end the line.
std::string CleanHeaderValue(std::string_view value);
// Whether a comma-separated header value holds `token` (any letter case).
bool HeaderHasToken(std::string_view value, std::string_view token);

// The request target split into path (still percent-encoded) and the query
// after '?'. An absolute-form target ("http://host/p?q") gives its path.
void SplitTarget(std::string_view target, std::string* path, std::string* raw_query);

}  // namespace skerrywick::netutil
