// The dashboard's views of one time window ending now: telemetry volume per
// time bucket, the health of the services that sent spans, and a summary of
// the log and error rates against the window before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"

namespace skerrywick::storage {

// A window ending at `End`. Buckets of the volume view are `BucketSecs`
// wide: a sixtieth of the window, at least a minute.
struct DashboardWindow {
  std::string Raw;  // the text as given, also when it did not parse
  common::Duration Duration{};
  common::Time Start{};
  common::Time End{};
  int64_t BucketSecs = 60;

  // The text the views show as `window`: `Raw`, or the duration written out
  // ("1h0m0s") when no text was given.
  std::string label() const;
};

// The window of `raw` ending now: a duration text ("15m", "1h30m", "0.5h",
// see common::ParseDuration) or a whole number of days ("7d"). Anything else,
// a duration of 0 or less, and a window whose start or whose previous
// window's start lies beyond the times that can be represented, mean one hour.
// Never fails.
DashboardWindow ParseDashboardWindow(std::string_view raw);
DashboardWindow parseDashboardWindowAt(std::string_view raw, common::Time now);

// What the improvements engine contributes to the summary.
struct ImprovementsStat {
  int64_t Count = 0;       // findings in its latest report
  bool Available = false;  // an engine is present
};

struct VolumeBucket {
  common::Time Timestamp{};  // start of the bucket
  int64_t Logs = 0;
  int64_t Metrics = 0;
  int64_t Traces = 0;  // spans
};

// Every bucket from the one holding `Start` to the one holding `End`, in
// ascending time; the first and the last count only what lies in the window.
// Buckets are aligned to Monday 2000-01-03 00:00 UTC, the store's default
// time-bucket origin.
struct VolumeOverTime {
  std::string Window;
  int64_t BucketSecs = 0;
  common::Time Start{};
  common::Time End{};
  std::vector<VolumeBucket> Buckets;
};

struct ServiceHealth {
  std::string Service;  // "" for spans without a service name
  double RequestsMin = 0;
  double ErrorRate = 0;  // share of spans with status "ERROR"
  double P95LatencyMs = 0;
  std::string Status;  // "crit" from 5% errors, "warn" from 1%, else "ok"
  int64_t SpanCount = 0;
  int64_t ErrorCount = 0;
};

// Most spans first, then by name.
struct ServicesHealth {
  std::string Window;
  common::Time Start{};
  common::Time End{};
  std::vector<ServiceHealth> Services;
};

struct DashboardSummary {
  std::string Window;
  common::Time Start{};
  common::Time End{};
  double LogsPerMin = 0;
  double LogsPerMinDelta = 0;  // against the window of the same length before
  double ErrorRate = 0;        // share of logs of severity ERROR or FATAL, any case
  double ErrorRateDelta = 0;
  int64_t ActiveAlerts = 0;  // unacknowledged fired alerts, of all time
  int64_t Improvements = 0;
  int64_t ImprovementsDelta = 0;  // always 0
  bool ImprovementsAvailable = false;
};

}  // namespace skerrywick::storage
