#include "netutil/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace skerrywick::netutil {
namespace {

// One of the two address families, parsed; the zone of an IPv6 text is dropped.
struct ParsedIP {
  bool v4 = false;
  bool v6 = false;
  in_addr addr4{};
  in6_addr addr6{};
};

ParsedIP Parse(std::string_view s) {
  ParsedIP out;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    // Only IPv6 addresses carry a zone, and it must name something.
    if (s.find(':') == std::string_view::npos || pct + 1 == s.size()) return out;
    s = s.substr(0, pct);
  }
  const std::string text(s);
  if (inet_pton(AF_INET, text.c_str(), &out.addr4) == 1) {
    out.v4 = true;
  } else if (inet_pton(AF_INET6, text.c_str(), &out.addr6) == 1) {
    out.v6 = true;
  }
  return out;
}

}  // namespace

bool IsIPAddress(std::string_view s) {
  ParsedIP ip = Parse(s);
  return ip.v4 || ip.v6;
}

bool IsLoopbackIP(std::string_view s) {
  ParsedIP ip = Parse(s);
  if (ip.v4) return (ntohl(ip.addr4.s_addr) >> 24) == 127;
  if (!ip.v6) return false;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip.addr6.s6_addr, kLoopback6, 16) == 0) return true;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.addr6.s6_addr, kMappedPrefix, 12) == 0 && ip.addr6.s6_addr[12] == 127;
}

}  // namespace skerrywick::netutil
