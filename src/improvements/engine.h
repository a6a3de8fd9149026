// The improvements engine: every `Interval` it runs every detector over the
// last `Window` of stored telemetry and publishes the resulting report.
//
// Only the latest report is kept, in memory. A detector that fails costs its
// own findings for that run only; a run always publishes a report. Each
// detector contributes at most `kMaxFindingsPerDetector` findings to a run
// (in its own order), so the report stays bounded however many metrics go
// stale.
//
// Typical use by the start-up:
//   auto engine = improvements::NewEngine(db);
//   std::thread loop([&] { engine->Start(ctx); });
//   ... api->SetImprovements(engine.get()) ...
//   ctx.Cancel(); loop.join();  // before the store closes
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "improvements/report.h"
#include "storage/store.h"

namespace skerrywick::improvements {

// The store as the engine and its detectors read it.
using Querier = storage::AnalysisQuerier;

// Thresholds and schedule.
struct Config {
  std::chrono::milliseconds Window = std::chrono::hours(1);
  std::chrono::milliseconds Interval = std::chrono::seconds(30);
  int64_t MinLogVolume = 100;
  double NoisyLogRatio = 0.3;
  double UselessDebugRatio = 0.5;
  double MissingTraceRatio = 0.5;
  int64_t MinErrorLogs = 20;
  std::chrono::milliseconds MetricStaleAfter = std::chrono::minutes(15);
  int64_t HighCardinalityDistinct = 50;
  double SuggestedAlertErrorRate = 0.05;
  int64_t MinSpansForAlert = 50;
  int64_t PIIMinMatches = 1;
  int64_t RootClientSpanMinTraces = 50;
  double RootClientSpanRatio = 0.5;
};
Config DefaultConfig();

// What one run hands every detector: the store and the window [start, end).
struct ScanContext {
  Querier& q;
  Time start;
  Time end;
  const Config& cfg;
};

// A stateless check of one concern.
class Detector {
 public:
  virtual ~Detector() = default;
  // The findings (possibly none), or the error of the first query that failed.
  virtual common::Result<std::vector<Finding>> Detect(const ScanContext& sc) const = 0;
  virtual std::string_view Kind() const = 0;
};

using Detectors = std::vector<std::shared_ptr<const Detector>>;

// The ten detectors, in their order (detectors.cc).
Detectors DefaultDetectors();

inline constexpr size_t kMaxFindingsPerDetector = 100;

class Engine {
 public:
  using Clock = std::function<Time()>;

  Engine(Querier& q, Config cfg, Detectors detectors);

  // Runs the loop on the calling thread until `ctx` ends: one run at once,
  // then one every `Interval`. Runs never overlap.
  void Start(const common::Context& ctx);
  // Runs every detector once, publishes the report and returns it.
  std::shared_ptr<const Report> Evaluate();
  // The last published report (the empty report before the first run ends).
  std::shared_ptr<const Report> Latest() const;

  // Tests: the clock that gives each run its end.
  void SetClock(Clock now) { now_ = std::move(now); }

 private:
  std::vector<MetricHealth> metricHealth(const ScanContext& sc) const;

  Querier& q_;
  const Config cfg_;
  const Detectors detectors_;
  Clock now_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Report> latest_;
};

// An engine over `q` with the default configuration and detectors.
std::unique_ptr<Engine> NewEngine(Querier& q);
std::unique_ptr<Engine> NewEngineWith(Querier& q, Config cfg, Detectors detectors);

}  // namespace skerrywick::improvements
