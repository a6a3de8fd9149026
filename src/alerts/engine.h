// The alert engine: evaluates every enabled alert rule at a fixed interval
// against the stored logs and metrics, and records what fires.
//
// A log rule fires when at least max(thresholdCount, 1) logs of its filters
// were stamped within its window; a metric rule when the newest value of its
// metric meets its comparison. A rule that fired stays quiet for its cooldown
// (measured from the stored alerts, so it holds across restarts). Each alert
// is stored, logged, and then handed to the callback on the loop's thread;
// an alert that could not be stored is neither logged as fired nor handed on.
//
//   alerts::Engine engine(db, {.interval = 30s, .on_fire = publish});
//   engine.Bind(root);
//   engine.SetActive(true);   // evaluates at once, then every interval
//   ...
//   engine.SetActive(false);  // waits for a pass in progress
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "alerts/controller.h"
#include "common/context.h"
#include "common/time.h"
#include "storage/store.h"

namespace skerrywick::alerts {

using FiredAlertCallback = std::function<void(const storage::FiredAlert&)>;

struct EngineOptions {
  // Time between two passes.
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  // Called with every alert once it is stored; may be empty. Must not block.
  FiredAlertCallback on_fire;
  // The engine's clock: windows, cooldowns and firing times.
  std::function<common::Time()> now = common::Now;
};

class Engine final : public AlertController {
 public:
  // Switched off. The store must outlive the engine.
  Engine(storage::AlertStore& store, EngineOptions options);
  ~Engine() override;  // switches off
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The context whose end also ends a running loop (the engine still reports
  // on until it is switched off). Must outlive the engine.
  void Bind(const common::Context& parent);

  bool Active() const override;
  // On: starts the loop on a thread of its own, which evaluates at once and
  // then at every tick; a tick that comes during a slow pass is kept, so the
  // next pass follows right after it. Off: ends the loop and waits for it.
  // Two loops never evaluate at the same time: a loop switched on while the
  // previous one still finishes its pass waits for that pass.
  void SetActive(bool active) override;

  // One evaluation pass of every enabled rule, oldest rule first.
  void Evaluate();

 private:
  struct Run;

  void loop(Run& run);
  void evaluateRule(const storage::AlertRule& rule);
  void evaluateLogRule(const storage::AlertRule& rule, common::Time now);
  void evaluateMetricRule(const storage::AlertRule& rule, common::Time now);
  void fireAlert(const storage::AlertRule& rule, std::string message, const char* severity, common::Time now);

  storage::AlertStore& store_;
  const EngineOptions options_;

  mutable std::mutex mu_;  // guards parent_ and run_
  const common::Context* parent_ = nullptr;
  std::shared_ptr<Run> run_;  // present exactly while on

  std::mutex pass_mu_;  // held for each pass
};

}  // namespace skerrywick::alerts
