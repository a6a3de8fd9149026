/*
 * Runs retention: sweepRetention reads the window, deletes through DB::EnforceRetentionHours and
 * logs the outcome, and startRetentionLoop repeats that on a thread between context waits.
 */
#include "storage/retention_loop.h"

#include <utility>

#include "common/log.h"
#include "common/strings.h"

namespace skerrywick::storage {

using common::Cat;
using common::Log;

void sweepRetention(DB& db, const RetentionWindow& window) {
  auto hours = window();
  if (!hours) {
    Log(Cat("retention: sweep failed: ", hours.error().message()));
    return;
  }
  auto res = db.EnforceRetentionHours(*hours);
  if (!res) {
    Log(Cat("retention: sweep failed: ", res.error().message()));
  } else if (res->Logs + res->Metrics + res->Spans > 0) {
    Log(Cat("retention: pruned ", res->Logs, " logs, ", res->Metrics, " metrics, ", res->Spans,
            " spans (window=", *hours, " hours)"));
  }
}

std::thread startRetentionLoop(const common::Context& ctx, DB& db, RetentionWindow window,
                               RetentionSchedule schedule) {
  // ctx and db are captured by reference, window is moved in and schedule is copied.
  return std::thread([&ctx, &db, window = std::move(window), schedule] {
    // A false WaitFor ends the thread before any sweep runs.
    if (!ctx.WaitFor(schedule.initial_delay)) return;
    for (;;) {
      sweepRetention(db, window);
      if (!ctx.WaitFor(schedule.interval)) return;
    }
  });
}

}  // namespace skerrywick::storage
