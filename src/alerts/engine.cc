/*
 * Implements the alert engine's loop and rule checks. SetActive creates a Run holding a thread, a
 * stop flag and a condition variable; the thread's loop evaluates at once and then waits for each
 * tick. Evaluate holds pass_mu_, loads the enabled rules and sends each one through a cooldown
 * check and then the log or metric check by its source. A check that passes builds a message and a
 * severity for fireAlert, which stores the alert, logs it and calls on_fire. Store errors are
 * logged or ignored, and the rule is skipped for that pass.
 */
#include "alerts/engine.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/log.h"
#include "common/strings.h"
#include "common/uuid.h"

namespace skerrywick::alerts {

using common::Cat;
using common::Log;
using common::Quote;

namespace {

// How often a waiting loop looks whether its parent context has ended.
constexpr std::chrono::seconds kParentPoll{1};

// "%.2f" of any double, however long.
std::string TwoDecimals(double v) {
  // The first call only measures the length. The second call's size()+1 limit lets the terminating
  // null land in the string's own terminator slot.
  const int n = std::snprintf(nullptr, 0, "%.2f", v);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.2f", v);
  return out;
}

// Any other operator string gives false, so a rule with such an operator never fires.
bool Compare(double value, const std::string& op, double threshold) {
  if (op == "<") return value < threshold;
  if (op == ">") return value > threshold;
  if (op == "<=") return value <= threshold;
  if (op == "==") return value == threshold;
  if (op == ">=") return value >= threshold;
  return false;
}

}  // namespace

// One activation of the loop: its thread and the flag that ends it.
struct Engine::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  // Copied from parent_ when switched on, so a later Bind only reaches the next run.
  const common::Context* parent = nullptr;
  std::thread thread;
};

// A non-positive interval becomes 30s and an empty clock becomes common::Now, before options_ is
// fixed as const.
Engine::Engine(storage::AlertStore& store, EngineOptions options) : store_(store), options_([&] {
  if (options.interval <= std::chrono::nanoseconds::zero()) options.interval = std::chrono::seconds(30);
  if (!options.now) options.now = common::Now;
  return std::move(options);
}()) {}

// Joins the thread, so no loop outlives the engine it calls into.
Engine::~Engine() { SetActive(false); }

void Engine::Bind(const common::Context& parent) {
  std::lock_guard lock(mu_);
  parent_ = &parent;
}

bool Engine::Active() const {
  std::lock_guard lock(mu_);
  return run_ != nullptr;
}

void Engine::SetActive(bool active) {
  std::shared_ptr<Run> old;
  {
    std::lock_guard lock(mu_);
    if (active) {
      if (run_) return;
      run_ = std::make_shared<Run>();
      run_->parent = parent_;
      // The lambda holds its own shared_ptr, so the Run survives run_ being reset while the thread
      // still uses it.
      run_->thread = std::thread([this, run = run_] { loop(*run); });
      return;
    }
    // Taking run_ out under mu_ makes Active report off at once. The join then happens outside
    // mu_, so Active and Bind don't block on a slow pass.
    old = std::move(run_);
  }
  if (!old) return;
  {
    // Setting stop under run.mu means the loop can't miss it between checking the flag and
    // starting to wait.
    std::lock_guard lock(old->mu);
    old->stop = true;
  }
  old->cv.notify_all();
  old->thread.join();
}

void Engine::loop(Run& run) {
  using Steady = std::chrono::steady_clock;
  Log(Cat("[AlertEngine] Starting evaluation loop (interval: ", common::FormatDuration(options_.interval), ")"));
  Evaluate();
  auto next = Steady::now() + options_.interval;
  for (;;) {
    bool stopped = false;
    {
      std::unique_lock lock(run.mu);
      for (;;) {
        stopped = run.stop || (run.parent != nullptr && run.parent->cancelled());
        const auto now = Steady::now();
        if (stopped || now >= next) break;
        // Parent cancellation doesn't notify this condition variable, so the wait is capped at
        // kParentPoll to notice it within a second.
        run.cv.wait_until(lock, std::min<Steady::time_point>(next, now + kParentPoll));
      }
    }
    if (stopped) break;
    Evaluate();
    // Ticks that came during a slow pass count as one, due at once.
    next += options_.interval;
    // Example with a 30s interval: a pass due at t+30 that ends at t+105 moves next to t+60, and
    // max raises it to t+105, so the next pass runs at once and the one after at t+135.
    next = std::max(next, Steady::now());
  }
  Log("[AlertEngine] Stopped");
}

void Engine::Evaluate() {
  // Serialises passes from the loop, from direct callers, and from an old loop still finishing
  // while a new one starts.
  std::lock_guard pass(pass_mu_);
  auto rules = store_.GetAlertRules(true);
  if (!rules) {
    Log(Cat("[AlertEngine] Failed to load rules: ", rules.error().message()));
    return;
  }
  for (const auto& rule : *rules) evaluateRule(rule);
}

void Engine::evaluateRule(const storage::AlertRule& rule) {
  auto last = store_.GetLastFiredTime(rule.ID);
  if (!last) {
    Log(Cat("[AlertEngine] Failed to check last fired time for rule ", Quote(rule.Name), ": ",
            last.error().message()));
    return;
  }
  const common::Time now = options_.now();
  // Example: a rule that fired at t with a cooldown of 300 is skipped until t+300s. Sources other
  // than log and metric are skipped silently.
  if (*last && now < **last + std::chrono::seconds(rule.CooldownSeconds)) return;
  if (rule.Source == "log") {
    evaluateLogRule(rule, now);
  } else if (rule.Source == "metric") {
    evaluateMetricRule(rule, now);
  }
}

void Engine::evaluateLogRule(const storage::AlertRule& rule, common::Time now) {
  auto count = store_.CountLogsBySeverityInWindow(rule.SeverityFilter, rule.KeywordFilter, rule.ServiceFilter,
                                                  now - std::chrono::seconds(rule.WindowSeconds), now);
  if (!count) {
    Log(Cat("[AlertEngine] Failed to count logs for rule ", Quote(rule.Name), ": ", count.error().message()));
    return;
  }
  // A rule fires on at least one matching log, also with a threshold of 0.
  if (*count < std::max<int64_t>(rule.ThresholdCount, 1)) return;
  const bool critical = rule.SeverityFilter == "FATAL" || rule.SeverityFilter == "ERROR";
  std::string message =
      rule.SeverityFilter.empty()
          ? Cat(rule.Name, ": ", *count, " matching logs in the last ", rule.WindowSeconds, "s")
          : Cat(rule.Name, ": ", *count, " ", rule.SeverityFilter, " logs in the last ", rule.WindowSeconds,
                "s (threshold: ", rule.ThresholdCount, ")");
  fireAlert(rule, std::move(message), critical ? "critical" : "warning", now);
}

void Engine::evaluateMetricRule(const storage::AlertRule& rule, common::Time now) {
  if (rule.MetricName.empty() || rule.MetricOperator.empty()) return;
  auto value = store_.GetLatestMetricValue(rule.MetricName, now);
  // Both a store error and a missing value skip the rule without logging.
  if (!value || !*value) return;
  const double v = **value;
  if (!Compare(v, rule.MetricOperator, rule.MetricThreshold)) return;
  std::string message = Cat(rule.Name, ": ", rule.MetricName, " is ", TwoDecimals(v), " (", rule.MetricOperator, " ",
                            TwoDecimals(rule.MetricThreshold), ")");
  // Example: with threshold 80, a value of 121 is critical and 120 is a warning. Other operators
  // always give a warning.
  const bool critical = rule.MetricOperator == ">" && v > 1.5 * rule.MetricThreshold;
  fireAlert(rule, std::move(message), critical ? "critical" : "warning", now);
}

void Engine::fireAlert(const storage::AlertRule& rule, std::string message, const char* severity,
                       common::Time now) {
  storage::FiredAlert alert{
      .ID = common::NewUUID(),
      .RuleID = rule.ID,
      .RuleName = rule.Name,
      .Message = std::move(message),
      .Severity = severity,
      .FiredAt = now,
      .Acknowledged = false,
      .AcknowledgedAt = std::nullopt,
      .Metadata = common::StringMap{{"source", rule.Source}, {"windowSeconds", std::to_string(rule.WindowSeconds)}},
  };
  if (auto st = store_.InsertFiredAlert(alert); !st) {
    Log(Cat("[AlertEngine] Failed to insert fired alert for rule ", Quote(rule.Name), ": ", st.error().message()));
    return;
  }
  Log(Cat("[AlertEngine] \xF0\x9F\x94\x94 Alert fired: ", alert.Message, " [", alert.Severity, "]"));
  // Runs on the evaluating thread while pass_mu_ is held, so a slow callback delays the next pass
  // and SetActive(false).
  if (options_.on_fire) options_.on_fire(alert);
}

}  // namespace skerrywick::alerts
