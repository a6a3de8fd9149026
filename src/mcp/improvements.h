// The `query_improvements` tool's data: the backend's improvements report as
// the bridge reads it, and the filtered answer it gives back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "mcp/json_text.h"
#include "mcp/rfc3339.h"

namespace skerrywick::mcp {

struct improvementFinding {
  std::string ID;
  std::string Kind;
  std::string Impact;
  std::string Title;
  std::string Description;
  std::string Source;
  std::map<std::string, std::string> Meta;  // left out of the JSON when empty
  std::string Recommendation;
  std::string Action;
  bool AI = false;
};

struct improvementMetricHealth {
  std::string Metric;
  std::string State;
  int64_t Points = 0;
  Rfc3339Time LastSeen;
};

struct improvementCounts {
  int64_t Total = 0;
  int64_t High = 0;
  int64_t Med = 0;
  int64_t Low = 0;
};

struct improvementsReport {
  Rfc3339Time GeneratedAt;
  int64_t WindowSecs = 0;
  std::vector<improvementFinding> Findings;
  std::optional<std::vector<improvementMetricHealth>> MetricHealth;  // absent when the report has none
  improvementCounts Counts;
};

// Empty fields match everything; the others must equal the finding's field
// byte for byte.
struct improvementsFilter {
  std::string impact;
  std::string source;
  std::string kind;

  bool matches(const improvementFinding& f) const;
};

// The tool's answer: a report with the findings filtered and recounted. Its
// keys are written in their own order (ImprovementsResultJson); the
// metricHealth key is left out when the list is absent.
using ImprovementsResult = improvementsReport;

// Decodes the body of GET /api/improvements. Unknown keys are ignored; a
// known key with a value of the wrong JSON type, or a top level that is not
// an object (or null), is an error.
common::Result<improvementsReport> DecodeImprovementsReport(std::string_view body);

// The findings that pass `filter`, in the report's order, with counts made
// from them (the report's own counts are not used). The health table, when
// `include_health`, is the report's unchanged ([] when it has none).
ImprovementsResult filterImprovements(const improvementsReport& report, const improvementsFilter& filter,
                                      bool include_health);

// The answer as JSON with keys in the order generatedAt, windowSecs,
// findings, counts, metricHealth; the tool writes it with EncodeIndented.
OrderedJson ImprovementsResultJson(const ImprovementsResult& result);

}  // namespace skerrywick::mcp
