/*
 * Exercises the logs, metrics and traces export services against FakeStore. Each test builds an
 * OTLP request, calls Export, and checks the stored entries, the callback passed as the second
 * constructor argument, the ExportOutcome, the response's partial-success part, and the log lines
 * gathered by LogCapture. The callback runs once for each queued record. The third constructor
 * argument returns which signals the local receiver accepts, and an optional fourth is an
 * IngestBudget that a request reserves from before it builds entries. FakeStore's refuse predicate
 * and closed flag make inserts fail, so the partial-success and retry paths can be reached.
 */
#include "otlp/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/time.h"
#include "fake_store.h"

namespace skerrywick::otlp {
namespace {

using testing::FakeStore;
using testing::LogCapture;

namespace otlplogs = ::opentelemetry::proto::logs::v1;
namespace otlpcommon = ::opentelemetry::proto::common::v1;
namespace otlpmetrics = ::opentelemetry::proto::metrics::v1;
namespace otlptrace = ::opentelemetry::proto::trace::v1;


// Appends an attribute with only its key set and returns it, so the caller can give it a value of
// any kind.
otlpcommon::KeyValue* attr(google::protobuf::RepeatedPtrField<otlpcommon::KeyValue>* attrs, const std::string& k) {
  auto* kv = attrs->Add();
  kv->set_key(k);
  return kv;
}

// One resource with a service name and collector id, and one scope of records. Record i has time
// base + i, ERROR severity and body "record i".
collogs::ExportLogsServiceRequest logsRequest(int records, const std::string& service = "checkout") {
  collogs::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  attr(rl->mutable_resource()->mutable_attributes(), "service.name")->mutable_value()->set_string_value(service);
  attr(rl->mutable_resource()->mutable_attributes(), "skerrywick.collector.id")
      ->mutable_value()
      ->set_string_value("col-7");
  auto* sl = rl->add_scope_logs();
  for (int i = 0; i < records; i++) {
    auto* lr = sl->add_log_records();
    lr->set_time_unix_nano(1'700'000'000'000'000'000ULL + i);
    lr->set_severity_number(otlplogs::SEVERITY_NUMBER_ERROR);
    lr->mutable_body()->set_string_value("record " + std::to_string(i));
  }
  return req;
}

TEST(LogsExport, BuildsRecordsAndBroadcastsEachQueuedOne) {
  FakeStore store;
  std::vector<storage::LogEntry> live;
  LogsService svc(&store, [&](const storage::LogEntry& e) { live.push_back(e); }, {});

  collogs::ExportLogsServiceRequest req = logsRequest(1);
  auto* lr = req.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records(0);
  lr->set_severity_text("ERROR");
  lr->set_trace_id(std::string("\x0a\xbc\x01", 3));
  lr->set_span_id(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  attr(lr->mutable_attributes(), "n")->mutable_value()->set_int_value(42);
  attr(lr->mutable_attributes(), "f")->mutable_value()->set_double_value(2.5);
  attr(lr->mutable_attributes(), "zero")->mutable_value()->set_int_value(0);
  // A second attribute with key n: the stored map keeps the value that comes later.
  attr(lr->mutable_attributes(), "n")->mutable_value()->set_string_value("later wins");
  // A second record without a time and with an integer body.
  auto* lr2 = req.mutable_resource_logs(0)->mutable_scope_logs(0)->add_log_records();
  lr2->mutable_body()->set_int_value(42);
  lr2->set_severity_number(otlplogs::SEVERITY_NUMBER_UNSPECIFIED);
  lr2->set_severity_text("ERROR");

  collogs::ExportLogsServiceResponse resp;
  ExportOutcome out = svc.Export(req, &resp);
  EXPECT_EQ(out.inserted, 2);
  EXPECT_EQ(out.failed, 0);
  EXPECT_FALSE(resp.has_partial_success());

  ASSERT_EQ(store.logs.size(), 2u);
  const auto& e = store.logs[0];
  // Each entry gets a 36-character generated id, and the ids of different records differ (checked
  // below).
  EXPECT_EQ(e.ID.size(), 36u);
  EXPECT_EQ(common::UnixNanos(e.Timestamp), 1'700'000'000'000'000'000LL);
  EXPECT_EQ(e.Severity, "ERROR");
  EXPECT_EQ(e.Body, "record 0");
  EXPECT_EQ(e.ResourceName, "checkout");
  EXPECT_EQ(e.CollectorID, "col-7");
  // Ids are stored as lowercase hex of their bytes whatever their length, so 3 bytes give 6
  // characters.
  EXPECT_EQ(e.TraceID, "0abc01");
  EXPECT_EQ(e.SpanID, "0102030405060708");
  ASSERT_TRUE(e.Attributes.has_value());
  // Attribute values are stored as text. The double prints with six decimals, an integer 0 becomes
  // the empty string, and key n holds the later string in place of 42.
  EXPECT_EQ(*e.Attributes, (common::StringMap{{"f", "2.500000"}, {"n", "later wins"}, {"zero", ""}}));

  const auto& e2 = store.logs[1];
  // An int body is not turned into text, unlike int attributes.
  EXPECT_EQ(e2.Body, "");
  EXPECT_EQ(e2.Severity, "TRACE");  // from the number alone
  EXPECT_EQ(common::UnixNanos(e2.Timestamp), 0);
  EXPECT_NE(e2.ID, e.ID);

  // Both queued records reach the live callback, in the order they were stored.
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].ID, e.ID);
}

TEST(LogsExport, LogLinesOfOneCall) {
  FakeStore store;
  LogsService svc(&store, {}, {});
  collogs::ExportLogsServiceRequest req = logsRequest(1);
  req.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records(0)->mutable_body()->set_string_value(
      std::string(130, 'x'));
  req.add_resource_logs();  // an entry without a resource
  LogCapture logs;
  svc.Export(req, nullptr);
  // One summary line, then a line for each resource with its service and collector, for each scope
  // and for each record. The per-record line cuts the body to 120 bytes plus "...". A resource
  // with no attributes prints empty names and no scope lines. The last line gives the totals.
  const std::vector<std::string> want = {
      "[OTLP/gRPC] Received 1 log record(s) across 2 resource(s)",
      "[OTLP/gRPC] Processing logs from resource=\"checkout\" collector=\"col-7\"",
      "[OTLP/gRPC]   Scope: 1 log record(s)",
      "[OTLP/gRPC]     Log: severity=ERROR body=\"" + std::string(120, 'x') + "...\" resource=\"checkout\"",
      "[OTLP/gRPC] Processing logs from resource=\"\" collector=\"\"",
      "[OTLP/gRPC] Logs export complete: inserted=1 failed=0 total=1",
  };
  EXPECT_EQ(logs.Lines(), want);
  EXPECT_EQ(store.logs[0].Body.size(), 130u);  // the stored body is never cut
}

TEST(LogsExport, EmptyRequestAndSwitchedOffSignal) {
  FakeStore store;
  // The signal callback reads from the store, so SetSignals below takes effect on the next Export.
  LogsService svc(&store, {}, [&] { return store.GetLocalReceiverSignals(); });
  {
    LogCapture logs;
    ExportOutcome out = svc.Export(collogs::ExportLogsServiceRequest(), nullptr);
    // An empty request is not a failure, and it still logs the received and complete lines.
    EXPECT_FALSE(out.Unavailable());
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"[OTLP/gRPC] Received 0 log record(s) across 0 resource(s)",
                                                      "[OTLP/gRPC] Logs export complete: inserted=0 failed=0 total=0"}));
  }
  store.SetSignals({.Logs = false, .Metrics = true, .Traces = true});
  LogCapture logs;
  ExportOutcome out = svc.Export(logsRequest(3), nullptr);
  EXPECT_FALSE(out.Unavailable());
  // With logs switched off, the request is dropped after one log line and is not reported as
  // unavailable.
  EXPECT_TRUE(store.logs.empty());
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"[OTLP/gRPC] Logs ingest disabled for local receiver; dropping export"}));

  // The other signals are not affected.
  MetricsService metrics(&store, {}, [&] { return store.GetLocalReceiverSignals(); });
  colmetrics::ExportMetricsServiceRequest mreq;
  auto* m = mreq.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name("up");
  m->mutable_gauge()->add_data_points()->set_as_double(1);
  metrics.Export(mreq, nullptr);
  EXPECT_EQ(store.metrics.size(), 1u);
}

// Refused inserts: none queued is a retryable failure; some queued is a
// partial success; none of the refused records is broadcast.
TEST(LogsExport, RefusedInserts) {
  struct Case {
    const char* name;
    std::function<bool(int64_t)> refuse;
    bool closed;
    int64_t inserted, failed;
    bool unavailable, partial;
  };
  // In "every other refused", refuse turns down odd n, so 2 of 4 inserts fail and the response
  // reports a partial success. When every insert is refused or the store is closed, nothing is
  // queued and the outcome is Unavailable, which asks the client to retry.
  const Case cases[] = {
      {"all queued", {}, false, 4, 0, false, false},
      {"every other refused", [](int64_t n) { return n % 2 == 1; }, false, 2, 2, false, true},
      {"all refused", [](int64_t) { return true; }, false, 0, 4, true, false},
      {"store closed", {}, true, 0, 4, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.refuse = c.refuse;
    store.closed = c.closed;
    int broadcast = 0;
    LogsService svc(&store, [&](const storage::LogEntry&) { broadcast++; }, {});
    collogs::ExportLogsServiceResponse resp;
    LogCapture logs;
    ExportOutcome out = svc.Export(logsRequest(4), &resp);
    EXPECT_EQ(out.inserted, c.inserted);
    EXPECT_EQ(out.failed, c.failed);
    EXPECT_EQ(broadcast, c.inserted);
    EXPECT_EQ(out.Unavailable(), c.unavailable);
    EXPECT_EQ(resp.has_partial_success(), c.partial);
    if (c.partial) {
      EXPECT_EQ(resp.partial_success().rejected_log_records(), c.failed);
      // The message gives the refused and total counts, then the store's error text.
      EXPECT_EQ(resp.partial_success().error_message(),
                "2 of 4 log records could not be stored: writer queue full: record dropped");
    }
    if (c.closed) {
      EXPECT_TRUE(logs.Has("[OTLP/gRPC] ERROR: Failed to insert log: store closed"));
      // With the store closed, the unavailable message gives the total and asks for a retry.
      EXPECT_EQ(out.UnavailableMessage(),
                "none of 4 log records could be stored, retry later: store closed");
    }
    EXPECT_TRUE(logs.Has("[OTLP/gRPC] Logs export complete: inserted=" + std::to_string(c.inserted) +
                         " failed=" + std::to_string(c.failed) + " total=4"));
  }
}

TEST(MetricsExport, GaugeSumAndOtherKinds) {
  FakeStore store;
  std::vector<storage::MetricPoint> live;
  MetricsService svc(&store, [&](const storage::MetricPoint& p) { live.push_back(p); }, {});
  colmetrics::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  attr(rm->mutable_resource()->mutable_attributes(), "service.name")->mutable_value()->set_string_value("api");
  auto* sm = rm->add_scope_metrics();
  auto* g = sm->add_metrics();
  g->set_name("temperature");
  auto* gp = g->mutable_gauge()->add_data_points();
  gp->set_as_int(7);
  gp->set_time_unix_nano(5000);
  attr(gp->mutable_attributes(), "room")->mutable_value()->set_string_value("kitchen");
  g->mutable_gauge()->add_data_points();  // no value
  auto* s = sm->add_metrics();
  s->set_name("requests");
  s->mutable_sum()->add_data_points()->set_as_double(12.5);
  auto* h = sm->add_metrics();
  h->set_name("latency");
  h->mutable_histogram()->add_data_points()->set_count(3);
  sm->add_metrics()->set_name("nothing");

  LogCapture logs;
  ExportOutcome out = svc.Export(req, nullptr);
  // Three entries: both gauge points (the one without a value stored as 0) and the single sum
  // point. The histogram and the metric without data store nothing.
  EXPECT_EQ(out.inserted, 3);
  ASSERT_EQ(store.metrics.size(), 3u);
  EXPECT_EQ(store.metrics[0].Name, "temperature");
  EXPECT_EQ(store.metrics[0].Type, "gauge");
  EXPECT_EQ(store.metrics[0].Value, 7);
  EXPECT_EQ(common::UnixNanos(store.metrics[0].Timestamp), 5000);
  EXPECT_EQ(*store.metrics[0].Labels, (common::StringMap{{"room", "kitchen"}}));
  EXPECT_EQ(store.metrics[1].Value, 0);
  EXPECT_EQ(store.metrics[2].Type, "sum");
  EXPECT_EQ(store.metrics[2].Value, 12.5);
  EXPECT_EQ(live.size(), 3u);
  EXPECT_TRUE(logs.Has("[OTLP/gRPC] Received 4 metric(s) across 1 resource(s)"));
  // Histograms are logged as type unknown, and their points are not counted.
  EXPECT_TRUE(logs.Has("[OTLP/gRPC]     Metric: name=\"latency\" type=unknown dataPoints=0"));
  EXPECT_TRUE(logs.Has("[OTLP/gRPC]     Metric: name=\"temperature\" type=gauge dataPoints=2"));
  EXPECT_TRUE(logs.Has("[OTLP/gRPC] Metrics export complete: inserted=3 failed=0 total=4"));

  // Only histograms: nothing to store is not a failure.
  colmetrics::ExportMetricsServiceRequest only_hist;
  *only_hist.add_resource_metrics()->add_scope_metrics()->add_metrics() = *h;
  store.closed = true;
  // The store is closed, but there are no gauge or sum points to insert, so nothing fails and the
  // outcome is not Unavailable.
  EXPECT_FALSE(svc.Export(only_hist, nullptr).Unavailable());

  store.closed = false;
  store.refuse = [](int64_t) { return true; };
  LogCapture errs;
  svc.Export(req, nullptr);
  // An insert error names the metric and its type.
  EXPECT_TRUE(errs.Has("[OTLP/gRPC] ERROR: Failed to insert metric \"requests\" (sum): writer queue full: record dropped"));
}

TEST(TraceExport, SpanFields) {
  FakeStore store;
  TraceService svc(&store, {}, {});
  coltrace::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  attr(rs->mutable_resource()->mutable_attributes(), "service.name")->mutable_value()->set_string_value("web");
  auto* sp = rs->add_scope_spans()->add_spans();
  sp->set_trace_id(std::string("\x0a\xbc\x01", 3));
  sp->set_span_id("\x11\x22");
  sp->set_name("GET /");
  sp->set_kind(otlptrace::Span::SPAN_KIND_CLIENT);
  sp->set_start_time_unix_nano(1000);
  // The duration is end minus start, 995 - 1000 = -5, stored as is.
  sp->set_end_time_unix_nano(995);
  sp->mutable_status()->set_code(otlptrace::Status::STATUS_CODE_ERROR);
  sp->mutable_status()->set_message("lost");
  attr(sp->mutable_attributes(), "http.status_code")->mutable_value()->set_int_value(500);
  auto* sp2 = rs->mutable_scope_spans(0)->add_spans();
  sp2->set_trace_id(std::string("\x0a\xbc\x01", 3));
  sp2->set_span_id("\x33");
  // A kind outside the known values is stored as its number written as text.
  sp2->set_kind(static_cast<otlptrace::Span::SpanKind>(9));
  sp2->set_parent_span_id("\x11\x22");

  LogCapture logs;
  svc.Export(req, nullptr);
  ASSERT_EQ(store.spans.size(), 2u);
  const auto& s = store.spans[0];
  EXPECT_EQ(s.TraceID, "0abc01");
  EXPECT_EQ(s.SpanID, "1122");
  // A span without a parent is stored with an empty parent id.
  EXPECT_EQ(s.ParentSpanID, "");
  EXPECT_EQ(s.ServiceName, "web");
  EXPECT_EQ(s.DurationNs, -5);
  EXPECT_EQ(s.Status, "ERROR");
  // Kind and status are stored by their short names, and a span with no status gets UNSET.
  EXPECT_EQ(s.Kind, "CLIENT");
  EXPECT_EQ(*s.Attributes, (common::StringMap{{"http.status_code", "500"}}));
  EXPECT_EQ(store.spans[1].Kind, "9");
  EXPECT_EQ(store.spans[1].Status, "UNSET");
  EXPECT_EQ(store.spans[1].ParentSpanID, "1122");
  EXPECT_TRUE(logs.Has("[OTLP/gRPC]     Span: name=\"GET /\" service=\"web\" traceId=0abc01"));
  EXPECT_TRUE(logs.Has("[OTLP/gRPC] Traces export complete: inserted=2 failed=0 total=2"));
}

// A span without a trace id or span id (empty or all zeros) is invalid: it is
// rejected and reported, not stored.
TEST(TraceExport, SpansWithoutValidIdsAreRejected) {
  const std::string zeros8(8, '\0'), zeros16(16, '\0');
  struct Case {
    const char* name;
    std::string trace_id, span_id;
    const char* error;  // empty: valid
  };
  const Case cases[] = {
      {"valid", "\x01", "\x02", ""},
      {"empty span id", "\x01", "", "invalid span: span_id is empty or all zeros"},
      {"zero span id", "\x01", zeros8, "invalid span: span_id is empty or all zeros"},
      {"empty trace id", "", "\x02", "invalid span: trace_id is empty or all zeros"},
      {"zero trace id", zeros16, "\x02", "invalid span: trace_id is empty or all zeros"},
      {"zero bytes beside others", std::string("\0\x01", 2), std::string("\x02\0", 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    TraceService svc(&store, {}, {});
    coltrace::ExportTraceServiceRequest req;
    auto* spans = req.add_resource_spans()->add_scope_spans();
    for (int i = 0; i < 2; i++) {  // a good span, then the case's
      auto* sp = spans->add_spans();
      sp->set_name(i == 0 ? "good" : c.name);
      sp->set_trace_id(i == 0 ? "\x0f" : c.trace_id);
      sp->set_span_id(i == 0 ? "\x0e" : c.span_id);
    }
    LogCapture logs;
    coltrace::ExportTraceServiceResponse resp;
    ExportOutcome out = svc.Export(req, &resp);
    const bool valid = std::string_view(c.error).empty();
    EXPECT_EQ(store.spans.size(), valid ? 2u : 1u);
    EXPECT_EQ(out.invalid, valid ? 0 : 1);
    EXPECT_FALSE(out.Unavailable());
    EXPECT_EQ(resp.has_partial_success(), !valid);
    if (!valid) {
      EXPECT_EQ(resp.partial_success().rejected_spans(), 1);
      // Rejected spans come back as a partial success, with counts and the reason, while the valid
      // span is still stored.
      EXPECT_EQ(resp.partial_success().error_message(), std::string("1 of 2 spans could not be stored: ") + c.error);
      EXPECT_TRUE(logs.Has(std::string("[OTLP/gRPC] ERROR: Rejected span \"") + c.name + "\": " + c.error));
      EXPECT_TRUE(logs.Has("[OTLP/gRPC] Traces export complete: inserted=1 failed=1 total=2"));
    }
  }

  // A request of invalid spans alone is answered (not retried) with all of them rejected.
  FakeStore store;
  TraceService svc(&store, {}, {});
  coltrace::ExportTraceServiceRequest req;
  req.add_resource_spans()->add_scope_spans()->add_spans()->set_name("no ids");
  coltrace::ExportTraceServiceResponse resp;
  ExportOutcome out = svc.Export(req, &resp);
  EXPECT_FALSE(out.Unavailable());
  // Invalid spans count as rejected, not as a refusal, so the client is not told to retry.
  EXPECT_EQ(out.refusal, Refusal::kNone);
  EXPECT_EQ(resp.partial_success().rejected_spans(), 1);
  EXPECT_TRUE(store.spans.empty());
}

// A log record without its own time takes the time it was observed; with
// neither it is stored at the epoch.
TEST(LogsExport, RecordWithoutTimeTakesObservedTime) {
  FakeStore store;
  LogsService svc(&store, {}, {});
  collogs::ExportLogsServiceRequest req = logsRequest(3);
  auto* records = req.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records();
  records->Mutable(0)->set_observed_time_unix_nano(5);  // has its own time: kept
  records->Mutable(1)->set_time_unix_nano(0);
  // Record 1 has time 0, so its observed time replaces it.
  records->Mutable(1)->set_observed_time_unix_nano(1'700'000'000'123'456'789ULL);
  records->Mutable(2)->set_time_unix_nano(0);
  svc.Export(req, nullptr);
  ASSERT_EQ(store.logs.size(), 3u);
  EXPECT_EQ(common::UnixNanos(store.logs[0].Timestamp), 1'700'000'000'000'000'000LL);
  EXPECT_EQ(common::UnixNanos(store.logs[1].Timestamp), 1'700'000'000'123'456'789LL);
  EXPECT_EQ(common::UnixNanos(store.logs[2].Timestamp), 0);
}

// A huge resource attribute is copied into every record, but no log line
// quotes more than 256 bytes of it.
TEST(LogsExport, LogLinesQuoteAtMost256BytesOfAValue) {
  const std::string huge(1 << 20, 'n');
  FakeStore store;
  LogsService svc(&store, {}, {});
  collogs::ExportLogsServiceRequest req = logsRequest(20, huge);
  req.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records(0)->mutable_body()->set_string_value(huge);
  LogCapture logs;
  svc.Export(req, nullptr);
  ASSERT_EQ(store.logs.size(), 20u);
  EXPECT_EQ(store.logs[19].ResourceName, huge);  // stored whole
  EXPECT_EQ(store.logs[0].Body, huge);
  // A value over 256 bytes is quoted as its first 256 bytes, then "...", then its full length: 1
  // << 20 is 1048576 bytes.
  const std::string cut = "\"" + std::string(256, 'n') + "...\" (1048576 bytes)";
  EXPECT_TRUE(logs.Has("[OTLP/gRPC] Processing logs from resource=" + cut + " collector=\"col-7\""));
  // The body keeps its 120-byte cut on the record line, followed by the 256-byte cut of the
  // resource.
  EXPECT_TRUE(logs.Has("[OTLP/gRPC]     Log: severity=ERROR body=\"" + std::string(120, 'n') + "...\" resource=" + cut));
  // 700 bytes leaves room for the quoted cuts, while any line holding the whole 1 MiB value would
  // fail.
  for (const auto& line : logs.Lines()) EXPECT_LT(line.size(), 700u) << line.substr(0, 100);

  // The same for metric and span names and trace ids.
  MetricsService metrics(&store, {}, {});
  colmetrics::ExportMetricsServiceRequest mreq;
  auto* m = mreq.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name(huge);
  m->mutable_gauge()->add_data_points()->set_as_int(1);
  store.refuse = [](int64_t) { return true; };  // the insert-error line quotes the name too
  TraceService traces(&store, {}, {});
  coltrace::ExportTraceServiceRequest treq;
  auto* sp = treq.add_resource_spans()->add_scope_spans()->add_spans();
  sp->set_name(huge);
  // A 4096-byte trace id would be 8192 hex characters, so the span line must cut it too.
  sp->set_trace_id(std::string(4096, '\x01'));
  sp->set_span_id("\x01");
  LogCapture more;
  metrics.Export(mreq, nullptr);
  traces.Export(treq, nullptr);
  EXPECT_TRUE(more.Has("[OTLP/gRPC]     Metric: name=" + cut + " type=gauge dataPoints=1"));
  size_t n = 0;
  for (const auto& line : more.Lines()) {
    EXPECT_LT(line.size(), 700u) << line.substr(0, 100);
    n++;
  }
  // Makes sure lines were captured for both exports, so the size loop above checked something.
  EXPECT_GE(n, 6u);
}

// The ingest budget: a request takes the stored size of its records before
// it builds them and gives it back as each is queued.
TEST(LogsExport, IngestBudget) {
  FakeStore store;
  const collogs::ExportLogsServiceRequest req = logsRequest(10);
  const int64_t need = SizeOf(req).bytes;
  ASSERT_GT(need, 10 * 128);  // every record counts a fixed overhead
  // Room for three such requests at once.
  IngestBudget budget(need * 3);
  std::vector<int64_t> held;  // the budget in use as each record is published
  LogsService svc(&store, [&](const storage::LogEntry&) { held.push_back(budget.used()); }, {}, &budget);

  ExportOutcome out = svc.Export(req, nullptr);
  EXPECT_EQ(out.inserted, 10);
  ASSERT_EQ(held.size(), 10u);
  // Before the first record is published, its own share has already been given back, so less than
  // the full need is held.
  EXPECT_LT(held[0], need);
  // Walking held in reverse checks that the amount held never grows from one record to the next.
  EXPECT_TRUE(std::is_sorted(held.rbegin(), held.rend()));
  EXPECT_LT(held[9], held[0]);  // the entries' share is given back at the end
  EXPECT_EQ(budget.used(), 0);

  // Held by other requests: refused for now, without touching the store.
  ASSERT_TRUE(budget.TryReserve(need * 2 + 1));
  LogCapture logs;
  out = svc.Export(req, nullptr);
  EXPECT_EQ(out.refusal, Refusal::kBusy);
  EXPECT_EQ(out.refusal_message, "ingest budget exhausted: the request's 10 log records need " +
                                     std::to_string(need) + " bytes while records of other requests hold " +
                                     std::to_string(need * 2 + 1) + " of " + std::to_string(need * 3) +
                                     " bytes; retry later");
  EXPECT_TRUE(logs.Has("[OTLP/gRPC] ERROR: Logs export refused: " + out.refusal_message));
  // Still the 10 records of the first export: the busy request stored nothing.
  EXPECT_EQ(store.logs.size(), 10u);
  budget.Release(need * 2 + 1);
  EXPECT_EQ(svc.Export(req, nullptr).inserted, 10);

  // Larger than the whole budget: never accepted.
  out = svc.Export(logsRequest(40), nullptr);
  EXPECT_EQ(out.refusal, Refusal::kTooLarge);
  EXPECT_EQ(out.refusal_message.rfind("request too large: its 40 log records would take ", 0), 0u)
      << out.refusal_message;
  // 20: the two accepted exports of 10 records each, and none from the oversized request.
  EXPECT_EQ(store.logs.size(), 20u);

  // Refused and failed records give their share back too.
  store.refuse = [](int64_t n) { return n % 2 == 0; };
  out = svc.Export(req, nullptr);
  // Even n is refused, so 5 of the 10 inserts fail.
  EXPECT_EQ(out.failed, 5);
  // Every share reserved for the 10 records is back, whether the record was queued or refused.
  EXPECT_EQ(budget.used(), 0);
}

}  // namespace
}  // namespace skerrywick::otlp
