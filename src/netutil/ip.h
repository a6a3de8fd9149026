// Classifying IP address texts.
#pragma once

#include <string_view>

namespace skerrywick::netutil {

// Whether `s` is an IPv4 address in dotted-quad form or an IPv6 address,
// bare (no brackets, no port); an IPv6 zone ("fe80::1%eth0") is allowed.
bool IsIPAddress(std::string_view s);

// Whether `ip` (bare, as IsIPAddress takes it) is a loopback address:
// 127.0.0.0/8, ::1 or the IPv4-mapped ::ffff:127.0.0.0/104. Names such as
// "localhost" are not addresses and so never loopback here.
bool IsLoopbackIP(std::string_view ip);

}  // namespace skerrywick::netutil
