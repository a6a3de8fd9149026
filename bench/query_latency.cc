// Query latency as the store grows.
//
// Loads log records (and once, spans) into a store in a temporary folder
// through the same inserts that ingestion uses, and after each step of growth
// times the queries behind the API's main views. Prints one row per size with
// the median milliseconds of each query.
//
// `--variant old` runs the baseline of earlier builds instead of the store as
// it is: the file is made first in the library's oldest storage format (the
// store keeps the format of a file that exists) and log ids are random
// (version 4) rather than time-ordered.
//
//   query_latency                          # 100k, 1M and 5M logs; 100k spans
//   query_latency --logs 100000,1000000 --spans 100000 --reps 7
//   query_latency --variant old            # the same against the old format and ids
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/time.h"
#include "common/uuid.h"
#include "storage/db.h"
#include "support/flags.h"
#include "support/records.h"
#include "support/stats.h"

namespace {

using namespace skerrywick;
using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<int64_t> logs{100'000, 1'000'000, 5'000'000};
  int64_t spans = 100'000;
  int reps = 5;
  bool old_variant = false;
};

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--logs N[,N...]] [--spans N] [--reps N] [--variant old|new]\n", argv0);
  std::exit(2);
}

std::vector<int64_t> ParseList(const std::string& s) {
  std::vector<int64_t> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(std::stoll(s.substr(i, j - i)));
    i = j + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  const bool ok = bench::ParseFlagPairs(argc, argv, [&](const std::string& a, const std::string& v) {
    try {
      if (a == "--logs") o.logs = ParseList(v);
      else if (a == "--spans") o.spans = std::stoll(v);
      else if (a == "--reps") o.reps = std::max(1, std::stoi(v));
      else if (a == "--variant" && (v == "old" || v == "new")) o.old_variant = v == "old";
      else return false;
    } catch (const std::exception&) {
      return false;
    }
    return true;
  });
  if (!ok) Usage(argv[0]);
  return o;
}

void Check(const common::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Median of `reps` timed runs after one untimed warm-up run.
double MedianMillis(int reps, const std::function<void()>& fn) {
  fn();
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    auto start = Clock::now();
    fn();
    ms.push_back(MillisSince(start));
  }
  return bench::Median(std::move(ms));
}

// Log records spread over the last 24 hours; one in fifty mentions a timeout.
// The store makes the ids, except that the old variant sets random ones.
void LoadLogs(storage::DB& db, int64_t from, int64_t to, common::Time now, std::mt19937_64& rng, bool old_ids) {
  for (int64_t i = from; i < to; ++i) {
    storage::LogEntry e = bench::BenchLog(i, now, rng);
    if (old_ids) e.ID = common::NewUUID();
    Check(db.InsertLog(std::move(e)), "insert log");
  }
}

// Traces of ten spans (one root, nine children) spread over the last 24 hours.
std::vector<std::string> LoadSpans(storage::DB& db, int64_t count, common::Time now, std::mt19937_64& rng) {
  std::vector<std::string> trace_ids;
  for (int64_t i = 0; i < count; i += 10) {
    auto spans = bench::BenchTrace(i / 10, std::min<int64_t>(10, count - i), now, rng);
    trace_ids.push_back(spans.front().TraceID);
    for (auto& s : spans) Check(db.InsertSpan(std::move(s)), "insert span");
  }
  return trace_ids;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseArgs(argc, argv);

  std::string tmpl = (std::filesystem::temp_directory_path() / "skw-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  int rc = 0;
  {
    const std::string path = (dir / storage::kDBFileName).string();
    if (opt.old_variant) {
      auto made = storage::duck::Database::Open(path, storage::duck::StorageFormat::kOldest);
      if (!made) {
        std::fprintf(stderr, "make old-format file: %s\n", made.error().message().c_str());
        std::filesystem::remove_all(dir);
        return 1;
      }
    }
    auto opened = storage::DB::New(path);
    if (!opened) {
      std::fprintf(stderr, "open store: %s\n", opened.error().message().c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    storage::DB& db = **opened;
    std::mt19937_64 rng(42);
    const common::Time now = common::Now();

    auto start = Clock::now();
    std::vector<std::string> trace_ids = LoadSpans(db, opt.spans, now, rng);
    Check(db.FlushWrites(std::chrono::minutes(10)), "flush");
    std::printf("loaded %lld spans in %.1f s\n", static_cast<long long>(opt.spans), MillisSince(start) / 1000);

    std::printf("%10s %8s | %14s %14s %14s %10s | %10s\n", "logs", "spans", "logs newest100", "logs text",
                "traces 1h", "trace", "load rec/s");
    int64_t loaded = 0;
    for (int64_t target : opt.logs) {
      start = Clock::now();
      LoadLogs(db, loaded, target, now, rng, opt.old_variant);
      Check(db.FlushWrites(std::chrono::minutes(30)), "flush");
      double load_s = MillisSince(start) / 1000;
      double rate = load_s > 0 ? static_cast<double>(target - loaded) / load_s : 0;
      loaded = target;

      storage::QueryLogsParams newest_params;
      newest_params.Limit = 100;
      double newest = MedianMillis(opt.reps, [&] {
        auto r = db.QueryLogs(newest_params);
        if (!r || static_cast<int64_t>(r->Logs.size()) != std::min<int64_t>(100, loaded)) std::abort();
      });
      storage::QueryLogsParams text_params = newest_params;
      text_params.Query = "timeout";
      double text = MedianMillis(opt.reps, [&] {
        if (!db.QueryLogs(text_params)) std::abort();
      });
      storage::QueryTracesParams trace_params;
      trace_params.StartTime = now - std::chrono::hours(1);
      trace_params.EndTime = now;
      double traces = MedianMillis(opt.reps, [&] {
        if (!db.QueryTraces(trace_params)) std::abort();
      });
      size_t pick = 0;
      double trace = MedianMillis(opt.reps, [&] {
        if (trace_ids.empty()) return;
        auto r = db.GetTrace(trace_ids[(pick++ * 7919) % trace_ids.size()]);
        if (!r || r->empty()) std::abort();
      });
      std::printf("%10lld %8lld | %14.2f %14.2f %14.2f %10.2f | %10.0f\n", static_cast<long long>(loaded),
                  static_cast<long long>(opt.spans), newest, text, traces, trace, rate);
      std::fflush(stdout);
    }
    if (auto st = db.Close(); !st) {
      std::fprintf(stderr, "close: %s\n", st.error().message().c_str());
      rc = 1;
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
