// TCP listeners with free-port fallback.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace skerrywick::netutil {

using common::Result;

// Recognised anywhere in a chain: the preferred port was busy (either our own
// "already in use" error or the system's EADDRINUSE).
inline constexpr common::ErrorCode kErrAddrInUse{"address already in use"};

// An owned listening socket. Closing it (or destroying it) closes the socket.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(o.Release()) {}
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the socket to a new owner.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();
  // The bound port, 0 when unknown.
  int Port() const;

 private:
  int fd_ = -1;
};

// The error for a busy port when fallback is not allowed. Its text tells the
// user what to do; `ToError` keeps the kinds of the system error (and adds
// kErrAddrInUse), so `IsAddrInUse` recognises it, also when wrapped.
struct AddrInUseError {
  std::string addr;  // the preferred address, unchanged
  int port = 0;      // ParsePort(addr); 0 when it has no numeric port
  common::Error err;  // the system's listen error

  std::string Message() const;
  common::Error ToError() const;
};

struct ListenResult {
  Listener listener;
  int port = 0;
  bool fallback = false;
};

// Opens a TCP listener on "host:port" (empty host: all interfaces; IPv6 hosts
// in brackets). When the port is busy and `auto_free` is set, tries port+10000,
// port+20000 (each only up to 65535), then a port the system picks.
//
// The port may be a service name ("http"); the host a name, resolved with the
// system resolver (an IPv4 address is preferred when a name has both). The
// socket has SO_REUSEADDR (never SO_REUSEPORT: a busy port must stay busy) and
// close-on-exec, and is blocking. Errors:
//   busy, no fallback: AddrInUseError text, kind kErrAddrInUse;
//   busy, every fallback failed: "preferred <addr> busy and free-port fallback failed: <cause>";
//   anything else: "listen on <addr>: <cause>".
Result<ListenResult> Listen(std::string_view preferred, bool auto_free);

// Opens one TCP listener on `addr` without any fallback. Error texts read like
// "listen tcp 127.0.0.1:80: bind: address already in use"; a busy address
// carries kErrAddrInUse.
Result<Listener> ListenTCP(std::string_view addr);

// True when the chain holds kErrAddrInUse (our error or the system's EADDRINUSE).
bool IsAddrInUse(const common::Error& err);

// The port of "host:port" or ":port", 0 when none can be read. Leading blanks
// and one sign are allowed; characters after the digits are ignored.
int ParsePort(std::string_view addr);

// "host:port" and "[v6host]:port" split into host and port text; errors read
// "address <addr>: missing port in address" and the like.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view addr);
// The reverse: a host that contains a colon is put in square brackets
// (unless it already is).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace skerrywick::netutil
