/*
 * Turns store records into API reply records, writes each as JSON with its keys in a fixed order,
 * and encodes single live events. The To* conversions take their record by value and move its
 * fields out, while the event builders copy from a const record. The WriteJson overloads nest
 * through WriteJsonList and WriteListObject; for example, a metrics reply writes its series, and
 * each series writes its points. EncodeEvent runs the same writers into a standalone string and,
 * for metric points, refuses non-finite values instead of writing null.
 */
#include "api/responses.h"

#include <cmath>

#include "common/strings.h"

namespace skerrywick::api {

LogEntryResponse ToLogEntryResponse(storage::LogEntry e) {
  return LogEntryResponse{
      .ID = std::move(e.ID),
      .Timestamp = e.Timestamp,
      .Severity = std::move(e.Severity),
      .Body = std::move(e.Body),
      .Attributes = std::move(e.Attributes),
      .ResourceName = std::move(e.ResourceName),
      .TraceID = std::move(e.TraceID),
      .SpanID = std::move(e.SpanID),
  };
}

MetricSeriesResponse ToMetricSeriesResponse(storage::MetricSeries s) {
  return MetricSeriesResponse{
      .Name = std::move(s.Name), .Type = std::move(s.Type), .Labels = std::move(s.Labels), .Points = std::move(s.Points)};
}

SpanResponse ToSpanResponse(storage::Span s) {
  return SpanResponse{
      .TraceID = std::move(s.TraceID),
      .SpanID = std::move(s.SpanID),
      .ParentSpanID = std::move(s.ParentSpanID),
      .Name = std::move(s.Name),
      .ServiceName = std::move(s.ServiceName),
      .StartTime = s.StartTime,
      .EndTime = s.EndTime,
      .DurationNs = s.DurationNs,
      .Status = std::move(s.Status),
      .Kind = std::move(s.Kind),
      .Attributes = std::move(s.Attributes),
  };
}

TraceSummaryResponse TraceEventFromSpan(const storage::Span& s) {
  return TraceSummaryResponse{
      .TraceID = s.TraceID,
      .RootService = s.ServiceName,
      .RootOperation = s.Name,
      .StartTime = s.StartTime,
      .DurationNs = s.DurationNs,
      .SpanCount = 1,
      .ErrorCount = s.Status == "ERROR" ? 1 : 0,
  };
}

MetricStreamResponse MetricEventFromPoint(const storage::MetricPoint& p) {
  return MetricStreamResponse{
      .Name = p.Name,
      .Type = p.Type,
      .Timestamp = common::UnixNanos(p.Timestamp),
      .Value = p.Value,
      .Labels = p.Labels,
  };
}

// Every key is always written, empty strings included.
void WriteJson(JsonWriter& j, const LogEntryResponse& v) {
  j.BeginObject();
  j.Key("id").String(v.ID);
  // Written as a time value, unlike the live metric event, which writes raw nanoseconds.
  j.Key("timestamp").TimeValue(v.Timestamp);
  j.Key("severity").String(v.Severity);
  j.Key("body").String(v.Body);
  j.Key("attributes").Map(v.Attributes);
  j.Key("resourceName").String(v.ResourceName);
  j.Key("traceId").String(v.TraceID);
  j.Key("spanId").String(v.SpanID);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const MetricPointResponse& v) {
  j.BeginObject();
  j.Key("timestamp").TimeValue(v.Timestamp);
  j.Key("value").Double(v.Value);
  j.EndObject();
}

// points is always an array, [] when the series has none.
void WriteJson(JsonWriter& j, const MetricSeriesResponse& v) {
  j.BeginObject();
  j.Key("name").String(v.Name);
  j.Key("type").String(v.Type);
  j.Key("labels").Map(v.Labels);
  j.Key("points");
  WriteJsonList(j, v.Points);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const MetricInfoResponse& v) {
  j.BeginObject();
  j.Key("name").String(v.Name);
  j.Key("type").String(v.Type);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const TraceSummaryResponse& v) {
  j.BeginObject();
  j.Key("traceId").String(v.TraceID);
  j.Key("rootService").String(v.RootService);
  j.Key("rootOperation").String(v.RootOperation);
  j.Key("startTime").TimeValue(v.StartTime);
  j.Key("durationNs").Int(v.DurationNs);
  j.Key("spanCount").Int(v.SpanCount);
  j.Key("errorCount").Int(v.ErrorCount);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const SpanResponse& v) {
  j.BeginObject();
  j.Key("traceId").String(v.TraceID);
  j.Key("spanId").String(v.SpanID);
  j.Key("parentSpanId").String(v.ParentSpanID);
  j.Key("name").String(v.Name);
  j.Key("serviceName").String(v.ServiceName);
  j.Key("startTime").TimeValue(v.StartTime);
  j.Key("endTime").TimeValue(v.EndTime);
  j.Key("durationNs").Int(v.DurationNs);
  j.Key("status").String(v.Status);
  j.Key("kind").String(v.Kind);
  j.Key("attributes").Map(v.Attributes);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const CleanupResponse& v) {
  j.BeginObject();
  j.Key("deletedLogs").Int(v.DeletedLogs);
  j.Key("deletedMetrics").Int(v.DeletedMetrics);
  j.Key("deletedSpans").Int(v.DeletedSpans);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const StorageStatsResponse& v) {
  j.BeginObject();
  j.Key("enqueued").Int(v.Enqueued);
  j.Key("written").Int(v.Written);
  j.Key("dropped").Int(v.Dropped);
  j.Key("flushes").Int(v.Flushes);
  j.Key("batchErrs").Int(v.BatchErrs);
  j.Key("queueDepth").Int(v.QueueDepth);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const MetricStreamResponse& v) {
  j.BeginObject();
  j.Key("name").String(v.Name);
  j.Key("type").String(v.Type);
  // An integer in nanoseconds, as MetricEventFromPoint produced it.
  j.Key("timestamp").Int(v.Timestamp);
  j.Key("value").Double(v.Value);
  j.Key("labels").Map(v.Labels);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const QueryLogsResponse& v) {
  j.BeginObject();
  j.Key("logs");
  WriteJsonList(j, v.Logs);
  j.Key("totalCount").Int(v.TotalCount);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const LogServicesResponse& v) {
  j.BeginObject();
  j.Key("services");
  // An absent list writes "services": null, while an empty one writes "services": [].
  if (v.Services) {
    j.BeginArray();
    for (const auto& s : *v.Services) j.String(s);
    j.EndArray();
  } else {
    j.Null();
  }
  j.EndObject();
}

// With no series this writes {"series":[]}.
void WriteJson(JsonWriter& j, const QueryMetricsResponse& v) { WriteListObject(j, "series", v.Series); }
void WriteJson(JsonWriter& j, const MetricNamesResponse& v) { WriteListObject(j, "metrics", v.Metrics); }
void WriteJson(JsonWriter& j, const QueryTracesResponse& v) { WriteListObject(j, "traces", v.Traces); }
void WriteJson(JsonWriter& j, const GetTraceResponse& v) { WriteListObject(j, "spans", v.Spans); }

namespace {

template <typename T>
std::string Encode(const T& v) {
  // A fresh writer per event, so each text is one value with no trailing newline, unlike
  // writeJSONText.
  JsonWriter j;
  WriteJson(j, v);
  return j.Take();
}

}  // namespace

// These two always succeed; only the metric event can fail.
common::Result<std::string> EncodeEvent(const LogEntryResponse& v) { return Encode(v); }
common::Result<std::string> EncodeEvent(const TraceSummaryResponse& v) { return Encode(v); }

common::Result<std::string> EncodeEvent(const MetricStreamResponse& v) {
  if (!std::isfinite(v.Value)) {
    // NaN is tested first because NaN > 0 is false, and NaN would otherwise be named -Inf;
    // negative infinity gives "json: unsupported value: -Inf".
    const char* text = std::isnan(v.Value) ? "NaN" : (v.Value > 0 ? "+Inf" : "-Inf");
    return common::Fail(common::Cat("json: unsupported value: ", text));
  }
  return Encode(v);
}

}  // namespace skerrywick::api
