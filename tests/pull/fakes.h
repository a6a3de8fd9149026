// An in-memory store for the pull tests: pull-source records with their
// status history, and the telemetry handed in, with bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "common/uuid.h"
#include "storage/store.h"

namespace skerrywick::pull::testing {

using namespace std::chrono_literals;

// One successful SetPullSourceStatus call, recorded in order. polled tells whether a poll time was
// given.
struct StatusWrite {
  std::string id;
  std::string status;
  std::string error;
  bool polled = false;
};

// Implements the pull-source store and the telemetry sink over vectors guarded by one mutex. Each
// record or telemetry change notifies cv_, so WaitFor wakes early.
class FakeStore : public storage::PullSourceStore, public storage::TelemetrySink {
 public:
  // ---- records ----
  // Adds a record as a user would have created it (configuration checked).
  storage::PullSource Add(const std::string& name, const std::string& type, storage::ConfigMap config,
                          bool enabled = true) {
    // Goes through CreatePullSource, so a blank name or an invalid config throws runtime_error
    // instead of returning an error.
    auto s = CreatePullSource(name, type, config, enabled);
    if (!s) throw std::runtime_error(s.error().message());
    return std::move(s).value();
  }
  // Adds a record without any check (an old database's unknown type).
  void AddRaw(storage::PullSource s) {
    std::lock_guard lock(mu_);
    // Skips every check and keeps the given ID, status and times as they are.
    records_.push_back(std::move(s));
  }

  common::Result<storage::PullSource> CreatePullSource(const std::string& name, const std::string& type,
                                                       const storage::ConfigMap& config, bool enabled) override {
    // The name is checked after trimming Unicode spaces and stored trimmed: "  app " becomes
    // "app".
    if (common::TrimUnicodeSpace(name).empty()) return common::Fail(BlankName());
    auto cfg = storage::validatePullSourceConfig(type, config);
    if (!cfg) return common::Fail(cfg.error());
    // Tick takes mu_ itself, so it is called before the lock below. UpdatedAt copies CreatedAt, so
    // a new record's revision equals its creation time.
    storage::PullSource s{.ID = common::NewUUID(), .Name = std::string(common::TrimUnicodeSpace(name)), .Type = type, .Config = *cfg, .Enabled = enabled,
                          .Status = "idle", .CreatedAt = Tick(), .UpdatedAt = {}};
    s.UpdatedAt = s.CreatedAt;
    std::lock_guard lock(mu_);
    records_.push_back(s);
    return s;
  }
  common::Result<storage::PullSource> UpdatePullSource(const std::string& id, const std::string& name,
                                                       const storage::ConfigMap& config, bool enabled) override {
    std::lock_guard lock(mu_);
    for (auto& r : records_) {
      if (r.ID != id) continue;
      // An unknown id is reported as not found before the name or config is checked. Type never
      // changes on update.
      if (common::TrimUnicodeSpace(name).empty()) return common::Fail(BlankName());
      auto cfg = storage::validatePullSourceConfig(r.Type, config);
      if (!cfg) return common::Fail(cfg.error());
      r.Name = std::string(common::TrimUnicodeSpace(name));
      r.Config = *cfg;
      r.Enabled = enabled;
      // Uses TickLocked because mu_ is already held. Every update gets a strictly later UpdatedAt,
      // which the manager tests compare against the running revision.
      r.UpdatedAt = TickLocked();
      return r;
    }
    return common::Fail(NotFound(id));
  }
  common::Status SetPullSourceStatus(const std::string& id, const std::string& status, const std::string& error,
                                     std::optional<common::Time> polled) override {
    std::lock_guard lock(mu_);
    for (auto& r : records_) {
      if (r.ID != id) continue;
      // Status and error are overwritten on every call, while LastPoll changes only when polled
      // has a value. Calls for an unknown id are not added to writes_.
      r.Status = status;
      r.LastError = error;
      if (polled) r.LastPoll = polled;
      writes_.push_back({id, status, error, polled.has_value()});
      cv_.notify_all();
      return {};
    }
    return common::Fail(NotFound(id));
  }
  common::Status DeletePullSource(const std::string& id) override {
    std::lock_guard lock(mu_);
    // Removes every record with this id. Not found is reported only when none matched.
    auto n = std::erase_if(records_, [&](const auto& r) { return r.ID == id; });
    if (n == 0) return common::Fail(NotFound(id));
    return {};
  }
  common::Result<std::vector<storage::PullSource>> ListPullSources() override {
    std::lock_guard lock(mu_);
    // fail_list makes only listing fail, with this message. Other calls keep working.
    if (fail_list) return common::Fail("database is locked");
    return records_;
  }
  common::Result<storage::PullSource> GetPullSource(const std::string& id) override {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.ID == id) return r;
    }
    return common::Fail(NotFound(id));
  }

  // ---- telemetry ----
  common::Status InsertLog(storage::LogEntry e) override {
    // The delay happens before mu_ is taken, so a slow insert does not block readers or WaitFor.
    if (insert_delay.count() > 0) std::this_thread::sleep_for(insert_delay);
    std::lock_guard lock(mu_);
    // A refused entry is not stored and does not notify.
    if (refuse_inserts) return common::Fail("writer queue full: record dropped");
    logs_.push_back(std::move(e));
    cv_.notify_all();
    return {};
  }
  common::Status InsertMetric(storage::MetricPoint p) override {
    std::lock_guard lock(mu_);
    if (refuse_inserts) return common::Fail("writer queue full: record dropped");
    metrics_.push_back(std::move(p));
    cv_.notify_all();
    return {};
  }
  // Spans are accepted and discarded.
  common::Status InsertSpan(storage::Span) override { return {}; }

  // ---- reading back ----
  std::vector<storage::LogEntry> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : logs_) out.push_back(e.Body);
    return out;
  }
  std::vector<storage::MetricPoint> Metrics() {
    std::lock_guard lock(mu_);
    return metrics_;
  }
  // An empty id returns the writes for every record.
  std::vector<StatusWrite> Writes(const std::string& id = "") {
    std::lock_guard lock(mu_);
    std::vector<StatusWrite> out;
    for (const auto& w : writes_) {
      if (id.empty() || w.id == id) out.push_back(w);
    }
    return out;
  }
  storage::PullSource Get(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.ID == id) return r;
    }
    // Throws instead of returning an error, so a WaitForStatus predicate for an unknown id throws
    // out of WaitFor.
    throw std::runtime_error("no pull source " + id);
  }
  void ClearTelemetry() {
    std::lock_guard lock(mu_);
    logs_.clear();
    metrics_.clear();
  }

  // Waits (bounded) until `pred` holds over the store.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // pred runs without mu_ held because it calls readers that lock mu_. Each wait lasts at most
    // 20 ms, so a change that sends no notify is still seen within that step.
    for (;;) {
      if (pred()) return true;
      std::unique_lock lock(mu_);
      // Only a timeout at or past end leaves the loop; a notify or a 20 ms step goes back to pred.
      // pred gets one final check outside the lock.
      if (cv_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + 20ms)) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= end) {
        lock.unlock();
        return pred();
      }
    }
  }
  bool WaitForLogs(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return Logs().size() >= n; }, limit);
  }
  bool WaitForStatus(const std::string& id, const std::string& status, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return Get(id).Status == status; }, limit);
  }

  std::atomic<bool> fail_list{false};
  std::atomic<bool> refuse_inserts{false};
  // Each log insert takes this long (a store slower than its producer).
  std::chrono::microseconds insert_delay{0};

 private:
  static common::Error BlankName() {
    return common::Error(storage::kErrInvalidPullSource,
                         common::Cat(storage::kErrInvalidPullSource.text, ": name must not be blank"));
  }
  static common::Error NotFound(const std::string& id) {
    return common::Error(storage::kErrPullSourceNotFound,
                         common::Cat(storage::kErrPullSourceNotFound.text, ": ", common::Quote(id)));
  }
  // Distinct, increasing times (the revision of a record).
  common::Time Tick() {
    std::lock_guard lock(mu_);
    return TickLocked();
  }
  // Adds one microsecond per call to clock_, which starts at construction time. This gives
  // distinct, increasing times even when the real clock has not moved.
  common::Time TickLocked() { return clock_ += std::chrono::microseconds(1); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<storage::PullSource> records_;
  std::vector<StatusWrite> writes_;
  std::vector<storage::LogEntry> logs_;
  std::vector<storage::MetricPoint> metrics_;
  common::Time clock_ = common::Now();
};

}  // namespace skerrywick::pull::testing
