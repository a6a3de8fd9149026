// Ingestion rate and memory as the store grows.
//
// Loads log records, then spans, into a fresh store through `InsertLog` and
// `InsertSpan` from one producer (which waits while the writer's queue is
// full, so its rate is the store's), and prints the rate of every window of
// `--window` records as the table grows, with the resident memory at the end
// of the window. Every run is a child process of its own, so that its peak
// resident memory is its own. Two variants load the same records:
//
//   new  the store as it is: a new file in the current storage format, log
//        ids time-ordered (version 7), set by the producer as the OTLP
//        receivers set them;
//   old  the baseline of earlier builds: the file is first made empty in the
//        library's oldest storage format (the store keeps the format of a
//        file that exists) and log ids are random (version 4).
//
// Spans keep their client-given random span ids in both variants; only the
// storage format differs for them. The summary compares the last window's
// rate with the first one's, and the peak memory per stored record.
//
//   ingest_growth                                   # 5M logs and 5M spans, old and new
//   ingest_growth --logs 1000000 --spans 0 --variants new --window 100000
//   ingest_growth --traced-logs 100                 # every log carries a random trace id
//   ingest_growth --times live                      # record times within a second before arrival
//
// By default the times of logs and spans are spread over the 24 hours before
// the start (as `query_latency` loads them), so inserts reach every part of
// the time indexes; with `--times live` each record's time lies within a
// second before it is inserted, as with records that arrive as they are
// made. The first window also fills the writer's queue (8192 records), which
// flatters its rate by up to 8192 / `--window`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/time.h"
#include "common/uuid.h"
#include "storage/db.h"
#include "storage/duck.h"
#include "support/backend_run.h"
#include "support/flags.h"
#include "support/memory.h"
#include "support/process.h"
#include "support/records.h"

namespace {

using namespace skerrywick;
using Clock = std::chrono::steady_clock;

struct Options {
  int64_t logs = 5'000'000;
  int64_t spans = 5'000'000;
  int64_t window = 250'000;
  int traced_logs_pct = 0;
  bool live_times = false;
  std::vector<std::string> variants{"old", "new"};
};

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--logs N] [--spans N] [--window N] [--traced-logs PERCENT] [--times spread|live]\n"
               "          [--variants old,new]\n",
               argv0);
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  const bool ok = bench::ParseFlagPairs(argc, argv, [&](const std::string& a, const std::string& v) {
    try {
      if (a == "--logs") o.logs = std::stoll(v);
      else if (a == "--spans") o.spans = std::stoll(v);
      else if (a == "--window") o.window = std::stoll(v);
      else if (a == "--traced-logs") o.traced_logs_pct = std::stoi(v);
      else if (a == "--variants") o.variants = bench::SplitList(v);
      else if (a == "--times" && (v == "spread" || v == "live")) o.live_times = v == "live";
      else return false;
    } catch (const std::exception&) {
      return false;
    }
    return true;
  });
  const bool variants_ok = !o.variants.empty() && std::all_of(o.variants.begin(), o.variants.end(), [](auto& v) {
    return v == "old" || v == "new";
  });
  if (!ok || !variants_ok || o.logs < 0 || o.spans < 0 || o.window <= 0 || o.traced_logs_pct < 0 ||
      o.traced_logs_pct > 100) {
    Usage(argv[0]);
  }
  return o;
}

void Check(const common::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::_Exit(1);
  }
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What one run reports to the parent through a pipe.
struct Summary {
  int64_t records = 0;
  double first_rate = 0;
  double last_rate = 0;
  double start_mib = 0;  // resident after opening the empty store
  double peak_mib = 0;
  double seconds = 0;    // until every record was in the table
  double file_mib = 0;
  uint64_t storage_version = 0;
};

// Loads `total` records of one kind into a fresh store, printing each window.
Summary Run(bool spans, bool old_variant, int64_t total, const Options& opt) {
  testing::TempDir dir;
  const std::string path = dir.File(storage::kDBFileName);
  if (old_variant) {
    auto made = storage::duck::Database::Open(path, storage::duck::StorageFormat::kOldest);
    Check(made ? common::Status{} : common::Fail(made.error()), "make old-format file");
  }
  auto opened = storage::DB::New(path);
  Check(opened ? common::Status{} : common::Fail(opened.error()), "open store");
  storage::DB& db = **opened;

  Summary out;
  out.records = total;
  out.start_mib = bench::ResidentMiBOf(getpid());
  const char* kind = spans ? "spans" : "logs";
  const char* variant = old_variant ? "old" : "new";
  std::mt19937_64 rng(42);
  const common::Time now = common::Now();
  const auto start = Clock::now();
  auto window_start = start;
  int64_t loaded = 0, window_from = 0, trace = 0;
  std::vector<storage::Span> pending;
  while (loaded < total) {
    if (spans) {
      if (pending.empty()) {
        pending = opt.live_times ? bench::BenchTrace(trace++, 10, common::Now(), rng, std::chrono::seconds(1))
                                 : bench::BenchTrace(trace++, 10, now, rng);
        std::reverse(pending.begin(), pending.end());  // taken from the back: root first
      }
      Check(db.InsertSpan(std::move(pending.back())), "insert span");
      pending.pop_back();
    } else {
      const bool traced = loaded % 100 < opt.traced_logs_pct;
      storage::LogEntry e = opt.live_times
                                ? bench::BenchLog(loaded, common::Now(), rng, traced, std::chrono::seconds(1))
                                : bench::BenchLog(loaded, now, rng, traced);
      e.ID = old_variant ? common::NewUUID() : common::NewUUIDv7();
      Check(db.InsertLog(std::move(e)), "insert log");
    }
    ++loaded;
    if (loaded - window_from == opt.window || loaded == total) {
      const double rate = static_cast<double>(loaded - window_from) / SecondsSince(window_start);
      if (window_from == 0) out.first_rate = rate;
      out.last_rate = rate;
      std::printf("%-5s %-3s %10lld %10.0f %10.0f\n", kind, variant, static_cast<long long>(loaded), rate,
                  bench::ResidentMiBOf(getpid()));
      std::fflush(stdout);
      window_from = loaded;
      window_start = Clock::now();
    }
  }
  Check(db.FlushWrites(std::chrono::hours(2)), "flush");
  out.seconds = SecondsSince(start);
  Check(db.Close(), "close");
  out.peak_mib = bench::PeakRSSMiB();
  if (auto v = storage::duck::FileStorageVersion(path)) out.storage_version = *v;
  std::error_code ec;
  out.file_mib = static_cast<double>(std::filesystem::file_size(path, ec)) / (1024.0 * 1024.0);
  return out;
}

// Runs `Run` in a child process and returns its summary.
Summary RunInChild(bool spans, bool old_variant, int64_t total, const Options& opt) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    close(fds[0]);
    Summary s = Run(spans, old_variant, total, opt);
    const bool sent = write(fds[1], &s, sizeof s) == static_cast<ssize_t>(sizeof s);
    std::fflush(stdout);
    std::_Exit(sent ? 0 : 1);
  }
  close(fds[1]);
  Summary s;
  const bool got = read(fds[0], &s, sizeof s) == static_cast<ssize_t>(sizeof s);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the %s run of %s failed\n", old_variant ? "old" : "new", spans ? "spans" : "logs");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  std::printf("%-5s %-3s %10s %10s %10s\n", "kind", "run", "records", "rec/s", "RSS MiB");

  struct Row {
    const char* kind;
    std::string variant;
    Summary s;
  };
  std::vector<Row> rows;
  for (bool spans : {false, true}) {
    const int64_t total = spans ? opt.spans : opt.logs;
    if (total == 0) continue;
    for (const std::string& v : opt.variants) {
      rows.push_back({spans ? "spans" : "logs", v, RunInChild(spans, v == "old", total, opt)});
    }
  }

  std::printf("\n%-5s %-3s %7s %10s %10s %10s %8s %9s %9s %10s %9s %8s\n", "kind", "run", "format", "records",
              "first/s", "last/s", "last/1st", "peak MiB", "B/record", "B/rec>open", "file MiB", "load s");
  for (const Row& r : rows) {
    const Summary& s = r.s;
    const double per = s.peak_mib * 1024 * 1024 / static_cast<double>(s.records);
    const double beyond = (s.peak_mib - s.start_mib) * 1024 * 1024 / static_cast<double>(s.records);
    std::printf("%-5s %-3s %7llu %10lld %10.0f %10.0f %8.2f %9.0f %9.0f %10.0f %9.1f %8.0f\n", r.kind,
                r.variant.c_str(), static_cast<unsigned long long>(s.storage_version),
                static_cast<long long>(s.records), s.first_rate, s.last_rate, s.last_rate / s.first_rate, s.peak_mib,
                per, beyond, s.file_mib, s.seconds);
  }
  return 0;
}
