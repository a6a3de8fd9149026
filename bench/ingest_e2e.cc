// End-to-end ingestion.
//
// For each count, signal (logs, spans) and transport (OTLP/HTTP protobuf,
// OTLP/gRPC), starts the built backend over a fresh data folder, sends the
// records with the load generator (bench/otlp_load: 100 records a request,
// several connections) and reports:
//   - accepted records per second, as the load generator saw them;
//   - the time from the first request until the writer has written them all
//     (GET /api/storage/stats `written`) and, for logs, until GET /api/logs
//     counts them all (`totalCount`);
//   - the end-to-end rate: records / time until all are readable;
//   - the backend's peak resident memory (VmHWM), read before it stops, and
//     its growth over the memory it had once ready;
//   - the direct baseline: the very rows the backend stored, read back from
//     its file after it stopped, appended on one thread through the DuckDB
//     appender into a fresh file with the store's schema, one appender and
//     one commit per 512 rows (the writer's batch size). Only the appends are
//     timed. It runs in a child process of its own, which also reports how
//     far its resident memory grew during the appends: what DuckDB itself
//     keeps for those rows (the tables' indexes, cached blocks);
//   - the backend's growth beyond that: what the ingestion path holds. It
//     must not grow with the number of records.
// A fresh backend per case keeps the peaks comparable. With --repeat N every
// case runs N times and the summary gives the medians.
//
//   ingest_e2e                                   # 200k and 1M records per case
//   ingest_e2e --counts 100000 --signals logs --transports grpc --conns 8
//   ingest_e2e --counts 200000 --repeat 3
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "storage/db.h"
#include "storage/duck.h"
#include "storage/writer.h"
#include "support/backend_run.h"
#include "support/stats.h"

namespace {

using namespace skerrywick;
using namespace skerrywick::bench;
namespace duck = storage::duck;

struct Options {
  std::vector<int64_t> counts{200'000, 1'000'000};
  std::vector<std::string> signals{"logs", "spans"};
  std::vector<std::string> transports{"http", "grpc"};
  int conns = 4;
  int batch = 100;
  int timeout_secs = 600;
  int repeat = 1;
  std::string backend = Backend::DefaultBinary();
  // Set in the child that runs the direct baseline: the backend's file and
  // the table to copy.
  std::string direct_from, direct_table;
};

// This program, to start the direct baseline's child.
std::string self_path;

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: ingest_e2e [--counts N[,N...]] [--signals logs,spans] [--transports http,grpc] [--conns N] "
               "[--batch N] [--timeout SECONDS] [--repeat N] [--backend PATH]\n");
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  const bool ok = ParseFlagPairs(argc, argv, [&](const std::string& a, const std::string& v) {
    if (a == "--counts") {
      o.counts.clear();
      for (const auto& c : SplitList(v)) o.counts.push_back(std::atoll(c.c_str()));
    } else if (a == "--signals") {
      o.signals = SplitList(v);
    } else if (a == "--transports") {
      o.transports = SplitList(v);
    } else if (a == "--conns") {
      o.conns = std::atoi(v.c_str());
    } else if (a == "--batch") {
      o.batch = std::atoi(v.c_str());
    } else if (a == "--backend") {
      o.backend = v;
    } else if (a == "--timeout") {
      o.timeout_secs = std::atoi(v.c_str());
    } else if (a == "--repeat") {
      o.repeat = std::atoi(v.c_str());
    } else if (a == "--direct-from") {
      o.direct_from = v;
    } else if (a == "--table") {
      o.direct_table = v;
    } else {
      return false;
    }
    return true;
  });
  if (!ok) Usage();
  auto bad = [](const auto& list, auto valid) { return list.empty() || !std::all_of(list.begin(), list.end(), valid); };
  if (bad(o.counts, [](int64_t n) { return n > 0; }) ||
      bad(o.signals, [](const std::string& s) { return s == "logs" || s == "spans"; }) ||
      bad(o.transports, [](const std::string& s) { return s == "http" || s == "grpc"; }) || o.conns <= 0 ||
      o.batch <= 0 || o.timeout_secs <= 0 || o.repeat <= 0 ||
      (!o.direct_from.empty() && o.direct_table != "logs" && o.direct_table != "spans")) {
    Usage();
  }
  return o;
}

// ---------------------------------------------------------------- direct baseline

// A table's rows as the appender takes them, row after row.
struct Rows {
  size_t columns = 0;
  std::vector<duck::Value> cells;
  size_t count() const { return columns == 0 ? 0 : cells.size() / columns; }
};

Rows ReadTable(const std::string& db_path, const std::string& table) {
  auto db = duck::Database::Open(db_path);
  if (!db) Die(db.error().message());
  auto conn = duck::Connection::Connect(*db);
  if (!conn) Die(conn.error().message());
  auto cols = conn->Query(
      "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", {table});
  if (!cols) Die(cols.error().message());
  enum Kind { kText, kTime, kInt, kDouble };
  std::vector<Kind> kinds;
  std::string select;
  while (cols->Next()) {
    const std::string name = cols->GetString(0), type = cols->GetString(1);
    Kind k = type == "TIMESTAMP" ? kTime
             : (type == "BIGINT" || type == "INTEGER") ? kInt
             : type == "DOUBLE" ? kDouble
                                : kText;
    kinds.push_back(k);
    select += (select.empty() ? "" : ", ") + (k == kText ? "CAST(" + name + " AS VARCHAR)" : name);
  }
  auto res = conn->Query("SELECT " + select + " FROM " + table);
  if (!res) Die(res.error().message());
  Rows rows;
  rows.columns = kinds.size();
  while (res->Next()) {
    for (size_t c = 0; c < kinds.size(); ++c) {
      const auto col = static_cast<int64_t>(c);
      if (res->IsNull(col)) {
        rows.cells.emplace_back(std::monostate{});
        continue;
      }
      switch (kinds[c]) {
        case kText: rows.cells.emplace_back(res->GetString(col)); break;
        case kTime: rows.cells.emplace_back(res->GetTime(col)); break;
        case kInt: rows.cells.emplace_back(res->GetInt64(col)); break;
        case kDouble: rows.cells.emplace_back(res->GetDouble(col)); break;
      }
    }
  }
  return rows;
}

common::Status AppendValue(duck::Appender& app, const duck::Value& v) {
  return std::visit(
      [&](const auto& x) -> common::Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return app.AppendString(x);
        if constexpr (std::is_same_v<T, common::Time>) return app.AppendTime(x);
        if constexpr (std::is_same_v<T, int64_t>) return app.AppendInt64(x);
        if constexpr (std::is_same_v<T, double>) return app.AppendDouble(x);
        if constexpr (std::is_same_v<T, bool>) return app.AppendBool(x);
        if constexpr (std::is_same_v<T, std::monostate>) return app.AppendNull();
        if constexpr (std::is_same_v<T, duck::Blob>) return app.AppendString(x.bytes);
      },
      v);
}

struct Direct {
  double rate = 0;         // records per second of the appends
  double growth_mib = -1;  // resident memory added during the appends
};

// Appends `rows` to `table` of a fresh file with the store's schema, one
// appender (one commit) per writer batch.
Direct DirectAppend(const Rows& rows, const std::string& table) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/" + storage::kDBFileName;
  {
    auto db = storage::DB::New(path);  // creates the schema
    if (!db) Die(db.error().message());
    (void)(*db)->Close();
  }
  auto db = duck::Database::Open(path);
  if (!db) Die(db.error().message());
  auto conn = duck::Connection::Connect(*db);
  if (!conn) Die(conn.error().message());
  // The store runs its database with this checkpoint threshold; so does the baseline.
  if (auto st = conn->Exec("SET checkpoint_threshold='4MB'"); !st) Die(st.error().message());

  const size_t batch = static_cast<size_t>(storage::kDefaultBatchSize);
  const size_t n = rows.count();
  const double base_mib = ResidentMiBOf(getpid());
  const bool peak_reset = ResetOwnPeak();
  const auto t0 = Clock::now();
  for (size_t first = 0; first < n; first += batch) {
    auto app = duck::Appender::Create(*conn, table);
    if (!app) Die(app.error().message());
    const size_t end = std::min(n, first + batch);
    for (size_t r = first; r < end; ++r) {
      for (size_t c = 0; c < rows.columns; ++c) {
        if (auto st = AppendValue(*app, rows.cells[r * rows.columns + c]); !st) Die(st.error().message());
      }
      if (auto st = app->EndRow(); !st) Die(st.error().message());
    }
    if (auto st = app->Close(); !st) Die(st.error().message());
  }
  const double secs = SecondsSince(t0);
  Direct out;
  out.rate = secs > 0 ? static_cast<double>(n) / secs : 0;
  if (peak_reset && base_mib >= 0) out.growth_mib = PeakMiBOf(getpid()) - base_mib;
  return out;
}

// The child's side: copies the table and prints "direct <rate> <growth MiB> <rows>".
int RunDirectChild(const Options& o) {
  Rows rows = ReadTable(o.direct_from, o.direct_table);
  const Direct d = DirectAppend(rows, o.direct_table);
  std::printf("direct %.3f %.3f %zu\n", d.rate, d.growth_mib, rows.count());
  return 0;
}

// Runs the direct baseline over the backend's stopped file in a child
// process, so that its memory is its own; dies unless it copied `expected` rows.
Direct DirectInChild(const std::string& db_path, const std::string& table, int64_t expected,
                     const std::string& log_dir) {
  testing::ChildProcess child({self_path, "--direct-from", db_path, "--table", table}, {}, log_dir);
  auto status = child.Wait(std::chrono::hours(24));
  if (!status || *status != 0) Die("the direct baseline failed: " + child.Stdout() + child.Stderr());
  Direct d;
  size_t copied = 0;
  const std::string out = child.Stdout();
  const size_t at = out.rfind("direct ");
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "direct %lf %lf %zu", &d.rate, &d.growth_mib, &copied) != 3) {
    Die("cannot read the direct baseline's result: " + out);
  }
  if (static_cast<int64_t>(copied) != expected) {
    Die("the backend stored " + std::to_string(copied) + " of " + std::to_string(expected) + " " + table);
  }
  return d;
}

// ---------------------------------------------------------------- one case

struct CaseResult {
  LoadSpec spec;
  LoadResult load;
  double written_secs = 0;   // first request until `written` covers every accepted record
  double readable_secs = 0;  // ... until the API counts them all (logs) / written (spans)
  double peak_mib = -1;
  double ready_mib = -1;
  Direct direct;
  double e2e_rate() const { return readable_secs > 0 ? static_cast<double>(load.accepted) / readable_secs : 0; }
  double ratio() const { return direct.rate > 0 ? e2e_rate() / direct.rate : 0; }
  // The backend's growth from ready to peak, and how much of it is more than
  // DuckDB kept for the same rows in the direct baseline.
  double growth_mib() const { return peak_mib >= 0 && ready_mib >= 0 ? peak_mib - ready_mib : -1; }
  double beyond_mib() const { return growth_mib() >= 0 && direct.growth_mib >= 0 ? growth_mib() - direct.growth_mib : -1; }
};

CaseResult RunCase(const LoadSpec& spec, const Options& o) {
  CaseResult out;
  out.spec = spec;
  Backend backend(o.backend);
  const auto t0 = Clock::now();
  Load load(backend, spec, backend.log_dir());
  std::optional<LoadResult> sent;
  auto overdue = [&] { return SecondsSince(t0) > o.timeout_secs; };
  for (;;) {
    if (!sent && load.Done()) sent = load.Wait();
    const auto stats = backend.StorageStats();
    if (stats.value("batchErrs", int64_t{0}) > 0) Die("the writer failed to append a batch: " + stats.dump());
    if (sent && stats.value("written", int64_t{0}) >= sent->accepted) break;
    if (overdue()) Die("records not written in time: " + stats.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto written_at = Clock::now();
  out.load = *sent;
  if (spec.signal == "logs") {
    while (backend.LogCount() < sent->accepted) {
      if (overdue()) Die("logs not readable in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const auto readable_at = Clock::now();
  // Timed from the first request, not from the start of the load generator.
  const auto first_request = sent->started.value_or(t0);
  out.written_secs = std::chrono::duration<double>(written_at - first_request).count();
  out.readable_secs = std::chrono::duration<double>(readable_at - first_request).count();
  out.peak_mib = backend.PeakMiB();
  out.ready_mib = backend.ReadyMiB();
  backend.Stop();

  const std::string table = spec.signal == "logs" ? "logs" : "spans";
  out.direct = DirectInChild(backend.db_path(), table, sent->accepted, backend.log_dir());
  return out;
}

void PrintHeader() {
  std::printf("%9s %-5s %-4s %11s %9s %10s %11s %11s %6s %9s %7s %7s %7s\n", "records", "kind", "via", "accepted/s",
              "written", "readable", "e2e rec/s", "direct/s", "ratio", "peak MiB", "growth", "duckdb", "beyond");
}

void PrintRow(const CaseResult& r) {
  std::printf("%9lld %-5s %-4s %11.0f %8.2fs %9.2fs %11.0f %11.0f %6.3f %9.1f %7.1f %7.1f %7.1f\n",
              static_cast<long long>(r.load.accepted), r.spec.signal.c_str(), r.spec.transport.c_str(),
              r.load.rate(), r.written_secs, r.readable_secs, r.e2e_rate(), r.direct.rate, r.ratio(), r.peak_mib,
              r.growth_mib(), r.direct.growth_mib, r.beyond_mib());
  if (r.load.failed_requests > 0 || r.load.rejected > 0) {
    std::printf("          %lld failed requests, %lld rejected records; first error: %s\n",
                static_cast<long long>(r.load.failed_requests), static_cast<long long>(r.load.rejected),
                r.load.first_error.c_str());
  }
  std::fflush(stdout);
}


}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  if (!o.direct_from.empty()) return RunDirectChild(o);
  {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    self_path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv[0]);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("end-to-end ingestion: %d records a request, %d connections, writer batch %lld, %u CPU(s)\n",
              o.batch, o.conns, static_cast<long long>(storage::kDefaultBatchSize),
              std::thread::hardware_concurrency());
  std::printf("e2e rec/s = records / time until all are readable; direct/s = the same rows appended on one thread\n");
  std::printf("growth = backend's peak - its memory once ready; duckdb = growth of the direct appends of the same rows;\n"
              "beyond = growth - duckdb: what the ingestion path holds (MiB)\n\n");
  PrintHeader();

  // Runs in the order count, transport, signal, repeated as a whole so that
  // the repeats of one case are spread over the run.
  std::map<std::pair<std::string, int64_t>, std::vector<CaseResult>> by_case;
  for (int rep = 0; rep < o.repeat; ++rep) {
    for (int64_t count : o.counts) {
      for (const auto& transport : o.transports) {
        for (const auto& signal : o.signals) {
          LoadSpec spec{.signal = signal, .transport = transport, .count = count, .batch = o.batch, .conns = o.conns};
          CaseResult r = RunCase(spec, o);
          PrintRow(r);
          by_case[{signal + " over " + transport, count}].push_back(std::move(r));
        }
      }
    }
  }

  std::printf("\nby case, the median of %d run(s): end-to-end / direct (target >= 0.9), peak memory and what the\n"
              "ingestion path holds beyond DuckDB's own growth:\n",
              o.repeat);
  bool all_met = true;
  for (const auto& [key, runs] : by_case) {
    auto median_of = [&](auto field) {
      std::vector<double> xs;
      for (const CaseResult& r : runs) xs.push_back(field(r));
      return Median(std::move(xs));
    };
    const double ratio = median_of([](const CaseResult& r) { return r.ratio(); });
    all_met = all_met && ratio >= 0.9;
    std::printf("  %-15s %8lld: ratio %.3f, peak %6.1f MiB, duckdb %6.1f MiB, beyond %5.1f MiB\n", key.first.c_str(),
                static_cast<long long>(key.second), ratio, median_of([](const CaseResult& r) { return r.peak_mib; }),
                median_of([](const CaseResult& r) { return r.direct.growth_mib; }),
                median_of([](const CaseResult& r) { return r.beyond_mib(); }));
  }
  std::printf("goal of 0.9 %s\n", all_met ? "met in every case" : "MISSED");
  curl_global_cleanup();
  return 0;
}
