// Ingestion with live-stream clients that never read.
//
// Each case starts the built backend over a fresh data folder, opens a number
// of live-log-stream connections (GET /api/logs/stream) that never read a
// byte (small receive buffers, so they stall at once), waits until the
// backend counts them all, then sends logs with the load generator over
// OTLP/HTTP and reports the accepted records per second. The cases with and
// without stalled clients alternate, --repeat times; the summary gives the
// median rate of each and their ratio (stalled / none), which should stay
// near 1: publishing to a client that does not read must cost next to nothing.
//
//   stalled_streams                                  # 0 and 200 clients, 200k logs, 3 rounds
//   stalled_streams --clients 200 --count 100000 --repeat 5 --conns 4
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_run.h"
#include "support/stats.h"

namespace {

using namespace skerrywick::bench;
using namespace std::chrono_literals;

struct Options {
  int clients = 200;
  int64_t count = 200'000;
  int conns = 4;
  int batch = 100;
  int repeat = 3;
  std::string backend = Backend::DefaultBinary();
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: stalled_streams [--clients N] [--count N] [--conns N] [--batch N] [--repeat N] "
               "[--backend PATH]\n");
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  const bool ok = ParseFlagPairs(argc, argv, [&](const std::string& a, const std::string& v) {
    const long long n = std::atoll(v.c_str());
    if (a == "--clients") o.clients = static_cast<int>(n);
    else if (a == "--count") o.count = n;
    else if (a == "--conns") o.conns = static_cast<int>(n);
    else if (a == "--batch") o.batch = static_cast<int>(n);
    else if (a == "--repeat") o.repeat = static_cast<int>(n);
    else if (a == "--backend") o.backend = v;
    else return false;
    return true;
  });
  if (!ok || o.clients <= 0 || o.count <= 0 || o.conns <= 0 || o.batch <= 0 || o.repeat <= 0) Usage();
  return o;
}


// One case: the accepted logs per second with `clients` stalled streams.
double RunCase(const Options& o, int clients) {
  Backend backend(o.backend);
  std::unique_ptr<StalledClients> stalled;
  if (clients > 0) {
    stalled = std::make_unique<StalledClients>(backend.api_port(), clients,
                                               "GET /api/logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string line = "[SSE] Client connected, total clients: " + std::to_string(clients) + "\n";
    if (!backend.WaitForStderr(line, 30s)) Die("the backend did not count " + std::to_string(clients) + " stream clients");
  }
  LoadSpec spec{.signal = "logs", .transport = "http", .count = o.count, .batch = o.batch, .conns = o.conns};
  Load load(backend, spec, backend.log_dir());
  LoadResult r = load.Wait();
  if (r.failed_requests > 0) Die(std::to_string(r.failed_requests) + " failed requests: " + r.first_error);
  stalled.reset();
  backend.Stop();
  return r.rate();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("Ingestion with stalled live-stream clients: %lld logs over OTLP/HTTP per case, %d records a request, "
              "%d connections; %u CPU(s)\n\n",
              static_cast<long long>(o.count), o.batch, o.conns, std::thread::hardware_concurrency());
  std::printf("%-6s %-16s %12s\n", "round", "stalled clients", "logs/s");
  std::vector<double> none, stalled;
  for (int round = 1; round <= o.repeat; ++round) {
    for (int clients : {0, o.clients}) {
      const double rate = RunCase(o, clients);
      (clients == 0 ? none : stalled).push_back(rate);
      std::printf("%-6d %-16d %12.0f\n", round, clients, rate);
      std::fflush(stdout);
    }
  }
  const double a = Median(none), b = Median(stalled);
  std::printf("\nmedian logs/s: %.0f with no stream client, %.0f with %d stalled; ratio %.2f\n", a, b, o.clients,
              a > 0 ? b / a : 0);
  curl_global_cleanup();
  return 0;
}
