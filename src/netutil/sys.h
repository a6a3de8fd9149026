// Small socket helpers shared by the listeners and servers.
#pragma once

#include <sys/socket.h>

#include <string>

namespace skerrywick::netutil {

// The system's text for an errno value, starting in lower case
// ("address already in use").
std::string ErrnoText(int err);

void SetCloseOnExec(int fd);
void SetNonBlocking(int fd, bool on);

// The local port of a bound socket; 0 when it is not a TCP/IP socket.
int LocalPort(int fd);

// A socket address as "ip:port" ("[ip]:port" for IPv6); an IPv4 address mapped
// into IPv6 is written as plain IPv4. `ip` receives the address alone.
std::string FormatSockAddr(const sockaddr* sa, socklen_t len, std::string* ip);

}  // namespace skerrywick::netutil
