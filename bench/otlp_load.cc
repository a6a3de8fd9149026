// Load generator for the OTLP receivers: sends log, span or metric-point
// batches (protobuf, a fixed number of records per request) over OTLP/HTTP and
// OTLP/gRPC from several concurrent connections, and reports the records the
// receiver accepted per second.
//
//   otlp_load [--http HOST:PORT] [--grpc HOST:PORT] [--signals logs,spans,metrics]
//             [--count N] [--batch N] [--conns N] [--token T] [--gzip]
//   otlp_load --self [...]   runs both receivers in this process over a store
//                            that only counts (the receivers' own cost)
//
// Every record carries fresh ids, so a store that skips repeated keys stores
// them all. A request counts as accepted when answered 200 / OK; the records a
// partial success rejected are subtracted.
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netutil/listener.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "otlp/grpc_receiver.h"
#include "otlp/gzip.h"
#include "otlp/http_receiver.h"
#include "support/flags.h"

namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace colmetrics = opentelemetry::proto::collector::metrics::v1;
namespace sk = skerrywick;

namespace {

struct Options {
  std::string http = "127.0.0.1:14318";
  std::string grpc = "127.0.0.1:14317";
  std::vector<std::string> signals = {"logs", "spans"};
  std::vector<std::string> transports = {"http", "grpc"};
  int64_t count = 100000;
  int batch = 100;
  int conns = 4;
  std::string token;
  bool gzip = false;
  bool self = false;
};

// Counts what the receivers queue (for --self).
class CountingStore : public sk::storage::TelemetrySink {
 public:
  sk::common::Status InsertLog(sk::storage::LogEntry) override { return bump(); }
  sk::common::Status InsertMetric(sk::storage::MetricPoint) override { return bump(); }
  sk::common::Status InsertSpan(sk::storage::Span) override { return bump(); }
  std::atomic<int64_t> n{0};

 private:
  sk::common::Status bump() {
    n.fetch_add(1, std::memory_order_relaxed);
    return sk::common::Ok();
  }
};

// Writes `len` bytes, little-endian: bytes 0 to 7 come from `hi` and bytes 8 and up from `lo`. For
// example, hi=0x0102, lo=5, len=16 gives 02 01 00 00 00 00 00 00 05 00 00 00 00 00 00 00. With
// len=8, `lo` is never read.
void putId(std::string* out, uint64_t hi, uint64_t lo, size_t len) {
  out->resize(len);
  for (size_t i = 0; i < len; i++) {
    uint64_t word = i < 8 ? hi : lo;
    (*out)[i] = static_cast<char>(word >> (8 * (i % 8)));
  }
}

// Builds one request holding one resource and one scope with `n` log records. `seq` is the request
// number, so records from different requests get different bodies and ids.
collogs::ExportLogsServiceRequest logBatch(int n, uint64_t seq) {
  collogs::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* kv = rl->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("otlp-load");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("otlp_load");
  // Each record's timestamp is this reading plus its index, so no two records in one batch share a
  // timestamp.
  const uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 0; i < n; i++) {
    auto* lr = sl->add_log_records();
    lr->set_time_unix_nano(now + i);
    lr->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
    // `seq * n + i` numbers each record within a worker. With n=100 and seq=7, the records read
    // 700 to 799.
    lr->mutable_body()->set_string_value("GET /api/items/" + std::to_string(seq * n + i) + " answered 200 in 3 ms");
    auto* a = lr->add_attributes();
    a->set_key("http.route");
    a->mutable_value()->set_string_value("/api/items/:id");
    auto* b = lr->add_attributes();
    b->set_key("http.status_code");
    b->mutable_value()->set_int_value(200);
    // The trace id combines the request (high word) with the record index (low word). The span id
    // packs seq*1000+i into its first eight bytes.
    putId(lr->mutable_trace_id(), seq, static_cast<uint64_t>(i), 16);
    putId(lr->mutable_span_id(), seq * 1000 + static_cast<uint64_t>(i), 0, 8);
  }
  return req;
}

// Spans come in groups of ten: one server span followed by nine client children. Each group shares
// a trace id.
coltrace::ExportTraceServiceRequest spanBatch(int n, uint64_t seq) {
  coltrace::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* kv = rs->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("otlp-load");
  auto* ss = rs->add_scope_spans();
  const uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 0; i < n; i++) {
    auto* s = ss->add_spans();
    // The low word is i/10, so spans 0 to 9 share one trace id, 10 to 19 the next, and so on.
    putId(s->mutable_trace_id(), seq, static_cast<uint64_t>(i / 10), 16);
    putId(s->mutable_span_id(), seq * 1000 + static_cast<uint64_t>(i), 1, 8);
    // Every span except the first of its group points to that first span as its parent. For
    // example, i=13 gets the parent id built from seq*1000+10.
    if (i % 10 != 0) putId(s->mutable_parent_span_id(), seq * 1000 + static_cast<uint64_t>(i - i % 10), 1, 8);
    s->set_name(i % 10 == 0 ? "GET /api/items" : "SELECT items");
    s->set_kind(i % 10 == 0 ? opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER
                            : opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
    s->set_start_time_unix_nano(now + i * 1000);
    s->set_end_time_unix_nano(now + i * 1000 + 250000);
    auto* a = s->add_attributes();
    a->set_key("db.system");
    a->mutable_value()->set_string_value("duckdb");
    s->mutable_status()->set_code(opentelemetry::proto::trace::v1::Status::STATUS_CODE_OK);
  }
  return req;
}

// `n` gauge points spread over ten metric names, each point under its own
// route label.
colmetrics::ExportMetricsServiceRequest metricBatch(int n, uint64_t seq) {
  // Points are spread round-robin over up to ten gauge metrics.
  colmetrics::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  auto* kv = rm->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("otlp-load");
  auto* sm = rm->add_scope_metrics();
  constexpr int kNames = 10;
  std::vector<opentelemetry::proto::metrics::v1::Gauge*> gauges;
  // For n below ten, only n metrics are created. The index i % kNames then stays below n: for n=3
  // it takes the values 0, 1 and 2.
  for (int k = 0; k < std::min(n, kNames); k++) {
    auto* m = sm->add_metrics();
    m->set_name("otlp_load.metric_" + std::to_string(k));
    gauges.push_back(m->mutable_gauge());
  }
  const uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 0; i < n; i++) {
    auto* p = gauges[static_cast<size_t>(i % kNames)]->add_data_points();
    p->set_time_unix_nano(now + i);
    // The value cycles through 0 to 999 across consecutive records.
    p->set_as_double(static_cast<double>((seq * n + i) % 1000));
    auto* a = p->add_attributes();
    a->set_key("route");
    // Only fifty distinct routes occur, so the label values repeat within a batch.
    a->mutable_value()->set_string_value("/api/items/" + std::to_string(i % 50));
  }
  return req;
}

// One request body of `signal` and the path it goes to over HTTP.
std::string batchBody(const std::string& signal, int n, uint64_t seq) {
  if (signal == "logs") return logBatch(n, seq).SerializeAsString();
  if (signal == "spans") return spanBatch(n, seq).SerializeAsString();
  // Any signal other than logs or spans is sent as metrics. main rejects names outside these three
  // before a run starts.
  return metricBatch(n, seq).SerializeAsString();
}

const char* httpPath(const std::string& signal) {
  if (signal == "logs") return "/v1/logs";
  if (signal == "spans") return "/v1/traces";
  return "/v1/metrics";
}

// The records that a partial success (protobuf) rejected.
int64_t rejectedIn(const std::string& signal, const std::string& reply) {
  if (signal == "logs") {
    collogs::ExportLogsServiceResponse resp;
    // A reply that does not parse counts as zero rejected records.
    return resp.ParseFromString(reply) ? resp.partial_success().rejected_log_records() : 0;
  }
  if (signal == "spans") {
    coltrace::ExportTraceServiceResponse resp;
    return resp.ParseFromString(reply) ? resp.partial_success().rejected_spans() : 0;
  }
  colmetrics::ExportMetricsServiceResponse resp;
  return resp.ParseFromString(reply) ? resp.partial_success().rejected_data_points() : 0;
}

// One instance is shared by reference among all workers of one run. The counters are atomic
// because every worker thread adds to them.
struct Totals {
  std::atomic<int64_t> accepted{0};
  std::atomic<int64_t> failed_requests{0};
  std::atomic<int64_t> rejected{0};
  std::atomic<bool> first_error_set{false};
  std::string first_error;
};

// Each failure counts as one failed request, whatever the batch size. The compare-exchange lets
// only the first thread to fail write first_error. Later errors are counted but their text is
// dropped.
void noteError(Totals& t, const std::string& e) {
  t.failed_requests++;
  bool expected = false;
  if (t.first_error_set.compare_exchange_strong(expected, true)) t.first_error = e;
}

// Each worker keeps one curl handle for all its requests, so libcurl can reuse a single
// connection. It sends `requests` batches numbered seq0, seq0+1, and so on.
void httpWorker(const Options& o, const std::string& signal, int64_t requests, uint64_t seq0, Totals& t) {
  CURL* c = curl_easy_init();
  const std::string url = "http://" + o.http + httpPath(signal);
  curl_slist* hs = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting before it
  // posts the body.
  hs = curl_slist_append(hs, "Expect:");
  if (!o.token.empty()) hs = curl_slist_append(hs, ("Authorization: Bearer " + o.token).c_str());
  std::string reply;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  // The unary plus turns the captureless lambda into a plain function pointer. curl_easy_setopt is
  // variadic and cannot take a lambda object. The callback appends each chunk of the reply body to
  // `reply`.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  if (o.gzip) hs = curl_slist_append(hs, "Content-Encoding: gzip");
  for (int64_t r = 0; r < requests; r++) {
    const uint64_t seq = seq0 + static_cast<uint64_t>(r);
    std::string body = batchBody(signal, o.batch, seq);
    if (o.gzip) body = sk::otlp::gzipCompress(body);
    // The reply buffer is shared across requests, so it is cleared before each one. Otherwise old
    // replies would be parsed again.
    reply.clear();
    // libcurl does not copy POSTFIELDS. `body` stays alive until curl_easy_perform returns at the
    // end of this iteration.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A transport error or any status other than 200 counts the whole request as failed and adds
    // nothing to accepted.
    if (rc != CURLE_OK || status != 200) {
      noteError(t, rc != CURLE_OK ? curl_easy_strerror(rc) : "HTTP " + std::to_string(status) + ": " + reply);
      continue;
    }
    // A reply of "{}" is taken to mean nothing was rejected. Any other reply is parsed as a
    // protobuf response.
    const int64_t rejected = reply != "{}" ? rejectedIn(signal, reply) : 0;
    t.rejected += rejected;
    // Accepted counts the whole batch size per request, so totals are multiples of --batch minus
    // rejections.
    t.accepted += o.batch - rejected;
  }
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
}

// One channel per worker carries all three stubs, and only the stub matching `signal` is called.
void grpcWorker(const Options& o, const std::string& signal, int64_t requests, uint64_t seq0, Totals& t) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection per worker
  auto channel = grpc::CreateCustomChannel(o.grpc, grpc::InsecureChannelCredentials(), args);
  auto logs = collogs::LogsService::NewStub(channel);
  auto traces = coltrace::TraceService::NewStub(channel);
  auto metrics = colmetrics::MetricsService::NewStub(channel);
  for (int64_t r = 0; r < requests; r++) {
    const uint64_t seq = seq0 + static_cast<uint64_t>(r);
    // A fresh ClientContext is made for each call because a gRPC client context serves a single
    // RPC.
    grpc::ClientContext ctx;
    if (o.gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    if (!o.token.empty()) ctx.AddMetadata("authorization", "Bearer " + o.token);
    grpc::Status st;
    int64_t rejected = 0;
    if (signal == "logs") {
      collogs::ExportLogsServiceResponse resp;
      st = logs->Export(&ctx, logBatch(o.batch, seq), &resp);
      rejected = resp.partial_success().rejected_log_records();
    } else if (signal == "spans") {
      coltrace::ExportTraceServiceResponse resp;
      st = traces->Export(&ctx, spanBatch(o.batch, seq), &resp);
      rejected = resp.partial_success().rejected_spans();
    } else {
      colmetrics::ExportMetricsServiceResponse resp;
      st = metrics->Export(&ctx, metricBatch(o.batch, seq), &resp);
      rejected = resp.partial_success().rejected_data_points();
    }
    // On a failed call the rejected count read above is discarded along with the request.
    if (!st.ok()) {
      noteError(t, "gRPC " + std::to_string(st.error_code()) + ": " + st.error_message());
      continue;
    }
    t.rejected += rejected;
    t.accepted += o.batch - rejected;
  }
}

// Runs one transport and signal pair with --conns concurrent workers. It prints the accepted
// records per second over the wall time of all of them.
void run(const Options& o, const std::string& transport, const std::string& signal, uint64_t seq_base) {
  // This rounds up to whole batches. For example, count=150 and batch=100 give 2 requests, which
  // send 200 records.
  const int64_t requests = (o.count + o.batch - 1) / o.batch;
  Totals t;
  std::vector<std::thread> workers;
  auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < o.conns; w++) {
    // Requests are split as evenly as possible. 10 requests over 4 connections gives 3, 3, 2 and
    // 2.
    int64_t mine = requests / o.conns + (w < requests % o.conns ? 1 : 0);
    // Workers start 100000000 sequence numbers apart, so their ids do not overlap while each sends
    // fewer requests than that.
    uint64_t seq0 = seq_base + static_cast<uint64_t>(w) * 100000000ULL;
    workers.emplace_back([&, mine, seq0] {
      if (transport == "http") {
        httpWorker(o, signal, mine, seq0, t);
      } else {
        grpcWorker(o, signal, mine, seq0, t);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Timing starts before the first thread is spawned and ends after the last join, so thread
  // startup is included.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-5s over %-4s: %lld records accepted in %.2f s: %.0f records/s (%lld failed requests, %lld rejected)\n",
              signal.c_str(), transport.c_str(), static_cast<long long>(t.accepted.load()), secs,
              static_cast<double>(t.accepted.load()) / secs, static_cast<long long>(t.failed_requests.load()),
              static_cast<long long>(t.rejected.load()));
  // Reading first_error after every join sees the string the winning worker wrote.
  if (t.first_error_set) std::printf("  first error: %s\n", t.first_error.c_str());
  // The steady clock is the system's monotonic clock, the same in every
  // process: a caller can time from the first request rather than from
  // when it started this program.
  std::printf("  started at %lld ns\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()));
  // The flush makes each run's lines appear at once even when stdout is a pipe.
  std::fflush(stdout);
}

// The usage message goes to stderr, and its return value becomes the exit status.
int usage() {
  std::fprintf(stderr,
               "usage: otlp_load [--http HOST:PORT] [--grpc HOST:PORT] [--signals logs,spans,metrics] "
               "[--transports http,grpc] [--count N] [--batch N] [--conns N] [--token T] [--gzip] [--self]\n");
  return 2;
}

}  // namespace

// Flags are parsed first, then the receivers start if --self is given. Every transport and signal
// pair then runs in order, and in --self mode the receivers are stopped last.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // This consumes the next argument as the flag's value. It returns null when the flag is the
    // last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--gzip") {
      o.gzip = true;
    } else if (a == "--self") {
      o.self = true;
    } else if ((v = value()) == nullptr) {
      return usage();
    } else if (a == "--http") {
      o.http = v;
    } else if (a == "--grpc") {
      o.grpc = v;
    } else if (a == "--signals") {
      o.signals = sk::bench::SplitList(v);
    } else if (a == "--transports") {
      o.transports = sk::bench::SplitList(v);
    } else if (a == "--count") {
      o.count = std::atoll(v);
    } else if (a == "--batch") {
      o.batch = std::atoi(v);
    } else if (a == "--conns") {
      o.conns = std::atoi(v);
    } else if (a == "--token") {
      o.token = v;
    } else {
      return usage();
    }
  }
  // Zero or negative values would break the request arithmetic in run, which divides by batch and
  // by conns.
  if (o.count <= 0 || o.batch <= 0 || o.conns <= 0) return usage();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // --self: both receivers in this process over a counting store.
  CountingStore store;
  // The store is declared before the receivers, so it is destroyed after them.
  std::unique_ptr<sk::otlp::Receiver> grpc_recv;
  std::unique_ptr<sk::otlp::HTTPReceiver> http_recv;
  std::thread grpc_server, http_server;
  if (o.self) {
    // Port 0 lets the OS choose a free port. The chosen ports then replace the --http and --grpc
    // targets, so the workers reach these receivers.
    auto gl = sk::netutil::Listen("127.0.0.1:0", false);
    auto hl = sk::netutil::Listen("127.0.0.1:0", false);
    if (!gl || !hl) return std::fprintf(stderr, "cannot listen\n"), 1;
    o.grpc = "127.0.0.1:" + std::to_string(gl->port);
    o.http = "127.0.0.1:" + std::to_string(hl->port);
    grpc_recv = sk::otlp::NewReceiver(o.grpc, &store, nullptr, {}, {}, {});
    http_recv = sk::otlp::NewHTTPReceiver(o.http, &store, nullptr, {}, {}, {});
    // Each receiver is started on its own thread with the listener moved into it. Both threads are
    // joined after Stop.
    grpc_server = std::thread([&, l = std::move(gl->listener)]() mutable { (void)grpc_recv->StartWithListener(std::move(l)); });
    http_server = std::thread([&, l = std::move(hl->listener)]() mutable { (void)http_recv->StartWithListener(std::move(l)); });
  }

  std::printf("%lld records per signal and transport, %d per request, %d connections%s\n",
              static_cast<long long>(o.count), o.batch, o.conns, o.gzip ? ", gzip" : "");
  // The base is derived from the current time, so separate invocations start from different
  // sequence numbers.
  uint64_t seq_base = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count() / 1000000) << 20;
  for (const auto& transport : o.transports) {
    for (const auto& signal : o.signals) {
      // Names are checked as the loops reach them. Runs listed before a bad name have already
      // executed by the time usage is printed.
      if ((transport != "http" && transport != "grpc") || (signal != "logs" && signal != "spans" && signal != "metrics")) {
        return usage();
      }
      run(o, transport, signal, seq_base);
      // Each run moves the base by 2^40, which keeps the ids of different runs apart.
      seq_base += 1ULL << 40;
    }
  }

  if (o.self) {
    // Both receivers share one five-second deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    grpc_recv->Stop(deadline);
    (void)http_recv->Stop(deadline);
    grpc_server.join();
    http_server.join();
    // The store's count covers every record the receivers passed on across all runs.
    std::printf("store took %lld records\n", static_cast<long long>(store.n.load()));
  }
  curl_global_cleanup();
  return 0;
}
