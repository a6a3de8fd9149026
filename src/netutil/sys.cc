/*
 * Socket and process helpers used by the listeners and servers: errno text, descriptor flags,
 * reading a socket's port and address back, and raising the open-descriptor limit.
 * RaiseOpenFileLimit and OpenFileLimitBeforeRaise share one process-wide atomic. The first raise
 * that changes the limit stores the old soft limit there, and later raises leave it unchanged.
 */
#include "netutil/sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#if defined(__APPLE__)
#include <sys/syslimits.h>
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/strings.h"

namespace skerrywick::netutil {

std::string ErrnoText(int err) {
  std::string s = std::generic_category().message(err);
  // Only the first character is lowered, so a message starting "Address" reads "address".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void SetCloseOnExec(int fd) {
  // Read-modify-write keeps the other descriptor flags; if fcntl fails, the descriptor is left as
  // it was.
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void SetNonBlocking(int fd, bool on) {
  // The other status flags are kept; only O_NONBLOCK is set or cleared.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  (void)fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Gives 0 when getsockname fails or the family is not IPv4 or IPv6.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string FormatSockAddr(const sockaddr* sa, socklen_t len, std::string* ip) {
  int port = 0;
  sockaddr_in v4{};
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(sin6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, &sin6->sin6_addr.s6_addr[12], 4);
      v4.sin_port = sin6->sin6_port;
      sa = reinterpret_cast<const sockaddr*>(&v4);
      len = sizeof v4;
    }
  } else if (sa->sa_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  } else {
    // Any other family gives empty text and an empty ip.
    if (ip != nullptr) ip->clear();
    return "";
  }
  char host[NI_MAXHOST] = {0};
  // NI_NUMERICHOST avoids a name lookup; on failure the host stays empty, which gives ":port" or
  // "[]:port".
  if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) host[0] = '\0';
  if (ip != nullptr) *ip = host;
  if (sa->sa_family == AF_INET6) return common::Cat("[", host, "]:", port);
  return common::Cat(host, ":", port);
}

namespace {
// 0 until the first raise; then the soft limit from before it.
std::atomic<uint64_t> g_limit_before_raise{0};
}  // namespace

std::optional<uint64_t> OpenFileLimitBeforeRaise() {
  uint64_t v = g_limit_before_raise.load();
  if (v == 0) return std::nullopt;
  return v;
}

common::Result<OpenFileLimit> RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return common::Fail(common::Cat("getrlimit: ", ErrnoText(errno)));
  OpenFileLimit out{.before = static_cast<uint64_t>(lim.rlim_cur), .after = static_cast<uint64_t>(lim.rlim_cur)};
  rlim_t target = lim.rlim_max;
#if defined(__APPLE__)
  // The hard limit may be "unlimited", which the kernel refuses as a soft
  // limit: take the per-process maximum instead.
  int per_process = 0;
  size_t size = sizeof per_process;
  if (sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0 && per_process > 0 &&
      static_cast<rlim_t>(per_process) < target) {
    target = static_cast<rlim_t>(per_process);
  }
#endif
  // Nothing to raise: before equals after, and the atomic is not touched.
  if (lim.rlim_cur >= target) return out;
  rlimit raised = lim;
  raised.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
#if defined(__APPLE__)
    // The retry helps only when OPEN_MAX is still above the current soft limit; otherwise it fails
    // without a second call.
    raised.rlim_cur = std::min<rlim_t>(target, OPEN_MAX);
    if (raised.rlim_cur <= lim.rlim_cur || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return common::Fail(common::Cat("setrlimit: ", ErrnoText(errno)));
    }
#else
    return common::Fail(common::Cat("setrlimit: ", ErrnoText(errno)));
#endif
  }
  out.after = static_cast<uint64_t>(raised.rlim_cur);
  uint64_t none = 0;
  // Stores only while the atomic is still 0, so the limit from before the first raise is kept
  // across later calls.
  g_limit_before_raise.compare_exchange_strong(none, out.before);
  return out;
}

}  // namespace skerrywick::netutil
