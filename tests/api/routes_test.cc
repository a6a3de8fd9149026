// The query and storage routes, their parameter fallbacks and replies, and
// the health answer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "api/params.h"
#include "api/server.h"
#include "common/log.h"
#include "fakes.h"

namespace skerrywick::api {
namespace {

using common::FromUnixMillis;
using common::Time;
using testing::FakeStore;
using testing::MakeRequest;
using testing::RecordingWriter;
using namespace std::chrono_literals;

class RoutesTest : public ::testing::Test {
 protected:
  FakeStore store;
  std::unique_ptr<Server> server = NewServer(":0", Stores{.telemetry = store, .settings = store});
  std::vector<std::string> log_lines;

  // Every log line written during a test goes to log_lines. TearDown passes an empty function to
  // end the capture.
  void SetUp() override {
    common::SetLogSinkForTesting([this](std::string_view l) { log_lines.emplace_back(l); });
  }
  void TearDown() override { common::SetLogSinkForTesting({}); }

  // Returns the writer so its status, headers and body can be checked afterwards. The method
  // defaults to GET, and cleanup passes POST.
  std::unique_ptr<RecordingWriter> Get(const std::string& target, const char* method = "GET") {
    auto w = std::make_unique<RecordingWriter>();
    server->ServeHTTP(MakeRequest(method, target), *w);
    return w;
  }
};

TEST_F(RoutesTest, LogQueryParameterFallbacks) {
  struct Case {
    const char* query;
    int64_t limit;
    int64_t offset;
    std::optional<Time> start;
    std::optional<Time> end;
  };
  // When limit is absent or empty, it defaults to 100. A limit that is present but unreadable or
  // too large for int64 becomes 0, not the default. A negative limit passes through unchanged.
  // Unreadable or empty times leave that bound unset rather than failing the request.
  const Case cases[] = {
      {"", 100, 0, std::nullopt, std::nullopt},
      {"limit=", 100, 0, std::nullopt, std::nullopt},
      {"limit=abc", 0, 0, std::nullopt, std::nullopt},
      {"limit=0", 0, 0, std::nullopt, std::nullopt},
      {"limit=-3", -3, 0, std::nullopt, std::nullopt},
      {"limit=99999999999999999999", 0, 0, std::nullopt, std::nullopt},
      {"limit=7&offset=5", 7, 5, std::nullopt, std::nullopt},
      {"offset=x", 100, 0, std::nullopt, std::nullopt},
      {"startTime=x&endTime=", 100, 0, std::nullopt, std::nullopt},
      {"startTime=1700000000123&endTime=1700000001000", 100, 0, FromUnixMillis(1700000000123),
       FromUnixMillis(1700000001000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = Get(std::string("/api/logs?") + c.query);
    ASSERT_EQ(w->status(), 200);
    // The fake keeps the last query it was given, so these fields show exactly what the handler
    // parsed.
    ASSERT_TRUE(store.last_logs);
    EXPECT_EQ(store.last_logs->Limit, c.limit);
    EXPECT_EQ(store.last_logs->Offset, c.offset);
    EXPECT_EQ(store.last_logs->StartTime, c.start);
    EXPECT_EQ(store.last_logs->EndTime, c.end);
  }
  // query is decoded with both '+' and "%20" as spaces. service fills ResourceName, and the other
  // parameters map one to one.
  Get("/api/logs?query=a+b%20c&severity=ERROR&traceId=t1&service=svc&collectorId=c9");
  EXPECT_EQ(store.last_logs->Query, "a b c");
  EXPECT_EQ(store.last_logs->Severity, "ERROR");
  EXPECT_EQ(store.last_logs->TraceID, "t1");
  EXPECT_EQ(store.last_logs->ResourceName, "svc");
  EXPECT_EQ(store.last_logs->CollectorID, "c9");
}

// Absent times mean the last hour; unreadable ones the earliest instant.
TEST_F(RoutesTest, MetricAndTraceQueryParameterFallbacks) {
  // The two clock reads bracket the requests, so the default end must fall between them, with the
  // start exactly one hour earlier.
  Time before = common::Now();
  Get("/api/metrics");
  Get("/api/traces");
  Time after = common::Now();
  ASSERT_TRUE(store.last_metrics && store.last_traces);
  for (auto [start, end] : {std::pair{store.last_metrics->StartTime, store.last_metrics->EndTime},
                            std::pair{store.last_traces->StartTime, store.last_traces->EndTime}}) {
    EXPECT_GE(end, before);
    EXPECT_LE(end, after);
    EXPECT_EQ(end - start, std::chrono::hours(1));
  }
  EXPECT_EQ(store.last_metrics->StepSeconds, 0);
  EXPECT_EQ(store.last_traces->Limit, 50);
  EXPECT_EQ(store.last_traces->MinDurationNs, 0);

  // Unlike the log route, unreadable times here become Time::min() for that bound instead of being
  // left unset or taking the last-hour default. An unreadable step stays 0.
  Get("/api/metrics?name=cpu&collectorId=c1&step=x&startTime=abc&endTime=abc");
  EXPECT_EQ(store.last_metrics->Name, "cpu");
  EXPECT_EQ(store.last_metrics->CollectorID, "c1");
  EXPECT_EQ(store.last_metrics->StepSeconds, 0);
  EXPECT_EQ(store.last_metrics->StartTime, Time::min());
  EXPECT_EQ(store.last_metrics->EndTime, Time::min());

  // Times are Unix milliseconds, and step is taken as a whole number of seconds.
  Get("/api/metrics?step=60&startTime=1000&endTime=2000");
  EXPECT_EQ(store.last_metrics->StepSeconds, 60);
  EXPECT_EQ(store.last_metrics->StartTime, FromUnixMillis(1000));
  EXPECT_EQ(store.last_metrics->EndTime, FromUnixMillis(2000));

  // An unreadable limit gives 0 rather than the default of 50, the same rule as the log route.
  Get("/api/traces?service=s&operation=op&query=q&collectorId=c&limit=abc&minDuration=x&startTime=y");
  EXPECT_EQ(store.last_traces->ServiceName, "s");
  EXPECT_EQ(store.last_traces->OperationName, "op");
  EXPECT_EQ(store.last_traces->Query, "q");
  EXPECT_EQ(store.last_traces->CollectorID, "c");
  EXPECT_EQ(store.last_traces->Limit, 0);
  EXPECT_EQ(store.last_traces->MinDurationNs, 0);
  EXPECT_EQ(store.last_traces->StartTime, Time::min());

  // minDuration is stored as given: 5000 becomes MinDurationNs 5000, with no unit conversion.
  Get("/api/traces?limit=5&minDuration=5000");
  EXPECT_EQ(store.last_traces->Limit, 5);
  EXPECT_EQ(store.last_traces->MinDurationNs, 5000);
}

TEST_F(RoutesTest, CleanupHours) {
  // A missing, empty, unreadable or negative retentionHours all mean 1 hour, while 0 is kept. A
  // value too large for int64 is clamped to the maximum, unlike the log limit, where overflow
  // gives 0.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 1},
      {"?retentionHours=", 1},
      {"?retentionHours=abc", 1},
      {"?retentionHours=-5", 1},
      {"?retentionHours=0", 0},
      {"?retentionHours=48", 48},
      // Too large for any window: nothing is old enough, nothing is deleted.
      {"?retentionHours=9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"?retentionHours=99999999999999999999", std::numeric_limits<int64_t>::max()},
  };
  // Fixed deletion counts let both the reply and the completion log line be compared exactly.
  store.deleted = {.Logs = 3, .Metrics = 2, .Spans = 1};
  for (const auto& [query, hours] : cases) {
    SCOPED_TRACE(query);
    log_lines.clear();
    auto w = Get(std::string("/api/cleanup") + query, "POST");
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(store.last_hours, hours);
    EXPECT_EQ(w->body(), "{\"deletedLogs\":3,\"deletedMetrics\":2,\"deletedSpans\":1}\n");
    // Each cleanup writes exactly two lines: one before deleting, naming the hours used, and one
    // after, with the counts.
    ASSERT_EQ(log_lines.size(), 2u);
    EXPECT_EQ(log_lines[0], "Cleaning up data older than " + std::to_string(hours) + " hours");
    EXPECT_EQ(log_lines[1], "Cleanup complete: deleted 3 logs, 2 metrics, 1 spans");
  }
}

TEST_F(RoutesTest, EmptyRepliesUseEmptyListsExceptServices) {
  // The fake's services value holds no list until one is set, and that comes out as null. Every
  // other list starts empty and encodes as [].
  const std::pair<const char*, const char*> cases[] = {
      {"/api/logs", "{\"logs\":[],\"totalCount\":0}\n"},
      {"/api/logs/services", "{\"services\":null}\n"},
      {"/api/metrics", "{\"series\":[]}\n"},
      {"/api/metrics/names", "{\"metrics\":[]}\n"},
      {"/api/traces", "{\"traces\":[]}\n"},
      {"/api/traces/unknown", "{\"spans\":[]}\n"},
      {"/api/storage/stats",
       "{\"enqueued\":0,\"written\":0,\"dropped\":0,\"flushes\":0,\"batchErrs\":0,\"queueDepth\":0}\n"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    auto w = Get(target);
    EXPECT_EQ(w->status(), 200);
    // JSON replies carry a bare application/json, without the charset that the plain-text 404 and
    // 405 answers have.
    EXPECT_EQ(w->header("Content-Type"), "application/json");
    EXPECT_EQ(w->body(), body);
  }
}

TEST_F(RoutesTest, RecordsInKeyOrder) {
  Time t = FromUnixMillis(1700000000123);
  store.logs.Total = 42;
  store.logs.Logs.push_back({.ID = "id1", .Timestamp = t, .Severity = "INFO", .Body = "a<b",
                             .Attributes = common::StringMap{{"z", "1"}, {"a", "2"}}, .ResourceName = "svc",
                             .TraceID = "t", .SpanID = "s", .CollectorID = "hidden"});
  EXPECT_EQ(Get("/api/logs")->body(),
            "{\"logs\":[{\"id\":\"id1\",\"timestamp\":\"2023-11-14T22:13:20.123Z\",\"severity\":\"INFO\","
            "\"body\":\"a\\u003cb\",\"attributes\":{\"a\":\"2\",\"z\":\"1\"},\"resourceName\":\"svc\","
            "\"traceId\":\"t\",\"spanId\":\"s\"}],\"totalCount\":42}\n");

  store.services = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(Get("/api/logs/services")->body(), "{\"services\":[\"a\",\"b\"]}\n");

  // Values that are not finite come out as null, never as an empty reply.
  store.series.push_back({.Name = "m", .Type = "gauge", .Labels = std::nullopt, .CollectorID = "c",
                          .Points = {{t, 1.5}, {t, std::nan("")}, {t, -INFINITY}}});
  // Labels that are unset encode as null, while an empty map encodes as {}. An empty Points gives
  // [], and collectorId is never written.
  store.series.push_back({.Name = "n", .Type = "sum", .Labels = common::StringMap{}, .CollectorID = "c",
                          .Points = {}});
  EXPECT_EQ(Get("/api/metrics")->body(),
            "{\"series\":[{\"name\":\"m\",\"type\":\"gauge\",\"labels\":null,\"points\":["
            "{\"timestamp\":\"2023-11-14T22:13:20.123Z\",\"value\":1.5},"
            "{\"timestamp\":\"2023-11-14T22:13:20.123Z\",\"value\":null},"
            "{\"timestamp\":\"2023-11-14T22:13:20.123Z\",\"value\":null}]},"
            "{\"name\":\"n\",\"type\":\"sum\",\"labels\":{},\"points\":[]}]}\n");

  store.metric_names = {{"cpu", "gauge"}};
  EXPECT_EQ(Get("/api/metrics/names")->body(), "{\"metrics\":[{\"name\":\"cpu\",\"type\":\"gauge\"}]}\n");

  store.traces = {{.TraceID = "t1", .RootService = "s", .RootOperation = "op", .StartTime = t, .DurationNs = 5,
                   .SpanCount = 3, .ErrorCount = 1}};
  EXPECT_EQ(Get("/api/traces")->body(),
            "{\"traces\":[{\"traceId\":\"t1\",\"rootService\":\"s\",\"rootOperation\":\"op\","
            "\"startTime\":\"2023-11-14T22:13:20.123Z\",\"durationNs\":5,\"spanCount\":3,\"errorCount\":1}]}\n");

  // EndTime is 5 ns after the start, and its fraction prints all nine digits, while StartTime's
  // trailing zeros are trimmed to three.
  store.spans = {{.TraceID = "t1", .SpanID = "s1", .ParentSpanID = "", .Name = "op", .ServiceName = "svc",
                  .StartTime = t, .EndTime = t + 5ns, .DurationNs = 5, .Status = "OK", .Kind = "SERVER",
                  .Attributes = std::nullopt, .CollectorID = "hidden"}};
  EXPECT_EQ(Get("/api/traces/t1")->body(),
            "{\"spans\":[{\"traceId\":\"t1\",\"spanId\":\"s1\",\"parentSpanId\":\"\",\"name\":\"op\","
            "\"serviceName\":\"svc\",\"startTime\":\"2023-11-14T22:13:20.123Z\","
            "\"endTime\":\"2023-11-14T22:13:20.123000005Z\",\"durationNs\":5,\"status\":\"OK\","
            "\"kind\":\"SERVER\",\"attributes\":null}]}\n");

  // QueueLen is reported under the key queueDepth.
  store.stats = {.Enqueued = 1, .Written = 2, .Dropped = 3, .Flushes = 4, .BatchErrs = 5, .QueueLen = 6};
  EXPECT_EQ(Get("/api/storage/stats")->body(),
            "{\"enqueued\":1,\"written\":2,\"dropped\":3,\"flushes\":4,\"batchErrs\":5,\"queueDepth\":6}\n");
}

TEST_F(RoutesTest, StoreErrorsAnswer500WithTheMessage) {
  // Every call into the fake then fails with this message, whatever the route. The handlers copy
  // it unchanged into the error body with status 500.
  store.fail = "failed to query logs: boom";
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/api/logs"},         {"GET", "/api/logs/services"}, {"GET", "/api/metrics"},
      {"GET", "/api/metrics/names"}, {"GET", "/api/traces"},        {"GET", "/api/traces/x"},
      {"POST", "/api/cleanup"},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(target);
    // Cleared on each pass, so after the loop only the last case's lines remain, and that case is
    // the cleanup.
    log_lines.clear();
    auto w = Get(target, method);
    EXPECT_EQ(w->status(), 500);
    EXPECT_EQ(w->header("Content-Type"), "application/json");
    EXPECT_EQ(w->body(), "{\"error\":\"failed to query logs: boom\"}\n");
  }
  // A failed cleanup logs only its first line.
  EXPECT_EQ(log_lines, std::vector<std::string>{"Cleaning up data older than 1 hours"});
}

TEST_F(RoutesTest, HealthKeysInOrder) {
  auto w = Get("/api/health");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->header("Content-Type"), "application/json");
  // The release's revision label and date, as the build sets them.
  const std::string tail = ",\"commit\":\"v0.2.0\",\"buildDate\":\"2026-09-11\",";
  // Keys come in a fixed order. An OTLP error key is only present once one has been set, as the
  // next reply shows.
  EXPECT_EQ(w->body(),
            "{\"healthy\":true,\"version\":\"0.2.0\",\"otlpGrpcPort\":0,\"otlpHttpPort\":0,\"grpcReady\":false,"
            "\"httpReady\":false,\"otlpGrpcConfiguredPort\":0,\"otlpHttpConfiguredPort\":0,"
            "\"otlpGrpcPortConflict\":false,\"otlpHttpPortConflict\":false" +
                tail + "\"databasePath\":\"\"}\n");

  // The gRPC receiver is marked unavailable, so its port stays 0 and it is not ready. The HTTP
  // receiver is ready on 24318, though 14318 was configured. SetOtlpPortInfo takes the gRPC
  // configured port and conflict flag, then the HTTP ones.
  server->SetDatabasePath("/data/skerrywick.db");
  server->SetOtlpGrpcUnavailable("listen tcp 127.0.0.1:14317: bind: address already in use");
  server->SetOtlpHttpReady(true, 24318);
  server->SetOtlpPortInfo(14317, false, 14318, true);
  EXPECT_EQ(Get("/api/health")->body(),
            "{\"healthy\":true,\"version\":\"0.2.0\",\"otlpGrpcPort\":0,\"otlpHttpPort\":24318,\"grpcReady\":false,"
            "\"httpReady\":true,\"otlpGrpcConfiguredPort\":14317,\"otlpHttpConfiguredPort\":14318,"
            "\"otlpGrpcPortConflict\":false,\"otlpHttpPortConflict\":true,"
            "\"otlpGrpcError\":\"listen tcp 127.0.0.1:14317: bind: address already in use\"" +
                tail + "\"databasePath\":\"/data/skerrywick.db\"}\n");

  // A receiver whose serving thread failed after start shows as not ready.
  server->SetOtlpHttpUnavailable("accept: too many open files");
  // Health() returns the struct behind the reply. A later unavailable call clears ready and the
  // bound port but keeps the configured port, and it records the error.
  HealthResponse h = server->Health();
  EXPECT_FALSE(h.HttpReady);
  EXPECT_EQ(h.OtlpHttpPort, 0);
  EXPECT_EQ(h.OtlpHttpError, "accept: too many open files");
  EXPECT_EQ(h.OtlpHttpConfiguredPort, 14318);
}

// A store that takes no more writes is reported by `healthy` alone; the
// answer stays 200 with every other key as it was.
TEST_F(RoutesTest, HealthShowsAFailedStore) {
  struct Health : storage::StoreHealth {
    bool failed = false;
    // The store health object is only read through Failed(). Flipping the flag after the server is
    // built changes the next reply, so it is asked on each health request.
    bool Failed() override { return failed; }
  } health;
  auto s = NewServer(":0", Stores{.telemetry = store, .settings = store, .health = &health});
  s->SetOtlpHttpReady(true, 24318);
  auto get = [&] {
    RecordingWriter w;
    s->ServeHTTP(MakeRequest("GET", "/api/health"), w);
    EXPECT_EQ(w.status(), 200);
    return w.body();
  };
  const std::string ok = get();
  ASSERT_EQ(ok.rfind("{\"healthy\":true,", 0), 0u) << ok;
  health.failed = true;
  const std::string failed = get();
  // Everything after the first key must match byte for byte, so healthy is the only thing that
  // changes.
  EXPECT_EQ(failed, "{\"healthy\":false," + ok.substr(std::string("{\"healthy\":true,").size()));
}

}  // namespace
}  // namespace skerrywick::api
