// Who reaches the API: remote peers only the collectors' routes and health,
// no browser page of another site, no name rebound onto this machine. On the
// real server over a real socket; a remote peer is stood for by the HTTP
// server's peer-address seam, so every byte still travels over loopback.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/access.h"
#include "api/server.h"
#include "common/strings.h"
#include "fakes.h"
#include "netutil/http_test_util.h"
#include "serving_api.h"

namespace skerrywick::api {
namespace {

using common::Cat;
using netutil::testing::RawClient;
using netutil::testing::RawResponse;
using testing::FakeStore;
using testing::ServingApi;

// These tests send raw HTTP/1.1 requests over loopback to a running ServingApi. They check who is
// let through, by peer address, method, path, Origin and Host. Each peer address gets its own
// server, built on first use with that address as its peer-IP override, and every server shares
// one FakeStore. For every case the tests check the status, the CORS headers and the JSON text of
// any refusal. A second test checks that refused calls leave the store untouched, while the same
// calls from a local client reach it.
struct Call {
  const char* peer;    // "" for the real (loopback) peer
  const char* method;
  const char* path;
  const char* origin;  // no Origin header when null
  const char* host;    // no Host header when null
};

class AccessTest : public ::testing::Test {
 protected:
  FakeStore store;
  // Keyed by the peer string because the override is fixed when a server is built; a later Call
  // with the same peer reuses that server instead of binding a new one.
  std::map<std::string, std::unique_ptr<ServingApi>> servers;

  std::optional<RawResponse> Send(const Call& c) {
    // operator[] inserts an empty pointer the first time a peer is seen, which is what the null
    // check below relies on to build the server exactly once.
    auto& api = servers[c.peer];
    if (!api) {
      api = std::make_unique<ServingApi>(Stores{.telemetry = store, .settings = store},
                                         netutil::ServerOptions{.peer_ip_override = c.peer});
    }
    // A port of zero means the server never bound, so there is nothing to connect to; returning
    // nullopt makes the caller's ASSERT fail on that case instead of dialling port 0.
    if (api->port() == 0) return std::nullopt;
    // Method and path go onto the request line exactly as given, so an encoded path such as
    // /api/%68ealth reaches the server undecoded.
    std::string req = Cat(c.method, " ", c.path, " HTTP/1.1\r\n");
    if (c.host != nullptr) req += Cat("Host: ", c.host, "\r\n");
    if (c.origin != nullptr) req += Cat("Origin: ", c.origin, "\r\n");
    // An explicit zero length gives POST a defined empty body, and Connection: close limits each
    // RawClient to one exchange.
    req += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    RawClient client(api->port());
    if (!client.ok()) return std::nullopt;
    // The flag is true only for HEAD, because a HEAD answer carries no body even when its headers
    // announce a length.
    return client.RoundTrip(req, std::string_view(c.method) == "HEAD");
  }
};

// The first character is tested rather than comparing strings, so an empty peer prints as
// "(loopback)"; a null Origin or Host prints as "(none)". This lets a failing case name itself in
// SCOPED_TRACE.
std::string Describe(const Call& c) {
  return Cat("peer=", *c.peer ? c.peer : "(loopback)", " ", c.method, " ", c.path,
             " origin=", c.origin ? c.origin : "(none)", " host=", c.host ? c.host : "(none)");
}

// Reached the CORS layer and the router, whatever the route then answers
// (the collectors' routes may not be registered in this build).
constexpr int kPasses = -1;

TEST_F(AccessTest, WhoReachesWhichRoute) {
  // One LAN address stands for most remote cases; the IPv6, link-local and mapped peers each get a
  // server of their own through Send.
  const char* const lan = "192.168.1.20";
  const struct {
    Call call;
    int status;
    std::string_view error;  // the refusal's text, for 403
  } cases[] = {
      // Local clients: any route, by address or by a localhost name.
      {{"", "GET", "/api/logs", nullptr, "127.0.0.1:8080"}, 200, {}},
      {{"", "GET", "/api/logs", nullptr, "localhost:8080"}, 200, {}},
      {{"", "GET", "/api/logs", nullptr, "LocalHost"}, 200, {}},
      {{"", "GET", "/api/logs", nullptr, "app.localhost:3000"}, 200, {}},
      {{"", "GET", "/api/logs", nullptr, "[::1]:8080"}, 200, {}},
      {{"", "GET", "/api/logs", nullptr, "192.168.1.5:8080"}, 200, {}},
      {{"", "GET", "/api/logs", nullptr, nullptr}, 200, {}},
      {{"", "POST", "/api/cleanup", nullptr, "localhost"}, 200, {}},
      {{"", "GET", "/api/nope", nullptr, "localhost"}, 404, {}},
      {{"", "POST", "/api/health", nullptr, "localhost"}, 405, {}},
      {{"::1", "GET", "/api/logs", nullptr, "localhost"}, 200, {}},
      {{"127.5.6.7", "POST", "/api/cleanup", nullptr, "localhost"}, 200, {}},
      {{"::ffff:127.0.0.1", "GET", "/api/logs", nullptr, "localhost"}, 200, {}},
      {{"::ffff:127.200.1.1", "GET", "/api/storage/stats", nullptr, "localhost"}, 200, {}},

      // A name rebound onto this machine: a loopback peer, a foreign Host.
      {{"", "GET", "/api/logs", nullptr, "evil.test:8080"}, 403, kUnexpectedHostText},
      {{"", "GET", "/api/health", nullptr, "evil.test"}, 403, kUnexpectedHostText},
      {{"::1", "POST", "/api/cleanup", nullptr, "evil.test"}, 403, kUnexpectedHostText},
      {{"", "GET", "/api/logs", nullptr, "localhost.evil.test"}, 403, kUnexpectedHostText},
      {{"", "GET", "/api/logs", nullptr, "evillocalhost"}, 403, kUnexpectedHostText},
      {{"", "GET", "/api/logs", nullptr, "127.0.0.1.evil.test"}, 403, kUnexpectedHostText},
      {{"", "GET", "/api/logs", nullptr, "localhost:abc"}, 403, kUnexpectedHostText},
      {{"", "GET", "/api/logs", nullptr, "[evil.test]:80"}, 403, kUnexpectedHostText},

      // Browser pages: this machine's pass, other sites' are refused,
      // preflight included; other schemes are applications, not sites.
      {{"", "GET", "/api/logs", "http://localhost:5173", "127.0.0.1:8080"}, 200, {}},
      {{"", "GET", "/api/logs", "http://app.localhost:5173", "localhost"}, 200, {}},
      {{"", "GET", "/api/logs", "http://127.0.0.1:5173", "localhost"}, 200, {}},
      {{"", "GET", "/api/logs", "http://127.3.2.1", "localhost"}, 200, {}},
      {{"", "GET", "/api/logs", "http://[::1]:5173", "localhost"}, 200, {}},
      {{"", "GET", "/api/logs", "https://LOCALHOST", "localhost"}, 200, {}},
      {{"", "OPTIONS", "/api/cleanup", "http://localhost:5173", "localhost"}, 204, {}},
      {{"", "GET", "/api/logs", "tauri://localhost", "localhost"}, 200, {}},
      {{"", "POST", "/api/cleanup", "app://skerrywick", "localhost"}, 200, {}},
      {{"", "GET", "/api/logs", "http://evil.test", "localhost"}, 403, kCrossOriginText},
      {{"", "GET", "/api/logs", "https://evil.test:8443", "127.0.0.1"}, 403, kCrossOriginText},
      {{"", "GET", "/api/logs", "null", "localhost"}, 403, kCrossOriginText},
      {{"", "GET", "/api/logs", "http://localhost.evil.test", "localhost"}, 403, kCrossOriginText},
      {{"", "GET", "/api/logs", "http://192.168.1.5:3000", "localhost"}, 403, kCrossOriginText},
      {{"", "GET", "/api/logs", "http://localhost:abc", "localhost"}, 403, kCrossOriginText},
      {{"", "GET", "/api/logs", "HTTP://evil.test", "localhost"}, 403, kCrossOriginText},
      {{"", "GET", "/api/health", "http://evil.test", "localhost"}, 403, kCrossOriginText},
      {{"", "POST", "/api/cleanup", "http://evil.test", "localhost"}, 403, kCrossOriginText},
      {{"", "OPTIONS", "/api/cleanup", "http://evil.test", "localhost"}, 403, kCrossOriginText},
      {{"", "OPTIONS", "/api/logs", "null", "localhost"}, 403, kCrossOriginText},

      // Remote peers: health and the collectors' registration and heartbeat,
      // under any Host name; nothing else.
      {{lan, "GET", "/api/health", nullptr, "devbox.local:8080"}, 200, {}},
      {{lan, "HEAD", "/api/health", nullptr, "192.168.1.2:8080"}, 200, {}},
      {{lan, "OPTIONS", "/api/health", nullptr, "devbox.local"}, 204, {}},
      {{lan, "GET", "/api/%68ealth", nullptr, "devbox.local"}, 200, {}},
      {{lan, "POST", "/api/collectors/register", nullptr, "devbox.local"}, kPasses, {}},
      {{"2001:db8::5", "POST", "/api/collectors/col-1/heartbeat", nullptr, "devbox.local"}, kPasses, {}},
      {{lan, "OPTIONS", "/api/collectors/col-1/heartbeat", nullptr, "devbox.local"}, 204, {}},
      {{lan, "GET", "/api/logs", nullptr, "devbox.local"}, 403, kLocalOnlyText},
      {{"10.0.0.1", "POST", "/api/cleanup", nullptr, "10.0.0.2"}, 403, kLocalOnlyText},
      {{lan, "OPTIONS", "/api/logs", nullptr, "devbox.local"}, 403, kLocalOnlyText},
      {{lan, "POST", "/api/health", nullptr, "devbox.local"}, 403, kLocalOnlyText},
      {{lan, "GET", "/api/health/", nullptr, "devbox.local"}, 403, kLocalOnlyText},
      {{lan, "GET", "/api/nope", nullptr, "devbox.local"}, 403, kLocalOnlyText},
      {{lan, "GET", "/api/collectors/register", nullptr, "devbox.local"}, 403, kLocalOnlyText},
      {{lan, "PUT", "/api/collectors/col-1/heartbeat", nullptr, "devbox.local"}, 403, kLocalOnlyText},
      {{lan, "POST", "/api/collectors//heartbeat", nullptr, "devbox.local"}, 403, kLocalOnlyText},
      {{lan, "POST", "/api/collectors/a/b/heartbeat", nullptr, "devbox.local"}, 403, kLocalOnlyText},
      {{lan, "POST", "/api/collectors/col-1/start", nullptr, "devbox.local"}, 403, kLocalOnlyText},
      {{lan, "GET", "/api/logs", nullptr, "localhost"}, 403, kLocalOnlyText},
      {{"::ffff:10.0.0.1", "GET", "/api/logs", nullptr, "localhost"}, 403, kLocalOnlyText},
      {{"fe80::1%eth0", "GET", "/api/logs", nullptr, "localhost"}, 403, kLocalOnlyText},
      {{"::2", "GET", "/api/logs", nullptr, "localhost"}, 403, kLocalOnlyText},
      {{"128.0.0.1", "GET", "/api/logs", nullptr, "localhost"}, 403, kLocalOnlyText},
      {{lan, "POST", "/api/collectors/register", "http://evil.test", "devbox.local"}, 403, kCrossOriginText},
  };
  // Each case runs on the server of its own peer, so the local, LAN and other-peer cases never
  // share a connection state.
  for (const auto& tc : cases) {
    SCOPED_TRACE(Describe(tc.call));
    auto r = Send(tc.call);
    // Stops this test at the first server that failed to bind or connection that failed, since
    // every later check would read an empty response.
    ASSERT_TRUE(r.has_value());
    // kPasses is -1, which no HTTP status can equal. For those cases only a non-403 is required,
    // so a collector route answering 404 in a build without it still passes.
    if (tc.status == kPasses) {
      EXPECT_NE(r->status, 403) << r->body;
    } else {
      EXPECT_EQ(r->status, tc.status) << r->body;
    }
    // Every answer, refusals included, carries the CORS headers.
    EXPECT_EQ(r->headers["access-control-allow-origin"], "*");
    // These exact header values are expected on 403 refusals too, so the refusal must be written
    // after the CORS layer has set its headers.
    EXPECT_EQ(r->headers["access-control-allow-methods"], "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r->headers["access-control-allow-headers"], "Content-Type");
    // A refusal's body is checked byte for byte: an error text X must come back as {"error":"X"}
    // followed by a newline.
    if (tc.status == 403) {
      EXPECT_EQ(r->headers["content-type"], "application/json");
      EXPECT_EQ(r->body, Cat("{\"error\":\"", tc.error, "\"}\n"));
    }
  }
}

// The five calls cover every refusal kind: a remote peer on a local-only route, a cross-site
// Origin, the "null" Origin, and a foreign Host.
TEST_F(AccessTest, RefusedRequestsNeverReachAHandler) {
  const Call refused[] = {
      {"192.168.1.20", "GET", "/api/logs", nullptr, "localhost"},
      {"192.168.1.20", "POST", "/api/cleanup", nullptr, "localhost"},
      {"", "POST", "/api/cleanup", "http://evil.test:8000", "127.0.0.1"},
      {"", "GET", "/api/logs", "null", "localhost"},
      {"", "GET", "/api/logs", nullptr, "evil.test:8000"},
  };
  for (const Call& c : refused) {
    SCOPED_TRACE(Describe(c));
    auto r = Send(c);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
  }
  // Both store fields stay unset only if no refused call reached the logs or cleanup handler.
  EXPECT_FALSE(store.last_logs.has_value());
  EXPECT_FALSE(store.last_hours.has_value());

  // The same calls from a local client do reach the store.
  auto logs = Send({"", "GET", "/api/logs", nullptr, "localhost"});
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(logs->status, 200);
  EXPECT_TRUE(store.last_logs.has_value());
  // retentionHours=0 checks that a zero is passed through to the store, which the optional
  // last_hours can tell apart from never being called.
  auto cleanup = Send({"", "POST", "/api/cleanup?retentionHours=0", nullptr, "127.0.0.1"});
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_EQ(cleanup->status, 200);
  EXPECT_EQ(store.last_hours, 0);
}

}  // namespace
}  // namespace skerrywick::api
