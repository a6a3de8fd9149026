// Pull-source throughput.
//
// Tailer: a writer thread appends log lines to a file as fast as it can
// while a file source (started through the pull manager, polling every
// 100 ms) follows it into a real store; the rate is lines stored per second,
// from the first line written until the last is in the table. Its baseline,
// in the same run, is the store writer's own rate for the same records
// (InsertLog of the entries the tailer would build, on one thread).
//
// Scraper: one scrape of a large exposition body served over loopback, from
// the request until every sample is in the table; the baseline is the
// writer's rate for the same points (InsertMetric of the parsed samples with
// their labels, on one thread).
//
// The parser's own rate over the same body is printed too.
//
// Every measurement runs in a child process of its own with a fresh database
// file, so each reports its own peak memory; the runs alternate so that a
// busy machine slows all of them alike. Prints the medians and the ratios.
//
//   pull_throughput                                 # 200k lines, 200k samples, 3 runs
//   pull_throughput --lines 500000 --samples 500000 --reps 5
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/strings.h"
#include "netutil/http_server.h"
#include "netutil/listener.h"
#include "pull/manager.h"
#include "pull/prometheus.h"
#include "storage/db.h"
#include "support/flags.h"
#include "support/memory.h"
#include "support/process.h"
#include "support/stats.h"

namespace {

using namespace skerrywick;
using Clock = std::chrono::steady_clock;
using bench::Median;
using common::Cat;

struct Options {
  int64_t lines = 200'000;
  int64_t samples = 200'000;
  int reps = 3;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "pull_throughput: %s\n", what.c_str());
  std::_Exit(1);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  const bool ok = bench::ParseFlagPairs(argc, argv, [&](const std::string& a, const std::string& value) {
    long long v = std::atoll(value.c_str());
    if (v <= 0) return false;
    if (a == "--lines") o.lines = v;
    else if (a == "--samples") o.samples = v;
    else if (a == "--reps") o.reps = static_cast<int>(v);
    else return false;
    return true;
  });
  if (!ok) {
    std::fprintf(stderr, "usage: %s [--lines N] [--samples N] [--reps N]\n", argv[0]);
    std::exit(2);
  }
  return o;
}

// One line of a busy service's log: mostly plain text, every fourth one JSON.
std::string Line(int64_t i) {
  if (i % 4 == 3) {
    return Cat(R"({"level":"warn","msg":"slow request","path":"/api/items/)", i % 997, R"(","duration_ms":)",
               i % 1300, "}\n");
  }
  return Cat("2026-12-16T22:50:01.", common::ZeroPad(i % 1000, 3), "Z INFO [worker-", i % 8,
             "] request handled path=/api/items/", i % 997, " status=200 duration_ms=", i % 130, "\n");
}

// A large exposition body: counters, gauges and histograms with a few labels.
std::string Exposition(int64_t samples) {
  std::string out;
  int64_t n = 0;
  for (int family = 0; n < samples; ++family) {
    std::string name = Cat("app_metric_", family);
    const char* type = family % 3 == 0 ? "counter" : family % 3 == 1 ? "gauge" : "histogram";
    out += Cat("# HELP ", name, " A metric.\n# TYPE ", name, " ", type, "\n");
    for (int series = 0; series < 1000 && n < samples; ++series) {
      std::string labels = Cat("method=\"GET\",path=\"/api/items/", series, "\",status=\"200\"");
      if (family % 3 == 2) {
        out += Cat(name, "_bucket{", labels, ",le=\"0.5\"} ", series, "\n");
        out += Cat(name, "_sum{", labels, "} ", series * 3, ".25\n");
        out += Cat(name, "_count{", labels, "} ", series + 1, "\n");
        n += 3;
      } else {
        out += Cat(name, "{", labels, "} ", series, ".5\n");
        ++n;
      }
    }
  }
  return out;
}

// Counts what reaches the store.
class CountingSink : public storage::TelemetrySink {
 public:
  explicit CountingSink(storage::DB& db) : db_(db) {}
  common::Status InsertLog(storage::LogEntry e) override {
    ++count;
    return db_.InsertLog(std::move(e));
  }
  common::Status InsertMetric(storage::MetricPoint p) override {
    ++count;
    return db_.InsertMetric(std::move(p));
  }
  common::Status InsertSpan(storage::Span s) override { return db_.InsertSpan(std::move(s)); }
  std::atomic<int64_t> count{0};

 private:
  storage::DB& db_;
};

struct Outcome {
  double rate = 0;
  double peak_mib = 0;
};

std::unique_ptr<storage::DB> OpenStore(const testing::TempDir& dir) {
  auto db = storage::DB::New(dir.File("skerrywick.db"));
  if (!db) Die(db.error().message());
  return std::move(*db);
}

void Flush(storage::DB& db) {
  if (auto st = db.FlushWrites(std::chrono::minutes(10)); !st) Die(st.error().message());
}

double Rate(int64_t n, Clock::time_point start) {
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

double TailerRun(int64_t lines) {
  testing::TempDir dir;
  auto db = OpenStore(dir);
  std::string file = dir.File("app.log");
  std::ofstream(file).close();
  auto source = db->CreatePullSource(
      "bench", "file", nlohmann::json{{"paths", {file}}, {"startAt", "beginning"}, {"pollEvery", "100ms"}}, true);
  if (!source) Die(source.error().message());
  CountingSink sink(*db);
  auto pm = pull::New(*db, sink, pull::Broadcasters{});
  auto start = Clock::now();
  if (auto st = pm->Sync(); !st) Die(st.error().message());
  std::thread writer([&] {
    std::ofstream out(file, std::ios::app);
    std::string chunk;
    for (int64_t i = 0; i < lines; ++i) {
      chunk += Line(i);
      if (chunk.size() > 64 * 1024 || i + 1 == lines) {
        out << chunk << std::flush;
        chunk.clear();
      }
    }
  });
  while (sink.count.load() < lines) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Flush(*db);
  double rate = Rate(lines, start);
  writer.join();
  pm->StopAll();
  return rate;
}

double TailerDirect(int64_t lines) {
  testing::TempDir dir;
  auto db = OpenStore(dir);
  std::string file = dir.File("app.log");
  auto start = Clock::now();
  for (int64_t i = 0; i < lines; ++i) {
    std::string line = Line(i);
    line.pop_back();
    auto d = pull::decodeStructuredLine(line, "info");
    storage::LogEntry e{.Timestamp = common::Now(),
                        .Severity = std::move(d.severity),
                        .Body = std::move(d.body),
                        .Attributes = common::StringMap{{"log.file.path", file}, {"skerrywick.pull.source", "bench"}},
                        .ResourceName = "app.log",
                        .CollectorID = "local"};
    if (auto st = db->InsertLog(std::move(e)); !st) Die(st.error().message());
  }
  Flush(*db);
  return Rate(lines, start);
}

// Serves `body` at /metrics on loopback while alive.
class BodyServer {
 public:
  explicit BodyServer(std::string body) : body_(std::move(body)) {
    auto srv = netutil::HttpServer::Create([this](const netutil::HttpRequest&, netutil::ResponseWriter& w) {
      w.SetHeader("Content-Type", "text/plain; version=0.0.4");
      (void)w.Write(200, body_);
    });
    if (!srv) Die(srv.error().message());
    server_ = std::move(*srv);
    auto l = netutil::Listen("127.0.0.1:0", false);
    if (!l) Die(l.error().message());
    url = Cat("http://127.0.0.1:", l->port, "/metrics");
    thread_ = std::thread([this, l = std::move(l->listener)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  ~BodyServer() {
    (void)server_->Shutdown(Clock::now() + std::chrono::seconds(5));
    thread_.join();
  }
  std::string url;

 private:
  std::string body_;
  std::unique_ptr<netutil::HttpServer> server_;
  std::thread thread_;
};

double ScrapeRun(int64_t samples) {
  testing::TempDir dir;
  auto db = OpenStore(dir);
  BodyServer server(Exposition(samples));
  auto source = db->CreatePullSource("bench", "prometheus", nlohmann::json{{"url", server.url}}, true);
  if (!source) Die(source.error().message());
  CountingSink sink(*db);
  auto scraper = pull::PromScraper::New(std::make_shared<pull::Sink>(sink, *db, pull::Broadcasters{}, *source));
  if (!scraper) Die(scraper.error().message());
  common::Context ctx;
  auto start = Clock::now();
  (*scraper)->scrapeOnce(ctx);
  Flush(*db);
  double rate = Rate(sink.count.load(), start);
  if (sink.count.load() != samples) Die(Cat("stored ", sink.count.load(), " of ", samples, " samples"));
  return rate;
}

double ScrapeDirect(int64_t samples) {
  testing::TempDir dir;
  auto db = OpenStore(dir);
  pull::ParseResult parsed = pull::parseExposition(Exposition(samples));
  auto start = Clock::now();
  common::Time now = common::Now();
  for (auto& s : parsed.Samples) {
    common::StringMap labels = std::move(s.Labels);
    labels["job"] = "skerrywick-pull";
    labels["instance"] = "127.0.0.1:9100";
    labels["skerrywick.pull.source"] = "bench";
    storage::MetricPoint p{.Name = s.Name, .Labels = std::move(labels), .Timestamp = now, .Value = s.Value,
                           .Type = pull::storageMetricType(s.Type), .CollectorID = "local"};
    if (auto st = db->InsertMetric(std::move(p)); !st) Die(st.error().message());
  }
  Flush(*db);
  return Rate(static_cast<int64_t>(parsed.Samples.size()), start);
}

// The parser alone over the same body, samples per second (what a scrape
// spends before it stores anything).
double ParseOnly(int64_t samples) {
  std::string body = Exposition(samples);
  auto start = Clock::now();
  pull::ExpositionParser parser;
  for (std::size_t i = 0; i < body.size(); i += 64 * 1024) parser.Feed(std::string_view(body).substr(i, 64 * 1024));
  if (auto st = parser.Finish(false); !st) Die(st.error().message());
  return Rate(static_cast<int64_t>(parser.result().Samples.size()), start);
}

// Runs `fn` in a child process; its rate and the child's peak memory.
Outcome InChild(double (*fn)(int64_t), int64_t n) {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe failed");
  std::fflush(nullptr);  // the child must not print what the parent had buffered
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    Outcome o{.rate = fn(n), .peak_mib = bench::PeakRSSMiB()};
    if (write(fds[1], &o, sizeof o) != sizeof o) std::_Exit(1);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  ssize_t got = read(fds[0], &o, sizeof o);
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof o || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a measurement failed");
  return o;
}

struct Series {
  std::vector<double> rates, peaks;
  void Add(const Outcome& o) {
    rates.push_back(o.rate);
    peaks.push_back(o.peak_mib);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  std::printf("pull throughput: %lld lines, %lld samples, median of %d run(s), %u CPU(s)\n",
              static_cast<long long>(o.lines), static_cast<long long>(o.samples), o.reps,
              std::thread::hardware_concurrency());
  Series tail_direct, tail, scrape_direct, scrape, parse;
  std::vector<double> tail_ratio, scrape_ratio;
  for (int r = 0; r < o.reps; ++r) {
    tail_direct.Add(InChild(TailerDirect, o.lines));
    tail.Add(InChild(TailerRun, o.lines));
    scrape_direct.Add(InChild(ScrapeDirect, o.samples));
    scrape.Add(InChild(ScrapeRun, o.samples));
    parse.Add(InChild(ParseOnly, o.samples));
    tail_ratio.push_back(tail.rates.back() / tail_direct.rates.back());
    scrape_ratio.push_back(scrape.rates.back() / scrape_direct.rates.back());
    std::printf("run %d: tailer %.0f/s (writer %.0f/s), scraper %.0f/s (writer %.0f/s)\n", r + 1, tail.rates.back(),
                tail_direct.rates.back(), scrape.rates.back(), scrape_direct.rates.back());
  }
  std::printf("\n%-36s %12s %10s %10s\n", "path", "records/s", "ratio", "peak MiB");
  auto row = [](const char* name, const Series& s, double base) {
    std::printf("%-36s %12.0f %10.3f %10.1f\n", name, Median(s.rates), Median(s.rates) / base, Median(s.peaks));
  };
  row("writer, log records (baseline)", tail_direct, Median(tail_direct.rates));
  row("file tailer, growing file", tail, Median(tail_direct.rates));
  row("writer, metric points (baseline)", scrape_direct, Median(scrape_direct.rates));
  row("prometheus scraper, one body", scrape, Median(scrape_direct.rates));
  row("exposition parser alone", parse, Median(scrape_direct.rates));
  std::printf("\nmedian of the runs' own ratios: tailer %.3f, scraper %.3f\n", Median(tail_ratio), Median(scrape_ratio));
  return 0;
}
