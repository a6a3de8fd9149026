/*
 * Runs one OTLP export per call for logs, metrics or spans: each `Export` checks the signal
 * switch, opens a self-telemetry span, counts the records, takes the request's size from the
 * ingest budget and then walks resources, scopes and records, turning each into a store record.
 * One `ExportRun` per call holds the outcome, the reservation (the receiver's or its own) and the
 * stop check. Each record's share of the budget is given back once it is queued, refused or
 * rejected. The stop check is asked before every resource, scope and record. At the end, the
 * response's partial-success fields are filled, and a run where nothing could be queued marks the
 * span as an error.
 */
#include "otlp/services.h"

#include <algorithm>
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
using common::CutForLog;
using common::Log;
using common::QuoteForLog;

using KeyValues = google::protobuf::RepeatedPtrField<otlpcommon::KeyValue>;

// Turns every attribute value into text with `anyValueToString`, passing null for a key without a
// value; through `operator[]`, a repeated key keeps the value of its last occurrence.
common::StringMap flatten(const KeyValues& attrs) {
  common::StringMap out;
  for (const auto& kv : attrs) {
    out[kv.key()] = anyValueToString(kv.has_value() ? &kv.value() : nullptr);
  }
  return out;
}

common::Time timeFromUnixNano(uint64_t ns) { return common::FromUnixNanos(static_cast<int64_t>(ns)); }

// Null when the entry carries no resource, so `resourceAttr` and `collectorIDFromResource` see the
// absent case rather than a default message.
const otlpresource::Resource* resourceOf(const auto& entry) {
  return entry.has_resource() ? &entry.resource() : nullptr;
}

// An OTLP trace or span id: not empty and not all zero bytes.
bool validID(const std::string& id) {
  // `any_of` is false on an empty range, so an empty id is invalid just like "\0\0\0\0".
  return std::any_of(id.begin(), id.end(), [](char c) { return c != 0; });
}

// ---- one call's bookkeeping

// Opens a self-telemetry span for one export when the hook is set.
std::unique_ptr<telemetry::ActiveSpan> startSpan(std::string_view name) {
  // Null when no tracer is installed; every caller checks the pointer before `SetError`.
  if (auto* tracer = telemetry::Tracer()) return tracer->Start(name);
  return nullptr;
}

// Received counts are taken before the budget check, so refused requests are counted too.
void countReceived(telemetry::Counter* counter, int64_t n) {
  if (counter != nullptr) counter->Add(n);
}

// The state of one `Export` call: its outcome, its share of the ingest budget
// and the stop check.
class ExportRun {
 public:
  // `cancelled_` binds to `ctl.cancelled` by reference and `title_` is a view, so the run must not
  // outlive `ctl` or the title text.
  ExportRun(std::string_view what, std::string_view title, IngestBudget* budget, const ExportControl& ctl)
      : title_(title), budget_(budget), cancelled_(ctl.cancelled), reservation_(ctl.reservation) {
    out.what = what;
  }

  // Takes the decoded request's size from the budget unless the receiver took
  // it before decoding; false when the request is refused.
  bool Reserve(const RequestSize& size) {
    // The receiver reserved before decoding; reserving again would count the request twice.
    if (reservation_ != nullptr) return true;
    // Points at `own_` before reserving, so later `Release` calls in `Queue` and `Reject` hit
    // `own_` even when `ReserveBudget` took nothing (null budget or zero bytes).
    reservation_ = &own_;
    out.refusal = ReserveBudget(budget_, size, out.what, title_, &own_, &out.refusal_message);
    return out.refusal == Refusal::kNone;
  }

  // True once the receiver asked to stop; the rest of the request is not queued.
  bool Cancelled() {
    // Sticky: once cancelled, every later check returns true without calling the function again,
    // so all three nested loops break in turn.
    if (out.refusal == Refusal::kCancelled) return true;
    // An empty function means the export can never be stopped.
    if (!cancelled_ || !cancelled_()) return false;
    out.refusal = Refusal::kCancelled;
    out.refusal_message =
        Cat("receiver stopping: the export was cut short after ", out.inserted, " queued ", out.what);
    Log(Cat("[OTLP/gRPC] ERROR: ", title_, " export cut short: ", out.refusal_message));
    return true;
  }

  // Queues one record and gives its share of the budget back; on success
  // publishes it. `insert` takes the record by value.
  template <typename Record, typename Insert, typename Broadcaster, typename OnError>
  void Queue(Record rec, int64_t bytes, Insert insert, const Broadcaster& broadcaster, OnError on_error) {
    // With a broadcaster, `insert` gets a copy so `rec` stays whole for publishing at the end;
    // without one, the record is moved into the store.
    common::Status st = broadcaster ? insert(rec) : insert(std::move(rec));
    // The share is given back whether or not the store accepted the record, because the decoded
    // record no longer waits to be queued.
    if (reservation_ != nullptr) reservation_->Release(bytes);
    if (!st) {
      on_error(st.error());
      // `note` runs before `failed` is incremented; it keeps the error only while both counts are
      // still zero.
      note(st.error().message());
      out.failed++;
      return;
    }
    // Only records the store accepted are published.
    if (broadcaster) broadcaster(rec);
    out.inserted++;
  }

  // A record not offered to the store.
  void Reject(int64_t bytes, std::string error) {
    // Rejected records also give back their share, so a request with only invalid records still
    // releases its whole per-record total.
    if (reservation_ != nullptr) reservation_->Release(bytes);
    note(error);
    out.invalid++;
  }

  // Fills the partial-success fields when records were refused or rejected
  // while the request as a whole is answered with success.
  template <typename Resp>
  void SetPartialSuccess(Resp* resp, auto set_rejected) const {
    // Example: failed 2, invalid 1, inserted 7 gives "3 of 10 spans could not be stored: "
    // followed by the first error.
    const int64_t rejected = out.failed + out.invalid;
    // Skipped when nothing was rejected, when the caller answers with the retryable failure
    // instead, when the request was refused or cut short, or when no response was given.
    if (rejected == 0 || out.Unavailable() || out.refusal != Refusal::kNone || resp == nullptr) return;
    auto* ps = resp->mutable_partial_success();
    set_rejected(ps, rejected);
    ps->set_error_message(Cat(rejected, " of ", rejected + out.inserted, " ", out.what,
                              " could not be stored: ", out.first_error));
  }

  ExportOutcome out;

 private:
  void note(std::string error) {
    // Only the first refused or rejected record's error is kept; later ones are dropped.
    if (out.failed + out.invalid == 0) out.first_error = std::move(error);
  }

  std::string_view title_;
  IngestBudget* budget_;
  const CancelFn& cancelled_;
  // Null until `Reserve` runs unless the receiver passed one in.
  Reservation* reservation_;  // the receiver's, or own_
  Reservation own_;
};

}  // namespace

// The lambda keeps the raw pointer, so the view must outlive the returned function; each call
// reads the current settings.
SignalsFn SignalsFrom(storage::SettingsView* settings) {
  if (settings == nullptr) return {};
  return [settings] { return settings->GetLocalReceiverSignals(); };
}

SecurityProvider SecurityFrom(storage::SettingsView* settings) {
  if (settings == nullptr) return {};
  return [settings] { return settings->GetIngestSecurity(); };
}

// Counts only `failed` records. Example: failed 5 for spans reads "none of 5 spans could be
// stored, retry later: " plus the first error.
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

Refusal ReserveBudget(IngestBudget* budget, const RequestSize& size, std::string_view what, std::string_view title,
                      Reservation* reservation, std::string* message) {
  // Nothing to take: `reservation` and `message` are left untouched.
  if (budget == nullptr || size.bytes == 0) return Refusal::kNone;
  Refusal why = Refusal::kNone;
  // Checked before `TryReserve`, so a request larger than the whole budget is refused for good
  // (kTooLarge) rather than told to retry (kBusy).
  if (size.bytes > budget->capacity()) {
    why = Refusal::kTooLarge;
    *message = Cat("request too large: its ", size.records, " ", what, " would take ", size.bytes,
                   " bytes once decoded, more than the ingest budget of ", budget->capacity(), " bytes");
  } else if (!budget->TryReserve(size.bytes)) {
    why = Refusal::kBusy;
    *message = Cat("ingest budget exhausted: the request's ", size.records, " ", what, " need ", size.bytes,
                   " bytes while records of other requests hold ", budget->used(), " of ", budget->capacity(),
                   " bytes; retry later");
  } else {
    *reservation = Reservation(budget, size.bytes);
    return Refusal::kNone;
  }
  Log(Cat("[OTLP/gRPC] ERROR: ", title, " export refused: ", *message));
  return why;
}

ExportOutcome LogsService::Export(const collogs::ExportLogsServiceRequest& req,
                                  collogs::ExportLogsServiceResponse* resp, const ExportControl& ctl) const {
  ExportRun run("log records", "Logs", budget_, ctl);
  ExportOutcome& out = run.out;
  // A disabled signal returns an empty outcome before any span, count or reservation, and `resp`
  // stays empty, so the exporter sees success.
  if (signals_ && !signals_().Logs) {
    Log("[OTLP/gRPC] Logs ingest disabled for local receiver; dropping export");
    return out;
  }
  auto span = startSpan("otlp.logs.export");
  const int64_t total = CountLogRecords(req);
  countReceived(telemetry::OTLPLogsReceived(), total);
  Log(Cat("[OTLP/gRPC] Received ", total, " log record(s) across ", req.resource_logs_size(), " resource(s)"));
  // `SizeOf` is computed even when the receiver already reserved; `Reserve` then ignores it. On
  // refusal no record is touched.
  if (!run.Reserve(SizeOf(req))) {
    if (span) span->SetError(out.refusal_message);
    return out;
  }

  for (const auto& rl : req.resource_logs()) {
    if (run.Cancelled()) break;
    const auto* resource = resourceOf(rl);
    // Looked up once per resource and copied into every record, which is why `copied` adds their
    // sizes to each record's budget share.
    const std::string service = resourceAttr(resource, "service.name");
    const std::string collector = collectorIDFromResource(resource);
    // Example: service "api" (3 bytes) and a 10-byte collector id give `copied` = 13 for every
    // record of this resource.
    const int64_t copied = static_cast<int64_t>(service.size() + collector.size());
    const std::string quoted_service = QuoteForLog(service);
    Log(Cat("[OTLP/gRPC] Processing logs from resource=", quoted_service, " collector=", QuoteForLog(collector)));
    for (const auto& sl : rl.scope_logs()) {
      if (run.Cancelled()) break;
      Log(Cat("[OTLP/gRPC]   Scope: ", sl.log_records_size(), " log record(s)"));
      for (const auto& lr : sl.log_records()) {
        if (run.Cancelled()) break;
        storage::LogEntry e;
        e.ID = common::NewUUIDv7();
        // A record without its own time takes the time it was observed.
        e.Timestamp = timeFromUnixNano(lr.time_unix_nano() != 0 ? lr.time_unix_nano()
                                                                : lr.observed_time_unix_nano());
        e.Severity = severityNumberToString(static_cast<int32_t>(lr.severity_number()));
        // Only a string body is kept; other body kinds leave `Body` empty.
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
        // Example: a 300-byte body is logged as its first 120 bytes followed by "...".
        if (shown.size() > 120) {
          cut = Cat(shown.substr(0, 120), "...");
          shown = cut;
        }
        Log(Cat("[OTLP/gRPC]     Log: severity=", e.Severity, " body=", common::Quote(shown),
                " resource=", quoted_service));
        // The record's share is computed from the protobuf record, before translation, with the
        // same inputs the size estimate uses per record.
        run.Queue(
            std::move(e), RecordSize(static_cast<int64_t>(lr.ByteSizeLong()), lr.attributes_size(), copied),
            [this](storage::LogEntry r) { return db_->InsertLog(std::move(r)); },
            broadcaster_,
            [](const common::Error& err) { Log(Cat("[OTLP/gRPC] ERROR: Failed to insert log: ", err.message())); });
      }
    }
  }
  // "failed" in this line counts both refused and rejected records.
  Log(Cat("[OTLP/gRPC] Logs export complete: inserted=", out.inserted, " failed=", out.failed + out.invalid,
          " total=", total));
  run.SetPartialSuccess(resp, [](collogs::ExportLogsPartialSuccess* ps, int64_t n) { ps->set_rejected_log_records(n); });
  if (span && out.Unavailable()) span->SetError(out.first_error);
  return out;
}

ExportOutcome MetricsService::Export(const colmetrics::ExportMetricsServiceRequest& req,
                                     colmetrics::ExportMetricsServiceResponse* resp,
                                     const ExportControl& ctl) const {
  ExportRun run("data points", "Metrics", budget_, ctl);
  ExportOutcome& out = run.out;
  if (signals_ && !signals_().Metrics) {
    Log("[OTLP/gRPC] Metrics ingest disabled for local receiver; dropping export");
    return out;
  }
  auto span = startSpan("otlp.metrics.export");
  // Counts metrics, not data points, so `total` here can differ from inserted plus failed, which
  // count points.
  const int64_t total = CountMetrics(req);
  countReceived(telemetry::OTLPMetricsReceived(), total);
  Log(Cat("[OTLP/gRPC] Received ", total, " metric(s) across ", req.resource_metrics_size(), " resource(s)"));
  if (!run.Reserve(SizeOf(req))) {
    if (span) span->SetError(out.refusal_message);
    return out;
  }

  for (const auto& rm : req.resource_metrics()) {
    if (run.Cancelled()) break;
    const auto* resource = resourceOf(rm);
    const std::string service = resourceAttr(resource, "service.name");
    const std::string collector = collectorIDFromResource(resource);
    const int64_t copied = static_cast<int64_t>(service.size() + collector.size());
    Log(Cat("[OTLP/gRPC] Processing metrics from resource=", QuoteForLog(service),
            " collector=", QuoteForLog(collector)));
    for (const auto& sm : rm.scope_metrics()) {
      if (run.Cancelled()) break;
      Log(Cat("[OTLP/gRPC]   Scope: ", sm.metrics_size(), " metric(s)"));
      for (const auto& m : sm.metrics()) {
        if (run.Cancelled()) break;
        // Any data kind other than gauge or sum is logged as "unknown".
        std::string type = "unknown";
        if (m.data_case() == otlpmetrics::Metric::kGauge) type = "gauge";
        if (m.data_case() == otlpmetrics::Metric::kSum) type = "sum";
        const auto& points = numberDataPoints(m);
        const std::string quoted_name = QuoteForLog(m.name());
        Log(Cat("[OTLP/gRPC]     Metric: name=", quoted_name, " type=", type, " dataPoints=", points.size()));
        for (const auto& dp : points) {
          if (run.Cancelled()) break;
          storage::MetricPoint p;
          p.Name = m.name();
          p.Labels = flatten(dp.attributes());
          p.Timestamp = timeFromUnixNano(dp.time_unix_nano());
          p.Value = getDataPointValue(dp);
          p.Type = type;
          p.CollectorID = collector;
          run.Queue(
              std::move(p),
              RecordSize(static_cast<int64_t>(dp.ByteSizeLong()), dp.attributes_size(),
                         copied + static_cast<int64_t>(m.name().size())),
              [this](storage::MetricPoint r) { return db_->InsertMetric(std::move(r)); }, broadcaster_,
              [&](const common::Error& err) {
                Log(Cat("[OTLP/gRPC] ERROR: Failed to insert metric ", quoted_name, " (", type, "): ", err.message()));
              });
        }
      }
    }
  }
  Log(Cat("[OTLP/gRPC] Metrics export complete: inserted=", out.inserted, " failed=", out.failed + out.invalid,
          " total=", total));
  run.SetPartialSuccess(resp,
                        [](colmetrics::ExportMetricsPartialSuccess* ps, int64_t n) { ps->set_rejected_data_points(n); });
  if (span && out.Unavailable()) span->SetError(out.first_error);
  return out;
}

ExportOutcome TraceService::Export(const coltrace::ExportTraceServiceRequest& req,
                                   coltrace::ExportTraceServiceResponse* resp, const ExportControl& ctl) const {
  ExportRun run("spans", "Traces", budget_, ctl);
  ExportOutcome& out = run.out;
  if (signals_ && !signals_().Traces) {
    Log("[OTLP/gRPC] Traces ingest disabled for local receiver; dropping export");
    return out;
  }
  auto span = startSpan("otlp.traces.export");
  const int64_t total = CountSpans(req);
  countReceived(telemetry::OTLPSpansReceived(), total);
  Log(Cat("[OTLP/gRPC] Received ", total, " span(s) across ", req.resource_spans_size(), " resource(s)"));
  if (!run.Reserve(SizeOf(req))) {
    if (span) span->SetError(out.refusal_message);
    return out;
  }

  for (const auto& rs : req.resource_spans()) {
    if (run.Cancelled()) break;
    const auto* resource = resourceOf(rs);
    const std::string service = resourceAttr(resource, "service.name");
    const std::string collector = collectorIDFromResource(resource);
    const int64_t copied = static_cast<int64_t>(service.size() + collector.size());
    const std::string quoted_service = QuoteForLog(service);
    Log(Cat("[OTLP/gRPC] Processing spans from resource=", quoted_service, " collector=", QuoteForLog(collector)));
    for (const auto& ss : rs.scope_spans()) {
      if (run.Cancelled()) break;
      Log(Cat("[OTLP/gRPC]   Scope: ", ss.spans_size(), " span(s)"));
      for (const auto& sp : ss.spans()) {
        if (run.Cancelled()) break;
        // Computed before validation so that a rejected span still gives back its share.
        const int64_t bytes = RecordSize(static_cast<int64_t>(sp.ByteSizeLong()), sp.attributes_size(), copied);
        // The store keys spans by their id; a span without valid ids is
        // reported to the exporter rather than stored once and then lost.
        std::string_view bad_id = !validID(sp.trace_id()) ? "trace_id" : !validID(sp.span_id()) ? "span_id" : "";
        if (!bad_id.empty()) {
          std::string error = Cat("invalid span: ", bad_id, " is empty or all zeros");
          Log(Cat("[OTLP/gRPC] ERROR: Rejected span ", QuoteForLog(sp.name()), ": ", error));
          run.Reject(bytes, std::move(error));
          // The span is neither translated nor offered to the store; the loop goes on with the
          // next span.
          continue;
        }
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
        Log(Cat("[OTLP/gRPC]     Span: name=", QuoteForLog(s.Name), " service=", quoted_service,
                " traceId=", CutForLog(s.TraceID)));
        run.Queue(
            std::move(s), bytes, [this](storage::Span r) { return db_->InsertSpan(std::move(r)); }, broadcaster_,
            [&](const common::Error& err) {
              Log(Cat("[OTLP/gRPC] ERROR: Failed to insert span ", QuoteForLog(sp.name()), ": ", err.message()));
            });
      }
    }
  }
  Log(Cat("[OTLP/gRPC] Traces export complete: inserted=", out.inserted, " failed=", out.failed + out.invalid,
          " total=", total));
  run.SetPartialSuccess(resp, [](coltrace::ExportTracePartialSuccess* ps, int64_t n) { ps->set_rejected_spans(n); });
  // The span is marked as an error only when no record could be queued; a partial success leaves
  // it clean.
  if (span && out.Unavailable()) span->SetError(out.first_error);
  return out;
}

}  // namespace skerrywick::otlp
