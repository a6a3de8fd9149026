// The dashboard views: window parsing, volume per bucket, service health and
// the summary. Reads only.
#include "storage/dashboard.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>

#include "common/strings.h"
#include "storage/db.h"

namespace skerrywick::storage {

using common::Cat;
using common::Duration;

namespace {

// The window used when the text parses to nothing, to a duration of 0 or less, or to one whose
// previous window would start before the earliest representable time.
constexpr Duration kDefaultWindow = std::chrono::hours(1);
// Durations here count nanoseconds, so one day is 86400·10^9 ticks; ParseDays divides the int64
// maximum by this to bound the day count.
constexpr int64_t kNanosPerDay = int64_t{86400} * 1000 * 1000 * 1000;
constexpr int64_t kMicrosPerSecond = 1000 * 1000;
// The store's default time-bucket origin: Monday 2000-01-03 00:00 UTC.
constexpr int64_t kBucketOriginMicros = int64_t{946857600} * kMicrosPerSecond;

// "Nd", a whole number of days; none for anything else or too many days.
std::optional<Duration> ParseDays(std::string_view raw) {
  // A lone "d", or text not ending in 'd', is not a day count; "7d" leaves the digits "7".
  if (raw.size() < 2 || raw.back() != 'd') return std::nullopt;
  std::string_view digits = raw.substr(0, raw.size() - 1);
  // Only ASCII digits pass, so "-1d", "+1d" and " 1d" fall through to the general duration parser.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  common::ParsedInt n = common::ParseInt64(digits);
  // The bound is max/kNanosPerDay, about 106751 days; a larger count, or one ParseInt64 does not
  // report as ok, is rejected before the multiplication below could overflow.
  if (n.kind != common::ParsedInt::kOk || n.value > std::numeric_limits<int64_t>::max() / kNanosPerDay) {
    return std::nullopt;
  }
  return Duration(n.value * kNanosPerDay);
}

// Whether now − 2·d (the start of the window before) is a time that can be
// represented; d > 0.
bool Representable(common::Time now, Duration d) {
  // Unsigned arithmetic gives the distance in nanoseconds from the smallest int64 up to now
  // without signed overflow; for any now it fits in uint64.
  const uint64_t reach = static_cast<uint64_t>(common::UnixNanos(now)) -
                         static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
  // Halving the reach checks now − 2·d ≥ the minimum without computing 2·d, which could itself
  // overflow.
  return static_cast<uint64_t>(d.count()) <= reach / 2;
}

// C++ division truncates toward zero; subtracting one when there is a remainder and the signs
// differ rounds down instead, e.g. FloorDiv(-7, 2): -7/2 = -3, remainder -1, signs differ, so -4.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The start of the bucket holding `us`, the way the store's time_bucket
// aligns it (rounding down, also before the origin).
int64_t BucketStartMicros(int64_t us, int64_t width_us) {
  // Offsets from the origin are floored, so with 60-second buckets a time 90 s after the origin
  // starts its bucket at origin + 60 s, and one 30 s before the origin at origin − 60 s.
  return kBucketOriginMicros + FloorDiv(us - kBucketOriginMicros, width_us) * width_us;
}

// A UTC timestamp literal: 2026-03-01 14:05:00.000000.
std::string TimestampLiteral(int64_t us) {
  using namespace std::chrono;
  // Flooring to whole days, rather than truncating, keeps times before 1970 on the right date and
  // leaves a non-negative time of day for hh_mm_ss.
  const sys_time<microseconds> t{microseconds(us)};
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const hh_mm_ss<microseconds> hms{t - days};
  char buf[64];
  // The text is inlined into SQL as a TIMESTAMP literal, so it carries the full UTC date, time and
  // six-digit microseconds.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

// The length of the window in minutes, at least a little above 0.
double Minutes(const DashboardWindow& w) {
  // Fractional minutes are kept: a 90-second window gives 1.5.
  const double minutes = std::chrono::duration<double, std::ratio<60>>(w.Duration).count();
  // A window of 0 or less counts as one minute so the per-minute rates never divide by zero.
  return minutes > 0 ? minutes : 1;
}

struct LogWindowStats {
  int64_t total = 0;
  int64_t errors = 0;  // severity ERROR or FATAL, in any case
  // An empty window reports a rate of 0 instead of dividing by zero.
  double errorRate() const { return total > 0 ? static_cast<double>(errors) / static_cast<double>(total) : 0; }
};

// The log figures of the window [start, end) and of the one of the same
// length before it, in one pass over the logs: counts per severity, whose
// few distinct texts are then compared without regard to case.
struct LogStatsPair {
  LogWindowStats current;
  LogWindowStats previous;
};

// Rows from [before, end) are read in one query and split at `start`; DashboardSummary passes
// before = start minus the window length.
Result<LogStatsPair> LogStats(DB& db, common::Time before, common::Time start, common::Time end) {
  LogStatsPair out;
  auto st = db.withRead([&](duck::Connection& c) -> Status {
    // Column 1 is true for rows at or after `start` (the current window) and false for the
    // previous one, so grouping by it and severity yields at most two rows per distinct severity
    // text. Parameters bind in text order: start, then before and end for the range.
    auto res = c.Query(
        "SELECT timestamp >= ?, severity, COUNT(*) FROM logs WHERE timestamp >= ? AND timestamp < ? GROUP BY 1, 2",
        {start, before, end});
    if (!res) return common::Fail(res.error());
    while (res->Next()) {
      LogWindowStats& into = res->GetBool(0) ? out.current : out.previous;
      const int64_t n = res->GetInt64(2);
      const std::string severity = res->GetString(1);
      into.total += n;
      // Severity is compared without case here, so 5 "ERROR" rows and 2 "fatal" rows out of 100
      // give errors 7, total 100.
      if (common::EqualsIgnoreCase(severity, "ERROR") || common::EqualsIgnoreCase(severity, "FATAL")) into.errors += n;
    }
    return {};
  });
  if (!st) return common::Fail(st.error().Wrap("failed to compute log stats"));
  return out;
}

}  // namespace

// An empty Raw shows the parsed duration instead; any other Raw is shown as given, even when the
// default window replaced it.
std::string DashboardWindow::label() const { return Raw.empty() ? common::FormatDuration(Duration) : Raw; }

// Taking `now` as a parameter fixes the window's end; ParseDashboardWindow passes the current
// time.
DashboardWindow parseDashboardWindowAt(std::string_view raw, common::Time now) {
  Duration d = kDefaultWindow;
  // Day counts are tried first, so "7d" becomes seven days; text neither parser accepts keeps the
  // one-hour default.
  if (auto days = ParseDays(raw)) {
    d = *days;
  } else if (auto parsed = common::ParseDuration(raw)) {
    d = *parsed;
  }
  // This also catches a parsed duration of zero or less, and a window so long that the previous
  // window's start, which DashboardSummary computes, would not be representable.
  if (d <= Duration::zero() || !Representable(now, d)) d = kDefaultWindow;
  // Bucket width is the window in whole seconds over 60, at least 60: 1h gives 3600/60 = 60, 15m
  // gives 15 which is raised to 60, 7d gives 604800/60 = 10080.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return DashboardWindow{
      .Raw = std::string(raw),
      .Duration = d,
      .Start = now - d,
      .End = now,
      .BucketSecs = std::max<int64_t>(secs / 60, 60),
  };
}

DashboardWindow ParseDashboardWindow(std::string_view raw) { return parseDashboardWindowAt(raw, common::Now()); }

// One statement: the grid of buckets, left-joined with the counts of each
// table per bucket.
Result<VolumeOverTime> DB::DashboardVolume(const DashboardWindow& w) {
  VolumeOverTime out{.Window = w.label(), .BucketSecs = w.BucketSecs, .Start = w.Start, .End = w.End, .Buckets = {}};
  const int64_t width_us = w.BucketSecs * kMicrosPerSecond;
  // Both ends are aligned exactly as time_bucket aligns the counted rows, so grid buckets and
  // count buckets meet in the joins.
  const int64_t first = BucketStartMicros(common::UnixMicros(w.Start), width_us);
  const int64_t last = BucketStartMicros(common::UnixMicros(w.End), width_us);
  const std::string interval = Cat("INTERVAL ", w.BucketSecs, " SECOND");
  auto counts = [&](const char* table, const char* column) {
    // table[0] names each counting CTE by its table's first letter (l, m, s), which the joins
    // below refer to; each CTE takes two parameters, the window's start and end.
    return Cat(table[0], " AS (SELECT time_bucket(", interval, ", ", column, ") AS bucket, COUNT(*) AS n FROM ", table,
               " WHERE ", column, " >= ? AND ", column, " < ? GROUP BY 1)");
  };
  // range excludes its stop value, and the stop is last + width, so the grid runs from the bucket
  // holding Start through the one holding End: 60-second buckets from 12:00:30 to 13:00:30 give 61
  // buckets, 12:00 to 13:00. Buckets with no rows get 0 through COALESCE.
  const std::string sql = Cat(
      "WITH grid AS (SELECT range AS bucket FROM range(TIMESTAMP '", TimestampLiteral(first), "', TIMESTAMP '",
      TimestampLiteral(last + width_us), "', ", interval, ")), ", counts("logs", "timestamp"), ", ",
      counts("metrics", "timestamp"), ", ", counts("spans", "start_time"),
      " SELECT grid.bucket, COALESCE(l.n, 0), COALESCE(m.n, 0), COALESCE(s.n, 0) FROM grid "
      "LEFT JOIN l ON l.bucket = grid.bucket LEFT JOIN m ON m.bucket = grid.bucket "
      "LEFT JOIN s ON s.bucket = grid.bucket ORDER BY grid.bucket");
  auto st = withRead([&](duck::Connection& c) -> Status {
    // Six parameters: start and end for each of the three CTEs, in the order logs, metrics, spans.
    auto res = c.Query(sql, {w.Start, w.End, w.Start, w.End, w.Start, w.End});
    if (!res) return common::Fail(res.error().Wrap("failed to query volume"));
    while (res->Next()) {
      out.Buckets.push_back(VolumeBucket{.Timestamp = res->GetTime(0),
                                         .Logs = res->GetInt64(1),
                                         .Metrics = res->GetInt64(2),
                                         .Traces = res->GetInt64(3)});
    }
    return {};
  });
  if (!st) return common::Fail(st.error());
  return out;
}

// Spans without a service name, whether NULL (older files) or empty, are one
// service "".
Result<ServicesHealth> DB::DashboardServices(const DashboardWindow& w) {
  ServicesHealth out{.Window = w.label(), .Start = w.Start, .End = w.End, .Services = {}};
  const double minutes = Minutes(w);
  auto st = withRead([&](duck::Connection& c) -> Status {
    // NULL service names join the "" group; errors are spans whose status is exactly 'ERROR',
    // compared with case unlike the log severities; quantile_cont interpolates between values.
    auto res = c.Query(
        "SELECT COALESCE(service_name, '') AS service, COUNT(*) AS spans, "
        "COUNT(*) FILTER (WHERE status = 'ERROR'), CAST(quantile_cont(duration_ns, 0.95) AS DOUBLE) "
        "FROM spans WHERE start_time >= ? AND start_time < ? GROUP BY 1 ORDER BY spans DESC, service ASC",
        {w.Start, w.End});
    if (!res) return common::Fail(res.error().Wrap("failed to query service health"));
    while (res->Next()) {
      ServiceHealth h{.Service = res->GetString(0), .SpanCount = res->GetInt64(1), .ErrorCount = res->GetInt64(2)};
      h.ErrorRate = h.SpanCount > 0 ? static_cast<double>(h.ErrorCount) / static_cast<double>(h.SpanCount) : 0;
      // Thresholds are inclusive: 200 spans with 3 errors give 0.015, "warn"; 10 errors give 0.05,
      // "crit".
      h.Status = h.ErrorRate >= 0.05 ? "crit" : (h.ErrorRate >= 0.01 ? "warn" : "ok");
      // Spans per minute of the whole window: 200 spans over a 60-minute window give about 3.33.
      h.RequestsMin = static_cast<double>(h.SpanCount) / minutes;
      // The percentile of duration_ns is divided by 1e6 for P95LatencyMs.
      h.P95LatencyMs = res->GetDouble(3) / 1e6;
      out.Services.push_back(std::move(h));
    }
    return {};
  });
  if (!st) return common::Fail(st.error());
  return out;
}

Result<storage::DashboardSummary> DB::DashboardSummary(const DashboardWindow& w, ImprovementsStat stat) {
  const double minutes = Minutes(w);
  // w.Start − w.Duration is representable for windows from parseDashboardWindowAt, which checks
  // the previous window's start.
  auto stats = LogStats(*this, w.Start - w.Duration, w.Start, w.End);
  if (!stats) return common::Fail(stats.error());
  const LogWindowStats& current = stats->current;
  const LogWindowStats& previous = stats->previous;
  auto alerts = GetUnacknowledgedCount();
  // A failed alert count fails the whole summary, not only that field.
  if (!alerts) return common::Fail(alerts.error().Wrap("failed to count active alerts"));
  // Both windows are divided by the same minutes since they have the same length: 600 logs now and
  // 300 before over 60 minutes give 10 per minute and a delta of +5.
  const double per_min = static_cast<double>(current.total) / minutes;
  return storage::DashboardSummary{
      .Window = w.label(),
      .Start = w.Start,
      .End = w.End,
      .LogsPerMin = per_min,
      .LogsPerMinDelta = per_min - static_cast<double>(previous.total) / minutes,
      .ErrorRate = current.errorRate(),
      .ErrorRateDelta = current.errorRate() - previous.errorRate(),
      .ActiveAlerts = *alerts,
      .Improvements = stat.Count,
      .ImprovementsDelta = 0,
      .ImprovementsAvailable = stat.Available,
  };
}

}  // namespace skerrywick::storage
