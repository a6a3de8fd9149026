// The detectors' shared text operations (the detectors themselves are
// reached through DefaultDetectors in engine.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "storage/alert_records.h"

namespace skerrywick::improvements {

// A share as a whole percentage without the sign: 0.305 → "31".
std::string pct(double fraction);

// The text without surrounding white space; when longer than `n` bytes, its
// longest prefix of whole UTF-8 characters within `n` bytes and "…".
std::string truncate(std::string_view text, std::size_t n);

// The grouping key of the duplicate-metrics detector: the name lower-cased,
// only a-z and 0-9 kept, then each of the suffixes "total", "count", "sum",
// "seconds", "bytes", "milliseconds", "ms" removed once, in that order.
std::string normalizeMetricName(std::string_view name);

// The metric families of a list of names: "<n>_sum", "<n>_count" and
// "<n>_bucket" stand for "<n>" when another member of that family ("<n>" or
// "<n>" with another of these suffixes) is in the list. The result keeps the
// first appearance order and holds each family once.
std::vector<std::string> metricFamilies(const std::vector<std::string>& names);

// Whether an alert rule catches error logs: enabled, of source "log", and
// counting logs of severity exactly "ERROR" (what the alert engine compares
// and what the create_alert action makes).
bool CoversErrors(const storage::AlertRule& rule);

// The sensitive-data patterns (SQL ILIKE) and their labels, in order.
struct PIIPattern {
  std::string_view pattern;
  std::string_view label;
};
extern const PIIPattern kPIIPatterns[8];

}  // namespace skerrywick::improvements
