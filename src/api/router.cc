/*
 * Matches request paths against registered patterns and dispatches to their handlers. Handle
 * splits a pattern into literal and {name} wildcard segments and aborts on a repeated method and
 * pattern. Serve percent-decodes each path segment, collects the matching routes and picks the
 * most specific one whose method fits (GET routes also take HEAD). It passes that route a Request
 * carrying the wildcard values. A path matched only under other methods gets 405 with an Allow
 * header, and no match gets 404.
 */
#include "api/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace skerrywick::api {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "/a/b/c" into its raw segments {"a", "b", "c"}; "/" gives {""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    // A trailing slash leaves an empty last segment: "/api/x/" gives {"api","x",""}, so it does
    // not match "/api/x".
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsGetLike(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow '%', so a "%4" at the end of the text fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Decoding follows splitting, so %2F yields a '/' inside one segment rather than starting a
      // new segment.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Empty pairs from "&&" and any pair containing ';' are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto k = PercentDecode(key, true);
    auto v = PercentDecode(value, true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

Request::Request(const netutil::HttpRequest& http, std::vector<std::pair<std::string, std::string>> path_values)
    : http_(http), path_values_(std::move(path_values)), query_(ParseQuery(http.raw_query)) {}

// Absent and empty look the same: both return an empty string.
std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

// The first occurrence wins: for ?a=1&a=2, Query("a") is "1".
std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return {};
}

void Router::Handle(std::string method, std::string_view pattern, RouteHandler handler) {
  Route r;
  r.method = std::move(method);
  r.pattern = std::string(pattern);
  for (std::string_view seg : SplitPath(pattern)) {
    // Braces mark a wildcard named by their contents, so "{id}" binds "id".
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      r.segments.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
    } else {
      r.segments.push_back({std::string(seg), false});
    }
  }
  // Only identical pattern text counts as a repeat, so "/a/{x}" and "/a/{y}" may both be
  // registered for one method.
  for (const auto& other : routes_) {
    if (other.method == r.method && other.pattern == r.pattern) {
      std::fprintf(stderr, "api: route %s %s registered twice\n", r.method.c_str(), r.pattern.c_str());
      std::abort();
    }
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Router::Matches(const Route& r, const std::vector<std::string>& decoded) {
  // Counts must be equal, so a pattern never matches a longer path as a prefix.
  if (r.segments.size() != decoded.size()) return false;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.wildcard) {
      // A wildcard matches one non-empty segment.
      if (decoded[i].empty()) return false;
    } else if (s.text != decoded[i]) {
      return false;
    }
  }
  return true;
}

bool Router::MoreSpecific(const Route& a, const Route& b) {
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    // The first position where one segment is literal and the other a wildcard decides, and the
    // literal wins: "/c/local" beats "/c/{id}".
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  // Ties return false, so of equally specific routes the first one registered stays best.
  return false;
}

void Router::Serve(const netutil::HttpRequest& req, netutil::ResponseWriter& w) const {
  // Every pattern is a path from the root; "api/health" or "*" is none.
  if (!req.path.starts_with('/')) {
    netutil::WritePlainError(w, 404, "404 page not found");
    return;
  }
  std::vector<std::string> decoded;
  for (std::string_view raw : SplitPath(req.path)) {
    // '+' stays literal in paths; only the query turns it into a space.
    auto seg = PercentDecode(raw, false);
    if (!seg) {
      netutil::WritePlainError(w, 400, "400 Bad Request");
      return;
    }
    decoded.push_back(std::move(*seg));
  }
  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    if (!Matches(r, decoded)) continue;
    // Methods are gathered from every matching route, whatever the request method, to fill Allow
    // on a 405.
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.push_back("HEAD");
    if (!IsGetLike(r.method, req.method)) continue;
    if (best == nullptr || MoreSpecific(r, *best)) best = &r;
  }
  if (best == nullptr) {
    if (allowed.empty()) {
      netutil::WritePlainError(w, 404, "404 page not found");
      return;
    }
    std::sort(allowed.begin(), allowed.end());
    // Sorted and deduplicated, so GET and DELETE routes give "DELETE, GET, HEAD".
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow.append(", ");
      allow.append(m);
    }
    w.SetHeader("Allow", allow);
    netutil::WritePlainError(w, 405, "Method Not Allowed");
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    if (best->segments[i].wildcard) values.emplace_back(best->segments[i].text, decoded[i]);
  }
  best->handler(Request(req, std::move(values)), w);
}

}  // namespace skerrywick::api
