// The store's interfaces at its seams with the other modules.
//
// `DB` (db.h) implements all of them; tests of the ingestion and API modules
// stand in for the store with their own implementations.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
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

}  // namespace skerrywick::storage
