/*
 * Escapes text for URL query strings and path segments, and turns doubles into 64-bit integers
 * without undefined behaviour. EncodeQuery sorts the pairs and escapes each key and value with
 * EscapeQueryComponent. EscapePathSegment shares the unreserved-character test and the "%XX"
 * writer with it, but keeps a wider set of bytes.
 */
#include "mcp/request.h"

#include <algorithm>
#include <cmath>

namespace skerrywick::mcp {
namespace {

// Indexed by a 4-bit nibble, so each index from 0 to 15 is in range.
constexpr char kHex[] = "0123456789ABCDEF";

// The RFC 3986 unreserved characters, tested by byte range so that the locale plays no part.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The high nibble is written first: '/' (0x2F) becomes "%2F" and a byte 0xE9 becomes "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string EscapeQueryComponent(std::string_view s) {
  std::string out;
  // Only a lower bound, since each escaped byte grows to three.
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(QueryParams params) {
  // The pairs are taken by value, so sorting never reorders the caller's vector.
  // [("b","1"),("a","2"),("b","0")] gives "a=2&b=1&b=0".
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out.append(EscapeQueryComponent(key)).push_back('=');
    out.append(EscapeQueryComponent(value));
  }
  return out;
}

std::string EscapePathSegment(std::string_view s) {
  // Empty text is not counted as dots only, and "..." is.
  const bool only_dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    // ".." becomes "%2E%2E", while "a.b" and ".x" keep their dots.
    if (c == '.' && only_dots) keep = false;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

int64_t TruncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  double t = std::trunc(v);
  // 2^63 is exact as a double; every double below it converts safely.
  if (t >= 9223372036854775808.0) return INT64_MAX;
  if (t <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(t);
}

}  // namespace skerrywick::mcp
