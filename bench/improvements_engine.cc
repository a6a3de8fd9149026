// The improvements engine over a full window.
//
// Loads a store with logs, metric points and spans all inside the last hour
// (by default 1M logs, 1M points over 10k metric names, 200k spans), then:
//   1. times whole engine runs (every detector and the metric health list);
//   2. measures GET /api/logs?limit=100 on the API over the same store, first
//      without the engine, then while engine runs follow each other without
//      a pause, and prints the ratio of the two.
// Reads share the store's one read connection, so what the engine costs the
// API is the time its queries hold that connection.
//
//   improvements_engine [--logs N] [--metrics N] [--names N] [--spans N]
//                       [--runs N] [--seconds N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "improvements/engine.h"
#include "netutil/listener.h"
#include "storage/db.h"
#include "support/backend_run.h"
#include "support/query_clients.h"
#include "support/stats.h"

namespace {

using namespace skerrywick;
using bench::Clock;
using bench::Die;
using bench::SecondsSince;

struct Options {
  int64_t logs = 1'000'000;
  int64_t metrics = 1'000'000;
  int64_t names = 10'000;
  int64_t spans = 200'000;
  int runs = 3;
  int seconds = 15;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  const bool ok = bench::ParseFlagPairs(argc, argv, [&](const std::string& a, const std::string& v) {
    int64_t n = 0;
    try {
      n = std::stoll(v);
    } catch (const std::exception&) {
      return false;
    }
    if (n <= 0) return false;
    if (a == "--logs") o.logs = n;
    else if (a == "--metrics") o.metrics = n;
    else if (a == "--names") o.names = n;
    else if (a == "--spans") o.spans = n;
    else if (a == "--runs") o.runs = static_cast<int>(n);
    else if (a == "--seconds") o.seconds = static_cast<int>(n);
    else return false;
    return true;
  });
  if (!ok) {
    std::fprintf(stderr, "usage: %s [--logs N] [--metrics N] [--names N] [--spans N] [--runs N] [--seconds N]\n",
                 argv[0]);
    std::exit(2);
  }
  return o;
}

void Check(const common::Status& st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().message());
}

const char* const kServices[] = {"checkout", "payments", "inventory", "search", "gateway",
                                 "auth",     "shipping", "catalog",   "email",  "reports"};
const char* const kSeverities[] = {"DEBUG", "INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG", "TRACE"};

// Telemetry spread over the last 55 minutes, shaped so that most detectors
// have work: a dominant log line, DEBUG noise, untraced errors, an address in
// some bodies, flat and high-cardinality metrics, and pollers that trace
// every call.
void Load(storage::DB& db, const Options& o, common::Time now) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> age_ms(0, 55LL * 60 * 1000);
  auto when = [&] { return now - std::chrono::milliseconds(age_ms(rng)); };
  for (int64_t i = 0; i < o.logs; ++i) {
    storage::LogEntry e;
    e.Timestamp = when();
    e.Severity = kSeverities[i % std::size(kSeverities)];
    if (i % 3 == 0) e.Body = "cache refresh done";
    else if (i % 101 == 0) e.Body = "mail sent to user" + std::to_string(i % 50) + "@example.com";
    else e.Body = "request " + std::to_string(i) + " handled in " + std::to_string(i % 250) + " ms";
    if (i % 2 == 0) e.TraceID = "t" + std::to_string(i);
    e.ResourceName = kServices[i % std::size(kServices)];
    Check(db.InsertLog(std::move(e)), "insert log");
  }
  for (int64_t i = 0; i < o.metrics; ++i) {
    storage::MetricPoint p;
    int64_t name = i % o.names;
    p.Name = "app.metric." + std::to_string(name) + (name % 2 ? "_total" : ".count");
    p.Timestamp = when();
    p.Value = name % 7 == 0 ? 0 : static_cast<double>(i % 1000);
    p.Type = "gauge";
    p.Labels = common::StringMap{{"service", kServices[name % std::size(kServices)]},
                                 {"request.id", std::to_string(name % 10 == 0 ? i % 500 : 1)}};
    Check(db.InsertMetric(std::move(p)), "insert metric");
  }
  for (int64_t i = 0; i < o.spans; ++i) {
    storage::Span s;
    bool poller = i % 4 == 0;  // one-span client traces
    s.TraceID = poller ? "poll-" + std::to_string(i) : "trace-" + std::to_string(i / 5);
    s.SpanID = "span-" + std::to_string(i);
    s.ParentSpanID = poller || i % 5 == 0 ? "" : "span-" + std::to_string(i - i % 5);
    s.Name = poller ? "poll queue" : (i % 5 == 0 ? "GET /api/items" : "SELECT items");
    s.ServiceName = kServices[(i / 5) % std::size(kServices)];
    s.StartTime = when();
    s.EndTime = s.StartTime + std::chrono::milliseconds(3);
    s.DurationNs = (s.EndTime - s.StartTime).count();
    s.Status = i % 13 == 0 ? "ERROR" : "OK";
    s.Kind = poller ? "CLIENT" : (i % 5 == 0 ? "SERVER" : "INTERNAL");
    Check(db.InsertSpan(std::move(s)), "insert span");
  }
}

// GET /api/logs?limit=100 in a loop on one keep-alive connection for `secs`.
bench::Latencies QueryLogs(int port, int secs) {
  bench::QueryClients clients(port, {"/api/logs?limit=100"}, 1);
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  return clients.Stop().begin()->second;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::TempDir dir;
  auto opened = storage::DB::New(dir.File("skerrywick.db"));
  if (!opened) Die("open store: " + opened.error().message());
  storage::DB& db = **opened;

  const common::Time now = common::Now();
  auto t0 = Clock::now();
  Load(db, o, now);
  Check(db.FlushWrites(std::chrono::minutes(30)), "flush");
  std::printf("improvements engine: %lld logs, %lld metric points (%lld names), %lld spans in the window; "
              "loaded in %.0f s; %u CPU(s)\n\n",
              static_cast<long long>(o.logs), static_cast<long long>(o.metrics), static_cast<long long>(o.names),
              static_cast<long long>(o.spans), SecondsSince(t0), std::thread::hardware_concurrency());

  auto engine = improvements::NewEngine(db);
  std::vector<double> run_secs;
  std::shared_ptr<const improvements::Report> report;
  for (int i = 0; i < o.runs; ++i) {
    t0 = Clock::now();
    report = engine->Evaluate();
    run_secs.push_back(SecondsSince(t0));
  }
  std::printf("engine run: median %.2f s of %d (min %.2f, max %.2f); %lld findings, %zu metrics in the health "
              "list\n\n",
              bench::Median(run_secs), o.runs, *std::min_element(run_secs.begin(), run_secs.end()),
              *std::max_element(run_secs.begin(), run_secs.end()), static_cast<long long>(report->Counts.Total),
              report->MetricHealth.size());

  // Where a run's time goes: each detector alone over the same window.
  {
    const improvements::Config cfg = improvements::DefaultConfig();
    const common::Time end = common::Now();
    improvements::ScanContext sc{.q = db, .start = end - cfg.Window, .end = end, .cfg = cfg};
    std::printf("%-24s %9s\n", "detector", "seconds");
    for (const auto& d : improvements::DefaultDetectors()) {
      t0 = Clock::now();
      if (!d->Detect(sc)) Die(std::string(d->Kind()) + " failed");
      std::printf("%-24s %9.2f\n", std::string(d->Kind()).c_str(), SecondsSince(t0));
    }
    std::printf("\n");
  }

  auto server = api::NewServer(":0", api::Stores{.telemetry = db, .settings = db, .settings_store = &db});
  server->SetImprovements(engine.get());
  auto listen = netutil::Listen("127.0.0.1:0", false);
  if (!listen) Die("listen: " + listen.error().message());
  const int port = listen->port;
  std::thread serving([&, l = std::move(listen->listener)]() mutable { (void)server->StartWithListener(std::move(l)); });

  bench::Latencies idle = QueryLogs(port, o.seconds);
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::thread loop([&] {
    while (!stop.load()) {
      engine->Evaluate();
      ++runs;
    }
  });
  bench::Latencies busy = QueryLogs(port, o.seconds);
  stop = true;
  loop.join();

  auto row = [](const std::string& name, bench::Latencies& l) {
    std::printf("%-34s %9.1f %9.1f %8zu %6lld\n", name.c_str(), l.Percentile(0.5), l.Percentile(0.99), l.ms.size(),
                static_cast<long long>(l.errors));
  };
  std::printf("%-34s %9s %9s %8s %6s\n", "GET /api/logs?limit=100", "p50 ms", "p99 ms", "calls", "errs");
  row("without the engine", idle);
  row("while engine runs go on (" + std::to_string(runs.load()) + ")", busy);
  std::printf("%-34s %9.2f %9.2f\n", "ratio (with / without)", busy.Percentile(0.5) / idle.Percentile(0.5),
              busy.Percentile(0.99) / idle.Percentile(0.99));

  (void)server->Stop(Clock::now() + std::chrono::seconds(5));
  serving.join();
  (void)db.Close();
  return 0;
}
