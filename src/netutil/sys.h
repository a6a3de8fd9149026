// Small socket helpers shared by the listeners and servers.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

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

// The limits on open descriptors before and after `RaiseOpenFileLimit`.
struct OpenFileLimit {
  uint64_t before = 0;
  uint64_t after = 0;
};

// Raises this process's soft limit on open descriptors to its hard limit (on
// macOS to the most the kernel allows one process), so that many clients at
// once do not run a server out of descriptors. Fails with the system's reason
// when the limit cannot be read or set; `after` equals `before` when there was
// nothing to raise.
common::Result<OpenFileLimit> RaiseOpenFileLimit();

// The soft limit this process had before `RaiseOpenFileLimit` first raised it;
// nothing when it never did. Programs started by this process get it back, so
// that they start as the user's shell would have started them.
std::optional<uint64_t> OpenFileLimitBeforeRaise();

}  // namespace skerrywick::netutil
