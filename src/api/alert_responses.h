// The alert routes' records and their JSON form (keys in the order below).
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "storage/alert_records.h"

namespace skerrywick::api {

// GET /api/alerts/rules.
struct AlertRulesResponse {
  std::vector<storage::AlertRule> Rules;  // [] when empty
  bool AlertsActive = false;
};

// GET /api/alerts.
struct FiredAlertsResponse {
  std::vector<storage::FiredAlert> Alerts;  // [] when empty
  int64_t TotalCount = 0;
};

// The metric and filter texts of a rule are left out when empty, and its
// threshold when 0; an alert's acknowledgement time and metadata when absent
// or empty.
void WriteJson(common::JsonWriter& j, const storage::AlertRule& v);
void WriteJson(common::JsonWriter& j, const storage::FiredAlert& v);
void WriteJson(common::JsonWriter& j, const AlertRulesResponse& v);
void WriteJson(common::JsonWriter& j, const FiredAlertsResponse& v);

// The compact JSON text of one "alert" event.
common::Result<std::string> EncodeEvent(const storage::FiredAlert& v);

}  // namespace skerrywick::api
