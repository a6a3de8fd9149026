#include "api/access.h"

#include <string>
#include <vector>

#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "common/strings.h"
#include "netutil/ip.h"

namespace skerrywick::api {
namespace {

// The decoded segments of a path ("/api/health" gives {"api", "health"}),
// split on its encoded form as the router does; none when an escape is
// malformed or the path is not absolute.
std::optional<std::vector<std::string>> pathSegments(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    auto seg = PercentDecode(path.substr(0, slash), false);
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The routes that remote collectors use, and the preflight of their paths.
bool servedToRemotePeers(std::string_view method, std::string_view path) {
  auto segs = pathSegments(path);
  if (!segs || segs->size() < 2 || (*segs)[0] != "api") return false;
  const std::vector<std::string>& s = *segs;
  const bool preflight = method == "OPTIONS";
  if (s.size() == 2 && s[1] == "health") return preflight || method == "GET" || method == "HEAD";
  const bool collector_post = preflight || method == "POST";
  if (s.size() == 3 && s[1] == "collectors" && s[2] == "register") return collector_post;
  if (s.size() == 4 && s[1] == "collectors" && !s[2].empty() && s[3] == "heartbeat") return collector_post;
  return false;
}

// The host of an authority "host[:port]" or "[v6]:port" (Host header, or an
// origin after its "scheme://"); none when it is malformed.
std::optional<std::string_view> authorityHost(std::string_view authority) {
  std::string_view host, rest;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos || !netutil::IsIPAddress(host)) return std::nullopt;
    rest = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return host;
}

// "localhost" or a name under it ("app.localhost"), in any letter case: names
// that resolve to this machine and that no one else can point elsewhere.
bool isLocalhostName(std::string_view host) {
  const std::string name = common::AsciiLower(host);
  if (name == "localhost") return true;
  constexpr std::string_view kSuffix = ".localhost";
  if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) return false;
  for (char c : std::string_view(name).substr(0, name.size() - kSuffix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return !name.starts_with('.') && name.find("..") == std::string::npos;
}

// A browser page from somewhere other than this machine. Origins that are not
// web origins (another scheme, or not a URL at all) are not web pages.
bool isCrossSiteOrigin(std::string_view origin) {
  origin = common::TrimSpace(origin);
  if (common::EqualsIgnoreCase(origin, "null")) return true;
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = common::AsciiLower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  auto host = authorityHost(origin.substr(sep + 3));
  if (!host) return true;
  return !isLocalhostName(*host) && !netutil::IsLoopbackIP(*host);
}

// A Host that a rebound name would carry: neither an address nor a localhost
// name. An empty or absent Host names nothing and passes.
bool isUnexpectedHost(std::string_view host_header) {
  host_header = common::TrimSpace(host_header);
  if (host_header.empty()) return false;
  auto host = authorityHost(host_header);
  if (!host) return true;
  return !netutil::IsIPAddress(*host) && !isLocalhostName(*host);
}

}  // namespace

std::optional<std::string_view> accessRefusal(const netutil::HttpRequest& req) {
  const bool local_peer = netutil::IsLoopbackIP(req.remote_ip);
  if (!local_peer && !servedToRemotePeers(req.method, req.path)) return kLocalOnlyText;
  if (req.HasHeader("Origin") && isCrossSiteOrigin(req.Header("Origin"))) return kCrossOriginText;
  if (local_peer && isUnexpectedHost(req.Header("Host"))) return kUnexpectedHostText;
  return std::nullopt;
}

void setCORSHeaders(netutil::ResponseWriter& w) {
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type");
}

void Server::accessMiddleware(const netutil::HttpRequest& req, netutil::ResponseWriter& w) {
  if (auto why = accessRefusal(req)) {
    setCORSHeaders(w);
    return writeError(w, 403, *why);
  }
  corsMiddleware(req, w);
}

}  // namespace skerrywick::api
