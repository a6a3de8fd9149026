// The records of the telemetry store: what ingestion hands in, what queries
// hand back, and the small value types of settings and retention.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/time.h"

namespace skerrywick::storage {

using common::StringMap;
using common::Time;

// A map read back from its stored text (common::EncodeStringMap's): the map
// of a JSON object of text values; absent for anything else (empty text,
// null, another JSON value, a value that is not text).
std::optional<StringMap> DecodeStringMap(std::string_view text);

// One log record. An empty `ID` is filled with a fresh time-ordered UUID
// (`common::NewUUIDv7`) by the store; producers that set the id use it too. An
// empty `CollectorID` is stored as "local".
struct LogEntry {
  std::string ID;
  Time Timestamp{};
  std::string Severity;
  std::string Body;
  std::optional<StringMap> Attributes;  // absent is stored as the text null
  std::string ResourceName;             // the service name
  std::string TraceID;
  std::string SpanID;
  std::string CollectorID;
};

// One metric sample. An empty `Type` is stored as "unknown".
struct MetricPoint {
  std::string Name;
  std::optional<StringMap> Labels;
  Time Timestamp{};
  double Value = 0;
  std::string Type;
  std::string CollectorID;
};

struct Span {
  std::string TraceID;
  std::string SpanID;
  std::string ParentSpanID;  // empty for a root span
  std::string Name;
  std::string ServiceName;
  Time StartTime{};
  Time EndTime{};
  int64_t DurationNs = 0;
  std::string Status;  // "UNSET", "OK" or "ERROR"
  std::string Kind;    // "SERVER", "CLIENT", "INTERNAL", "PRODUCER", "CONSUMER", "UNSPECIFIED"
  std::optional<StringMap> Attributes;
  std::string CollectorID;
};

// Query parameters. Empty texts mean "no filter"; for logs an absent, zero
// (epoch) or Time::min() time means unbounded. Metric and trace windows are
// always applied (Time::min() and Time::max() are valid bounds).
struct QueryLogsParams {
  std::string Query;
  std::string Severity;
  std::string TraceID;
  std::string ResourceName;
  std::string CollectorID;
  std::optional<Time> StartTime;
  std::optional<Time> EndTime;
  int64_t Limit = 0;   // <= 0: no limit
  int64_t Offset = 0;  // <= 0: none
};

struct QueryMetricsParams {
  std::string Name;
  std::string CollectorID;
  Time StartTime{};
  Time EndTime{};
  int64_t StepSeconds = 0;  // carried, not applied
};

struct QueryTracesParams {
  std::string ServiceName;
  std::string OperationName;
  std::string Query;
  std::string CollectorID;
  Time StartTime{};
  Time EndTime{};
  int64_t MinDurationNs = 0;  // > 0: only traces at least this long (counted in whole ms)
  int64_t Limit = 0;          // <= 0: 100
};

struct MetricInfo {
  std::string Name;
  std::string Type;
};

struct MetricDataPoint {
  Time Timestamp{};
  double Value = 0;
};

struct MetricSeries {
  std::string Name;
  std::string Type;
  std::optional<StringMap> Labels;
  std::string CollectorID;
  std::vector<MetricDataPoint> Points;
};

struct TraceSummary {
  std::string TraceID;
  std::string RootService;
  std::string RootOperation;
  Time StartTime{};
  int64_t DurationNs = 0;
  int64_t SpanCount = 0;
  int64_t ErrorCount = 0;
};

struct QueryLogsResult {
  std::vector<LogEntry> Logs;
  int64_t Total = 0;
};

// Rows removed by one retention sweep.
struct DeletedCounts {
  int64_t Logs = 0;
  int64_t Metrics = 0;
  int64_t Spans = 0;
};

// One resolved setting.
struct Setting {
  std::string Key;
  std::string Value;
  std::string Source;  // "stored", "env" or "default"
  std::optional<Time> UpdatedAt;
};

// What the OTLP receivers check on every request. `Token` is the expected
// ingestion token as its digest (see storage::TokenDigest).
struct IngestSecurity {
  bool RequireAuth = false;
  std::string Token;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool TLSEnabled() const { return !TLSCertFile.empty() && !TLSKeyFile.empty(); }
};

// Switches that let the local receiver drop a whole signal.
struct LocalReceiverSignals {
  bool Logs = true;
  bool Metrics = true;
  bool Traces = true;
};

// The writer's counters (all zero for a handle without a writer).
struct WriterStats {
  int64_t Enqueued = 0;
  int64_t Written = 0;
  int64_t Dropped = 0;
  int64_t Flushes = 0;
  int64_t BatchErrs = 0;
  int64_t QueueLen = 0;
  // Records skipped alone because their key was already stored or repeated
  // within their batch (the rest of the batch is stored).
  int64_t Skipped = 0;
};

}  // namespace skerrywick::storage
