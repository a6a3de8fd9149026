// The records that the telemetry routes and live streams answer with, and
// their JSON form (keys in the order below).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/time.h"
#include "storage/records.h"

namespace skerrywick::api {

using common::JsonWriter;
using common::StringMap;
using common::Time;

// One log record, without its collector id.
struct LogEntryResponse {
  std::string ID;
  Time Timestamp{};
  std::string Severity;
  std::string Body;
  std::optional<StringMap> Attributes;
  std::string ResourceName;
  std::string TraceID;
  std::string SpanID;
};

using MetricPointResponse = storage::MetricDataPoint;

struct MetricSeriesResponse {
  std::string Name;
  std::string Type;
  std::optional<StringMap> Labels;
  std::vector<MetricPointResponse> Points;
};

using MetricInfoResponse = storage::MetricInfo;

// A trace in the list and on the live stream: the store's summary as it is.
using TraceSummaryResponse = storage::TraceSummary;

struct SpanResponse {
  std::string TraceID;
  std::string SpanID;
  std::string ParentSpanID;
  std::string Name;
  std::string ServiceName;
  Time StartTime{};
  Time EndTime{};
  int64_t DurationNs = 0;
  std::string Status;
  std::string Kind;
  std::optional<StringMap> Attributes;
};

struct CleanupResponse {
  int64_t DeletedLogs = 0;
  int64_t DeletedMetrics = 0;
  int64_t DeletedSpans = 0;
};

struct StorageStatsResponse {
  int64_t Enqueued = 0;
  int64_t Written = 0;
  int64_t Dropped = 0;
  int64_t Flushes = 0;
  int64_t BatchErrs = 0;
  int64_t QueueDepth = 0;
};

// Whole replies of the query routes.
struct QueryLogsResponse {
  std::vector<LogEntryResponse> Logs;  // [] when empty
  int64_t TotalCount = 0;
};
struct LogServicesResponse {
  std::optional<std::vector<std::string>> Services;  // null when the store has none
};
struct QueryMetricsResponse {
  std::vector<MetricSeriesResponse> Series;
};
struct MetricNamesResponse {
  std::vector<MetricInfoResponse> Metrics;
};
struct QueryTracesResponse {
  std::vector<TraceSummaryResponse> Traces;
};
struct GetTraceResponse {
  std::vector<SpanResponse> Spans;
};

// One live metric point. `Timestamp` is in Unix nanoseconds; `Type` is the
// type as ingestion gave it (possibly empty).
struct MetricStreamResponse {
  std::string Name;
  std::string Type;
  int64_t Timestamp = 0;
  double Value = 0;
  std::optional<StringMap> Labels;
};

// Conversions from the store's records (which they take apart).
LogEntryResponse ToLogEntryResponse(storage::LogEntry e);
MetricSeriesResponse ToMetricSeriesResponse(storage::MetricSeries s);
SpanResponse ToSpanResponse(storage::Span s);
// The live trace event of one span: that span as the root of a one-span
// trace, with one error when its status is "ERROR".
TraceSummaryResponse TraceEventFromSpan(const storage::Span& s);
MetricStreamResponse MetricEventFromPoint(const storage::MetricPoint& p);

// JSON of each record. Numbers that are not finite are written as null.
void WriteJson(JsonWriter& j, const LogEntryResponse& v);
void WriteJson(JsonWriter& j, const MetricPointResponse& v);
void WriteJson(JsonWriter& j, const MetricSeriesResponse& v);
void WriteJson(JsonWriter& j, const MetricInfoResponse& v);
void WriteJson(JsonWriter& j, const TraceSummaryResponse& v);
void WriteJson(JsonWriter& j, const SpanResponse& v);
void WriteJson(JsonWriter& j, const CleanupResponse& v);
void WriteJson(JsonWriter& j, const StorageStatsResponse& v);
void WriteJson(JsonWriter& j, const MetricStreamResponse& v);
void WriteJson(JsonWriter& j, const QueryLogsResponse& v);
void WriteJson(JsonWriter& j, const LogServicesResponse& v);
void WriteJson(JsonWriter& j, const QueryMetricsResponse& v);
void WriteJson(JsonWriter& j, const MetricNamesResponse& v);
void WriteJson(JsonWriter& j, const QueryTracesResponse& v);
void WriteJson(JsonWriter& j, const GetTraceResponse& v);

// A list of records as a JSON array: `[]` when empty.
template <typename T>
void WriteJsonList(JsonWriter& j, const std::vector<T>& items) {
  j.BeginArray();
  for (const auto& item : items) WriteJson(j, item);
  j.EndArray();
}

// The replies that hold one list under one key: {"<key>": [...]}.
template <typename T>
void WriteListObject(JsonWriter& j, std::string_view key, const std::vector<T>& items) {
  j.BeginObject();
  j.Key(key);
  WriteJsonList(j, items);
  j.EndObject();
}

// The compact JSON text of one live event. Fails, instead of writing null,
// for a number that is not finite, so the stream skips such an event.
common::Result<std::string> EncodeEvent(const LogEntryResponse& v);
common::Result<std::string> EncodeEvent(const TraceSummaryResponse& v);
common::Result<std::string> EncodeEvent(const MetricStreamResponse& v);

}  // namespace skerrywick::api
