// The rows of the improvements analysis queries (see AnalysisQuerier in
// store.h). Plain records with no JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "common/time.h"

namespace skerrywick::storage {

// A log body and how many logs of the window carry it.
struct LogBodyCount {
  std::string Body;
  int64_t Count = 0;
};

// Log counts of a window: all; ERROR or FATAL; DEBUG or TRACE (severities in
// any case); errors with a null or empty trace id.
struct LogVolumeStats {
  int64_t Total = 0;
  int64_t ErrorTotal = 0;
  int64_t DebugTotal = 0;
  int64_t ErrorNoTrace = 0;
};

// One metric name: its points (in the window, or all of them), those with a
// value other than 0 (window queries only), and its newest point's time.
struct MetricWindowStats {
  std::string Name;
  int64_t Points = 0;
  int64_t NonZero = 0;
  common::Time LastSeen{};
};

// How many distinct values a label key takes on one metric.
struct LabelCardinality {
  std::string Metric;
  std::string Label;
  int64_t Distinct = 0;
};

// One-span traces whose span is a parentless client, producer or database
// call, grouped by service and span name; `ServiceTraces` is the number of
// distinct traces of the service in the window.
struct RootClientSpanGroup {
  std::string ServiceName;
  std::string Operation;
  std::string Kind;
  std::string DBSystem;
  int64_t Traces = 0;
  int64_t ServiceTraces = 0;
};

}  // namespace skerrywick::storage
