// Request routing of the API.
//
// A route is a method and a path pattern such as "/api/traces/{traceId}": each
// brace-named segment matches exactly one path segment. Matching rules:
//   - a path matches only its exact pattern (no trailing-slash variants);
//   - where a literal segment and a wildcard could both match, the literal wins;
//   - a GET route also answers HEAD;
//   - no pattern matches: 404 "404 page not found" (plain text);
//   - patterns match but only for other methods: 405 "Method Not Allowed" with
//     an `Allow` header listing the methods that the path has.
// Paths are split into segments on their percent-encoded form, so "%2F" stays
// inside one segment; literal segments and wildcard values are compared and
// handed over decoded (/api/traces/a%2Fb gives the trace id "a/b").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netutil/http_server.h"

namespace skerrywick::api {

// One request as a route handler sees it: the raw request, the decoded
// wildcard values of its pattern and its decoded query parameters.
class Request {
 public:
  Request(const netutil::HttpRequest& http, std::vector<std::pair<std::string, std::string>> path_values);

  // The decoded value of a wildcard of the matched pattern; empty when the
  // pattern has no such name.
  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter; empty when absent.
  std::string Query(std::string_view name) const;
  // The raw body as received.
  const std::string& Body() const { return http_.body; }

 private:
  const netutil::HttpRequest& http_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::vector<std::pair<std::string, std::string>> query_;
};

using RouteHandler = std::function<void(const Request&, netutil::ResponseWriter&)>;

// Decodes %XX escapes; with `plus_as_space` a '+' becomes a space (query
// texts). Absent when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

// The parameters of a raw query text in their order. Pairs with a malformed
// escape or a ';' are skipped, like most web frameworks do.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

class Router {
 public:
  // Registers a route. Registering the same method and pattern twice is a
  // programming error and aborts.
  void Handle(std::string method, std::string_view pattern, RouteHandler handler);

  // Routes one request (any method; OPTIONS is answered before the router).
  void Serve(const netutil::HttpRequest& req, netutil::ResponseWriter& w) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    RouteHandler handler;
  };

  // True when `a` is more specific than `b` (a literal where `b` has a wildcard
  // at the first segment where they differ in kind).
  static bool MoreSpecific(const Route& a, const Route& b);
  static bool Matches(const Route& r, const std::vector<std::string>& decoded);

  std::vector<Route> routes_;
};

}  // namespace skerrywick::api
