// Building backend requests from tool arguments: query strings, path
// segments, and the conversion of JSON numbers to integers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skerrywick::mcp {

// Query values as key and value pairs.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Form-style query text: pairs sorted by key in byte order (stable for equal
// keys), "key=value" joined by "&", keys and values escaped with
// EscapeQueryComponent. Empty for no pairs.
std::string EncodeQuery(QueryParams params);

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte
// "%XX" with upper-case hex digits.
std::string EscapeQueryComponent(std::string_view s);

// One path segment that can never change the route: letters, digits and
// "-_.~$&+:=@" stay, every other byte ("/", "?", "%", blanks...) becomes
// "%XX". A segment made of dots only ("." or "..") has its dots written as
// "%2E", so neither the client nor a server folds it away.
std::string EscapePathSegment(std::string_view s);

// `v` truncated toward zero and saturated to the 64-bit range; NaN gives 0.
// Never undefined, whatever the input.
int64_t TruncateToInt64(double v);

}  // namespace skerrywick::mcp
