// The alert engine over a real store: log and metric rules, cooldowns,
// failures, log lines and the evaluation loop, with an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "alerts/engine.h"
#include "netutil/http_test_util.h"
#include "records_fixture.h"
#include "support/scoped.h"

namespace skerrywick::alerts {
namespace {

using common::Time;
using netutil::testing::Eventually;
using storage::AlertRule;
using storage::FiredAlert;
using storage::testutil::At;
using namespace std::chrono_literals;

// Fixed evaluation time; every log and metric timestamp is this minus an age.
const Time kNow = At("2026-03-01T10:00:00Z");

class EngineTest : public storage::testutil::StoreTest {
 protected:
  // Atomic because the engine's loop thread reads the clock while the test advances it.
  std::atomic<int64_t> now_ns{common::UnixNanos(kNow)};
  // Guards fired, which on_fire may append to from the engine's loop thread.
  std::mutex mu;
  std::vector<FiredAlert> fired;
  testing::LogCapture logs;

  // Only the loop test passes a short interval; the others call Evaluate by hand.
  EngineOptions Options(std::chrono::nanoseconds interval = 1h) {
    return {.interval = interval,
            .on_fire =
                [this](const FiredAlert& a) {
                  std::lock_guard lock(mu);
                  fired.push_back(a);
                },
            .now = [this] { return common::FromUnixNanos(now_ns.load()); }};
  }
  void Advance(std::chrono::nanoseconds d) { now_ns += d.count(); }
  std::vector<FiredAlert> Fired() {
    std::lock_guard lock(mu);
    return fired;
  }
  // Empties every table a case writes, plus the captured alerts, so each table-driven case starts
  // from nothing.
  void Reset() {
    Exec("DELETE FROM logs");
    Exec("DELETE FROM metrics");
    Exec("DELETE FROM alert_rules");
    Exec("DELETE FROM fired_alerts");
    std::lock_guard lock(mu);
    fired.clear();
  }
  AlertRule AddRule(AlertRule r) {
    auto stored = db().InsertAlertRule(std::move(r));
    EXPECT_TRUE(stored) << stored.error().message();
    // A failed insert is reported, and the test goes on with an empty rule.
    return stored.value_or(AlertRule{});
  }
  // Each row is stamped kNow minus age; a negative age places it in the future.
  void AddLogs(const char* severity, const char* body, const char* service, std::chrono::nanoseconds age,
               int count = 1) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(db().InsertLog({.Timestamp = kNow - age, .Severity = severity, .Body = body,
                                  .ResourceName = service}));
    }
  }
  int64_t StoredAlerts() { return Scalar("SELECT COUNT(*) FROM fired_alerts"); }
};

TEST_F(EngineTest, LogRules) {
  struct Logs {
    const char* severity;
    const char* body;
    const char* service;
    std::chrono::nanoseconds age;
    int count = 1;
  };
  struct Case {
    AlertRule rule;
    std::vector<Logs> logs;
    const char* severity;  // nullptr: does not fire
    const char* message;
  };
  // Every log rule has a 60 s window and cooldown; each case is evaluated once.
  auto rule = [](const char* name, const char* severity, int64_t threshold) {
    return AlertRule{.Name = name, .Enabled = true, .Source = "log", .SeverityFilter = severity,
                     .WindowSeconds = 60, .ThresholdCount = threshold, .CooldownSeconds = 60};
  };
  auto with = [](AlertRule r, const char* keyword, const char* service) {
    r.KeywordFilter = keyword;
    r.ServiceFilter = service;
    return r;
  };
  // Expected severities: critical for FATAL and ERROR filters, warning for WARN, lowercase error
  // and keyword-only rules. The lowercase rule counts only its one exact-case row among three, the
  // keyword matches "TIMEOUT" whatever its case, and a row 61 s old falls just outside the window.
  const Case cases[] = {
      {rule("Fatal Log Detected", "FATAL", 1), {{"FATAL", "boom", "api", 5s}, {"ERROR", "e", "api", 5s}}, "critical",
       "Fatal Log Detected: 1 FATAL logs in the last 60s (threshold: 1)"},
      {rule("spike", "ERROR", 10), {{"ERROR", "e", "api", 1s, 9}}, nullptr, ""},
      {rule("spike", "ERROR", 10), {{"ERROR", "e", "api", 1s, 10}}, "critical",
       "spike: 10 ERROR logs in the last 60s (threshold: 10)"},
      // A threshold of 0 still needs one matching log.
      {rule("zero", "ERROR", 0), {{"INFO", "i", "api", 1s}}, nullptr, ""},
      {rule("zero", "ERROR", 0), {{"ERROR", "e", "api", 1s}}, "critical",
       "zero: 1 ERROR logs in the last 60s (threshold: 0)"},
      {rule("lower", "error", 1), {{"ERROR", "e", "", 1s, 2}, {"error", "e", "", 1s}}, "warning",
       "lower: 1 error logs in the last 60s (threshold: 1)"},
      {rule("warn", "WARN", 2), {{"WARN", "w", "", 0s, 3}}, "warning", "warn: 3 WARN logs in the last 60s (threshold: 2)"},
      {with(rule("kw", "", 1), "timeout", ""), {{"INFO", "upstream TIMEOUT", "", 1s}, {"INFO", "ok", "", 1s}}, "warning",
       "kw: 1 matching logs in the last 60s"},
      {with(rule("svc", "ERROR", 1), "", "api"), {{"ERROR", "e", "web", 1s, 5}}, nullptr, ""},
      {with(rule("svc", "ERROR", 1), "", "api"), {{"ERROR", "e", "web", 1s}, {"ERROR", "e", "api", 1s}}, "critical",
       "svc: 1 ERROR logs in the last 60s (threshold: 1)"},
      {rule("old", "ERROR", 1), {{"ERROR", "e", "", 61s}}, nullptr, ""},
      // One record stamped a year ahead fires nothing.
      {rule("future", "ERROR", 1), {{"ERROR", "e", "", -24h * 365}}, nullptr, ""},
  };
  Engine engine(db(), Options());
  for (const Case& c : cases) {
    // Names the rule and expected message so a failing case can be told apart inside the loop.
    SCOPED_TRACE(c.rule.Name + " " + (c.message ? c.message : ""));
    Reset();
    const AlertRule stored = AddRule(c.rule);
    for (const Logs& l : c.logs) AddLogs(l.severity, l.body, l.service, l.age, l.count);
    Flush();
    engine.Evaluate();
    auto got = Fired();
    if (c.severity == nullptr) {
      EXPECT_TRUE(got.empty());
      // A case that does not fire must also leave no stored alert.
      EXPECT_EQ(StoredAlerts(), 0);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const FiredAlert& a = got[0];
    EXPECT_EQ(a.Severity, c.severity);
    EXPECT_EQ(a.Message, c.message);
    EXPECT_EQ(a.RuleID, stored.ID);
    EXPECT_EQ(a.RuleName, stored.Name);
    // FiredAt comes from the injected clock, not the wall clock.
    EXPECT_EQ(a.FiredAt, kNow);
    EXPECT_FALSE(a.Acknowledged);
    EXPECT_EQ(a.AcknowledgedAt, std::nullopt);
    EXPECT_EQ(a.Metadata, (common::StringMap{{"source", "log"}, {"windowSeconds", "60"}}));
    // Only the length of the generated ID is checked.
    EXPECT_EQ(a.ID.size(), 36u);
    // What reached the callback is what was stored.
    auto page = db().QueryFiredAlerts({});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->Alerts.size(), 1u);
    EXPECT_EQ(page->Alerts[0].ID, a.ID);
    EXPECT_EQ(page->Alerts[0].Message, a.Message);
    EXPECT_EQ(page->Alerts[0].FiredAt, a.FiredAt);
    EXPECT_EQ(page->Alerts[0].Metadata, a.Metadata);
  }
}

TEST_F(EngineTest, MetricRules) {
  struct Point {
    double value;
    std::chrono::nanoseconds age;
  };
  struct Case {
    const char* name;
    const char* metric;
    const char* op;
    double threshold;
    std::vector<Point> points;
    const char* severity;  // nullptr: does not fire
    const char* message;
  };
  // With threshold 2, a value of 3 fires as warning and 3.01 as critical, so the step to critical
  // lies between them. The expectations show that !=, a single =, an empty name and an empty
  // operator never fire.
  const Case cases[] = {
      {"High Latency", "lat", ">", 2, {{3, 1s}}, "warning", "High Latency: lat is 3.00 (> 2.00)"},
      {"High Latency", "lat", ">", 2, {{3.01, 1s}}, "critical", "High Latency: lat is 3.01 (> 2.00)"},
      {"gt", "lat", ">", 2, {{2, 1s}}, nullptr, ""},
      {"lt", "lat", "<", 1, {{0.5, 1s}}, "warning", "lt: lat is 0.50 (< 1.00)"},
      {"lt", "lat", "<", 1, {{1, 1s}}, nullptr, ""},
      {"le", "lat", "<=", 1, {{1, 1s}}, "warning", "le: lat is 1.00 (<= 1.00)"},
      {"le", "lat", "<=", 1, {{1.01, 1s}}, nullptr, ""},
      {"eq", "lat", "==", 1, {{1, 1s}}, "warning", "eq: lat is 1.00 (== 1.00)"},
      {"ge", "lat", ">=", 1, {{1, 1s}}, "warning", "ge: lat is 1.00 (>= 1.00)"},
      {"ne", "lat", "!=", 1, {{5, 1s}}, nullptr, ""},
      {"single eq", "lat", "=", 1, {{1, 1s}}, nullptr, ""},
      {"none", "lat", ">", 2, {}, nullptr, ""},
      {"no name", "", ">", 2, {{5, 1s}}, nullptr, ""},
      {"no op", "lat", "", 2, {{5, 1s}}, nullptr, ""},
      // The newest value counts, however old; a later one stamped in the
      // future does not hide it.
      {"old", "lat", ">", 2, {{10, 24h * 30}, {1, 24h * 31}, {0, -24h * 365}}, "critical", "old: lat is 10.00 (> 2.00)"},
      {"newest", "lat", ">", 2, {{10, 2h}, {1, 1h}}, nullptr, ""},
      {"big", "lat", ">", 1e20, {{1e21, 1s}}, "critical",
       "big: lat is 1000000000000000000000.00 (> 100000000000000000000.00)"},
  };
  Engine engine(db(), Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddRule({.Name = c.name, .Enabled = true, .Source = "metric", .MetricName = c.metric, .MetricOperator = c.op,
             .MetricThreshold = c.threshold, .WindowSeconds = 60, .ThresholdCount = 5, .CooldownSeconds = 300});
    // Every point has metric name lat and a label holding its value, so points with different
    // values have different label sets.
    for (const Point& p : c.points) {
      ASSERT_TRUE(db().InsertMetric({.Name = "lat", .Labels = common::StringMap{{"v", std::to_string(p.value)}},
                                     .Timestamp = kNow - p.age, .Value = p.value}));
    }
    Flush();
    engine.Evaluate();
    auto got = Fired();
    if (c.severity == nullptr) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Severity, c.severity);
    EXPECT_EQ(got[0].Message, c.message);
    EXPECT_EQ(got[0].Metadata, (common::StringMap{{"source", "metric"}, {"windowSeconds", "60"}}));
  }
  // A metric without points logs nothing.
  EXPECT_EQ(logs.Matching("[AlertEngine]").size(), logs.Matching("Alert fired").size());
}

// The rule fires at t0, not at 60 s minus 1 µs, and again at exactly 60 s. A new engine at +90 s
// is 30 s into the second cooldown and fires only at +120 s.
TEST_F(EngineTest, CooldownCountsFromTheStoredAlerts) {
  AddRule({.Name = "fatal", .Enabled = true, .Source = "log", .SeverityFilter = "FATAL", .WindowSeconds = 600,
           .ThresholdCount = 1, .CooldownSeconds = 60});
  AddRule({.Name = "always", .Enabled = true, .Source = "log", .WindowSeconds = 600, .ThresholdCount = 1,
           .CooldownSeconds = 0});
  AddLogs("FATAL", "down", "", 1s);
  Flush();
  auto count = [&](const std::string& name) {
    int n = 0;
    for (const auto& a : Fired()) n += a.RuleName == name;
    return n;
  };
  {
    Engine engine(db(), Options());
    engine.Evaluate();
    EXPECT_EQ(count("fatal"), 1);
    Advance(60s - 1us);
    engine.Evaluate();
    EXPECT_EQ(count("fatal"), 1);
    Advance(1us);  // exactly the cooldown later
    engine.Evaluate();
    EXPECT_EQ(count("fatal"), 2);
  }
  // A new engine (a restart) keeps the cooldown of the stored alerts.
  Engine restarted(db(), Options());
  Advance(30s);
  restarted.Evaluate();
  EXPECT_EQ(count("fatal"), 2);
  Advance(30s);
  restarted.Evaluate();
  EXPECT_EQ(count("fatal"), 3);
  // Without a cooldown a rule fires at every pass.
  EXPECT_EQ(count("always"), 5);
}

TEST_F(EngineTest, OnlyEnabledLogAndMetricRulesAreEvaluated) {
  // Sources trace and uppercase LOG are not evaluated, and the disabled log rule is skipped too.
  AddRule({.Name = "trace", .Enabled = true, .Source = "trace", .ThresholdCount = 1});
  AddRule({.Name = "LOG", .Enabled = true, .Source = "LOG", .WindowSeconds = 60, .ThresholdCount = 1});
  AddRule({.Name = "off", .Enabled = false, .Source = "log", .WindowSeconds = 60, .ThresholdCount = 1});
  AddLogs("ERROR", "e", "", 1s);
  Flush();
  Engine engine(db(), Options());
  engine.Evaluate();
  EXPECT_TRUE(Fired().empty());
  EXPECT_EQ(StoredAlerts(), 0);
}

TEST_F(EngineTest, FailuresAreLoggedAndSkipTheRule) {
  AddRule({.Name = "fatal", .Enabled = true, .Source = "log", .SeverityFilter = "FATAL", .WindowSeconds = 60,
           .ThresholdCount = 1, .CooldownSeconds = 300});
  AddLogs("FATAL", "down", "", 1s);
  Flush();
  Engine engine(db(), Options());

  // The fired-alert table made anew, refusing every row when `refuse`.
  auto fired_table = [&](bool refuse) {
    // Recreating the table lets the CHECK clause be switched on and off; with it on, the engine's
    // insert fails.
    Exec("DROP TABLE IF EXISTS fired_alerts");
    Exec(std::string("CREATE TABLE fired_alerts (id VARCHAR ") + (refuse ? "CHECK (id = '')" : "") +
         ", rule_id VARCHAR, rule_name VARCHAR, message VARCHAR, severity VARCHAR, fired_at TIMESTAMP, "
         "acknowledged BOOLEAN, acknowledged_at TIMESTAMP, metadata JSON)");
  };

  // The store refuses the alert: nothing is handed on, and no cooldown starts.
  fired_table(true);
  engine.Evaluate();
  EXPECT_TRUE(Fired().empty());
  EXPECT_EQ(logs.Matching("[AlertEngine] Failed to insert fired alert for rule \"fatal\": ").size(), 1u);
  EXPECT_TRUE(logs.Matching("Alert fired").empty());

  fired_table(false);
  // One second later, well within the 300 s cooldown, the rule fires: the refused insert started
  // no cooldown.
  Advance(1s);
  engine.Evaluate();
  EXPECT_EQ(Fired().size(), 1u);

  // No rules table: the pass ends with a line.
  Exec("ALTER TABLE alert_rules RENAME TO rules_ok");
  engine.Evaluate();
  EXPECT_EQ(logs.Matching("[AlertEngine] Failed to load rules: failed to query alert rules: ").size(), 1u);
  Exec("ALTER TABLE rules_ok RENAME TO alert_rules");

  // No fired alerts to look at: the rule is skipped with a line.
  Exec("DROP TABLE fired_alerts");
  engine.Evaluate();
  EXPECT_EQ(logs.Matching("[AlertEngine] Failed to check last fired time for rule \"fatal\": ").size(), 1u);
  // Still one: the rule was skipped, not fired, when its last fired time could not be read.
  EXPECT_EQ(Fired().size(), 1u);
}

// A rule's name reaches the store and the callback as it is, but cannot
// forge a log line.
TEST_F(EngineTest, FiredLineEscapesControlCharacters) {
  AddRule({.Name = "bad\nname", .Enabled = true, .Source = "log", .SeverityFilter = "FATAL", .WindowSeconds = 60,
           .ThresholdCount = 1});
  AddLogs("FATAL", "down", "", 1s);
  Flush();
  Engine engine(db(), Options());
  engine.Evaluate();
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Fired()[0].Message, "bad\nname: 1 FATAL logs in the last 60s (threshold: 1)");
  // The stored message keeps the raw newline.
  EXPECT_EQ(Text("SELECT message FROM fired_alerts"), Fired()[0].Message);
  // In the log line the newline is written as a backslash and n, so the name cannot start a new
  // line.
  EXPECT_TRUE(logs.Has("[AlertEngine] \xF0\x9F\x94\x94 Alert fired: bad\\nname: 1 FATAL logs in the last 60s "
                       "(threshold: 1) [critical]"));
}

TEST_F(EngineTest, LoopEvaluatesAtOnceThenEveryInterval) {
  AddRule({.Name = "always", .Enabled = true, .Source = "log", .WindowSeconds = 600, .ThresholdCount = 1});
  AddLogs("INFO", "x", "", 1s);
  Flush();
  common::Context parent;
  Engine engine(db(), Options(20ms));
  engine.Bind(parent);
  // Bind alone starts nothing; the engine stays inactive until SetActive(true).
  EXPECT_FALSE(engine.Active());
  engine.SetActive(true);
  // A second switch-on starts no second loop, as the single start line below shows.
  engine.SetActive(true);
  EXPECT_TRUE(engine.Active());
  // At least three alerts show repeated passes of the loop.
  ASSERT_TRUE(Eventually([&] { return Fired().size() >= 3; }));
  EXPECT_EQ(logs.Matching("[AlertEngine] Starting evaluation loop (interval: 20ms)").size(), 1u);

  engine.SetActive(false);
  EXPECT_FALSE(engine.Active());
  // The second switch-off adds no second Stopped line.
  engine.SetActive(false);
  EXPECT_EQ(logs.Matching("[AlertEngine] Stopped").size(), 1u);
  const size_t after_stop = Fired().size();

  // On again: a new loop with a first pass at once.
  engine.SetActive(true);
  ASSERT_TRUE(Eventually([&] { return Fired().size() > after_stop; }));
  // The parent's end stops the loop; the engine reports on until switched off.
  parent.Cancel();
  ASSERT_TRUE(Eventually([&] { return logs.Matching("[AlertEngine] Stopped").size() == 2; }));
  EXPECT_TRUE(engine.Active());
  engine.SetActive(false);
  EXPECT_FALSE(engine.Active());
}

}  // namespace
}  // namespace skerrywick::alerts
