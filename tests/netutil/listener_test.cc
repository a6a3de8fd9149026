/*
 * Tests Listen, ListenTCP, IsAddrInUse, ParsePort, SplitHostPort and JoinHostPort from the netutil
 * listener code. BusyPort holds ports with plain system calls, apart from the code under test.
 * FindFreeBase picks a random base port whose +10000 and +20000 neighbours are also free, so the
 * fallback test can occupy the first one, two or three of those candidates and check where Listen
 * with fallback lands. The other tests compare exact error text, check that an address-in-use
 * error is still recognised after Wrap, and table-drive the address parsers.
 */
#include "netutil/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace skerrywick::netutil {
namespace {

// A listening socket made without the code under test, so a port is busy.
class BusyPort {
 public:
  // `family` AF_INET binds 127.0.0.1, AF_INET6 binds ::1, 0 binds every
  // interface (IPv6 wildcard taking IPv4 too).
  static std::optional<BusyPort> Take(int family, int port) {
    // Family 0 also takes the AF_INET6 path, which gives the wildcard socket.
    int fd = socket(family == AF_INET ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      sin6->sin6_addr = family == AF_INET6 ? in6addr_loopback : in6addr_any;
      int zero = 0;
      // Clearing IPV6_V6ONLY lets the IPv6 socket cover IPv4 traffic too, so the wildcard case
      // also blocks IPv4 binds; the setsockopt result is ignored.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      len = sizeof *sin6;
    }
    // Any bind or listen failure, a taken port included, closes the descriptor and yields nullopt,
    // which PortFree reads as busy.
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) {
      close(fd);
      return std::nullopt;
    }
    return BusyPort(fd);
  }
  // The moved-from object is left with -1, so only one object closes the descriptor.
  BusyPort(BusyPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~BusyPort() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  explicit BusyPort(int fd) : fd_(fd) {}
  int fd_;
};

// The probe opens a real socket and closes it at once, so another process can take the port before
// the test uses it.
bool PortFree(int family, int port) { return BusyPort::Take(family, port).has_value(); }

// A port in [lo, hi] that is free, with the given offsets free too.
int FindFreeBase(int family, int lo, int hi, std::vector<int> offsets) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 500; ++attempt) {
    // For example, lo 12000 and hi 25000 give 13001 possible ports.
    int p = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    bool ok = PortFree(family, p);
    // An offset past 65535 counts as free because no such port exists to check; with base 50000
    // and offset 20000, port 70000 is skipped.
    for (int off : offsets) ok = ok && (p + off > 65535 || PortFree(family, p + off));
    if (ok) return p;
  }
  // 0 means 500 random picks all failed; callers assert against it.
  return 0;
}

// Binding ::1 on port 0 succeeds only where IPv6 loopback is usable.
bool HaveIPv6Loopback() { return BusyPort::Take(AF_INET6, 0).has_value(); }

TEST(Listen, BindsPreferredPort) {
  auto r = Listen("127.0.0.1:0", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->fallback);
  EXPECT_GT(r->port, 0);
  EXPECT_EQ(r->listener.Port(), r->port);
  // The listener's descriptor must carry close-on-exec.
  EXPECT_NE(fcntl(r->listener.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Listen, FallbackOrder) {
  struct Case {
    const char* name;
    int family;       // of the busy sockets
    std::string host;  // as written in the address
    int lo, hi;        // range of the preferred port
    int busy_offsets;  // how many of {0, 10000, 20000} are taken
    int want_offset;   // expected port offset; -1: a port the system picks
  } cases[] = {
      {"v4 next", AF_INET, "127.0.0.1", 12000, 25000, 1, 10000},
      {"v4 second", AF_INET, "127.0.0.1", 12000, 25000, 2, 20000},
      {"v4 system", AF_INET, "127.0.0.1", 12000, 25000, 3, -1},
      {"v6 next", AF_INET6, "[::1]", 12000, 25000, 1, 10000},
      {"v6 second", AF_INET6, "[::1]", 12000, 25000, 2, 20000},
      {"all interfaces next", 0, "", 12000, 25000, 1, 10000},
      {"all interfaces second", 0, "", 12000, 25000, 2, 20000},
      // +20000 is past 65535: after +10000 comes the system's port.
      {"high next", AF_INET, "127.0.0.1", 45536, 55535, 1, 10000},
      {"high system", AF_INET, "127.0.0.1", 45536, 55535, 2, -1},
      // No offset fits: straight to the system's port.
      {"top", AF_INET, "127.0.0.1", 55536, 60000, 1, -1},
  };
  bool v6 = HaveIPv6Loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the ::1 cases are skipped when IPv6 loopback is missing.
    if (c.family == AF_INET6 && !v6) continue;
    int base = FindFreeBase(c.family, c.lo, c.hi, {10000, 20000});
    ASSERT_NE(base, 0);
    std::vector<BusyPort> busy;
    // The first busy_offsets entries of base, base+10000 and base+20000 are held in that order.
    // With base 15000 and busy_offsets 2, ports 15000 and 25000 are held, so Listen is expected on
    // 35000.
    for (int i = 0; i < c.busy_offsets; ++i) {
      auto b = BusyPort::Take(c.family, base + 10000 * i);
      ASSERT_TRUE(b);
      busy.push_back(std::move(*b));
    }
    // An empty host gives ":base", the all-interfaces form.
    std::string addr = c.host + ":" + std::to_string(base);
    auto r = Listen(addr, true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->fallback);
    EXPECT_EQ(r->listener.Port(), r->port);
    if (c.want_offset >= 0) {
      EXPECT_EQ(r->port, base + c.want_offset);
    } else {
      // For a port the system picks, the test only checks that none of the three candidates was
      // used.
      EXPECT_NE(r->port, base);
      EXPECT_NE(r->port, base + 10000);
      EXPECT_NE(r->port, base + 20000);
      EXPECT_GT(r->port, 0);
    }
  }
}

TEST(Listen, BusyWithoutFallback) {
  // The port is held by a second listener of our own: it must not share it.
  auto first = Listen("127.0.0.1:0", false);
  ASSERT_TRUE(first);
  std::string addr = "127.0.0.1:" + std::to_string(first->port);
  auto r = Listen(addr, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "port " + std::to_string(first->port) +
                                     " is already in use \xE2\x80\x94 another process (or a second Skerrywick "
                                     "instance) is likely bound to it. Stop that process, choose a different port, "
                                     "or enable auto-pick to bind a free port instead.");
  // The friendly busy-port error is still recognised after Wrap adds context.
  EXPECT_TRUE(IsAddrInUse(r.error()));
  EXPECT_TRUE(IsAddrInUse(r.error().Wrap("start receiver")));

  // The raw system error is recognised too, also when wrapped.
  auto raw = ListenTCP(addr);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(IsAddrInUse(raw.error()));
  EXPECT_TRUE(IsAddrInUse(raw.error().Wrap("outer")));
  // A different bind failure must not be taken for address-in-use.
  EXPECT_FALSE(IsAddrInUse(common::Error("listen tcp :80: bind: permission denied")));
}

TEST(Listen, ServiceNamePort) {
  // "x11" is 6000 in the system's service list.
  auto busy = BusyPort::Take(AF_INET, 6000);
  // The test skips only when Take failed yet the port is free. If another process already holds
  // 6000, the port is busy anyway and the test goes on.
  if (!busy && PortFree(AF_INET, 6000)) GTEST_SKIP() << "cannot take port 6000";
  auto r = Listen("127.0.0.1:x11", false);
  // A successful bind means the name did not lead to the held port 6000, so the busy case cannot
  // be tested here.
  if (r) GTEST_SKIP() << "x11 is not a known service here";
  // Here the message names the address as written, where the numeric case says "port N".
  EXPECT_TRUE(r.error().message().starts_with("127.0.0.1:x11 is already in use \xE2\x80\x94 another process"))
      << r.error().message();
  EXPECT_TRUE(IsAddrInUse(r.error()));

  auto fb = Listen("127.0.0.1:x11", true);
  ASSERT_TRUE(fb) << fb.error().message();
  EXPECT_TRUE(fb->fallback);
  // Fallback must avoid both 6000 and 6000+10000.
  EXPECT_NE(fb->port, 6000);
  EXPECT_NE(fb->port, 16000);
}

TEST(Listen, OtherErrors) {
  struct Case {
    std::string addr;
    std::string want;  // whole text, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {"127.0.0.1:99999", "listen on 127.0.0.1:99999: listen tcp 127.0.0.1:99999: address 99999: invalid port", false},
      {"localhost", "listen on localhost: listen tcp localhost: address localhost: missing port in address", false},
      {"127.0.0.1:nosuchservice",
       "listen on 127.0.0.1:nosuchservice: listen tcp 127.0.0.1:nosuchservice: lookup tcp/nosuchservice: unknown port",
       false},
      {"no-such-host.invalid:4000", "listen on no-such-host.invalid:4000: listen tcp no-such-host.invalid:4000: lookup ",
       true},
      // An address that is not on this machine.
      {"192.0.2.1:4000", "listen on 192.0.2.1:4000: listen tcp 192.0.2.1:4000: bind: ", true},
  };
  for (const auto& c : cases) {
    // Each case is tried with fallback on and off, and neither may turn these errors into a
    // busy-port error or a fallback success.
    for (bool auto_free : {false, true}) {
      auto r = Listen(c.addr, auto_free);
      ASSERT_FALSE(r) << c.addr;
      if (c.prefix) {
        EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), c.want);
      }
      EXPECT_FALSE(IsAddrInUse(r.error())) << c.addr;
    }
  }
}

TEST(ParsePort, Table) {
  struct Case {
    const char* addr;
    int want;
  } cases[] = {
      {"127.0.0.1:14317", 14317}, {":9000", 9000},      {"[::1]:4317", 4317}, {"localhost", 0},
      {"host:abc", 0},            {"host: 42x", 42},     {"host:-5", -5},      {"host:+7", 7},
      {"", 0},                    {":", 0},              {":80:90", 80},       {"[::1]", 0},
      {"a:b:c", 0},               {"host:99999999999", 0}, {"0.0.0.0:0", 0},
  };
  // The table fixes lenient parsing: a leading blank and trailing junk are tolerated (" 42x" gives
  // 42), signs are kept ("-5" gives -5, "+7" gives 7), ":80:90" yields 80, and text that cannot be
  // parsed or overflows yields 0.
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.addr), c.want) << c.addr;
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
    const char* err;  // null: success
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", nullptr},
      {":80", "", "80", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.addr);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      // Every successful split must round-trip through JoinHostPort to the exact input, so IPv6
      // and zone hosts must come back in brackets.
      EXPECT_EQ(JoinHostPort(r->host, r->port), c.addr);
    } else {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace skerrywick::netutil
