/*
 * Builds and checks the text pieces of HTTP/1.1 messages: the Date header value, reason phrases,
 * header names and values, comma-separated token lists and the split of a request target. The
 * functions keep no state and do not call each other, and reason phrases come from Boost.Beast.
 */
#include "netutil/http_wire.h"

#include <boost/beast/http/status.hpp>

#include <cstdio>
#include <ctime>

#include "common/strings.h"

namespace skerrywick::netutil {

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm g{};
  // Broken-down UTC time, so the text ends in GMT whatever the local time zone.
  gmtime_r(&secs, &g);
  char buf[64];
  // The modulo keeps each index inside its seven- or twelve-entry table.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7], g.tm_mday,
                kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

std::string StatusText(int code) {
  namespace http = boost::beast::http;
  http::status s = http::int_to_status(static_cast<unsigned>(code));
  // A code that Beast does not know, such as 499, gives "status code 499".
  if (s == http::status::unknown) return common::Cat("status code ", code);
  return std::string(http::obsolete_reason(s));
}

bool ValidHeaderName(std::string_view name) {
  // With letters and digits, these are the token characters of the HTTP grammar.
  static constexpr std::string_view kTokenSpecials = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kTokenSpecials.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string CleanHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Replaced, not removed, so the value keeps its length.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // Trimming lets "keep-alive, Close" match "close": the first part fails, the prefix up to the
    // comma is dropped, and "Close" matches ignoring case.
    std::string_view part = common::TrimSpace(value.substr(0, comma));
    if (common::EqualsIgnoreCase(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void SplitTarget(std::string_view target, std::string* path, std::string* raw_query) {
  bool absolute = false;
  if (!target.empty() && target[0] != '/') {
    std::size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos &&
        target.substr(0, scheme_end).find_first_of("/?") == std::string_view::npos) {
      std::string_view rest = target.substr(scheme_end + 3);
      std::size_t i = rest.find_first_of("/?");
      target = i == std::string_view::npos ? std::string_view() : rest.substr(i);
      absolute = true;
    }
  }
  std::size_t q = target.find('?');
  *path = std::string(target.substr(0, q));
  // An absolute-form target without a path ("http://host?x") asks for "/".
  if (absolute && path->empty()) path->push_back('/');
  *raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

}  // namespace skerrywick::netutil
