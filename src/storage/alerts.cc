// Alert rules and fired alerts: the rules that the alert engine evaluates,
// the alerts it records, and the two readings it evaluates rules with.
#include <chrono>
#include <string_view>
#include <utility>

#include "common/strings.h"
#include "common/uuid.h"
#include "storage/db.h"

namespace skerrywick::storage {

using common::Cat;
using common::Error;

namespace {

// The sixteen columns of a rule in the order of AlertRule; texts and the
// threshold of older rows may be NULL and read as empty and 0.
constexpr std::string_view kRuleColumns =
    "id, name, enabled, source, COALESCE(severity_filter, ''), COALESCE(keyword_filter, ''), "
    "COALESCE(service_filter, ''), COALESCE(metric_name, ''), COALESCE(metric_operator, ''), "
    "COALESCE(metric_threshold, 0), window_seconds, threshold_count, cooldown_seconds, is_default, created_at, "
    "updated_at";

constexpr std::string_view kInsertRule =
    "INSERT INTO alert_rules (id, name, enabled, source, severity_filter, keyword_filter, service_filter, "
    "metric_name, metric_operator, metric_threshold, window_seconds, threshold_count, cooldown_seconds, "
    "is_default, created_at, updated_at) ";
constexpr std::string_view kRuleRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Rules are listed by creation time; rules created in the same microsecond
// keep the order in which they were inserted.
constexpr std::string_view kRuleOrder = " ORDER BY created_at ASC, rowid ASC";

AlertRule ScanRule(const duck::QueryResult& r) {
  AlertRule rule;
  rule.ID = r.GetString(0);
  rule.Name = r.GetString(1);
  rule.Enabled = r.GetBool(2);
  rule.Source = r.GetString(3);
  rule.SeverityFilter = r.GetString(4);
  rule.KeywordFilter = r.GetString(5);
  rule.ServiceFilter = r.GetString(6);
  rule.MetricName = r.GetString(7);
  rule.MetricOperator = r.GetString(8);
  rule.MetricThreshold = r.GetDouble(9);
  rule.WindowSeconds = r.GetInt64(10);
  rule.ThresholdCount = r.GetInt64(11);
  rule.CooldownSeconds = r.GetInt64(12);
  rule.IsDefault = r.GetBool(13);
  rule.CreatedAt = r.GetTime(14);
  rule.UpdatedAt = r.GetTime(15);
  return rule;
}

void AppendRuleArgs(std::vector<duck::Value>& args, const AlertRule& r) {
  args.insert(args.end(), {r.ID, r.Name, r.Enabled, r.Source, r.SeverityFilter, r.KeywordFilter, r.ServiceFilter,
                           r.MetricName, r.MetricOperator, r.MetricThreshold, r.WindowSeconds, r.ThresholdCount,
                           r.CooldownSeconds, r.IsDefault, r.CreatedAt, r.UpdatedAt});
}

// The default rules, in the order in which they are seeded.
std::vector<AlertRule> DefaultRules() {
  auto log_rule = [](const char* name, const char* severity, int64_t count, int64_t cooldown) {
    return AlertRule{.Name = name, .Enabled = true, .Source = "log", .SeverityFilter = severity,
                     .WindowSeconds = 60, .ThresholdCount = count, .CooldownSeconds = cooldown, .IsDefault = true};
  };
  auto metric_rule = [](const char* name, const char* metric, double threshold) {
    return AlertRule{.Name = name, .Enabled = true, .Source = "metric", .MetricName = metric,
                     .MetricOperator = ">", .MetricThreshold = threshold, .WindowSeconds = 60,
                     .ThresholdCount = 0, .CooldownSeconds = 300, .IsDefault = true};
  };
  return {
      log_rule("Error Rate Spike", "ERROR", 10, 300),
      log_rule("Fatal Log Detected", "FATAL", 1, 60),
      metric_rule("High Latency", "http_request_duration_seconds", 2),
      metric_rule("Memory Pressure", "process_memory_bytes", 500000000),
  };
}

// Stored metadata text as a map: empty text and "{}" are no metadata, and so
// is text that is not a JSON object of texts.
std::optional<StringMap> DecodeMetadata(std::string_view text) {
  if (text == "{}") return std::nullopt;
  return DecodeStringMap(text);
}

// A write that must change one row: kind `not_found` when it changed none.
Status ChangeOne(Result<int64_t> changed, const common::ErrorCode& not_found) {
  if (!changed) return common::Fail(changed.error());
  if (*changed == 0) return common::Fail(not_found);
  return {};
}

}  // namespace

// ---- rules ----

Result<AlertRule> DB::InsertAlertRule(AlertRule rule) {
  if (rule.ID.empty()) rule.ID = common::NewUUID();
  rule.CreatedAt = rule.UpdatedAt = common::TruncateToMicros(common::Now());
  std::vector<duck::Value> args;
  AppendRuleArgs(args, rule);
  auto res = execWrite(Cat(kInsertRule, "VALUES ", kRuleRow), std::move(args));
  if (!res) return common::Fail(res.error());
  return rule;
}

Status DB::UpdateAlertRule(const AlertRule& r) {
  auto res = execWrite(
      "UPDATE alert_rules SET name = ?, enabled = ?, source = ?, severity_filter = ?, keyword_filter = ?, "
      "service_filter = ?, metric_name = ?, metric_operator = ?, metric_threshold = ?, window_seconds = ?, "
      "threshold_count = ?, cooldown_seconds = ?, updated_at = ? WHERE id = ?",
      {r.Name, r.Enabled, r.Source, r.SeverityFilter, r.KeywordFilter, r.ServiceFilter, r.MetricName,
       r.MetricOperator, r.MetricThreshold, r.WindowSeconds, r.ThresholdCount, r.CooldownSeconds,
       common::TruncateToMicros(common::Now()), r.ID});
  return ChangeOne(std::move(res), kErrAlertRuleNotFound);
}

Status DB::DeleteAlertRule(const std::string& id) {
  auto res = execWrite("DELETE FROM alert_rules WHERE id = ?", {id});
  if (!res) return common::Fail(res.error());
  return {};
}

Result<std::vector<AlertRule>> DB::GetAlertRules(bool enabled_only) {
  std::vector<AlertRule> rules;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(Cat("SELECT ", kRuleColumns, " FROM alert_rules", enabled_only ? " WHERE enabled = true" : "",
                           kRuleOrder));
    if (!res) return common::Fail(res.error().Wrap("failed to query alert rules"));
    while (res->Next()) rules.push_back(ScanRule(*res));
    return {};
  });
  if (!st) return common::Fail(st.error());
  return rules;
}

Result<AlertRule> DB::GetAlertRule(const std::string& id) {
  std::optional<AlertRule> rule;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(Cat("SELECT ", kRuleColumns, " FROM alert_rules WHERE id = ?"), {id});
    if (!res) return common::Fail(res.error());
    if (res->Next()) rule = ScanRule(*res);
    return {};
  });
  if (!st) return common::Fail(st.error().Wrap("failed to get alert rule"));
  if (!rule) return common::Fail(Error(kErrAlertRuleNotFound).Wrap("failed to get alert rule"));
  return std::move(*rule);
}

// One statement inserts the four rules unless a default rule exists, so a
// failure leaves none of them (and the next start seeds again) and two
// seedings at once cannot both insert. Each rule is a microsecond younger
// than the one before, so that they list in this order.
Status DB::SeedDefaultRules() {
  const common::Time now = common::TruncateToMicros(common::Now());
  std::string sql = Cat(kInsertRule, "SELECT * FROM (VALUES ");
  std::vector<duck::Value> args;
  auto rules = DefaultRules();
  for (size_t i = 0; i < rules.size(); ++i) {
    rules[i].ID = common::NewUUID();
    rules[i].CreatedAt = rules[i].UpdatedAt = now + std::chrono::microseconds(i);
    AppendRuleArgs(args, rules[i]);
    sql += Cat(i == 0 ? "" : ", ", kRuleRow);
  }
  sql += ") WHERE NOT EXISTS (SELECT 1 FROM alert_rules WHERE is_default = true)";
  auto res = execWrite(sql, std::move(args));
  if (!res) return common::Fail(res.error().Wrap("failed to seed default rules"));
  return {};
}

// ---- fired alerts ----

Status DB::InsertFiredAlert(FiredAlert a) {
  if (a.ID.empty()) a.ID = common::NewUUID();
  auto res = execWrite(
      "INSERT INTO fired_alerts (id, rule_id, rule_name, message, severity, fired_at, acknowledged, metadata) "
      "VALUES (?, ?, ?, ?, ?, ?, false, ?)",
      {a.ID, a.RuleID, a.RuleName, a.Message, a.Severity, a.FiredAt, common::EncodeStringMap(a.Metadata)});
  if (!res) return common::Fail(res.error());
  return {};
}

Result<QueryFiredAlertsResult> DB::QueryFiredAlerts(const QueryFiredAlertsParams& p) {
  std::string where = " WHERE 1=1";
  std::vector<duck::Value> args;
  if (p.Acknowledged) {
    where += " AND acknowledged = ?";
    args.emplace_back(*p.Acknowledged);
  }
  if (!p.Severity.empty()) {
    where += " AND severity = ?";
    args.emplace_back(p.Severity);
  }

  QueryFiredAlertsResult out;
  auto counted = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query("SELECT COUNT(*) FROM fired_alerts" + where, args);
    if (!res) return common::Fail(res.error());
    if (res->Next()) out.Total = res->GetInt64(0);
    return {};
  });
  if (!counted) return common::Fail(counted.error().Wrap("failed to count fired alerts"));

  // Alerts fired in the same microsecond list newest-inserted first, so that
  // pages do not overlap.
  std::string sql = Cat(
      "SELECT id, rule_id, rule_name, message, severity, fired_at, acknowledged, acknowledged_at, "
      "COALESCE(CAST(metadata AS VARCHAR), '{}') FROM fired_alerts",
      where, " ORDER BY fired_at DESC, rowid DESC LIMIT ", p.Limit > 0 ? p.Limit : 100);
  if (p.Offset > 0) sql += Cat(" OFFSET ", p.Offset);
  auto paged = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(sql, args);
    if (!res) return common::Fail(res.error().Wrap("failed to query fired alerts"));
    while (res->Next()) {
      FiredAlert a;
      a.ID = res->GetString(0);
      a.RuleID = res->GetString(1);
      a.RuleName = res->GetString(2);
      a.Message = res->GetString(3);
      a.Severity = res->GetString(4);
      a.FiredAt = res->GetTime(5);
      a.Acknowledged = res->GetBool(6);
      if (!res->IsNull(7)) a.AcknowledgedAt = res->GetTime(7);
      a.Metadata = DecodeMetadata(res->GetString(8));
      out.Alerts.push_back(std::move(a));
    }
    return {};
  });
  if (!paged) return common::Fail(paged.error());
  return out;
}

Status DB::AcknowledgeAlert(const std::string& id) {
  auto res = execWrite("UPDATE fired_alerts SET acknowledged = true, acknowledged_at = ? WHERE id = ?",
                       {common::TruncateToMicros(common::Now()), id});
  return ChangeOne(std::move(res), kErrFiredAlertNotFound);
}

Result<int64_t> DB::AcknowledgeAllAlerts() {
  return execWrite("UPDATE fired_alerts SET acknowledged = true, acknowledged_at = ? WHERE acknowledged = false",
                   {common::TruncateToMicros(common::Now())});
}

namespace {

// One integer of a single-row read; 0 when the row holds NULL.
Result<int64_t> ReadCount(DB& db, std::string_view sql, const std::vector<duck::Value>& args) {
  int64_t n = 0;
  auto st = db.withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(sql, args);
    if (!res) return common::Fail(res.error());
    if (res->Next()) n = res->GetInt64(0);
    return {};
  });
  if (!st) return common::Fail(st.error());
  return n;
}

}  // namespace

Result<int64_t> DB::GetUnacknowledgedCount() {
  return ReadCount(*this, "SELECT COUNT(*) FROM fired_alerts WHERE acknowledged = false", {});
}

Result<std::optional<Time>> DB::GetLastFiredTime(const std::string& rule_id) {
  std::optional<Time> last;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query("SELECT MAX(fired_at) FROM fired_alerts WHERE rule_id = ?", {rule_id});
    if (!res) return common::Fail(res.error());
    if (res->Next() && !res->IsNull(0)) last = res->GetTime(0);
    return {};
  });
  if (!st) return common::Fail(st.error());
  return last;
}

// ---- the engine's readings ----

// Records stamped after `now` (a producer's clock running ahead) are left
// out: they would otherwise fire a rule at every pass, or hide every later
// metric value, until the clock caught up with them.
Result<int64_t> DB::CountLogsBySeverityInWindow(const std::string& severity, const std::string& keyword,
                                                const std::string& service, Time window_start, Time now) {
  std::string sql = "SELECT COUNT(*) FROM logs WHERE timestamp >= ? AND timestamp <= ?";
  std::vector<duck::Value> args{window_start, now};
  if (!severity.empty()) {
    sql += " AND severity = ?";
    args.emplace_back(severity);
  }
  if (!keyword.empty()) {
    sql += " AND body ILIKE ?";
    args.emplace_back(Cat("%", keyword, "%"));
  }
  if (!service.empty()) {
    sql += " AND resource_name = ?";
    args.emplace_back(service);
  }
  return ReadCount(*this, sql, args);
}

Result<std::optional<double>> DB::GetLatestMetricValue(const std::string& name, Time now) {
  std::optional<double> value;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query("SELECT value FROM metrics WHERE name = ? AND timestamp <= ? ORDER BY timestamp DESC LIMIT 1",
                       {name, now});
    if (!res) return common::Fail(res.error());
    if (res->Next()) value = res->GetDouble(0);
    return {};
  });
  if (!st) return common::Fail(st.error());
  return value;
}

}  // namespace skerrywick::storage
