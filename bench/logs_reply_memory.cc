// Memory of GET /api/logs without a limit on a large store.
//
// Builds a store of --rows log records, starts the built backend over it and
// samples the backend's resident memory while
//   1. one client reads the whole reply (the baseline), then
//   2. --clients clients ask for the same reply and never read a byte (small
//      receive buffers), held for --hold seconds.
// Prints the reply's size and, per phase, the backend's peak growth over its
// memory once ready; the ratio of the two peaks should stay near 1 (the
// clients that never read cost no more than one that reads), and both well
// below the reply's size: the reply is written as the rows are read.
//
//   logs_reply_memory                         # 1M rows, 20 clients, 20 s
//   logs_reply_memory --rows 3000000 --clients 20 --hold 70
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "support/backend_run.h"

namespace {

using namespace skerrywick;
using namespace skerrywick::bench;
using namespace std::chrono_literals;

struct Options {
  int64_t rows = 1'000'000;
  int clients = 20;
  int hold_secs = 20;
  std::string backend = Backend::DefaultBinary();
};

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: logs_reply_memory [--rows N] [--clients N] [--hold SECONDS] [--backend PATH]\n");
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  const bool ok = ParseFlagPairs(argc, argv, [&](const std::string& a, const std::string& v) {
    const long long n = std::atoll(v.c_str());
    if (a == "--rows") o.rows = n;
    else if (a == "--clients") o.clients = static_cast<int>(n);
    else if (a == "--hold") o.hold_secs = static_cast<int>(n);
    else if (a == "--backend") o.backend = v;
    else return false;
    return true;
  });
  if (!ok || o.rows <= 0 || o.clients <= 0 || o.hold_secs <= 0) Usage();
  return o;
}

// A store of `rows` log records over the last day, made by the database
// itself (far faster than inserting them one by one).
void BuildStore(const std::string& data_dir, int64_t rows) {
  const auto t0 = Clock::now();
  auto db = storage::DB::New(data_dir + "/" + storage::kDBFileName);
  if (!db) Die("open store: " + db.error().message());
  auto res = (*db)->execWrite(
      "INSERT INTO logs (id, timestamp, severity, body, attributes, resource_name, trace_id, span_id, collector_id) "
      "SELECT uuid()::VARCHAR, now()::TIMESTAMP - to_microseconds(((? - i) * 86400000000 // ?)::BIGINT), "
      "CASE WHEN i % 10 = 0 THEN 'ERROR' ELSE 'INFO' END, "
      "'request ' || i || ' handled in ' || (i % 250) || ' ms by the item service after checking stock', "
      "'{\"http.method\":\"GET\",\"http.route\":\"/api/items/' || (i % 100) || '\"}', "
      "'svc-' || (i % 10), '', '', '' FROM range(?) t(i)",
      {rows, rows, rows});
  if (!res) Die("fill store: " + res.error().message());
  if (auto st = (*db)->Close(); !st) Die("close store: " + st.error().message());
  std::printf("store of %lld log records built in %.1f s\n", static_cast<long long>(rows), SecondsSince(t0));
}

// Samples a process's resident memory until stopped; keeps the highest.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : thread_([this, pid] {
    while (!stop_.load()) {
      double mib = ResidentMiBOf(pid);
      double seen = peak_.load();
      while (mib > seen && !peak_.compare_exchange_weak(seen, mib)) {
      }
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~PeakSampler() { Stop(); }
  double Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};


}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Backend backend(BackendOptions{.binary = o.backend, .prepare = [&](const std::string& dir) { BuildStore(dir, o.rows); }});
  const double ready = ResidentMiBOf(backend.pid());
  std::printf("backend ready at %.0f MiB resident\n\n", ready);

  double reply_mib = 0, read_secs = 0, read_peak = 0;
  {
    PeakSampler sampler(backend.pid());
    ApiClient api(backend.api_port());
    std::string body;
    const auto t0 = Clock::now();
    const long status = api.Get("/api/logs?limit=abc", &body);
    read_secs = SecondsSince(t0);
    if (status != 200 || body.find("\"totalCount\":" + std::to_string(o.rows) + "}") == std::string::npos) {
      Die("GET /api/logs?limit=abc answered " + std::to_string(status) + " without all records");
    }
    reply_mib = static_cast<double>(body.size()) / (1 << 20);
    read_peak = sampler.Stop();
  }
  double stalled_peak = 0;
  {
    PeakSampler sampler(backend.pid());
    StalledClients clients(backend.api_port(), o.clients, "GET /api/logs?limit=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::seconds(o.hold_secs));
    stalled_peak = sampler.Stop();
  }
  const double read_growth = std::max(0.0, read_peak - ready);
  const double stalled_growth = std::max(0.0, stalled_peak - ready);
  std::printf("reply: %.0f MiB of JSON for %lld records, read in %.1f s\n", reply_mib,
              static_cast<long long>(o.rows), read_secs);
  std::printf("%-40s %14s %12s\n", "phase", "peak MiB", "growth MiB");
  std::printf("%-40s %14.0f %12.0f\n", "one client reading the whole reply", read_peak, read_growth);
  char name[64];
  std::snprintf(name, sizeof name, "%d clients never reading, %d s", o.clients, o.hold_secs);
  std::printf("%-40s %14.0f %12.0f\n", name, stalled_peak, stalled_growth);
  std::printf("\ngrowth with clients that never read / with one that reads: %.2f; per MiB of reply: %.2f and %.2f\n",
              read_growth > 0 ? stalled_growth / read_growth : 0, read_growth / reply_mib, stalled_growth / reply_mib);
  backend.Stop();
  curl_global_cleanup();
  return 0;
}
