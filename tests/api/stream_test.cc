// Live-event hubs and the stream handlers, driven without sockets.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "api/hub.h"
#include "api/server.h"
#include "common/log.h"
#include "fakes.h"
#include "netutil/http_test_util.h"

namespace skerrywick::api {
namespace {

using testing::FakeStore;
using testing::MakeRequest;
using testing::RecordingWriter;
using namespace std::chrono_literals;

TEST(Hub, SlowSubscriberKeepsAtMostTheQueueSizeOthersGetAll) {
  Hub<int> hub;
  auto slow = hub.Subscribe();
  auto fast = hub.Subscribe();
  EXPECT_EQ(hub.ClientCount(), 2u);
  std::vector<int> got_fast;
  for (int i = 0; i < 150; ++i) {
    hub.Broadcast(i);
    EventQueue<int>::Ptr e;
    ASSERT_EQ(fast->Next(0s, &e), EventQueue<int>::Wait::kEvent);
    got_fast.push_back(e->event());
  }
  EXPECT_EQ(got_fast.size(), 150u);
  // The slow reader kept the first 100; the rest were dropped for it alone.
  EXPECT_EQ(slow->size(), kHubQueueSize);
  EventQueue<int>::Ptr e;
  ASSERT_EQ(slow->Next(0s, &e), EventQueue<int>::Wait::kEvent);
  EXPECT_EQ(e->event(), 0);
  // Once it has taken one out, later events reach it again.
  hub.Broadcast(1000);
  std::vector<int> rest;
  while (slow->Next(0s, &e) == EventQueue<int>::Wait::kEvent) rest.push_back(e->event());
  ASSERT_EQ(rest.size(), kHubQueueSize);
  EXPECT_EQ(rest[98], 99);
  EXPECT_EQ(rest.back(), 1000);
}

// A client that stopped reading must cost a publisher next to nothing:
// nothing is built for an event no queue has room for, and subscribers share
// one encoding of each event.
TEST(Hub, FullQueuesCostNothingAndEncodingIsShared) {
  Hub<int> hub;
  int built = 0;
  auto make = [&] {
    ++built;
    return 7;
  };
  hub.BroadcastWith(make);  // no subscriber
  EXPECT_EQ(built, 0);
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  for (std::size_t i = 0; i < kHubQueueSize; ++i) hub.BroadcastWith(make);
  EXPECT_EQ(built, static_cast<int>(kHubQueueSize));  // once per event, not per subscriber
  EXPECT_TRUE(a->full());
  hub.BroadcastWith(make);
  EXPECT_EQ(built, static_cast<int>(kHubQueueSize));

  // Taking everything at once frees the queue for later events.
  std::vector<EventQueue<int>::Ptr> taken;
  ASSERT_EQ(a->TakeAll(0s, &taken), EventQueue<int>::Wait::kEvent);
  EXPECT_EQ(taken.size(), kHubQueueSize);
  EXPECT_FALSE(a->full());
  hub.BroadcastWith(make);
  EXPECT_EQ(built, static_cast<int>(kHubQueueSize) + 1);
  EXPECT_EQ(a->size(), 1u);
  EXPECT_EQ(b->size(), kHubQueueSize);

  int encoded = 0;
  auto encode = [&](int v) -> common::Result<std::string> {
    ++encoded;
    return std::to_string(v);
  };
  EventQueue<int>::Ptr from_b;
  ASSERT_EQ(b->Next(0s, &from_b), EventQueue<int>::Wait::kEvent);
  ASSERT_EQ(from_b, taken.front());  // the same object for both subscribers
  EXPECT_EQ(*taken.front()->Encoded(encode), "7");
  EXPECT_EQ(*from_b->Encoded(encode), "7");
  EXPECT_EQ(encoded, 1);
}

TEST(Hub, UnsubscribeTwiceAndClose) {
  Hub<int> hub;
  hub.Broadcast(1);  // no subscriber: nothing happens
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  hub.Unsubscribe(a);
  hub.Unsubscribe(a);
  EXPECT_EQ(hub.ClientCount(), 1u);
  EventQueue<int>::Ptr e;
  EXPECT_EQ(a->Next(0s, &e), EventQueue<int>::Wait::kClosed);
  EXPECT_EQ(b->Next(0s, &e), EventQueue<int>::Wait::kTimeout);

  hub.Broadcast(2);
  hub.Close();
  // A closed queue ends at once, also with events still in it.
  EXPECT_EQ(b->Next(10s, &e), EventQueue<int>::Wait::kClosed);
  EXPECT_EQ(hub.Subscribe()->Next(10s, &e), EventQueue<int>::Wait::kClosed);
  hub.Unsubscribe(b);
  EXPECT_EQ(hub.ClientCount(), 0u);
}

class StreamTest : public ::testing::Test {
 protected:
  FakeStore store;
  std::unique_ptr<Server> server = NewServer(":0", Stores{.telemetry = store, .settings = store});
  std::mutex log_mu;
  std::vector<std::string> log_lines;

  void SetUp() override {
    common::SetLogSinkForTesting([this](std::string_view l) {
      std::lock_guard lock(log_mu);
      log_lines.emplace_back(l);
    });
  }
  void TearDown() override { common::SetLogSinkForTesting({}); }

  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu);
    return log_lines;
  }

  // Runs the stream handler of `target` on its own thread and waits until it
  // has subscribed to `hub`.
  template <typename H>
  std::thread Open(const char* target, RecordingWriter& w, const std::shared_ptr<H>& hub, size_t clients = 1) {
    std::thread t([this, target, &w] { server->ServeHTTP(MakeRequest("GET", target), w); });
    EXPECT_TRUE(netutil::testing::Eventually([&] { return hub->ClientCount() >= clients; }));
    return t;
  }
};

TEST_F(StreamTest, EventsInWireFormatAndEndAtClose) {
  RecordingWriter logs, metrics, traces;
  auto tl = Open("/api/logs/stream", logs, server->logHub());
  auto tm = Open("/api/metrics/stream", metrics, server->metricsHub());
  auto tt = Open("/api/traces/stream", traces, server->traceHub());
  // Nothing is sent before the first event.
  EXPECT_FALSE(logs.started());

  server->PublishLog({.ID = "l1", .Timestamp = common::FromUnixMillis(1000), .Severity = "INFO", .Body = "hi",
                      .Attributes = std::nullopt, .ResourceName = "svc", .TraceID = "", .SpanID = "",
                      .CollectorID = "c"});
  server->PublishMetric({.Name = "bad", .Labels = std::nullopt, .Timestamp = {}, .Value = NAN, .Type = ""});
  server->PublishMetric({.Name = "cpu", .Labels = common::StringMap{{"host", "a"}},
                         .Timestamp = common::FromUnixNanos(1234567890123), .Value = 0.5, .Type = "",
                         .CollectorID = "c"});
  server->PublishSpan({.TraceID = "t", .SpanID = "s", .ParentSpanID = "p", .Name = "op", .ServiceName = "svc",
                       .StartTime = common::FromUnixMillis(2000), .EndTime = {}, .DurationNs = 7,
                       .Status = "ERROR", .Kind = "SERVER", .Attributes = std::nullopt, .CollectorID = "c"});

  const std::string log_event =
      "event: log\ndata: {\"id\":\"l1\",\"timestamp\":\"1970-01-01T00:00:01Z\",\"severity\":\"INFO\",\"body\":\"hi\","
      "\"attributes\":null,\"resourceName\":\"svc\",\"traceId\":\"\",\"spanId\":\"\"}\n\n";
  const std::string metric_event =
      "event: metric\ndata: {\"name\":\"cpu\",\"type\":\"\",\"timestamp\":1234567890123,\"value\":0.5,"
      "\"labels\":{\"host\":\"a\"}}\n\n";
  const std::string trace_event =
      "event: trace\ndata: {\"traceId\":\"t\",\"rootService\":\"svc\",\"rootOperation\":\"op\","
      "\"startTime\":\"1970-01-01T00:00:02Z\",\"durationNs\":7,\"spanCount\":1,\"errorCount\":1}\n\n";
  EXPECT_TRUE(logs.WaitForBody(log_event));
  EXPECT_TRUE(metrics.WaitForBody(metric_event));
  EXPECT_TRUE(traces.WaitForBody(trace_event));
  // The point that cannot be encoded was logged and skipped.
  EXPECT_EQ(metrics.body(), metric_event);
  EXPECT_EQ(logs.status(), 200);
  EXPECT_EQ(logs.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(logs.header("Cache-Control"), "no-cache");
  EXPECT_EQ(logs.header("Connection"), "keep-alive");
  EXPECT_EQ(logs.header("Access-Control-Allow-Origin"), "*");

  server->CloseHubs();
  tl.join();
  tm.join();
  tt.join();
  server->PublishLog({});  // after close: nothing, no crash
  EXPECT_EQ(server->logHub()->ClientCount(), 0u);

  auto lines = Logs();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("[SSE] Client connected, total clients: 1"));
  EXPECT_TRUE(has("[SSE] Metrics client connected, total clients: 1"));
  EXPECT_TRUE(has("[SSE] Trace client connected, total clients: 1"));
  EXPECT_TRUE(has("[SSE] Failed to marshal metric entry: json: unsupported value: NaN"));
  EXPECT_TRUE(has("[SSE] Client disconnected, remaining clients: 0"));
  EXPECT_TRUE(has("[SSE] Metrics client disconnected, remaining clients: 0"));
  EXPECT_TRUE(has("[SSE] Trace client disconnected, remaining clients: 0"));
}

TEST_F(StreamTest, EndsWhenServerStopsOrClientIsGone) {
  RecordingWriter quiet, gone;
  auto t1 = Open("/api/logs/stream", quiet, server->logHub(), 1);
  auto t2 = Open("/api/logs/stream", gone, server->logHub(), 2);
  EXPECT_EQ(server->logHub()->ClientCount(), 2u);

  // A quiet stream notices the server stopping at its next wake-up.
  quiet.set_stopping();
  t1.join();
  EXPECT_TRUE(quiet.body().empty());
  EXPECT_EQ(server->logHub()->ClientCount(), 1u);

  // A failed write ends the stream and unsubscribes it.
  gone.set_gone();
  server->PublishLog({.ID = "x"});
  t2.join();
  EXPECT_EQ(server->logHub()->ClientCount(), 0u);
  auto lines = Logs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SSE] Client connected, total clients: 2"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SSE] Client disconnected, remaining clients: 1"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SSE] Client disconnected, remaining clients: 0"), 1);
}

}  // namespace
}  // namespace skerrywick::api
