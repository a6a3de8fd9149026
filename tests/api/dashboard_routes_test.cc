// The dashboard routes over a real store: the window parameter and its
// fallbacks, the views' JSON, the improvements figures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "real_store.h"

namespace skerrywick::api {
namespace {

using nlohmann::ordered_json;
using testing::FakeStore;
using testing::MakeRequest;
using testing::RecordingWriter;
using namespace std::chrono_literals;

// LatestTotal answers whatever the test put in `total`.
class FakeImprovements : public ImprovementsTotal {
 public:
  int64_t total = 0;
  int64_t LatestTotal() const override { return total; }
};

class DashboardRoutesTest : public testing::RealStoreTest {
 protected:
  // Parsing into ordered_json keeps the reply's key order, which Keys then checks.
  ordered_json Get(const std::string& target, int want_status = 200) {
    RecordingWriter w;
    server->ServeHTTP(MakeRequest("GET", target), w);
    EXPECT_EQ(w.status(), want_status) << target << ": " << w.body();
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    return ordered_json::parse(w.body());
  }
};

// An object's keys in document order.
std::vector<std::string> Keys(const ordered_json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(DashboardRoutesTest, WindowParameterAndFallbacks) {
  struct Case {
    const char* query;
    const char* window;
    int64_t bucket;
    std::chrono::seconds length;
  };
  // The window is echoed as sent, even when refused. Empty, unparsable, negative and oversized
  // windows fall back to one hour with 60-second buckets. The bucket count is length/bucket + 1:
  // 3600/60+1 = 61 for 1h, 86400/1440+1 = 61 for 24h, 900/60+1 = 16 for 15m.
  const Case cases[] = {
      {"", "1h0m0s", 60, 1h},
      {"?window=", "1h0m0s", 60, 1h},
      {"?window=24h", "24h", 1440, 24h},
      {"?window=15m&other=1", "15m", 60, 15min},
      {"?window=7d", "7d", 10080, 168h},
      {"?window=abc", "abc", 60, 1h},
      {"?window=-5m", "-5m", 60, 1h},
      {"?window=2000000h", "2000000h", 60, 1h},
      {"?window=99999999999999999999h", "99999999999999999999h", 60, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Taken before the request, so the reported end cannot be earlier.
    const common::Time before = common::Now();
    ordered_json v = Get(std::string("/api/dashboard/volume") + c.query);
    EXPECT_EQ(v["window"], c.window);
    EXPECT_EQ(v["bucketSecs"], c.bucket);
    auto start = common::ParseRFC3339(v["start"].get<std::string>());
    auto end = common::ParseRFC3339(v["end"].get<std::string>());
    ASSERT_TRUE(start && end);
    EXPECT_GE(*end, before);
    EXPECT_EQ(*end - *start, c.length);
    EXPECT_EQ(v["buckets"].size(), static_cast<size_t>(c.length.count() / c.bucket + 1));

    EXPECT_EQ(Get(std::string("/api/dashboard/services") + c.query)["window"], c.window);
    EXPECT_EQ(Get(std::string("/api/dashboard/summary") + c.query)["window"], c.window);
  }
}

TEST_F(DashboardRoutesTest, ViewsInKeyOrder) {
  const common::Time now = common::Now();
  // One ERROR log and one ERROR span, a minute old, are flushed so every view sees them.
  ASSERT_TRUE(db->InsertLog({.Timestamp = now - 1min, .Severity = "ERROR", .Body = "x"}));
  ASSERT_TRUE(db->InsertSpan({.TraceID = "t", .SpanID = "s", .Name = "op", .ServiceName = "svc",
                              .StartTime = now - 1min, .EndTime = now, .DurationNs = 2'000'000, .Status = "ERROR"}));
  ASSERT_TRUE(db->FlushWrites(10s));

  ordered_json v = Get("/api/dashboard/volume");
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"window", "bucketSecs", "start", "end", "buckets"}));
  EXPECT_EQ(Keys(v["buckets"][0]), (std::vector<std::string>{"timestamp", "logs", "metrics", "traces"}));
  int64_t logs = 0, traces = 0;
  for (const auto& b : v["buckets"]) {
    logs += b["logs"].get<int64_t>();
    traces += b["traces"].get<int64_t>();
  }
  EXPECT_EQ(logs, 1);
  EXPECT_EQ(traces, 1);

  ordered_json s = Get("/api/dashboard/services");
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"window", "start", "end", "services"}));
  ASSERT_EQ(s["services"].size(), 1u);
  EXPECT_EQ(Keys(s["services"][0]), (std::vector<std::string>{"service", "requestsMin", "errorRate", "p95LatencyMs",
                                                              "status", "spanCount", "errorCount"}));
  EXPECT_EQ(s["services"][0]["service"], "svc");
  // With every span failed, the service is "crit". The 2,000,000 ns duration gives a p95 of 2 ms.
  EXPECT_EQ(s["services"][0]["status"], "crit");
  EXPECT_EQ(s["services"][0]["p95LatencyMs"], 2);
  // A one-minute window is expected to hold no service at all.
  EXPECT_EQ(Get("/api/dashboard/services?window=1m")["services"], ordered_json::array());

  ordered_json sum = Get("/api/dashboard/summary");
  EXPECT_EQ(Keys(sum), (std::vector<std::string>{"window", "start", "end", "logsPerMin", "logsPerMinDelta",
                                                 "errorRate", "errorRateDelta", "activeAlerts", "improvements",
                                                 "improvementsDelta", "improvementsAvailable"}));
  // The only log is an ERROR, so the error rate is 1.
  EXPECT_EQ(sum["errorRate"], 1);
  EXPECT_EQ(sum["activeAlerts"], 0);
}

TEST_F(DashboardRoutesTest, ImprovementsFigures) {
  // With no ImprovementsTotal set, the figure is 0 and marked unavailable.
  ordered_json s = Get("/api/dashboard/summary");
  EXPECT_EQ(s["improvements"], 0);
  EXPECT_EQ(s["improvementsAvailable"], false);

  FakeImprovements improvements;  // before its first report
  // Once set, the figure is available even before any report. A total of 12 then shows with a
  // delta of 0.
  server->SetImprovementsTotal(&improvements);
  s = Get("/api/dashboard/summary");
  EXPECT_EQ(s["improvements"], 0);
  EXPECT_EQ(s["improvementsAvailable"], true);
  improvements.total = 12;
  s = Get("/api/dashboard/summary?window=24h");
  EXPECT_EQ(s["improvements"], 12);
  EXPECT_EQ(s["improvementsDelta"], 0);
  // Cleared so the server keeps no pointer to this stack object after the test.
  server->SetImprovementsTotal(nullptr);
}

TEST_F(DashboardRoutesTest, StoreFailuresAnswer500) {
  (void)db->Close();
  for (const char* route : {"/api/dashboard/volume", "/api/dashboard/services", "/api/dashboard/summary"}) {
    SCOPED_TRACE(route);
    EXPECT_NE(Get(route, 500)["error"].get<std::string>().find("store closed"), std::string::npos);
  }
  // A bare server over the fake stores is expected to answer summary with 500.
  auto bare = NewServer(":0", Stores{.telemetry = fake, .settings = fake});
  RecordingWriter w;
  bare->ServeHTTP(MakeRequest("GET", "/api/dashboard/summary"), w);
  EXPECT_EQ(w.status(), 500);
}

}  // namespace
}  // namespace skerrywick::api
