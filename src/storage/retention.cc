// Retention: deletes telemetry older than a window, through the writer.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/strings.h"
#include "storage/db.h"

namespace skerrywick::storage {

using common::Cat;

namespace {

constexpr int64_t kNanosPerHour = int64_t{3600} * 1000 * 1000 * 1000;

// now − hours, or nothing when the window reaches back past the earliest time
// that can be represented (then nothing is old enough to delete).
std::optional<Time> Cutoff(Time now, int64_t hours) {
  int64_t now_ns = common::UnixNanos(now);
  // now_ns − INT64_MIN can exceed int64; compare in unsigned arithmetic.
  uint64_t reach = static_cast<uint64_t>(now_ns) - static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
  if (static_cast<uint64_t>(hours) > reach / static_cast<uint64_t>(kNanosPerHour)) return std::nullopt;
  // The true difference lies within int64; unsigned arithmetic gets there
  // without an intermediate overflow.
  uint64_t span = static_cast<uint64_t>(hours) * static_cast<uint64_t>(kNanosPerHour);
  return common::FromUnixNanos(static_cast<int64_t>(static_cast<uint64_t>(now_ns) - span));
}

}  // namespace

Result<DeletedCounts> DB::DeleteOldDataByHours(int64_t hours, DeletedCounts* counts) {
  DeletedCounts local;
  DeletedCounts& out = counts ? *counts : local;
  out = DeletedCounts{};
  if (hours < 0) return common::Fail(Cat("retention window must be 0 hours or more, got ", hours));
  auto cutoff = Cutoff(common::Now(), hours);
  if (!cutoff) return out;

  struct Step {
    const char* sql;
    int64_t* count;
    const char* context;
  };
  const Step steps[] = {
      {"DELETE FROM logs WHERE timestamp < ?", &out.Logs, "failed to delete old logs"},
      {"DELETE FROM metrics WHERE timestamp < ?", &out.Metrics, "failed to delete old metrics"},
      {"DELETE FROM spans WHERE start_time < ?", &out.Spans, "failed to delete old spans"},
  };
  for (const auto& step : steps) {
    auto n = execWrite(step.sql, {*cutoff});
    if (!n) return common::Fail(n.error().Wrap(step.context));
    *step.count = *n;
  }
  return out;
}

Result<DeletedCounts> DB::EnforceRetentionHours(int64_t hours, DeletedCounts* counts) {
  return DeleteOldDataByHours(hours, counts);
}

}  // namespace skerrywick::storage
