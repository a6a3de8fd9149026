// The records of alerting: the stored rules, the alerts they fire, and the
// filter of a fired-alert query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/time.h"

namespace skerrywick::storage {

// One alert rule. A log rule counts the logs of its filters in a window; a
// metric rule compares the newest value of a metric with a threshold. Other
// sources are stored but never fire.
struct AlertRule {
  std::string ID;  // a fresh UUID at insert when empty
  std::string Name;
  bool Enabled = false;
  std::string Source;  // "log" or "metric"
  // Log rules: exact severity (empty: all), text the body must contain
  // (case-insensitive), exact service name.
  std::string SeverityFilter;
  std::string KeywordFilter;
  std::string ServiceFilter;
  // Metric rules: the metric, "<", ">", "<=", "==" or ">=", and the threshold.
  std::string MetricName;
  std::string MetricOperator;
  double MetricThreshold = 0;
  int64_t WindowSeconds = 0;   // log rules: the look-back window
  int64_t ThresholdCount = 0;  // log rules: matching logs needed to fire
  int64_t CooldownSeconds = 0;
  bool IsDefault = false;
  common::Time CreatedAt{};
  common::Time UpdatedAt{};
};

// One firing of a rule.
struct FiredAlert {
  std::string ID;
  std::string RuleID;
  std::string RuleName;  // the rule's name when it fired
  std::string Message;
  std::string Severity;  // "critical" or "warning"
  common::Time FiredAt{};
  bool Acknowledged = false;
  std::optional<common::Time> AcknowledgedAt;
  std::optional<common::StringMap> Metadata;  // the rule's source and windowSeconds
};

// The filter of a fired-alert query.
struct QueryFiredAlertsParams {
  std::optional<bool> Acknowledged;  // absent: both
  std::string Severity;              // exact; empty: all
  int64_t Limit = 0;                 // <= 0: 100
  int64_t Offset = 0;                // <= 0: none
};

struct QueryFiredAlertsResult {
  std::vector<FiredAlert> Alerts;  // newest first
  int64_t Total = 0;               // all matching alerts, whatever the page
};

}  // namespace skerrywick::storage
