// Alert rules, fired alerts and the alert engine's two readings.
#include <chrono>
#include <set>

#include "records_fixture.h"

namespace skerrywick::storage {
namespace {

using common::Time;
using testutil::At;
using testutil::StoreTest;
using namespace std::chrono_literals;

using AlertStoreTest = StoreTest;

// Collects rule names in list order, so comparing the vector checks both which rules came back and
// the order they came back in.
std::vector<std::string> Names(const std::vector<AlertRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.Name);
  return out;
}

// The names in the order GetAlertRules(false) is expected to list the four seeded rules.
const std::vector<std::string> kDefaultNames = {"Error Rate Spike", "Fatal Log Detected", "High Latency",
                                                "Memory Pressure"};

// Seeding adds the four defaults only when no rule flagged default exists. A second call leaves
// the count at four, and one remaining default still blocks it. Only after all four are deleted
// does a call insert a fresh set.
TEST_F(AlertStoreTest, SeedsTheFourDefaultRulesOnce) {
  ASSERT_TRUE(db().SeedDefaultRules());
  auto rules = db().GetAlertRules(false);
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(Names(*rules), kDefaultNames);

  struct Want {
    const char* source;
    const char* severity;
    const char* metric;
    const char* op;
    double threshold;
    int64_t count;
    int64_t cooldown;
  };
  // One row per default, in kDefaultNames order. Log rules leave the metric fields empty and zero;
  // metric rules leave the severity empty and ThresholdCount zero.
  const Want want[] = {
      {"log", "ERROR", "", "", 0, 10, 300},
      {"log", "FATAL", "", "", 0, 1, 60},
      {"metric", "", "http_request_duration_seconds", ">", 2, 0, 300},
      {"metric", "", "process_memory_bytes", ">", 500000000, 0, 300},
  };
  // The ids are collected to show that the four seeded rules get distinct ids and that a later
  // reseed does not reuse them.
  std::set<std::string> ids;
  for (size_t i = 0; i < rules->size(); ++i) {
    const AlertRule& r = (*rules)[i];
    SCOPED_TRACE(r.Name);
    ids.insert(r.ID);
    // Every seeded rule gets a generated id 36 characters long, as inserted rules do when given an
    // empty ID.
    EXPECT_EQ(r.ID.size(), 36u);
    EXPECT_TRUE(r.Enabled);
    EXPECT_TRUE(r.IsDefault);
    EXPECT_EQ(r.Source, want[i].source);
    EXPECT_EQ(r.SeverityFilter, want[i].severity);
    EXPECT_EQ(r.KeywordFilter, "");
    EXPECT_EQ(r.ServiceFilter, "");
    EXPECT_EQ(r.MetricName, want[i].metric);
    EXPECT_EQ(r.MetricOperator, want[i].op);
    EXPECT_EQ(r.MetricThreshold, want[i].threshold);
    EXPECT_EQ(r.WindowSeconds, 60);
    EXPECT_EQ(r.ThresholdCount, want[i].count);
    EXPECT_EQ(r.CooldownSeconds, want[i].cooldown);
    // A seeded rule has one timestamp for both creation and last update.
    EXPECT_EQ(r.CreatedAt, r.UpdatedAt);
  }
  EXPECT_EQ(ids.size(), 4u);

  // Seeding while the defaults are present still succeeds; it just adds nothing.
  ASSERT_TRUE(db().SeedDefaultRules());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alert_rules"), 4);

  // Three deleted: one default is left, nothing is seeded.
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(db().DeleteAlertRule((*rules)[i].ID));
  // The one remaining default is enough to skip seeding, so the deleted three are not restored.
  ASSERT_TRUE(db().SeedDefaultRules());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alert_rules"), 1);
  // All four deleted: four new ones.
  ASSERT_TRUE(db().DeleteAlertRule((*rules)[3].ID));
  ASSERT_TRUE(db().SeedDefaultRules());
  auto again = db().GetAlertRules(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(Names(*again), kDefaultNames);
  // The reseeded rules carry ids outside the first set, so deleted defaults never come back under
  // their old ids.
  EXPECT_FALSE(ids.contains((*again)[0].ID));
}

// The check goes by the is-default flag, not by the names: a user rule named "mine" that is
// flagged default is enough to skip all four.
TEST_F(AlertStoreTest, AnyRuleMarkedDefaultStopsTheSeeding) {
  ASSERT_TRUE(db().InsertAlertRule({.Name = "mine", .Source = "log", .IsDefault = true}));
  ASSERT_TRUE(db().SeedDefaultRules());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alert_rules"), 1);
}

// A seeding that fails part-way leaves no rule, so the next one starts over
// with all four.
TEST_F(AlertStoreTest, SeedingIsAllOrNothing) {
  // The table is rebuilt with a CHECK that rejects one of the default names, so one of the four
  // inserts has to fail.
  Exec("DROP TABLE alert_rules");
  Exec("CREATE TABLE alert_rules (id VARCHAR PRIMARY KEY, name VARCHAR NOT NULL CHECK (name <> 'High Latency'), "
       "enabled BOOLEAN, source VARCHAR NOT NULL, severity_filter VARCHAR, keyword_filter VARCHAR, "
       "service_filter VARCHAR, metric_name VARCHAR, metric_operator VARCHAR, metric_threshold DOUBLE, "
       "window_seconds INTEGER, threshold_count INTEGER, cooldown_seconds INTEGER, is_default BOOLEAN, "
       "created_at TIMESTAMP, updated_at TIMESTAMP)");
  auto st = db().SeedDefaultRules();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to seed default rules: ")) << st.error().message();
  // Zero rows means none of the defaults inserted alongside the rejected one were kept.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alert_rules"), 0);

  // The failed table is renamed away, and CREATE TABLE AS with WHERE false copies its columns
  // without the CHECK. This gives an empty table that accepts all four names.
  Exec("ALTER TABLE alert_rules RENAME TO broken");
  Exec("CREATE TABLE alert_rules AS SELECT * FROM broken WHERE false");
  ASSERT_TRUE(db().SeedDefaultRules());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alert_rules"), 4);
}

TEST_F(AlertStoreTest, RuleInsertGetUpdateDelete) {
  // The stored CreatedAt is compared against before truncated to microseconds. A stored time at
  // microsecond precision can fall below the untruncated before.
  const Time before = common::Now();
  // An empty ID asks the store to generate one.
  auto stored = db().InsertAlertRule({.ID = "", .Name = "x", .Source = "log"});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->ID.size(), 36u);
  EXPECT_GE(stored->CreatedAt, common::TruncateToMicros(before));
  EXPECT_EQ(stored->CreatedAt, stored->UpdatedAt);
  // Stored as given: no column default fills what the rule left zero.
  EXPECT_EQ(Scalar("SELECT window_seconds + threshold_count + cooldown_seconds FROM alert_rules"), 0);
  EXPECT_EQ(Text("SELECT severity_filter FROM alert_rules"), "");

  auto got = db().GetAlertRule(stored->ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "x");
  EXPECT_EQ(got->CreatedAt, stored->CreatedAt);
  EXPECT_FALSE(got->IsDefault);

  // A caller-given ID is kept as given, unlike the empty one above.
  ASSERT_TRUE(db().InsertAlertRule({.ID = "given", .Name = "g", .Enabled = true, .Source = "metric",
                                    .MetricName = "m", .MetricOperator = "<", .MetricThreshold = 1.5,
                                    .WindowSeconds = 5, .ThresholdCount = 6, .CooldownSeconds = 7,
                                    .IsDefault = true}));
  // The edit turns the metric rule into a log rule with metric fields left empty. It also sets
  // IsDefault false, which the update ignores, as the checks below show.
  AlertRule edit{.ID = "given", .Name = "g2", .Enabled = false, .Source = "log", .SeverityFilter = "WARN",
                 .KeywordFilter = "k", .ServiceFilter = "svc", .WindowSeconds = 50, .ThresholdCount = 60,
                 .CooldownSeconds = 70, .IsDefault = false};
  auto first = db().GetAlertRule("given");
  ASSERT_TRUE(first);
  ASSERT_TRUE(db().UpdateAlertRule(edit));
  auto updated = db().GetAlertRule("given");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Name, "g2");
  EXPECT_FALSE(updated->Enabled);
  EXPECT_EQ(updated->Source, "log");
  EXPECT_EQ(updated->SeverityFilter, "WARN");
  EXPECT_EQ(updated->KeywordFilter, "k");
  EXPECT_EQ(updated->ServiceFilter, "svc");
  // The update writes each edited column from the edit, so fields the edit leaves empty or zero
  // overwrite the old metric values.
  EXPECT_EQ(updated->MetricName, "");
  EXPECT_EQ(updated->MetricThreshold, 0);
  EXPECT_EQ(updated->WindowSeconds, 50);
  EXPECT_EQ(updated->ThresholdCount, 60);
  EXPECT_EQ(updated->CooldownSeconds, 70);
  EXPECT_TRUE(updated->IsDefault);  // kept
  EXPECT_EQ(updated->CreatedAt, first->CreatedAt);
  // GE rather than GT, since the update may land in the same microsecond as the insert.
  EXPECT_GE(updated->UpdatedAt, first->UpdatedAt);

  // Unknown ids: the read and the update say so; the delete does not mind.
  auto missing = db().GetAlertRule("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrAlertRuleNotFound));
  EXPECT_EQ(missing.error().message(), "failed to get alert rule: alert rule not found");
  auto upd = db().UpdateAlertRule({.ID = "nope", .Name = "n", .Source = "log"});
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(kErrAlertRuleNotFound));
  EXPECT_TRUE(db().DeleteAlertRule("nope"));
  // Both rules are still there; deleting an unknown id removed nothing.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alert_rules"), 2);

  ASSERT_TRUE(db().DeleteAlertRule("given"));
  EXPECT_FALSE(db().GetAlertRule("given"));
}

TEST_F(AlertStoreTest, ListsOldestFirstAndReadsNullColumnsAsEmpty) {
  // Rows written by raw SQL leave the filter, metric and count columns NULL. window_seconds is the
  // exception, filled by the column default. Their 2020 dates make them the two oldest rules.
  Exec("INSERT INTO alert_rules (id, name, enabled, source, created_at, updated_at) VALUES "
       "('old', 'old', true, 'log', '2020-01-01', '2020-01-01'), "
       "('off', 'off', false, 'log', '2020-01-02', '2020-01-02')");
  ASSERT_TRUE(db().InsertAlertRule({.Name = "new1", .Enabled = true, .Source = "log"}));
  ASSERT_TRUE(db().InsertAlertRule({.Name = "new2", .Enabled = true, .Source = "log"}));

  auto all = db().GetAlertRules(false);
  ASSERT_TRUE(all);
  // Rules are listed oldest first whatever their enabled flag. Passing true drops only the
  // disabled "off" row and keeps the order.
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"old", "off", "new1", "new2"}));
  auto enabled = db().GetAlertRules(true);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(Names(*enabled), (std::vector<std::string>{"old", "new1", "new2"}));
  const AlertRule& old = (*all)[0];
  EXPECT_EQ(old.SeverityFilter, "");
  EXPECT_EQ(old.MetricOperator, "");
  EXPECT_EQ(old.MetricThreshold, 0);
  EXPECT_EQ(old.WindowSeconds, 60);  // the column's default of older rows
}

// Builds an alert for rule r1 whose message embeds the id, so each alert's message is distinct.
FiredAlert Alert(const std::string& id, Time at, const char* severity = "warning") {
  return FiredAlert{.ID = id, .RuleID = "r1", .RuleName = "rule", .Message = "m " + id, .Severity = severity,
                    .FiredAt = at};
}

TEST_F(AlertStoreTest, FiredAlertsStoredAndPaged) {
  const Time t0 = At("2026-03-01T10:00:00Z");
  FiredAlert with_meta = Alert("a", t0, "critical");
  with_meta.Metadata = StringMap{{"source", "log"}, {"windowSeconds", "60"}};
  // Acknowledged set here is not written by InsertFiredAlert; the alert reads back unacknowledged.
  with_meta.Acknowledged = true;  // never stored as given
  ASSERT_TRUE(db().InsertFiredAlert(with_meta));
  ASSERT_TRUE(db().InsertFiredAlert(Alert("b", t0 + 1s)));
  FiredAlert empty_meta = Alert("c", t0 + 2s);
  empty_meta.Metadata = StringMap{};
  ASSERT_TRUE(db().InsertFiredAlert(empty_meta));
  // An empty id is generated. Exactly one 36-character id means the three given ids were kept.
  ASSERT_TRUE(db().InsertFiredAlert(Alert("", t0 + 3s)));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM fired_alerts WHERE length(id) = 36"), 1);

  auto all = db().QueryFiredAlerts({});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->Total, 4);
  ASSERT_EQ(all->Alerts.size(), 4u);
  // Alerts come newest FiredAt first: the generated one, then c, b and a.
  EXPECT_EQ(all->Alerts[1].ID, "c");  // newest first
  const FiredAlert& a = all->Alerts[3];
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.RuleID, "r1");
  EXPECT_EQ(a.RuleName, "rule");
  EXPECT_EQ(a.Message, "m a");
  EXPECT_EQ(a.Severity, "critical");
  EXPECT_EQ(a.FiredAt, t0);
  EXPECT_FALSE(a.Acknowledged);
  EXPECT_EQ(a.AcknowledgedAt, std::nullopt);
  // Only a non-empty map reads back as a map. An unset map and an empty map both read back as
  // none.
  EXPECT_EQ(a.Metadata, with_meta.Metadata);
  EXPECT_EQ(all->Alerts[2].Metadata, std::nullopt);  // absent
  EXPECT_EQ(all->Alerts[1].Metadata, std::nullopt);  // "{}"

  // Metadata text that is not an object of texts reads as none.
  Exec("INSERT INTO fired_alerts (id, rule_id, rule_name, message, severity, fired_at, metadata) VALUES "
       "('odd', 'r2', 'n', 'm', 'warning', '2020-01-01', '{\"n\": 1}')");
  // Four stored alerts have severity warning: b, c, the generated one and odd. Odd's 2020 fired_at
  // puts it last, at offset 3. Total counts every match, not just the page.
  auto odd = db().QueryFiredAlerts({.Severity = "warning", .Limit = 1, .Offset = 3});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Total, 4);
  ASSERT_EQ(odd->Alerts.size(), 1u);
  EXPECT_EQ(odd->Alerts[0].ID, "odd");
  EXPECT_EQ(odd->Alerts[0].Metadata, std::nullopt);

  auto crit = db().QueryFiredAlerts({.Severity = "critical"});
  ASSERT_TRUE(crit);
  EXPECT_EQ(crit->Total, 1);
  // The severity filter compares case-sensitively.
  auto none = db().QueryFiredAlerts({.Severity = "Critical"});  // exact
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Alerts.empty());
}

TEST_F(AlertStoreTest, PageLimitsAndOffsets) {
  const Time t0 = At("2026-03-01T10:00:00Z");
  // 105 alerts, a few of them in the same microsecond.
  for (int i = 0; i < 105; ++i) {
    // i / 3 puts three alerts in each second, so pages must order ties within one instant the same
    // way each time.
    ASSERT_TRUE(db().InsertFiredAlert(Alert("a" + std::to_string(i), t0 + std::chrono::seconds(i / 3))));
  }
  struct Case {
    int64_t limit, offset;
    size_t want;
  };
  // A limit of zero or below falls back to 100, and a limit above 105 returns all. A negative
  // offset still gives a full page, and offset 100 leaves the last five. Total is 105 whatever the
  // page.
  for (const Case& c : {Case{0, 0, 100}, Case{-5, 0, 100}, Case{5, -1, 5}, Case{200, 0, 105}, Case{100, 100, 5}}) {
    auto page = db().QueryFiredAlerts({.Limit = c.limit, .Offset = c.offset});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Alerts.size(), c.want) << c.limit << "/" << c.offset;
    EXPECT_EQ(page->Total, 105);
  }
  // Pages of three never overlap, also across alerts of one instant.
  std::set<std::string> seen;
  // Thirty-five pages of three cover all 105 alerts exactly once.
  for (int64_t off = 0; off < 105; off += 3) {
    auto page = db().QueryFiredAlerts({.Limit = 3, .Offset = off});
    ASSERT_TRUE(page);
    for (const auto& a : page->Alerts) EXPECT_TRUE(seen.insert(a.ID).second) << a.ID;
  }
  EXPECT_EQ(seen.size(), 105u);
}

TEST_F(AlertStoreTest, AcknowledgingAndCounting) {
  const Time t0 = At("2026-03-01T10:00:00Z");
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(db().InsertFiredAlert(Alert(id, t0)));
  // value_or(-1) makes a failed read show as -1 rather than a plausible count.
  EXPECT_EQ(db().GetUnacknowledgedCount().value_or(-1), 3);

  ASSERT_TRUE(db().AcknowledgeAlert("a"));
  // Unlike the rule delete, acknowledging an unknown id is an error.
  auto unknown = db().AcknowledgeAlert("nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrFiredAlertNotFound));
  EXPECT_EQ(db().GetUnacknowledgedCount().value_or(-1), 2);

  auto acked = db().QueryFiredAlerts({.Acknowledged = true});
  ASSERT_TRUE(acked);
  ASSERT_EQ(acked->Alerts.size(), 1u);
  EXPECT_TRUE(acked->Alerts[0].Acknowledged);
  // Acknowledging sets AcknowledgedAt as well as the flag.
  ASSERT_TRUE(acked->Alerts[0].AcknowledgedAt);
  const Time first_ack = *acked->Alerts[0].AcknowledgedAt;
  auto open = db().QueryFiredAlerts({.Acknowledged = false});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Total, 2);

  // Acknowledging again moves the time on.
  ASSERT_TRUE(db().AcknowledgeAlert("a"));
  acked = db().QueryFiredAlerts({.Acknowledged = true});
  ASSERT_TRUE(acked);
  EXPECT_GE(*acked->Alerts[0].AcknowledgedAt, first_ack);

  // The first call returns 2 because it counts only b and c, skipping the already acknowledged a.
  // The second finds nothing left to change.
  EXPECT_EQ(db().AcknowledgeAllAlerts().value_or(-1), 2);
  EXPECT_EQ(db().AcknowledgeAllAlerts().value_or(-1), 0);
  EXPECT_EQ(db().GetUnacknowledgedCount().value_or(-1), 0);
}

TEST_F(AlertStoreTest, LastFiredTime) {
  // A rule with no alerts yields success holding an empty optional, not an error.
  auto never = db().GetLastFiredTime("r1");
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, std::nullopt);
  // The half second checks that sub-second precision survives the round trip.
  const Time t0 = At("2026-03-01T10:00:00.5Z");
  ASSERT_TRUE(db().InsertFiredAlert(Alert("a", t0 + 5s)));
  // This alert is inserted later but fired earlier, so the result goes by FiredAt, not by
  // insertion order.
  ASSERT_TRUE(db().InsertFiredAlert(Alert("b", t0)));
  auto last = db().GetLastFiredTime("r1");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, t0 + 5s);
}

TEST_F(AlertStoreTest, CountsLogsInTheWindowUpToNow) {
  const Time now = At("2026-03-01T10:00:00Z");
  struct Row {
    const char* severity;
    const char* body;
    const char* service;
    Time at;
  };
  const Row rows[] = {
      {"ERROR", "request time-out", "api", now - 10s},
      {"ERROR", "TIME_OUT upstream", "web", now - 59s},
      {"error", "timeout", "api", now - 1s},
      {"ERROR", "disk full", "api", now - 60s},              // at the window start: counted
      {"ERROR", "too old", "api", now - 61s},                // before the window
      {"ERROR", "from the future", "api", now + 24h * 365},  // after now: never counted
      {"FATAL", "time out", "", now},                        // at now: counted
  };
  for (const Row& r : rows) {
    auto st = db().InsertLog({.Timestamp = r.at, .Severity = r.severity, .Body = r.body, .ResourceName = r.service});
    ASSERT_TRUE(st) << st.error().message();
  }
  // Flush() runs after all inserts and before any count reads them.
  Flush();

  struct Case {
    const char* severity;
    const char* keyword;
    const char* service;
    int64_t want;
  };
  // The window runs from now - 60s to now, both ends inclusive. Five rows fall in it, and empty
  // filters match them all.
  const Case cases[] = {
      {"", "", "", 5},
      {"ERROR", "", "", 3},        // exact severity: not "error"
      {"error", "", "", 1},
      {"", "time_out", "", 3},     // "_" is a wildcard: time-out, TIME_OUT, "time out"
      {"", "TIMEOUT", "", 1},      // case-insensitive
      {"ERROR", "", "api", 2},
      {"", "", "API", 0},          // exact service
      {"FATAL", "out", "", 1},
  };
  for (const Case& c : cases) {
    auto n = db().CountLogsBySeverityInWindow(c.severity, c.keyword, c.service, now - 60s, now);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.want) << c.severity << "/" << c.keyword << "/" << c.service;
  }
}

TEST_F(AlertStoreTest, LatestMetricValueUpToNow) {
  const Time now = At("2026-03-01T10:00:00Z");
  // A metric with no points yields success holding an empty optional.
  auto none = db().GetLatestMetricValue("lat", now);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(db().InsertMetric({.Name = "lat", .Labels = StringMap{{"route", "/a"}}, .Timestamp = now - 3h,
                                 .Value = 1}));
  ASSERT_TRUE(db().InsertMetric({.Name = "lat", .Labels = StringMap{{"route", "/b"}}, .Timestamp = now - 1h,
                                 .Value = 2}));
  // This point has no labels and lies a year ahead, past the bound used first.
  ASSERT_TRUE(db().InsertMetric({.Name = "lat", .Labels = std::nullopt, .Timestamp = now + 24h * 365, .Value = 99}));
  ASSERT_TRUE(db().InsertMetric({.Name = "other", .Timestamp = now, .Value = 7}));
  Flush();

  auto v = db().GetLatestMetricValue("lat", now);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 2);  // the newest under any labels, not the one from the future
  // Raising the bound past the future point makes that point the latest.
  auto later = db().GetLatestMetricValue("lat", now + 24h * 366);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 99);
}

}  // namespace
}  // namespace skerrywick::storage
