// Timing API routes while the store grows: client threads that call routes in
// a loop, loading the backend with the load generator until everything is
// stored, and the table rows the latency benchmarks print.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_run.h"

namespace skerrywick::bench {

// The answer times of one route, in milliseconds.
struct Latencies {
  std::vector<double> ms;
  int64_t errors = 0;
  // Nearest-rank percentile; -1 without samples.
  double Percentile(double q);
};

// `per_route` client threads per route (one keep-alive connection each),
// each calling its route in a loop until Stop.
class QueryClients {
 public:
  QueryClients(int api_port, std::vector<std::string> routes, int per_route);
  ~QueryClients();
  QueryClients(const QueryClients&) = delete;
  QueryClients& operator=(const QueryClients&) = delete;

  // Stops the clients and returns the latencies per route.
  std::map<std::string, Latencies> Stop();

 private:
  std::vector<std::string> routes_;
  std::atomic<bool> stop_{false};
  std::vector<Latencies> results_;
  std::vector<std::thread> threads_;
};

// Runs a load generator for each spec at once, then waits until the backend's
// writer has stored everything accepted. Returns the accepted records of all
// of them per second of wall time. Dies on a failed request or a batch the
// writer could not append.
double IngestAll(Backend& backend, const std::vector<LoadSpec>& specs);

// The table: a header naming each route, then a row per phase with the
// ingest rate (none when below 0), the records stored and p50 / p99 / calls /
// errors of each route.
void PrintLatencyHeader(const std::vector<std::string>& routes);
void PrintLatencyRow(const std::string& phase, double ingest_rate, Backend& backend,
                     const std::vector<std::string>& routes, std::map<std::string, Latencies> lat);

}  // namespace skerrywick::bench
