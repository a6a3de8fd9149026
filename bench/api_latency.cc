// API query latency with and without ingestion.
//
// Starts the built backend over a fresh data folder. Client threads (one
// keep-alive connection each) call GET /api/logs?limit=100 and GET
// /api/traces in a loop; per phase the benchmark prints the ingest rate and
// p50 / p99 of each route:
//   1. ingest alone: the load generator sends --seed logs and --seed spans
//      (two generators at once, full rate), no queries;
//   2. queries alone, for --idle seconds;
//   3. queries during ingestion: --load more logs and spans at full rate,
//      queries until both generators are done;
//   4. queries alone again, over the larger store.
//
//   api_latency
//   api_latency --seed 200000 --load 500000 --transport http --clients 2 --idle 10
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_run.h"
#include "support/stats.h"

namespace {

using namespace skerrywick::bench;

const std::vector<std::string> kRoutes = {"/api/logs?limit=100", "/api/traces"};

struct Options {
  int64_t seed = 100'000;
  int64_t load = 300'000;
  std::string transport = "grpc";
  int conns = 4;
  int batch = 100;
  int clients = 1;  // per route
  int idle_secs = 10;
  std::string backend = Backend::DefaultBinary();
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: api_latency [--seed N] [--load N] [--transport http|grpc] [--conns N] [--batch N] "
               "[--clients N] [--idle SECONDS] [--backend PATH]\n");
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  const bool ok = ParseFlagPairs(argc, argv, [&](const std::string& a, const std::string& v) {
    const long long n = std::atoll(v.c_str());
    if (a == "--seed") o.seed = n;
    else if (a == "--load") o.load = n;
    else if (a == "--transport") o.transport = v;
    else if (a == "--conns") o.conns = static_cast<int>(n);
    else if (a == "--batch") o.batch = static_cast<int>(n);
    else if (a == "--clients") o.clients = static_cast<int>(n);
    else if (a == "--idle") o.idle_secs = static_cast<int>(n);
    else if (a == "--backend") o.backend = v;
    else return false;
    return true;
  });
  if (!ok) Usage();
  if (o.seed <= 0 || o.load <= 0 || (o.transport != "http" && o.transport != "grpc") || o.conns <= 0 ||
      o.batch <= 0 || o.clients <= 0 || o.idle_secs <= 0) {
    Usage();
  }
  return o;
}

struct Latencies {
  std::vector<double> ms;
  int64_t errors = 0;
  double Percentile(double q) const { return skerrywick::bench::Percentile(ms, q); }
};

// Client threads calling every route in a loop until Stop.
class QueryClients {
 public:
  QueryClients(int api_port, int per_route) : results_(kRoutes.size() * per_route) {
    for (size_t t = 0; t < results_.size(); ++t) {
      threads_.emplace_back([this, api_port, t] {
        ApiClient api(api_port);
        const std::string& route = kRoutes[t % kRoutes.size()];
        Latencies& out = results_[t];
        std::string body;
        while (!stop_.load()) {
          const auto t0 = Clock::now();
          const long status = api.Get(route, &body);
          const double ms = SecondsSince(t0) * 1000.0;
          if (status == 200) out.ms.push_back(ms);
          else out.errors++;
        }
      });
    }
  }

  // Stops the clients and returns the latencies per route.
  std::map<std::string, Latencies> Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    std::map<std::string, Latencies> by_route;
    for (size_t t = 0; t < results_.size(); ++t) {
      Latencies& into = by_route[kRoutes[t % kRoutes.size()]];
      into.ms.insert(into.ms.end(), results_[t].ms.begin(), results_[t].ms.end());
      into.errors += results_[t].errors;
    }
    return by_route;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<Latencies> results_;
  std::vector<std::thread> threads_;
};

// Sends `count` logs and `count` spans at once (two load generators); the
// accepted records of both per second of wall time. Returns once the writer
// has written everything accepted.
double Ingest(Backend& backend, const Options& o, int64_t count) {
  const auto t0 = Clock::now();
  std::vector<std::unique_ptr<Load>> loads;
  for (const char* signal : {"logs", "spans"}) {
    LoadSpec spec{.signal = signal, .transport = o.transport, .count = count, .batch = o.batch, .conns = o.conns};
    loads.push_back(std::make_unique<Load>(backend, spec, backend.log_dir()));
  }
  int64_t accepted = 0;
  for (auto& l : loads) {
    LoadResult r = l->Wait();
    if (r.failed_requests > 0) {
      Die(l->spec().signal + ": " + std::to_string(r.failed_requests) + " failed requests: " + r.first_error);
    }
    accepted += r.accepted;
  }
  const double secs = SecondsSince(t0);
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  for (;;) {
    const auto stats = backend.StorageStats();
    if (stats.value("batchErrs", int64_t{0}) > 0) Die("the writer failed to append a batch: " + stats.dump());
    if (stats.value("written", int64_t{0}) >= stats.value("enqueued", int64_t{0})) break;
    if (Clock::now() > deadline) Die("the writer did not catch up within ten minutes: " + stats.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return static_cast<double>(accepted) / secs;
}

void PrintHeader() {
  std::printf("%-28s %11s %10s |", "phase", "ingest/s", "stored");
  for (const auto& r : kRoutes) std::printf(" %-30s|", r.c_str());
  std::printf("\n%-28s %11s %10s |", "", "", "records");
  for (size_t i = 0; i < kRoutes.size(); ++i) std::printf(" %8s %8s %6s %5s |", "p50 ms", "p99 ms", "calls", "errs");
  std::printf("\n");
}

void PrintPhase(const std::string& name, double ingest_rate, Backend& backend,
                std::map<std::string, Latencies> lat) {
  const int64_t stored = backend.StorageStats().value("written", int64_t{0});
  char rate[32] = "-";
  if (ingest_rate >= 0) std::snprintf(rate, sizeof rate, "%.0f", ingest_rate);
  std::printf("%-28s %11s %10lld |", name.c_str(), rate, static_cast<long long>(stored));
  for (const auto& r : kRoutes) {
    auto it = lat.find(r);
    if (it == lat.end()) {
      std::printf(" %8s %8s %6s %5s |", "-", "-", "-", "-");
      continue;
    }
    std::printf(" %8.1f %8.1f %6zu %5lld |", it->second.Percentile(0.5), it->second.Percentile(0.99),
                it->second.ms.size(), static_cast<long long>(it->second.errors));
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("API latency: %d client(s) per route; ingestion over %s, %d records a request, %d connections per "
              "signal; %u CPU(s)\n\n",
              o.clients, o.transport.c_str(), o.batch, o.conns, std::thread::hardware_concurrency());
  PrintHeader();

  Backend backend(o.backend);
  const double seed_rate = Ingest(backend, o, o.seed);
  PrintPhase("ingest alone", seed_rate, backend, {});

  auto idle = [&](const std::string& name) {
    QueryClients clients(backend.api_port(), o.clients);
    std::this_thread::sleep_for(std::chrono::seconds(o.idle_secs));
    PrintPhase(name, -1, backend, clients.Stop());
  };
  idle("queries alone");

  {
    QueryClients clients(backend.api_port(), o.clients);
    const double rate = Ingest(backend, o, o.load);
    PrintPhase("queries during ingestion", rate, backend, clients.Stop());
  }
  idle("queries alone, after");

  backend.Stop();
  curl_global_cleanup();
  return 0;
}
