/*
 * Opens TCP listening sockets from "host:port" text. ListenTCP runs SplitHostPort, ResolvePort,
 * ResolveBindAddr and BindAndListen in that order, and wraps any failure with "listen tcp <addr>".
 * Listen calls it for the preferred address and, when that address is busy, either reports an
 * AddrInUseError or tries the fallback ports. SysError tags a busy address with kErrAddrInUse at
 * the system call, so the tag survives every later Wrap and IsAddrInUse can still find it.
 * Listener owns the descriptor, so any return after socket() that drops it closes the socket.
 */
#include "netutil/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/strings.h"
#include "netutil/sys.h"

namespace skerrywick::netutil {

using common::Cat;
using common::Error;
using common::Fail;

namespace {

// Ports tried after the preferred one, in this order.
constexpr int kFallbackPortOffsets[] = {10000, 20000};

// A resolved local address to bind.
struct BindAddr {
  // Holds an IPv4 or IPv6 address; only the first `len` bytes of it are passed to bind.
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual_stack = false;  // IPv6 wildcard that also takes IPv4
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The numeric port of `port`: digits, or a service name the system knows.
common::Result<int> ResolvePort(std::string_view port) {
  // An empty port means port 0, which lets the system choose a free port at bind time.
  if (port.empty()) return 0;
  if (AllDigits(port)) {
    int v = 0;
    for (char c : port) {
      v = v * 10 + (c - '0');
      // Checked after each digit, so the value fails as soon as it passes 65535: "65536" fails on
      // its last digit, while leading zeros pass ("0080" is 80).
      if (v > 65535) return Fail(Cat("address ", port, ": invalid port"));
    }
    return v;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // With no host name and AI_PASSIVE, only the service is looked up; the returned address is not
  // used and only carries the port.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service(port);
  if (getaddrinfo(nullptr, service.c_str(), &hints, &res) != 0 || res == nullptr) {
    return Fail(Cat("lookup tcp/", port, ": unknown port"));
  }
  int out = 0;
  // A result of any other family leaves the port at 0, which binds a system-chosen port.
  if (res->ai_family == AF_INET) {
    out = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
  } else if (res->ai_family == AF_INET6) {
    out = ntohs(reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port);
  }
  freeaddrinfo(res);
  return out;
}

// A literal wildcard host listens on every interface, IPv4 and IPv6.
bool IsWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

common::Result<BindAddr> ResolveBindAddr(std::string_view host, int port) {
  BindAddr out;
  // The wildcard becomes the IPv6 any-address marked dual_stack, so BindAndListen clears
  // IPV6_V6ONLY and the socket also takes IPv4; on a machine without IPv6 it falls back to the
  // IPv4 any-address.
  if (IsWildcardHost(host)) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
    out.dual_stack = true;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Fail(Cat("lookup ", host, ": ", rc != 0 ? gai_strerror(rc) : "no such host"));
  }
  // Prefer the first IPv4 address, like most servers do for a name with both.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (pick == nullptr && a->ai_family == AF_INET6) pick = a;
  }
  if (pick == nullptr) {
    freeaddrinfo(res);
    return Fail(Cat("lookup ", host, ": no suitable address"));
  }
  std::memcpy(&out.ss, pick->ai_addr, pick->ai_addrlen);
  out.len = static_cast<socklen_t>(pick->ai_addrlen);
  freeaddrinfo(res);
  // Anything that is not IPv4 here is the IPv6 pick, since the loop picks only those two families.
  if (out.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.ss)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&out.ss)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return out;
}

// The system error of a socket call; EADDRINUSE carries kErrAddrInUse.
Error SysError(std::string_view call, int err) {
  Error e(Cat(call, ": ", ErrnoText(err)));
  // Tagging here, at the system call, is what lets Listen recognise a busy port after ListenTCP
  // has wrapped the error.
  if (err == EADDRINUSE) e = e.Also(kErrAddrInUse);
  return e;
}

common::Result<Listener> BindAndListen(const BindAddr& addr) {
  int family = addr.ss.ss_family;
  int fd = socket(family, SOCK_STREAM, IPPROTO_TCP);
  // Only the dual-stack wildcard may fall back; a socket failure for a resolved IPv6 host is
  // reported as it is.
  if (fd < 0 && addr.dual_stack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: all IPv4 interfaces instead.
    BindAddr v4;
    auto* sin = reinterpret_cast<sockaddr_in*>(&v4.ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    // The port is copied in network byte order, so it needs no conversion. The nested call cannot
    // recurse again, because v4 is not dual_stack.
    sin->sin_port = reinterpret_cast<const sockaddr_in6*>(&addr.ss)->sin6_port;
    v4.len = sizeof(sockaddr_in);
    return BindAndListen(v4);
  }
  if (fd < 0) return Fail(SysError("socket", errno));
  // Taking ownership right after socket() makes every early return below close the descriptor.
  Listener l(fd);
  SetCloseOnExec(fd);
  int one = 1;
  // SO_REUSEADDR lets the port be bound again while old connections on it are still in TIME_WAIT;
  // if the option cannot be set, the listen fails.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Fail(SysError("setsockopt", errno));
  }
  // The result is ignored, so the bind goes ahead with whatever IPV6_V6ONLY setting the system
  // gives by default.
  if (addr.dual_stack) {
    int zero = 0;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    return Fail(SysError("bind", errno));
  }
  // SOMAXCONN asks for the largest backlog the system allows.
  if (listen(fd, SOMAXCONN) != 0) return Fail(SysError("listen", errno));
  return l;
}

// Reads a decimal integer at the start of `s`: leading blanks and one sign
// allowed, anything after the digits ignored. Nothing when no digit follows or
// the value does not fit.
bool ScanInt(std::string_view s, int* out) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // long long holds every intermediate value, because the loop stops as soon as the magnitude
  // passes INT_MAX. Examples: " +80x" reads 80, "-5" reads -5, and "abc" and "+" read nothing.
  long long v = 0;
  std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    if (v > INT_MAX) return false;
    ++i;
  }
  if (i == start) return false;
  *out = static_cast<int>(neg ? -v : v);
  return true;
}

}  // namespace

// The self check keeps x = std::move(x) from closing the socket it is meant to keep; otherwise
// this socket is closed before it takes o's.
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

void Listener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Asks the system for the bound port, so a listener bound to port 0 reports the port actually
// chosen.
int Listener::Port() const { return fd_ >= 0 ? LocalPort(fd_) : 0; }

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addr_err = [&](std::string_view why) { return Fail(Cat("address ", hostport, ": ", why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_err(kMissingPort);
  std::size_t j = 0, k = 0;
  HostPort out;
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err(kMissingPort);
    // The closing bracket must be followed directly by the port's colon: "[::1]:80" gives host
    // "::1", "[::1]::80" fails with too many colons and "[::1]x:80" with missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addr_err(kTooManyColons);
      return addr_err(kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return addr_err(kTooManyColons);
  }
  // j and k skip the brackets already accepted, so any other '[' or ']' is refused, as in "a[b:80"
  // or "[::1]:8]0".
  if (hostport.substr(j).find('[') != std::string_view::npos) return addr_err("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return addr_err("unexpected ']' in address");
  // The port text is not checked here; it may be empty ("host:") or a service name.
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A host already in brackets is joined as it is. ("::1", "80") gives "[::1]:80"; ("", "0") gives
  // ":0".
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return Cat("[", host, "]:", port);
  return Cat(host, ":", port);
}

Result<Listener> ListenTCP(std::string_view addr) {
  auto op_err = [&](const Error& cause) { return Fail(cause.Wrap(Cat("listen tcp ", addr))); };
  auto hp = SplitHostPort(addr);
  if (!hp) return op_err(hp.error());
  auto port = ResolvePort(hp->port);
  if (!port) return op_err(port.error());
  auto bind_addr = ResolveBindAddr(hp->host, *port);
  if (!bind_addr) return op_err(bind_addr.error());
  auto l = BindAndListen(*bind_addr);
  if (!l) return op_err(l.error());
  return std::move(*l);
}

std::string AddrInUseError::Message() const {
  // Without a numeric port, the whole address text names the subject.
  std::string subject = port != 0 ? Cat("port ", port) : addr;
  return Cat(subject,
             " is already in use \xE2\x80\x94 another process (or a second Skerrywick instance) is likely bound to "
             "it. Stop that process, choose a different port, or enable auto-pick to bind a free port instead.");
}

Error AddrInUseError::ToError() const { return err.WithMessage(Message()).Also(kErrAddrInUse); }

bool IsAddrInUse(const Error& err) { return err.Is(kErrAddrInUse); }

int ParsePort(std::string_view addr) {
  int v = 0;
  // Both "host:port" and ":port" split; the port text then goes through ScanInt, so " 80x" reads
  // 80 and "http" reads nothing.
  if (auto hp = SplitHostPort(addr); hp && ScanInt(hp->port, &v)) return v;
  // Reached when the split fails or its port holds no number: ":80:" does not split, but 80 is
  // read from the text after the first colon.
  if (!addr.empty() && addr[0] == ':' && ScanInt(addr.substr(1), &v)) return v;
  return 0;
}

Result<ListenResult> Listen(std::string_view preferred, bool auto_free) {
  auto first = ListenTCP(preferred);
  if (first) {
    int port = first->Port();
    return ListenResult{std::move(*first), port, false};
  }
  const Error& err = first.error();
  // Any other failure, such as a lookup or permission error, is final even with auto_free.
  if (!IsAddrInUse(err)) return Fail(err.Wrap(Cat("listen on ", preferred)));
  if (!auto_free) {
    return Fail(AddrInUseError{std::string(preferred), ParsePort(preferred), err}.ToError());
  }

  // A service-name port such as "http" gives 0 here, so the offsets are skipped and only the
  // system-chosen port is tried.
  int port = ParsePort(preferred);
  std::string host;
  if (auto hp = SplitHostPort(preferred)) host = hp->host;
  if (port >= 1) {
    for (int offset : kFallbackPortOffsets) {
      int candidate = port + offset;
      // For example, preferred port 14317 tries 24317 and then 34317; port 50000 tries 60000 and
      // skips 70000.
      if (candidate > 65535) continue;
      // A candidate's failure of any kind is dropped, and the next candidate is tried.
      if (auto l = ListenTCP(JoinHostPort(host, std::to_string(candidate)))) {
        int bound = l->Port();
        return ListenResult{std::move(*l), bound, true};
      }
    }
  }
  // Port "0" lets the system choose a free port; only this last attempt's error is reported.
  auto any = ListenTCP(JoinHostPort(host, "0"));
  if (!any) {
    return Fail(any.error().Wrap(Cat("preferred ", preferred, " busy and free-port fallback failed")));
  }
  int bound = any->Port();
  return ListenResult{std::move(*any), bound, true};
}

}  // namespace skerrywick::netutil
