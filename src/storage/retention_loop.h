// The hourly retention sweep of the backend.
//
// The loop waits `initial_delay` (a minute), then sweeps, then sweeps again
// after every `interval` (an hour) until its context ends; the end of the
// context ends it at its next wait, also during the first one. A sweep asks
// `window` for the retention window in hours (read anew each time, so a
// changed setting applies at the next sweep) and deletes the telemetry older
// than that. A window that cannot be determined skips the sweep with the same
// log line as a failed delete; nothing is deleted on a guessed window.
//
// Log lines: "retention: sweep failed: <error>" and, when rows were deleted,
// "retention: pruned N logs, N metrics, N spans (window=N hours)".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "storage/db.h"

namespace skerrywick::storage {

// The retention window in hours, or why it cannot be told.
using RetentionWindow = std::function<common::Result<int64_t>()>;

struct RetentionSchedule {
  std::chrono::milliseconds initial_delay = std::chrono::minutes(1);
  std::chrono::milliseconds interval = std::chrono::hours(1);
};

// One sweep, as the loop runs it.
void sweepRetention(DB& db, const RetentionWindow& window);

// Runs the loop on a thread of its own until `ctx` ends. `ctx`, `db` and
// whatever `window` refers to must outlive the thread; join it after
// cancelling `ctx`.
std::thread startRetentionLoop(const common::Context& ctx, DB& db, RetentionWindow window,
                               RetentionSchedule schedule = {});

}  // namespace skerrywick::storage
