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
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/query_clients.h"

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

// Sends `count` logs and `count` spans at once (two load generators); the
// accepted records of both per second of wall time. Returns once the writer
// has written everything accepted.
double Ingest(Backend& backend, const Options& o, int64_t count) {
  std::vector<LoadSpec> specs;
  for (const char* signal : {"logs", "spans"}) {
    specs.push_back({.signal = signal, .transport = o.transport, .count = count, .batch = o.batch, .conns = o.conns});
  }
  return IngestAll(backend, specs);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("API latency: %d client(s) per route; ingestion over %s, %d records a request, %d connections per "
              "signal; %u CPU(s)\n\n",
              o.clients, o.transport.c_str(), o.batch, o.conns, std::thread::hardware_concurrency());
  PrintLatencyHeader(kRoutes);

  Backend backend(o.backend);
  const double seed_rate = Ingest(backend, o, o.seed);
  PrintLatencyRow("ingest alone", seed_rate, backend, kRoutes, {});

  auto idle = [&](const std::string& name) {
    QueryClients clients(backend.api_port(), kRoutes, o.clients);
    std::this_thread::sleep_for(std::chrono::seconds(o.idle_secs));
    PrintLatencyRow(name, -1, backend, kRoutes, clients.Stop());
  };
  idle("queries alone");

  {
    QueryClients clients(backend.api_port(), kRoutes, o.clients);
    const double rate = Ingest(backend, o, o.load);
    PrintLatencyRow("queries during ingestion", rate, backend, kRoutes, clients.Stop());
  }
  idle("queries alone, after");

  backend.Stop();
  curl_global_cleanup();
  return 0;
}
