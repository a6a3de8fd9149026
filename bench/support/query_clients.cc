/*
 * Measures API latency under ingestion. QueryClients starts `per_route` threads per route, each
 * with its own ApiClient requesting one route in a loop until Stop; each thread records
 * milliseconds of 200 answers in its own slot and counts other answers as errors, and Stop merges
 * the slots by route. IngestAll runs load generators side by side, then waits for the store's
 * writer to catch up. The print functions lay out one table row per phase.
 */
#include "support/query_clients.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace skerrywick::bench {

// Nearest-rank percentile, sorting in place: with 10 samples, q=0.5 gives rank 5 (ms[4]) and
// q=0.99 gives ceil(9.9)=10, the maximum; the clamp keeps q=0 at rank 1. Empty gives -1.
double Latencies::Percentile(double q) {
  if (ms.empty()) return -1;
  std::sort(ms.begin(), ms.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(ms.size())));
  return ms[std::clamp<size_t>(rank, 1, ms.size()) - 1];
}

QueryClients::QueryClients(int api_port, std::vector<std::string> routes, int per_route)
    : routes_(std::move(routes)), results_(routes_.size() * static_cast<size_t>(per_route)) {
  for (size_t t = 0; t < results_.size(); ++t) {
    threads_.emplace_back([this, api_port, t] {
      ApiClient api(api_port);
      // Thread t serves route t modulo the route count: with two routes and per_route 3, threads 0
      // to 5 alternate between them.
      const std::string& route = routes_[t % routes_.size()];
      Latencies& out = results_[t];
      std::string body;
      // Each thread writes only its own slot, so no lock is needed; stop_ is the only shared state
      // they read.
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

QueryClients::~QueryClients() {
  // Stop clears threads_, so it runs here only when the caller did not call it.
  if (!threads_.empty()) (void)Stop();
}

std::map<std::string, Latencies> QueryClients::Stop() {
  stop_ = true;
  for (auto& t : threads_) t.join();
  threads_.clear();
  std::map<std::string, Latencies> by_route;
  for (size_t t = 0; t < results_.size(); ++t) {
    Latencies& into = by_route[routes_[t % routes_.size()]];
    into.ms.insert(into.ms.end(), results_[t].ms.begin(), results_[t].ms.end());
    into.errors += results_[t].errors;
  }
  return by_route;
}

double IngestAll(Backend& backend, const std::vector<LoadSpec>& specs) {
  const auto t0 = Clock::now();
  std::vector<std::unique_ptr<Load>> loads;
  for (const LoadSpec& spec : specs) {
    // All generators start before any is awaited, so they run at once; a spec with count 0 is
    // skipped.
    if (spec.count > 0) loads.push_back(std::make_unique<Load>(backend, spec, backend.log_dir()));
  }
  int64_t accepted = 0;
  for (auto& l : loads) {
    LoadResult r = l->Wait();
    if (r.failed_requests > 0) {
      Die(l->spec().signal + ": " + std::to_string(r.failed_requests) + " failed requests: " + r.first_error);
    }
    accepted += r.accepted;
  }
  // Taken when the generators end, so the returned rate leaves out the wait for the writer below.
  const double secs = SecondsSince(t0);
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  for (;;) {
    const auto stats = backend.StorageStats();
    if (stats.value("batchErrs", int64_t{0}) > 0) Die("the writer failed to append a batch: " + stats.dump());
    // The writer has caught up once it has written as many records as were enqueued.
    if (stats.value("written", int64_t{0}) >= stats.value("enqueued", int64_t{0})) break;
    if (Clock::now() > deadline) Die("the writer did not catch up within ten minutes: " + stats.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return static_cast<double>(accepted) / secs;
}

void PrintLatencyHeader(const std::vector<std::string>& routes) {
  std::printf("%-28s %11s %10s |", "phase", "ingest/s", "stored");
  for (const auto& r : routes) std::printf(" %-30s|", r.c_str());
  std::printf("\n%-28s %11s %10s |", "", "", "records");
  for (size_t i = 0; i < routes.size(); ++i) std::printf(" %8s %8s %6s %5s |", "p50 ms", "p99 ms", "calls", "errs");
  std::printf("\n");
}

void PrintLatencyRow(const std::string& phase, double ingest_rate, Backend& backend,
                     const std::vector<std::string>& routes, std::map<std::string, Latencies> lat) {
  const int64_t stored = backend.StorageStats().value("written", int64_t{0});
  // A negative rate prints "-" for phases without ingestion.
  char rate[32] = "-";
  if (ingest_rate >= 0) std::snprintf(rate, sizeof rate, "%.0f", ingest_rate);
  std::printf("%-28s %11s %10lld |", phase.c_str(), rate, static_cast<long long>(stored));
  for (const auto& r : routes) {
    auto it = lat.find(r);
    // A route with no results gets dashes so the columns stay aligned.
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

}  // namespace skerrywick::bench
