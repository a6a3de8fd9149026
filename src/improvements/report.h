// The improvements report: findings about the quality of the stored
// telemetry, a health state per metric, and the counts by impact.
//
// A report is built by one run of the engine (engine.h) and never changed
// once published; `MergeAIFindings` builds a new one. Its JSON form is the
// body of GET /api/improvements and what the MCP bridge reads:
//   {"generatedAt":..., "windowSecs":3600, "findings":[...],
//    "metricHealth":[...], "counts":{"total":..,"high":..,"med":..,"low":..}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/time.h"

namespace skerrywick::improvements {

using common::StringMap;
using common::Time;

// Impacts: "high", "med", "low". Actions: "add_drop_rule", "add_sampling",
// "redact", "review", "add_trace_context", "create_alert".
struct Finding {
  std::string ID;    // the kind, ":" and a scope that stays the same from run to run
  std::string Kind;  // the detector, e.g. "noisy_logs"; "ai_insight" for AI findings
  std::string Impact;
  std::string Title;
  std::string Description;
  std::string Source;  // "logs", "metrics" or "traces"
  std::optional<StringMap> Meta;  // left out of the JSON when absent or empty
  std::string Recommendation;
  std::string Action;
  bool AI = false;
};

struct MetricHealth {
  std::string Metric;
  std::string State;   // "ok", "stale" or "broken"
  int64_t Points = 0;  // points in the window
  Time LastSeen{};     // newest point over all stored data
};

struct ImpactCounts {
  int64_t Total = 0;
  int64_t High = 0;
  int64_t Med = 0;
  int64_t Low = 0;
};

struct Report {
  // Absent in the empty report (before the first run); written as the zero
  // time "0001-01-01T00:00:00Z".
  std::optional<Time> GeneratedAt;
  int64_t WindowSecs = 0;
  std::vector<Finding> Findings;
  std::vector<improvements::MetricHealth> MetricHealth;
  ImpactCounts Counts;

  // Counts the findings by impact; one of another impact counts in Total only.
  void computeCounts();
};

void WriteJson(common::JsonWriter& j, const Finding& f);
void WriteJson(common::JsonWriter& j, const std::vector<Finding>& list);
void WriteJson(common::JsonWriter& j, const MetricHealth& h);
void WriteJson(common::JsonWriter& j, const std::vector<MetricHealth>& list);
void WriteJson(common::JsonWriter& j, const ImpactCounts& c);
void WriteJson(common::JsonWriter& j, const Report& r);

// 3 for "high", 2 for "med", 1 for "low", 0 otherwise.
int impactRank(std::string_view impact);

// Sorts (stably) by impact, highest first, then kind, then id.
void sortFindings(std::vector<Finding>& findings);

// The first 12 lower-case hexadecimal characters of the SHA-1 digest of `s`.
std::string hashScope(std::string_view s);

// A new report: the base's findings, then each AI finding whose id is empty
// or not yet present, sorted and counted; time, window and health stay the
// base's.
Report MergeAIFindings(const Report& base, const std::vector<Finding>& ai);

}  // namespace skerrywick::improvements
