// URLs: parsing of absolute and relative references (RFC 3986) and their
// normalised text.
//
//   auto u = common::ParseURL(" HTTP://Host:9090/metrics ");  // error: blanks are not trimmed
//   auto u = common::ParseURL("HTTP://Host:9090/a b");
//   u->scheme == "HTTP"; u->host == "Host"; u->port == "9090";
//   u->String() == "http://Host:9090/a%20b"
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace skerrywick::common {

struct URL {
  std::string scheme;    // as written; empty for a relative reference
  std::string opaque;    // the rest of "scheme:rest" when it does not begin with "/"
  std::string userinfo;  // raw, without the "@"
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // digits, or empty
  bool ipv6 = false;     // the host was written in brackets
  std::string path;      // raw (percent-encoded as written)
  std::string query;     // raw, without the "?"
  bool has_query = false;
  std::string fragment;  // raw, without the "#"
  bool has_fragment = false;

  // The host as it appears in an authority ("[::1]" for IPv6) with ":port"
  // when there is one: "127.0.0.1:9090", "[::1]:9090", "example.com".
  std::string HostPort() const;
  // The reference written again: the scheme in lower case, and every
  // character that may not appear where it stands (a blank, a quote, a
  // non-ASCII byte, ...) percent-encoded; valid escapes are kept.
  std::string String() const;
};

// Parses a URL reference. Refuses control characters, malformed percent
// escapes, a first path segment with a colon in a reference without scheme,
// bad characters in the host and a port that is not decimal. Error texts
// read `parse "<text>": <reason>`.
Result<URL> ParseURL(std::string_view text);

}  // namespace skerrywick::common
