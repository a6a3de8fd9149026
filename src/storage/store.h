// The store's interfaces at its seams with the other modules.
//
// `DB` (db.h) implements all of them; tests of the ingestion and API modules
// stand in for the store with their own implementations.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/alert_records.h"
#include "storage/collectors.h"
#include "storage/dashboard.h"
#include "storage/pull_sources.h"
#include "storage/records.h"

namespace skerrywick::storage {

using common::Result;
using common::Status;

// Named errors of the store, recognised anywhere in a chain of causes.
inline constexpr common::ErrorCode kErrStoreClosed{"store closed"};
// Every write refused because the database can no longer be written.
inline constexpr common::ErrorCode kErrStoreFailed{"store failed"};
// A record refused because the writer's queue is full (OverflowDrop only).
inline constexpr common::ErrorCode kErrQueueFull{"writer queue full: record dropped"};
inline constexpr common::ErrorCode kErrUnknownSetting{"unknown setting key"};
inline constexpr common::ErrorCode kErrInvalidCollector{"invalid collector"};
inline constexpr common::ErrorCode kErrCollectorNotFound{"collector not found"};
inline constexpr common::ErrorCode kErrInvalidPullSource{"invalid pull source"};
inline constexpr common::ErrorCode kErrPullSourceNotFound{"pull source not found"};
inline constexpr common::ErrorCode kErrAlertRuleNotFound{"alert rule not found"};
inline constexpr common::ErrorCode kErrFiredAlertNotFound{"fired alert not found"};

// Where ingestion hands records over. Each call takes the record by value; it
// belongs to the store from then on. Returns once the record is queued.
class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual Status InsertLog(LogEntry entry) = 0;
  virtual Status InsertMetric(MetricPoint point) = 0;
  virtual Status InsertSpan(Span span) = 0;
};

// Whether the store can still take writes. A store whose database became
// unusable (its disk filled up, DuckDB invalidated the file) stays failed
// until the process restarts; every insert is refused with kErrStoreFailed.
class StoreHealth {
 public:
  virtual ~StoreHealth() = default;
  virtual bool Failed() = 0;
};

// The typed settings views that ingestion and the loops read on every use.
// They never fail: each falls back as documented in settings.h.
class SettingsView {
 public:
  virtual ~SettingsView() = default;
  virtual int64_t RetentionDays() = 0;
  virtual LocalReceiverSignals GetLocalReceiverSignals() = 0;
  virtual IngestSecurity GetIngestSecurity() = 0;
};

// The generic settings operations of the settings API.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual Result<Setting> GetSetting(const std::string& key) = 0;
  virtual Result<std::vector<Setting>> AllSettings() = 0;
  virtual Result<Setting> SetSetting(const std::string& key, const std::string& value) = 0;
  virtual Result<std::vector<Setting>> SetSettings(const std::map<std::string, std::string>& values) = 0;
};

// The telemetry queries and housekeeping behind the API.
class TelemetryQuerier {
 public:
  virtual ~TelemetryQuerier() = default;
  virtual Result<QueryLogsResult> QueryLogs(const QueryLogsParams& p) = 0;
  // The same query with its records handed over one at a time as they are
  // read, so that a query without a limit never holds them all: first
  // `total` with the count of all matching records (as QueryLogs' `Total`),
  // then `row` for each record in order. An error from a callback ends the
  // query and is returned as it is. This default reads the whole page
  // through QueryLogs first.
  virtual Status StreamLogs(const QueryLogsParams& p, const std::function<Status(int64_t total)>& total,
                            const std::function<Status(LogEntry& entry)>& row) {
    auto res = QueryLogs(p);
    if (!res) return common::Fail(res.error());
    if (auto st = total(res->Total); !st) return st;
    for (auto& e : res->Logs) {
      if (auto st = row(e); !st) return st;
    }
    return {};
  }
  // Absent when no log has a service name.
  virtual Result<std::optional<std::vector<std::string>>> GetLogServiceNames() = 0;
  virtual Result<std::vector<MetricInfo>> GetMetricNames() = 0;
  virtual Result<std::vector<MetricSeries>> QueryMetrics(const QueryMetricsParams& p) = 0;
  virtual Result<std::vector<TraceSummary>> QueryTraces(const QueryTracesParams& p) = 0;
  virtual Result<std::vector<Span>> GetTrace(const std::string& trace_id) = 0;
  // Deletes records older than now minus `hours`. On a failure part-way the
  // error carries the context; `counts` holds what was deleted before it.
  virtual Result<DeletedCounts> DeleteOldDataByHours(int64_t hours, DeletedCounts* counts = nullptr) = 0;
  virtual WriterStats GetWriterStats() = 0;
};

// Alert rules, the alerts they fire, and the two readings that the alert
// engine evaluates rules with.
class AlertStore {
 public:
  virtual ~AlertStore() = default;
  // Stores a new rule (a fresh id when it has none; both times now) and
  // returns it as stored.
  virtual Result<AlertRule> InsertAlertRule(AlertRule rule) = 0;
  // Overwrites the editable fields of the rule with `rule.ID`; its default
  // flag and creation time stay. kErrAlertRuleNotFound when no rule has the id.
  virtual Status UpdateAlertRule(const AlertRule& rule) = 0;
  // Removes one rule (an unknown id is not an error); its alerts stay.
  virtual Status DeleteAlertRule(const std::string& id) = 0;
  // Oldest first.
  virtual Result<std::vector<AlertRule>> GetAlertRules(bool enabled_only) = 0;
  // kErrAlertRuleNotFound when no rule has the id.
  virtual Result<AlertRule> GetAlertRule(const std::string& id) = 0;
  // Inserts the four default rules, all or none, unless a default rule exists.
  virtual Status SeedDefaultRules() = 0;

  // Stores a fired alert as unacknowledged (a fresh id when it has none).
  virtual Status InsertFiredAlert(FiredAlert alert) = 0;
  virtual Result<QueryFiredAlertsResult> QueryFiredAlerts(const QueryFiredAlertsParams& p) = 0;
  // kErrFiredAlertNotFound when no alert has the id.
  virtual Status AcknowledgeAlert(const std::string& id) = 0;
  // The number of alerts that were unacknowledged.
  virtual Result<int64_t> AcknowledgeAllAlerts() = 0;
  virtual Result<int64_t> GetUnacknowledgedCount() = 0;
  // The latest firing of the rule; none when it never fired.
  virtual Result<std::optional<Time>> GetLastFiredTime(const std::string& rule_id) = 0;

  // Logs stamped from `window_start` up to `now`, both included, matching the
  // filters that are not empty: exact severity, body containing `keyword`
  // (case-insensitive; "%" and "_" are wildcards), exact service name.
  virtual Result<int64_t> CountLogsBySeverityInWindow(const std::string& severity, const std::string& keyword,
                                                      const std::string& service, Time window_start, Time now) = 0;
  // The value of the newest point of the metric stamped at or before `now`,
  // under any labels; none when there is no such point.
  virtual Result<std::optional<double>> GetLatestMetricValue(const std::string& name, Time now) = 0;
};

// The dashboard's views (dashboard.h); each is a read of its own.
class DashboardStore {
 public:
  virtual ~DashboardStore() = default;
  virtual Result<VolumeOverTime> DashboardVolume(const DashboardWindow& w) = 0;
  virtual Result<ServicesHealth> DashboardServices(const DashboardWindow& w) = 0;
  virtual Result<storage::DashboardSummary> DashboardSummary(const DashboardWindow& w, ImprovementsStat stat) = 0;
};

// What the collector supervisor reads and writes: one created collector and
// its status.
class CollectorStatusStore {
 public:
  virtual ~CollectorStatusStore() = default;
  // The created collector, or kErrCollectorNotFound.
  virtual Result<Collector> GetCollector(const std::string& id) = 0;
  // Sets status and last error and moves UpdatedAt; kErrCollectorNotFound
  // when no collector has the id.
  virtual Status SetCollectorStatus(const std::string& id, const std::string& status,
                                    const std::string& last_error) = 0;
};

// The collector records, registrations and statistics behind the collectors
// API (collectors.h).
class CollectorStore : public CollectorStatusStore {
 public:
  // A new collector with status "stopped"; the configuration is checked
  // against the kind's schema and stored in its normalised form.
  virtual Result<Collector> CreateCollector(const std::string& name, const std::string& kind,
                                            const nlohmann::json& config) = 0;
  // Every created collector by creation time, then id.
  virtual Result<std::vector<Collector>> ListCollectors() = 0;
  // Renames the collector and replaces its configuration as a whole (checked
  // against its kind; fields left out take their defaults again).
  virtual Result<Collector> UpdateCollectorConfig(const std::string& id, const std::string& name,
                                                  const nlohmann::json& config) = 0;
  // Deletes the created collector and any registration of the (trimmed) id.
  virtual Status DeleteCollector(const std::string& id) = 0;
  // Inserts a registration or refreshes name, kind, endpoint and heartbeat
  // (keeping RegisteredAt); returns it as stored.
  virtual Result<CollectorRegistration> RegisterCollector(const std::string& collector_id, const std::string& name,
                                                          const std::string& kind,
                                                          const std::string& endpoint) = 0;
  // Moves the heartbeat of an existing registration; never creates one.
  virtual Result<CollectorRegistration> HeartbeatCollector(const std::string& collector_id) = 0;
  virtual Result<CollectorRegistration> GetRegistration(const std::string& collector_id) = 0;
  // Every registration by collector id (byte order).
  virtual Result<std::vector<CollectorRegistration>> ListRegistrations() = 0;
  // One row per collector id with telemetry at or after `since`, by id.
  virtual Result<std::vector<storage::CollectorStats>> CollectorStats(Time since) = 0;
  // One row per (collector id, service) with logs or spans at or after
  // `since`, by id, then service.
  virtual Result<std::vector<CollectorService>> CollectorServices(Time since) = 0;
};

// The pull-source records (pull_sources.h). Refusals of a name, type or
// configuration are recognised as kErrInvalidPullSource; an unknown id as
// kErrPullSourceNotFound (`pull source not found: "<id>"`).
class PullSourceStore {
 public:
  virtual ~PullSourceStore() = default;
  // A new record with status "idle".
  virtual Result<PullSource> CreatePullSource(const std::string& name, const std::string& type,
                                              const ConfigMap& config, bool enabled) = 0;
  // Replaces name, configuration (checked against the stored type; absent
  // fields take their defaults again) and enabled flag, and moves UpdatedAt.
  // Returns the record as read before, with those changes.
  virtual Result<PullSource> UpdatePullSource(const std::string& id, const std::string& name,
                                              const ConfigMap& config, bool enabled) = 0;
  // Writes status and last error; with `last_poll`, the last poll too.
  // UpdatedAt is never touched.
  virtual Status SetPullSourceStatus(const std::string& id, const std::string& status,
                                     const std::string& last_error, std::optional<Time> last_poll) = 0;
  virtual Status DeletePullSource(const std::string& id) = 0;
  // Every record, by creation time, then id.
  virtual Result<std::vector<PullSource>> ListPullSources() = 0;
  virtual Result<PullSource> GetPullSource(const std::string& id) = 0;
};

}  // namespace skerrywick::storage
