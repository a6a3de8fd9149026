// The engine: runs, ordering and counting, the bound on findings, metric
// health, the report's JSON, the merge of AI findings and the loop.
#include <atomic>
#include <thread>

#include "common/json_writer.h"
#include "improvements/engine.h"
#include "store_fixture.h"
#include "support/scoped.h"

namespace skerrywick::improvements {
namespace {

using namespace std::chrono_literals;
using skerrywick::testing::LogCapture;
using testing::At;
using testing::StoreFixture;

const Time kNow = At("2026-03-01T11:00:00Z");

// A detector that returns what it was given (or fails), counting its runs.
class StubDetector final : public Detector {
 public:
  StubDetector(std::string kind, std::vector<Finding> findings, bool fail = false)
      : kind_(std::move(kind)), findings_(std::move(findings)), fail_(fail) {}
  common::Result<std::vector<Finding>> Detect(const ScanContext& sc) const override {
    ++runs;
    last_window = sc.end - sc.start;
    if (fail_) return common::Fail("failed to compute log volume: boom");
    return findings_;
  }
  std::string_view Kind() const override { return kind_; }
  mutable std::atomic<int> runs{0};
  mutable Time::duration last_window{};

 private:
  std::string kind_;
  std::vector<Finding> findings_;
  bool fail_;
};

Finding F(std::string kind, std::string id, std::string impact) {
  return Finding{.ID = std::move(id), .Kind = std::move(kind), .Impact = std::move(impact), .Meta = StringMap{{"k", "v"}}};
}

std::vector<std::string> Ids(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.ID);
  return out;
}

std::string Json(const Report& r) {
  common::JsonWriter j;
  WriteJson(j, r);
  return j.Take();
}

class ImprovementsEngineTest : public StoreFixture {
 protected:
  std::unique_ptr<Engine> Make(Detectors ds, Config cfg = DefaultConfig()) {
    auto e = NewEngineWith(db(), cfg, std::move(ds));
    e->SetClock([] { return kNow; });
    return e;
  }
};

TEST_F(ImprovementsEngineTest, EmptyReportBeforeTheFirstRun) {
  auto e = Make({});
  EXPECT_EQ(Json(*e->Latest()),
            R"({"generatedAt":"0001-01-01T00:00:00Z","windowSecs":0,"findings":[],"metricHealth":[],)"
            R"("counts":{"total":0,"high":0,"med":0,"low":0}})");
  auto r = e->Evaluate();
  EXPECT_EQ(Json(*r), R"({"generatedAt":"2026-03-01T11:00:00Z","windowSecs":3600,"findings":[],"metricHealth":[],)"
                      R"("counts":{"total":0,"high":0,"med":0,"low":0}})");
  EXPECT_EQ(e->Latest(), r);
}

TEST_F(ImprovementsEngineTest, OrdersCountsAndSurvivesAFailingDetector) {
  LogCapture logs;
  auto e = Make({
      std::make_shared<StubDetector>("suggested_alert", std::vector{F("suggested_alert", "s:1", "high")}),
      std::make_shared<StubDetector>("noisy_logs", std::vector<Finding>{}, /*fail=*/true),
      std::make_shared<StubDetector>("sensitive_data",
                                     std::vector{F("sensitive_data", "p:b", "high"), F("sensitive_data", "p:a", "high")}),
      std::make_shared<StubDetector>("x", std::vector{F("x", "x:1", "critical"), F("x", "x:0", "low")}),
      std::make_shared<StubDetector>("missing_trace_context", std::vector{F("missing_trace_context", "m:1", "high")}),
      std::make_shared<StubDetector>("high_cardinality_label",
                                     std::vector{F("high_cardinality_label", "h:1", "high"), F("a", "a:1", "med")}),
  });
  auto r = e->Evaluate();
  EXPECT_EQ(Ids(r->Findings),
            (std::vector<std::string>{"h:1", "m:1", "p:a", "p:b", "s:1", "a:1", "x:0", "x:1"}));
  EXPECT_EQ(r->Counts.Total, 8);
  EXPECT_EQ(r->Counts.High, 5);
  EXPECT_EQ(r->Counts.Med, 1);
  EXPECT_EQ(r->Counts.Low, 1);
  EXPECT_TRUE(logs.Has("[Improvements] detector \"noisy_logs\" failed: failed to compute log volume: boom"));
}

TEST_F(ImprovementsEngineTest, EachDetectorKeepsAtMostAHundredFindings) {
  LogCapture logs;
  std::vector<Finding> many;
  for (int i = 0; i < 250; ++i) many.push_back(F("stale_metric", "stale_metric:" + std::to_string(1000 + i), "med"));
  auto e = Make({std::make_shared<StubDetector>("stale_metric", many),
                 std::make_shared<StubDetector>("noisy_logs", std::vector{F("noisy_logs", "n:1", "med")})});
  auto r = e->Evaluate();
  EXPECT_EQ(r->Findings.size(), 101u);
  EXPECT_EQ(r->Counts.Total, 101);
  EXPECT_EQ(r->Counts.Med, 101);
  EXPECT_EQ(r->Findings.back().ID, "stale_metric:1099") << "the detector's first hundred are kept";
  EXPECT_TRUE(logs.Has("[Improvements] detector \"stale_metric\" found 250 findings; the report keeps the first 100 "
                       "and leaves out 150"));
}

TEST_F(ImprovementsEngineTest, MetricHealth) {
  AddMetric("stale.zero", kNow - 20min, 0);  // stale wins over broken
  AddMetric("stale.zero", kNow - 16min, 0);
  AddMetric("broken", kNow - 5min, 0);
  AddMetric("ok", kNow - 5min, 0);
  AddMetric("ok", kNow - 4min, 2);
  AddMetric("future", kNow + 1min, 3);  // a skewed clock: outside the window
  AddMetric("Upper", kNow - 1min, 1);
  AddMetric("ancient", kNow - 48h, 1);
  Flush();
  auto r = Make({})->Evaluate();
  std::vector<std::tuple<std::string, std::string, int64_t>> got;
  for (const auto& h : r->MetricHealth) got.emplace_back(h.Metric, h.State, h.Points);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, int64_t>>{{"Upper", "ok", 1},
                                                                              {"ancient", "stale", 0},
                                                                              {"broken", "broken", 1},
                                                                              {"future", "ok", 0},
                                                                              {"ok", "ok", 2},
                                                                              {"stale.zero", "stale", 2}}));
  EXPECT_EQ(r->MetricHealth[1].LastSeen, kNow - 48h);
  EXPECT_NE(Json(*r).find(R"({"metric":"ancient","state":"stale","points":0,"lastSeen":"2026-02-27T11:00:00Z"})"),
            std::string::npos);
}

TEST_F(ImprovementsEngineTest, AStoreFailureLeavesTheHealthListEmpty) {
  LogCapture logs;
  auto stub = std::make_shared<StubDetector>("noisy_logs", std::vector{F("noisy_logs", "n:1", "med")});
  auto e = Make({stub});
  ASSERT_TRUE(db().Close());
  auto r = e->Evaluate();
  EXPECT_EQ(r->Findings.size(), 1u);
  EXPECT_TRUE(r->MetricHealth.empty());
  EXPECT_TRUE(logs.Has("[Improvements] metric health failed: store closed"));
}

TEST(Report, FindingJsonLeavesOutAnEmptyMeta) {
  Finding f{.ID = "k:1", .Kind = "k", .Impact = "low", .Title = "T", .Description = "D", .Source = "logs",
            .Meta = StringMap{}, .Recommendation = "R", .Action = "review"};
  common::JsonWriter j;
  WriteJson(j, f);
  EXPECT_EQ(j.Take(), R"({"id":"k:1","kind":"k","impact":"low","title":"T","description":"D","source":"logs",)"
                      R"("recommendation":"R","action":"review","ai":false})");
  f.Meta = StringMap{{"b", "2"}, {"a", "1"}};
  f.AI = true;
  common::JsonWriter j2;
  WriteJson(j2, f);
  EXPECT_NE(j2.Take().find(R"("source":"logs","meta":{"a":"1","b":"2"},"recommendation":"R","action":"review","ai":true})"),
            std::string::npos);
}

TEST(Report, MergeKeepsTheFirstOfEachIdAndCountsEverything) {
  Report base{.GeneratedAt = kNow, .WindowSecs = 3600, .Findings = {F("noisy_logs", "n:1", "med")}};
  base.MetricHealth = {MetricHealth{.Metric = "m", .State = "ok"}};
  base.computeCounts();
  std::vector<Finding> ai = {F("ai_insight", "n:1", "high"), F("ai_insight", "ai_insight:a", "high"),
                             F("ai_insight", "ai_insight:a", "low"), F("ai_insight", "", "low"),
                             F("ai_insight", "", "low")};
  Report merged = MergeAIFindings(base, ai);
  EXPECT_EQ(Ids(merged.Findings), (std::vector<std::string>{"ai_insight:a", "n:1", "", ""}));
  EXPECT_EQ(merged.Findings[1].Kind, "noisy_logs") << "the detector's finding stays";
  EXPECT_EQ(merged.Counts.Total, 4);
  EXPECT_EQ(merged.Counts.High, 1);
  EXPECT_EQ(merged.Counts.Low, 2);
  EXPECT_EQ(merged.GeneratedAt, base.GeneratedAt);
  EXPECT_EQ(merged.MetricHealth.size(), 1u);
  EXPECT_EQ(base.Findings.size(), 1u) << "the base is not changed";
}

TEST(Report, HashScope) {
  EXPECT_EQ(hashScope(""), "da39a3ee5e6b");
  EXPECT_EQ(hashScope("abc"), "a9993e364706");
  EXPECT_EQ(impactRank("high"), 3);
  EXPECT_EQ(impactRank("High"), 0);
}

// The loop runs at once, then every interval, and ends with its context.
TEST_F(ImprovementsEngineTest, LoopRunsUntilItsContextEnds) {
  LogCapture logs;
  auto stub = std::make_shared<StubDetector>("noisy_logs", std::vector<Finding>{});
  Config cfg = DefaultConfig();
  cfg.Interval = 5ms;
  cfg.Window = 90min;
  auto e = Make({stub}, cfg);
  common::Context ctx;
  std::thread loop([&] { e->Start(ctx); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stub->runs < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ctx.Cancel();
  loop.join();
  EXPECT_GE(stub->runs, 3);
  EXPECT_EQ(stub->last_window, 90min);
  EXPECT_EQ(e->Latest()->WindowSecs, 5400);
  EXPECT_TRUE(logs.Has("[Improvements] Starting detector loop (interval: 5ms, window: 1h30m0s)"));
  EXPECT_TRUE(logs.Has("[Improvements] Stopped"));
}

}  // namespace
}  // namespace skerrywick::improvements
