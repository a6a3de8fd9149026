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

struct ListenResult {
  Listener listener;
  int port = 0;
  bool fallback = false;
};

// Opens a TCP listener on "host:port" (empty host: all interfaces; IPv6 hosts
// in brackets). When the port is busy and `auto_free` is set, tries port+10000,
// port+20000 (each only up to 65535), then a port the system picks.
Result<ListenResult> Listen(std::string_view preferred, bool auto_free);

bool IsAddrInUse(const common::Error& err);

// The port of "host:port" or ":port", 0 when none can be read.
int ParsePort(std::string_view addr);

}  // namespace skerrywick::netutil
