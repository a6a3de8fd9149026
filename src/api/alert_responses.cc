/*
 * Turns alert rules, fired alerts and the two alert list replies into JSON through a shared
 * JsonWriter, one object per record with its keys in a fixed order. The list replies nest their
 * records through List, which hands each item to the WriteJson overload for its type. EncodeEvent
 * writes one fired alert on its own and returns the text for the alert stream.
 */
#include "api/alert_responses.h"

namespace skerrywick::api {

namespace {

// The key is left out entirely when the text is empty, so a rule with no keyword filter has no
// keywordFilter key at all rather than "".
void OptionalText(common::JsonWriter& j, const char* key, const std::string& v) {
  if (!v.empty()) j.Key(key).String(v);
}

// The array is always written, so an empty vector appears as []. Each element goes to the
// WriteJson overload that matches T.
template <typename T>
void List(common::JsonWriter& j, const char* key, const std::vector<T>& items) {
  j.Key(key).BeginArray();
  for (const auto& item : items) WriteJson(j, item);
  j.EndArray();
}

}  // namespace

void WriteJson(common::JsonWriter& j, const storage::AlertRule& v) {
  j.BeginObject();
  j.Key("id").String(v.ID);
  j.Key("name").String(v.Name);
  j.Key("enabled").Bool(v.Enabled);
  j.Key("source").String(v.Source);
  OptionalText(j, "severityFilter", v.SeverityFilter);
  OptionalText(j, "keywordFilter", v.KeywordFilter);
  OptionalText(j, "serviceFilter", v.ServiceFilter);
  OptionalText(j, "metricName", v.MetricName);
  OptionalText(j, "metricOperator", v.MetricOperator);
  // A threshold of exactly 0 is treated like an unset one. A rule with metricThreshold 0 therefore
  // has no such key, while 0.5 is written.
  if (v.MetricThreshold != 0) j.Key("metricThreshold").Double(v.MetricThreshold);
  j.Key("windowSeconds").Int(v.WindowSeconds);
  j.Key("thresholdCount").Int(v.ThresholdCount);
  j.Key("cooldownSeconds").Int(v.CooldownSeconds);
  j.Key("isDefault").Bool(v.IsDefault);
  j.Key("createdAt").TimeValue(v.CreatedAt);
  j.Key("updatedAt").TimeValue(v.UpdatedAt);
  j.EndObject();
}

void WriteJson(common::JsonWriter& j, const storage::FiredAlert& v) {
  j.BeginObject();
  j.Key("id").String(v.ID);
  j.Key("ruleId").String(v.RuleID);
  j.Key("ruleName").String(v.RuleName);
  j.Key("message").String(v.Message);
  j.Key("severity").String(v.Severity);
  j.Key("firedAt").TimeValue(v.FiredAt);
  j.Key("acknowledged").Bool(v.Acknowledged);
  // This key appears only once the alert carries an acknowledgement time. An unacknowledged alert
  // has no acknowledgedAt key.
  if (v.AcknowledgedAt) j.Key("acknowledgedAt").TimeValue(*v.AcknowledgedAt);
  if (v.Metadata && !v.Metadata->empty()) j.Key("metadata").Map(*v.Metadata);
  j.EndObject();
}

void WriteJson(common::JsonWriter& j, const AlertRulesResponse& v) {
  j.BeginObject();
  List(j, "rules", v.Rules);
  j.Key("alertsActive").Bool(v.AlertsActive);
  j.EndObject();
}

void WriteJson(common::JsonWriter& j, const FiredAlertsResponse& v) {
  j.BeginObject();
  List(j, "alerts", v.Alerts);
  j.Key("totalCount").Int(v.TotalCount);
  j.EndObject();
}

common::Result<std::string> EncodeEvent(const storage::FiredAlert& v) {
  common::JsonWriter j;
  WriteJson(j, v);
  return j.Take();
}

}  // namespace skerrywick::api
