/*
 * Runs the configured detectors over a sliding window of stored telemetry and publishes each run's
 * report for readers. Start drives Evaluate on the calling thread. Each Evaluate builds a new
 * Report from the detectors' findings and the per-metric health, then swaps it into latest_ under
 * the exclusive lock, while Latest hands out the current pointer under a shared lock. Published
 * reports are const and shared, so a reader keeps its snapshot after a later run replaces it.
 */
#include "improvements/engine.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/log.h"
#include "common/strings.h"

namespace skerrywick::improvements {

using common::Cat;
using common::Log;

Config DefaultConfig() { return Config{}; }

// latest_ starts as an empty report without GeneratedAt, so Latest never returns a null pointer,
// even before the first run.
Engine::Engine(Querier& q, Config cfg, Detectors detectors)
    : q_(q),
      cfg_(std::move(cfg)),
      detectors_(std::move(detectors)),
      now_([] { return common::TruncateToMicros(common::Now()); }),
      latest_(std::make_shared<const Report>()) {}

std::unique_ptr<Engine> NewEngine(Querier& q) { return NewEngineWith(q, DefaultConfig(), DefaultDetectors()); }

std::unique_ptr<Engine> NewEngineWith(Querier& q, Config cfg, Detectors detectors) {
  return std::make_unique<Engine>(q, std::move(cfg), std::move(detectors));
}

void Engine::Start(const common::Context& ctx) {
  Log(Cat("[Improvements] Starting detector loop (interval: ", common::FormatDuration(cfg_.Interval),
          ", window: ", common::FormatDuration(cfg_.Window), ")"));
  (void)Evaluate();
  while (ctx.WaitFor(cfg_.Interval)) (void)Evaluate();
  Log("[Improvements] Stopped");
}

std::shared_ptr<const Report> Engine::Latest() const {
  std::shared_lock lock(mu_);
  return latest_;
}

std::shared_ptr<const Report> Engine::Evaluate() {
  const Time end = now_();
  ScanContext sc{.q = q_, .start = end - cfg_.Window, .end = end, .cfg = cfg_};
  auto report = std::make_shared<Report>();
  report->GeneratedAt = end;
  report->WindowSecs = std::chrono::duration_cast<std::chrono::seconds>(cfg_.Window).count();

  for (const auto& d : detectors_) {
    auto found = d->Detect(sc);
    if (!found) {
      Log(Cat("[Improvements] detector ", common::Quote(d->Kind()), " failed: ", found.error().message()));
      continue;
    }
    // Truncation keeps the detector's own order: 130 findings become its first 100, and the log
    // line reports 30 left out.
    if (found->size() > kMaxFindingsPerDetector) {
      Log(Cat("[Improvements] detector ", common::Quote(d->Kind()), " found ", found->size(),
              " findings; the report keeps the first ", kMaxFindingsPerDetector, " and leaves out ",
              found->size() - kMaxFindingsPerDetector));
      found->resize(kMaxFindingsPerDetector);
    }
    for (auto& f : *found) report->Findings.push_back(std::move(f));
  }
  // Sorting happens after all detectors have contributed, so the impact order spans detectors, and
  // the counts cover the truncated, merged list.
  sortFindings(report->Findings);
  report->computeCounts();
  report->MetricHealth = metricHealth(sc);

  // Everything is built before the lock is taken, so the exclusive section is only the pointer
  // swap.
  std::shared_ptr<const Report> published = std::move(report);
  std::unique_lock lock(mu_);
  latest_ = published;
  return published;
}

std::vector<MetricHealth> Engine::metricHealth(const ScanContext& sc) const {
  // Either failed query gives an empty health list instead of failing the run.
  auto all = q_.AllMetricNames();
  if (!all) {
    Log(Cat("[Improvements] metric health failed: ", all.error().message()));
    return {};
  }
  auto window = q_.MetricStats(sc.start, sc.end);
  if (!window) {
    Log(Cat("[Improvements] metric health failed: ", window.error().message()));
    return {};
  }
  std::map<std::string_view, const storage::MetricWindowStats*> in_window;
  for (const auto& w : *window) in_window[w.Name] = &w;
  const Time cutoff = sc.end - cfg_.MetricStaleAfter;
  std::vector<MetricHealth> out;
  out.reserve(all->size());
  for (const auto& m : *all) {
    auto it = in_window.find(m.Name);
    int64_t points = it == in_window.end() ? 0 : it->second->Points;
    int64_t non_zero = it == in_window.end() ? 0 : it->second->NonZero;
    std::string state = "ok";
    // Stale wins over broken: with the default 15 minutes, a metric last seen 20 minutes before
    // end is stale even when its window points are all zero. A metric with no points in the window
    // but a recent LastSeen stays ok.
    if (m.LastSeen < cutoff) state = "stale";
    else if (points > 0 && non_zero == 0) state = "broken";
    out.push_back(MetricHealth{.Metric = m.Name, .State = std::move(state), .Points = points, .LastSeen = m.LastSeen});
  }
  std::sort(out.begin(), out.end(), [](const MetricHealth& a, const MetricHealth& b) { return a.Metric < b.Metric; });
  return out;
}

}  // namespace skerrywick::improvements
