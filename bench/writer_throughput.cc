// Writer throughput.
//
// Several producer threads put realistic log records (36-character ids,
// 32-hex trace ids, a few attributes) through the store's writer queue; a
// baseline in the same run appends the same rows to the same schema straight
// through the DuckDB C API on one thread, committing every 512 rows (the
// writer's batch size). Each run uses a fresh database file in a temporary
// folder; the runs alternate, so that a busy machine slows all of them
// alike. Prints records per second of each, their ratio and the peak
// resident memory of the process.
//
//   writer_throughput                                  # 100k records, 4 producers, 3 runs
//   writer_throughput --records 500000 --producers 8 --reps 5
//
// Two baselines are printed: "direct" turns each record into its row (map to
// JSON text, text checks, defaults) and appends it, as a single-threaded
// inserter would; "direct, rows ready" has the rows built before the clock
// starts, so it measures the appends alone. The ratio is taken against the
// faster of the two, both of the median rates and as the median of each
// run's own ratio (which a machine busy with other work disturbs less).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <duckdb.h>

#include "common/strings.h"
#include "common/time.h"
#include "storage/db.h"
#include "storage/migrations.h"
#include "storage/writer.h"
#include "support/flags.h"
#include "support/memory.h"
#include "support/stats.h"

namespace {

using namespace skerrywick;
using Clock = std::chrono::steady_clock;
using bench::Median;
using bench::PeakRSSMiB;

struct Options {
  int64_t records = 100'000;
  int producers = 4;
  int reps = 3;
};

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--records N] [--producers N] [--reps N]\n", argv0);
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  const bool ok = bench::ParseFlagPairs(argc, argv, [&](const std::string& a, const std::string& value) {
    long long v = std::atoll(value.c_str());
    if (v <= 0) return false;
    if (a == "--records") o.records = v;
    else if (a == "--producers") o.producers = static_cast<int>(v);
    else if (a == "--reps") o.reps = static_cast<int>(v);
    else return false;
    return true;
  });
  if (!ok) Usage(argv[0]);
  return o;
}

std::string Hex(std::mt19937_64& rng, int n) {
  static const char* digits = "0123456789abcdef";
  std::string s(n, '0');
  for (char& c : s) c = digits[rng() & 15];
  return s;
}

std::string Id(std::mt19937_64& rng) {
  std::string h = Hex(rng, 32);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" + h.substr(20, 12);
}

std::vector<storage::LogEntry> MakeRecords(int64_t n) {
  std::mt19937_64 rng(42);
  const char* severities[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
  const char* services[] = {"checkout", "payments", "frontend", "inventory"};
  const char* routes[] = {"/api/cart", "/api/pay", "/", "/api/items/{id}"};
  std::vector<storage::LogEntry> out;
  out.reserve(n);
  const common::Time base = common::Now();
  for (int64_t i = 0; i < n; ++i) {
    storage::LogEntry e;
    e.ID = Id(rng);
    e.Timestamp = base + std::chrono::microseconds(i * 37);
    e.Severity = severities[rng() % 6];
    const char* route = routes[rng() % 4];
    e.Body = common::Cat("handled request ", route, " in ", static_cast<int64_t>(rng() % 900), "ms for user ",
                         Hex(rng, 8));
    e.Attributes = storage::StringMap{{"http.method", "GET"},
                                      {"http.route", route},
                                      {"http.status_code", std::to_string(200 + (rng() % 4) * 100)},
                                      {"thread.id", std::to_string(rng() % 64)}};
    e.ResourceName = services[rng() % 4];
    e.TraceID = Hex(rng, 32);
    e.SpanID = Hex(rng, 16);
    e.CollectorID = (i % 5 == 0) ? "" : "otel-agent-1";
    out.push_back(std::move(e));
  }
  return out;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "writer_throughput: %s\n", what.c_str());
  std::exit(1);
}

// A fresh database file with the store's schema, in its own folder.
struct Scratch {
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skw-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
    dir = tmpl;
    path = dir + "/skerrywick.db";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, path;
};

void Check(duckdb_state st, const char* what) {
  if (st == DuckDBError) Die(what);
}

void AppendRow(duckdb_appender app, const storage::LogRow& r) {
  Check(duckdb_append_varchar_length(app, r.id.data(), r.id.size()), "append id");
  Check(duckdb_append_timestamp(app, duckdb_timestamp{r.ts_us}), "append timestamp");
  for (const std::string* s : {&r.severity, &r.body, &r.attributes, &r.resource_name, &r.trace_id, &r.span_id,
                               &r.collector_id}) {
    Check(duckdb_append_varchar_length(app, s->data(), s->size()), "append text");
  }
  Check(duckdb_appender_end_row(app), "end row");
}

// Appends the records through the C API on this thread, one appender and one
// commit per 512 rows. With `ready`, the rows are built before timing starts.
double RunDirect(const std::vector<storage::LogEntry>& records, bool ready) {
  Scratch s;
  {
    auto db = storage::duck::Database::Open(s.path);
    if (!db) Die(db.error().message());
    auto conn = storage::duck::Connection::Connect(*db);
    if (!conn) Die(conn.error().message());
    if (auto st = storage::runMigrations(*conn); !st) Die(st.error().message());
  }
  duckdb_database db;
  duckdb_connection conn;
  Check(duckdb_open(s.path.c_str(), &db), "open");
  Check(duckdb_connect(db, &conn), "connect");
  // The store runs its database with this checkpoint threshold; so does the baseline.
  duckdb_result res;
  Check(duckdb_query(conn, "SET checkpoint_threshold='4MB'", &res), "set checkpoint_threshold");
  duckdb_destroy_result(&res);

  std::vector<storage::LogRow> rows;
  if (ready) {
    rows.reserve(records.size());
    for (const auto& e : records) rows.push_back(storage::MakeLogRow(e));
  }
  const size_t batch = static_cast<size_t>(storage::kDefaultBatchSize);
  auto start = Clock::now();
  for (size_t i = 0; i < records.size(); i += batch) {
    duckdb_appender app;
    Check(duckdb_appender_create(conn, nullptr, "logs", &app), "create appender");
    const size_t end = std::min(records.size(), i + batch);
    for (size_t j = i; j < end; ++j) {
      if (ready) AppendRow(app, rows[j]);
      else AppendRow(app, storage::MakeLogRow(records[j]));
    }
    Check(duckdb_appender_close(app), "close appender");
    duckdb_appender_destroy(&app);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  return static_cast<double>(records.size()) / secs;
}

// Puts the records through the store's writer from `producers` threads and
// waits until every one is appended.
double RunWriter(const std::vector<storage::LogEntry>& records, int producers) {
  Scratch s;
  auto db = storage::DB::New(s.path);
  if (!db) Die(db.error().message());
  storage::Writer* w = (*db)->writer();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  const size_t per = (records.size() + producers - 1) / producers;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      const size_t begin = p * per, end = std::min(records.size(), begin + per);
      for (size_t i = begin; i < end; ++i) {
        if (auto st = w->EnqueueLog(records[i]); !st) Die(st.error().message());
      }
    });
  }
  for (auto& t : threads) t.join();
  if (auto st = (*db)->FlushWrites(std::chrono::minutes(10)); !st) Die(st.error().message());
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  auto stats = w->Stats();
  if (stats.Written != static_cast<int64_t>(records.size()) || stats.BatchErrs != 0) {
    Die(common::Cat("writer stored ", stats.Written, " of ", static_cast<int64_t>(records.size()), " (batch errors ",
                    stats.BatchErrs, ")"));
  }
  (void)(*db)->Close();
  return static_cast<double>(records.size()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  std::printf("writer throughput: %lld log records, %d producer(s), batch %lld, median of %d run(s), %u CPU(s)\n",
              static_cast<long long>(o.records), o.producers, static_cast<long long>(storage::kDefaultBatchSize),
              o.reps, std::thread::hardware_concurrency());
  auto records = MakeRecords(o.records);
  std::printf("records generated; peak RSS %.1f MiB\n\n", PeakRSSMiB());

  std::vector<double> direct, ready, writer, ratios;
  for (int r = 0; r < o.reps; ++r) {
    direct.push_back(RunDirect(records, false));
    ready.push_back(RunDirect(records, true));
    writer.push_back(RunWriter(records, o.producers));
    ratios.push_back(writer.back() / std::max(direct.back(), ready.back()));
    std::printf("run %d: direct %.0f/s, rows ready %.0f/s, writer %.0f/s, ratio %.3f\n", r + 1, direct.back(),
                ready.back(), writer.back(), ratios.back());
  }
  std::printf("\n");
  const double d = Median(direct), dr = Median(ready), w = Median(writer);
  const double best = std::max(d, dr);
  std::printf("%-34s %14s %10s\n", "path", "records/s", "ratio");
  std::printf("%-34s %14.0f %10.3f\n", "direct C API, 1 thread", d, d / best);
  std::printf("%-34s %14.0f %10.3f\n", "direct C API, rows ready", dr, dr / best);
  std::printf("%-34s %14.0f %10.3f\n", "store writer queue", w, w / best);
  std::printf("\nwriter / best direct = %.3f of the medians, %.3f median of the runs (target >= 0.9)\n", w / best,
              Median(ratios));
  std::printf("peak RSS %.1f MiB\n", PeakRSSMiB());
  return 0;
}
