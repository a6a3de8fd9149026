#include "otlp/services.h"

#include <memory>
#include <utility>

#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"
#include "common/uuid.h"
#include "otlp/translate.h"
#include "telemetry/telemetry.h"

namespace skerrywick::otlp {
namespace {

using common::Cat;
using common::Log;
using common::Quote;

using KeyValues = google::protobuf::RepeatedPtrField<otlpcommon::KeyValue>;

common::StringMap flatten(const KeyValues& attrs) {
  common::StringMap out;
  for (const auto& kv : attrs) {
    out[kv.key()] = anyValueToString(kv.has_value() ? &kv.value() : nullptr);
  }
  return out;
}

common::Time timeFromUnixNano(uint64_t ns) { return common::FromUnixNanos(static_cast<int64_t>(ns)); }

const otlpresource::Resource* resourceOf(const auto& entry) {
  return entry.has_resource() ? &entry.resource() : nullptr;
}

// Opens a self-telemetry span for one export when the hook is set.
std::unique_ptr<telemetry::ActiveSpan> startSpan(std::string_view name) {
  if (auto* tracer = telemetry::Tracer()) return tracer->Start(name);
  return nullptr;
}

void countReceived(telemetry::Counter* counter, int64_t n) {
  if (counter != nullptr) counter->Add(n);
}

// Queues one record; on success publishes it. `insert` takes the record by value.
template <typename Record, typename Insert, typename Broadcaster, typename OnError>
void queueRecord(Record rec, Insert insert, const Broadcaster& broadcaster, ExportOutcome& out, OnError on_error) {
  common::Status st = broadcaster ? insert(rec) : insert(std::move(rec));
  if (!st) {
    on_error(st.error());
    if (out.failed == 0) out.first_error = st.error().message();
    out.failed++;
    return;
  }
  if (broadcaster) broadcaster(rec);
  out.inserted++;
}

// Fills the partial-success fields when some, but not all, records were refused.
template <typename Resp>
void setPartialSuccess(const ExportOutcome& out, Resp* resp, auto set_rejected) {
  if (out.failed == 0 || out.inserted == 0 || resp == nullptr) return;
  auto* ps = resp->mutable_partial_success();
  set_rejected(ps, out.failed);
  ps->set_error_message(Cat(out.failed, " of ", out.failed + out.inserted, " ", out.what,
                            " could not be stored: ", out.first_error));
}

}  // namespace

SignalsFn SignalsFrom(storage::SettingsView* settings) {
  if (settings == nullptr) return {};
  return [settings] { return settings->GetLocalReceiverSignals(); };
}

SecurityProvider SecurityFrom(storage::SettingsView* settings) {
  if (settings == nullptr) return {};
  return [settings] { return settings->GetIngestSecurity(); };
}

std::string ExportOutcome::UnavailableMessage() const {
  return Cat("none of ", failed, " ", what, " could be stored, retry later: ", first_error);
}

int64_t CountLogRecords(const collogs::ExportLogsServiceRequest& req) {
  int64_t n = 0;
  for (const auto& rl : req.resource_logs()) {
    for (const auto& sl : rl.scope_logs()) n += sl.log_records_size();
  }
  return n;
}

int64_t CountMetrics(const colmetrics::ExportMetricsServiceRequest& req) {
  int64_t n = 0;
  for (const auto& rm : req.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) n += sm.metrics_size();
  }
  return n;
}

int64_t CountSpans(const coltrace::ExportTraceServiceRequest& req) {
  int64_t n = 0;
  for (const auto& rs : req.resource_spans()) {
    for (const auto& ss : rs.scope_spans()) n += ss.spans_size();
  }
  return n;
}

ExportOutcome LogsService::Export(const collogs::ExportLogsServiceRequest& req,
                                  collogs::ExportLogsServiceResponse* resp) const {
  ExportOutcome out;
  out.what = "log records";
  if (signals_ && !signals_().Logs) {
    Log("[OTLP/gRPC] Logs ingest disabled for local receiver; dropping export");
    return out;
  }
  auto span = startSpan("otlp.logs.export");
  const int64_t total = CountLogRecords(req);
  countReceived(telemetry::OTLPLogsReceived(), total);
  Log(Cat("[OTLP/gRPC] Received ", total, " log record(s) across ", req.resource_logs_size(), " resource(s)"));

  for (const auto& rl : req.resource_logs()) {
    const auto* resource = resourceOf(rl);
    const std::string service = resourceAttr(resource, "service.name");
    const std::string collector = collectorIDFromResource(resource);
    Log(Cat("[OTLP/gRPC] Processing logs from resource=", Quote(service), " collector=", Quote(collector)));
    for (const auto& sl : rl.scope_logs()) {
      Log(Cat("[OTLP/gRPC]   Scope: ", sl.log_records_size(), " log record(s)"));
      for (const auto& lr : sl.log_records()) {
        storage::LogEntry e;
        e.ID = common::NewUUIDv7();
        e.Timestamp = timeFromUnixNano(lr.time_unix_nano());
        e.Severity = severityNumberToString(static_cast<int32_t>(lr.severity_number()));
        if (lr.has_body() && lr.body().value_case() == otlpcommon::AnyValue::kStringValue) {
          e.Body = lr.body().string_value();
        }
        e.Attributes = flatten(lr.attributes());
        e.ResourceName = service;
        e.TraceID = bytesToHex(lr.trace_id());
        e.SpanID = bytesToHex(lr.span_id());
        e.CollectorID = collector;

        std::string_view shown = e.Body;
        std::string cut;
        if (shown.size() > 120) {
          cut = Cat(shown.substr(0, 120), "...");
          shown = cut;
        }
        Log(Cat("[OTLP/gRPC]     Log: severity=", e.Severity, " body=", Quote(shown), " resource=", Quote(service)));
        queueRecord(
            std::move(e), [this](storage::LogEntry r) { return db_->InsertLog(std::move(r)); }, broadcaster_, out,
            [](const common::Error& err) { Log(Cat("[OTLP/gRPC] ERROR: Failed to insert log: ", err.message())); });
      }
    }
  }
  Log(Cat("[OTLP/gRPC] Logs export complete: inserted=", out.inserted, " failed=", out.failed, " total=", total));
  setPartialSuccess(out, resp,
                    [](collogs::ExportLogsPartialSuccess* ps, int64_t n) { ps->set_rejected_log_records(n); });
  if (span && out.Unavailable()) span->SetError(out.first_error);
  return out;
}

ExportOutcome MetricsService::Export(const colmetrics::ExportMetricsServiceRequest& req,
                                     colmetrics::ExportMetricsServiceResponse* resp) const {
  ExportOutcome out;
  out.what = "data points";
  if (signals_ && !signals_().Metrics) {
    Log("[OTLP/gRPC] Metrics ingest disabled for local receiver; dropping export");
    return out;
  }
  auto span = startSpan("otlp.metrics.export");
  const int64_t total = CountMetrics(req);
  countReceived(telemetry::OTLPMetricsReceived(), total);
  Log(Cat("[OTLP/gRPC] Received ", total, " metric(s) across ", req.resource_metrics_size(), " resource(s)"));

  static const google::protobuf::RepeatedPtrField<otlpmetrics::NumberDataPoint> kNoPoints;
  for (const auto& rm : req.resource_metrics()) {
    const auto* resource = resourceOf(rm);
    const std::string service = resourceAttr(resource, "service.name");
    const std::string collector = collectorIDFromResource(resource);
    Log(Cat("[OTLP/gRPC] Processing metrics from resource=", Quote(service), " collector=", Quote(collector)));
    for (const auto& sm : rm.scope_metrics()) {
      Log(Cat("[OTLP/gRPC]   Scope: ", sm.metrics_size(), " metric(s)"));
      for (const auto& m : sm.metrics()) {
        std::string type = "unknown";
        const auto* points = &kNoPoints;
        if (m.data_case() == otlpmetrics::Metric::kGauge) {
          type = "gauge";
          points = &m.gauge().data_points();
        } else if (m.data_case() == otlpmetrics::Metric::kSum) {
          type = "sum";
          points = &m.sum().data_points();
        }
        Log(Cat("[OTLP/gRPC]     Metric: name=", Quote(m.name()), " type=", type, " dataPoints=", points->size()));
        for (const auto& dp : *points) {
          storage::MetricPoint p;
          p.Name = m.name();
          p.Labels = flatten(dp.attributes());
          p.Timestamp = timeFromUnixNano(dp.time_unix_nano());
          p.Value = getDataPointValue(dp);
          p.Type = type;
          p.CollectorID = collector;
          queueRecord(
              std::move(p), [this](storage::MetricPoint r) { return db_->InsertMetric(std::move(r)); }, broadcaster_,
              out, [&](const common::Error& err) {
                Log(Cat("[OTLP/gRPC] ERROR: Failed to insert metric ", Quote(m.name()), " (", type,
                        "): ", err.message()));
              });
        }
      }
    }
  }
  Log(Cat("[OTLP/gRPC] Metrics export complete: inserted=", out.inserted, " failed=", out.failed, " total=", total));
  setPartialSuccess(out, resp,
                    [](colmetrics::ExportMetricsPartialSuccess* ps, int64_t n) { ps->set_rejected_data_points(n); });
  if (span && out.Unavailable()) span->SetError(out.first_error);
  return out;
}

ExportOutcome TraceService::Export(const coltrace::ExportTraceServiceRequest& req,
                                   coltrace::ExportTraceServiceResponse* resp) const {
  ExportOutcome out;
  out.what = "spans";
  if (signals_ && !signals_().Traces) {
    Log("[OTLP/gRPC] Traces ingest disabled for local receiver; dropping export");
    return out;
  }
  auto span = startSpan("otlp.traces.export");
  const int64_t total = CountSpans(req);
  countReceived(telemetry::OTLPSpansReceived(), total);
  Log(Cat("[OTLP/gRPC] Received ", total, " span(s) across ", req.resource_spans_size(), " resource(s)"));

  for (const auto& rs : req.resource_spans()) {
    const auto* resource = resourceOf(rs);
    const std::string service = resourceAttr(resource, "service.name");
    const std::string collector = collectorIDFromResource(resource);
    Log(Cat("[OTLP/gRPC] Processing spans from resource=", Quote(service), " collector=", Quote(collector)));
    for (const auto& ss : rs.scope_spans()) {
      Log(Cat("[OTLP/gRPC]   Scope: ", ss.spans_size(), " span(s)"));
      for (const auto& sp : ss.spans()) {
        storage::Span s;
        s.TraceID = bytesToHex(sp.trace_id());
        s.SpanID = bytesToHex(sp.span_id());
        s.ParentSpanID = bytesToHex(sp.parent_span_id());
        s.Name = sp.name();
        s.ServiceName = service;
        s.StartTime = timeFromUnixNano(sp.start_time_unix_nano());
        s.EndTime = timeFromUnixNano(sp.end_time_unix_nano());
        // Wrapping subtraction: the difference of the two signed times.
        s.DurationNs = static_cast<int64_t>(sp.end_time_unix_nano() - sp.start_time_unix_nano());
        s.Status = statusCodeToString(sp.has_status() ? &sp.status() : nullptr);
        s.Kind = spanKindToString(static_cast<int32_t>(sp.kind()));
        s.Attributes = flatten(sp.attributes());
        s.CollectorID = collector;
        Log(Cat("[OTLP/gRPC]     Span: name=", Quote(s.Name), " service=", Quote(service), " traceId=", s.TraceID));
        queueRecord(
            std::move(s), [this](storage::Span r) { return db_->InsertSpan(std::move(r)); }, broadcaster_, out,
            [&](const common::Error& err) {
              Log(Cat("[OTLP/gRPC] ERROR: Failed to insert span ", Quote(sp.name()), ": ", err.message()));
            });
      }
    }
  }
  Log(Cat("[OTLP/gRPC] Traces export complete: inserted=", out.inserted, " failed=", out.failed, " total=", total));
  setPartialSuccess(out, resp,
                    [](coltrace::ExportTracePartialSuccess* ps, int64_t n) { ps->set_rejected_spans(n); });
  if (span && out.Unavailable()) span->SetError(out.first_error);
  return out;
}

}  // namespace skerrywick::otlp
