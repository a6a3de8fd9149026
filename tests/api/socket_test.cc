// The API over a real socket: the HTTP server, live streams and shutdown.

#include <gtest/gtest.h>

#include <chrono>

#include "api/server.h"
#include "fakes.h"
#include "netutil/http_test_util.h"
#include "serving_api.h"

namespace skerrywick::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;
using testing::ServingApi;

using netutil::testing::Eventually;
using netutil::testing::RawClient;

// Members initialise in declaration order, so store must come before api, and server and port can
// only be read from api after it exists.
class SocketTest : public ::testing::Test {
 protected:
  FakeStore store;
  // One fake backs both the telemetry and the settings store.
  ServingApi api{Stores{.telemetry = store, .settings = store}};
  Server* server = &api.server();
  int port = api.port();

  // A zero port means the API is not listening, and every test below would fail to connect, so
  // stop early.
  void SetUp() override { ASSERT_NE(port, 0); }

  template <typename H>
  void WaitForClients(const std::shared_ptr<H>& hub, size_t n) {
    // A stream client registers with its hub some time after the request is sent, so poll until
    // the count matches instead of checking once; on failure the message prints the count last
    // seen.
    ASSERT_TRUE(Eventually([&] { return hub->ClientCount() == n; })) << hub->ClientCount() << " clients";
  }
};

TEST_F(SocketTest, HealthAndHead) {
  RawClient c(port);
  ASSERT_TRUE(c.ok());
  c.Send("GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(c.ReadToEnd());
  // rfind at position 0 checks that the reply begins with the status line.
  EXPECT_EQ(c.buffered().rfind("HTTP/1.1 200", 0), 0u) << c.buffered();
  EXPECT_NE(c.buffered().find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(c.buffered().find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_NE(c.buffered().find("\r\n\r\n{\"healthy\":true,\"version\":\"0.2.0\""), std::string::npos);

  RawClient h(port);
  h.Send("HEAD /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(h.ReadToEnd());
  EXPECT_EQ(h.buffered().rfind("HTTP/1.1 200", 0), 0u) << h.buffered();
  // HEAD gets the same status as GET but no body, so the JSON field must be absent.
  EXPECT_EQ(h.buffered().find("healthy"), std::string::npos);
}

TEST_F(SocketTest, StreamsReceiveEventsAndEndAtShutdown) {
  RawClient logs(port), metrics(port), traces(port);
  // No Connection: close here, so each stream stays open until shutdown.
  logs.Send("GET /api/logs/stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  metrics.Send("GET /api/metrics/stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  traces.Send("GET /api/traces/stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // An event published before its stream has subscribed would be lost, so wait for one client on
  // each hub first.
  WaitForClients(server->logHub(), 1);
  WaitForClients(server->metricsHub(), 1);
  WaitForClients(server->traceHub(), 1);

  server->PublishLog({.ID = "l1", .Body = "hello"});
  server->PublishMetric({.Name = "cpu", .Value = 1.5, .Type = "gauge"});
  server->PublishSpan({.TraceID = "t1", .SpanID = "s1", .Name = "op", .Status = "OK"});

  EXPECT_TRUE(logs.ReadUntil("event: log\ndata: {\"id\":\"l1\""));
  EXPECT_TRUE(metrics.ReadUntil("event: metric\ndata: {\"name\":\"cpu\",\"type\":\"gauge\""));
  EXPECT_TRUE(traces.ReadUntil("event: trace\ndata: {\"traceId\":\"t1\""));
  EXPECT_NE(logs.buffered().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(logs.buffered().find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(logs.buffered().find("\r\nConnection: keep-alive\r\n"), std::string::npos) << logs.buffered();

  // Shutdown with three live clients: the streams end, well within the deadline.
  auto started = std::chrono::steady_clock::now();
  // Stop gets a five-second deadline; the four-second check below shows the open streams did not
  // hold it until the deadline.
  auto st = api.Stop(started + 5s);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  const common::Status& served = api.served();
  // After Stop, the serving loop ends with a server-closed error rather than success.
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(netutil::kErrServerClosed));
  EXPECT_EQ(served.error().message(), "http: Server closed");
  // ReadToEnd succeeding means the server closed each stream connection.
  EXPECT_TRUE(logs.ReadToEnd());
  EXPECT_TRUE(metrics.ReadToEnd());
  EXPECT_TRUE(traces.ReadToEnd());
  EXPECT_EQ(server->logHub()->ClientCount(), 0u);
}

TEST_F(SocketTest, QuietStreamEndsWhenClientLeaves) {
  {
    // Leaving the block destroys the client and closes its connection.
    RawClient c(port);
    c.Send("GET /api/logs/stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
    WaitForClients(server->logHub(), 1);
  }
  // Nothing is published: the handler must notice the closed connection.
  WaitForClients(server->logHub(), 0);
}

}  // namespace
}  // namespace skerrywick::api
