// The Prometheus scraper: the exposition parser, fetching over real sockets,
// the runner's records, probes, and a real exporter as the target.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>

#include "fakes.h"
#include "netutil/http_test_util.h"
#include "pull/http.h"
#include "pull/manager.h"
#include "pull/prometheus.h"
#include "support/process.h"

namespace skerrywick::pull {
namespace {

using namespace std::chrono_literals;
using netutil::testing::TestServer;
using nlohmann::json;
using skerrywick::testing::TempDir;
using testing::FakeStore;

TEST(Exposition, SampleLines) {
  auto s = parseSampleLine(R"(requests_total{code="200",path="/a\"b\\c\nd\x"} 1027 1395066363000)");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "requests_total");
  EXPECT_EQ(s->Labels.at("code"), "200");
  EXPECT_EQ(s->Labels.at("path"), "/a\"b\\c\nd\\x");
  EXPECT_EQ(s->Value, 1027);
  EXPECT_EQ(s->TimestampMillis, 1395066363000);

  // A trailing comma after the last label is accepted.
  EXPECT_TRUE(parseSampleLine(R"(m{a="1",} 2)"));
  // NaN, signed infinities and hexadecimal floats are valid values; 0x1p-2 is one times two to the
  // minus two, 0.25.
  EXPECT_TRUE(std::isnan(parseSampleLine("m NaN")->Value));
  EXPECT_EQ(parseSampleLine("m -Inf")->Value, -HUGE_VAL);
  EXPECT_EQ(parseSampleLine("m 0x1p-2")->Value, 0.25);
  // 1e-400 underflows and is taken as 0, whereas 1e400 overflows and is rejected in the table
  // below.
  EXPECT_EQ(parseSampleLine("m 1e-400")->Value, 0);

  struct Bad {
    const char* line;
    const char* message;
  };
  // Each message quotes the offending line with its inner quotes and backslashes escaped. An empty
  // label list with a trailing space still has no value. 9223372036855 fits a 64-bit integer
  // easily, but times one million it exceeds 9223372036854775807.
  const Bad bad[] = {
      {"novalue", "no value in line \"novalue\""},
      {"{a=\"1\"} 2", "empty metric name in line \"{a=\\\"1\\\"} 2\""},
      {"m{a=\"1\" 2", "line \"m{a=\\\"1\\\" 2\": unexpected \"2\" after label \"a\""},
      {"m{a=\"1\"", "line \"m{a=\\\"1\\\"\": unterminated label list"},
      {"m{a=1} 2", "line \"m{a=1} 2\": label \"a\" value is not quoted"},
      {"m{a} 2", "line \"m{a} 2\": label \"a\" has no value"},
      {"m{a=\"x} 2", "line \"m{a=\\\"x} 2\": unterminated label value"},
      {"m{} ", "no value in line \"m{} \""},
      {"m abc", "line \"m abc\": bad value \"abc\""},
      {"m 1e400", "line \"m 1e400\": bad value \"1e400\""},
      {"m 1 12x", "line \"m 1 12x\": bad timestamp \"12x\""},
      {"m 1 9223372036855", "line \"m 1 9223372036855\": timestamp \"9223372036855\" out of range"},
  };
  for (const auto& b : bad) {
    auto r = parseSampleLine(b.line);
    ASSERT_FALSE(r) << b.line;
    EXPECT_EQ(r.error().message(), b.message);
  }
  // The 106-byte line is quoted only up to its first 80 bytes, the five of m{a=" plus 75 x's, and
  // then the marker is appended. The cut is taken before escaping, so the quote inside still
  // becomes \".
  std::string long_line = "m{a=\"" + std::string(100, 'x') + "\"";
  EXPECT_EQ(parseSampleLine(long_line).error().message(),
            "line \"m{a=\\\"" + std::string(75, 'x') + "\xE2\x80\xA6\": unterminated label list");
}

TEST(Exposition, FamiliesAndErrors) {
  std::string body =
      "# HELP h A histogram.\n"
      "h_bucket{le=\"1\"} 1\n"  // before its TYPE: untyped
      "# TYPE h histogram\n"
      "h_bucket{le=\"+Inf\"} 2\nh_sum 3.5\nh_count 2\n"
      "# TYPE g gauge\ng 1\n"
      "# TYPE c COUNTER\nc_total 5\nc 6\n"
      "other_sum 1\n"
      "  \n"
      "last 7";  // no final line feed
  common::Status st;
  ParseResult r = parseExposition(body, &st);
  ASSERT_TRUE(st);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : r.Samples) got.emplace_back(s.Name, s.Type);
  // A sample takes its type only from a TYPE line seen earlier for its family. The first h_bucket
  // comes before that line and stays untyped, while h_bucket, h_sum and h_count then join family
  // h. COUNTER is stored as counter. c_total stays untyped although c is declared, and other_sum
  // has no declared family. The HELP line and the blank line yield nothing, and the last line is
  // parsed without a final line feed.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"h_bucket", ""},
                                                                    {"h_bucket", "histogram"},
                                                                    {"h_sum", "histogram"},
                                                                    {"h_count", "histogram"},
                                                                    {"g", "gauge"},
                                                                    {"c_total", ""},
                                                                    {"c", "counter"},
                                                                    {"other_sum", ""},
                                                                    {"last", ""}}));
  // Storage has three kinds: gauge stays gauge; counter, summary and histogram become sum;
  // anything else, empty included, becomes unknown.
  EXPECT_EQ(storageMetricType("gauge"), "gauge");
  for (const char* t : {"counter", "summary", "histogram"}) EXPECT_EQ(storageMetricType(t), "sum");
  for (const char* t : {"untyped", "", "info"}) EXPECT_EQ(storageMetricType(t), "unknown");

  // Twelve unparsable lines come before one good line. The good sample is still kept, but only the
  // first ten errors are recorded, so the tenth is the one for bad9.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "bad" + std::to_string(i) + "\n";
  r = parseExposition(twelve + "good 1\n", &st);
  EXPECT_EQ(r.Samples.size(), 1u);
  EXPECT_EQ(r.Errors.size(), 10u);
  EXPECT_EQ(r.Errors[9], "no value in line \"bad9\"");

  // A 1,100,000-byte line exceeds the 1048576-byte line limit. It fails the whole parse through
  // the status rather than as a per-line error, even though a valid line comes before it.
  r = parseExposition("a 1\n" + std::string(1'100'000, 'x') + "\nb 2\n", &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read exposition body: line longer than 1048576 bytes");
}

// An exposition endpoint on loopback whose answer the test sets.
class Endpoint {
 public:
  // The handler records the Accept header and counts the hit under the mutex before any hang, so a
  // test can poll hits() to learn that a request has arrived while it is still held. A hung
  // request waits until Release clears the flag or the server is stopping. The lock stays held
  // through the reply, so Set cannot change status or body during one.
  Endpoint()
      : server_([this](const netutil::HttpRequest& req, netutil::ResponseWriter& w) {
          std::unique_lock lock(mu_);
          accept_ = req.Header("Accept");
          ++hits_;
          if (hang_) {
            cv_.wait(lock, [this, &w] { return !hang_ || w.stopping(); });
          }
          w.SetHeader("Content-Type", "text/plain; version=0.0.4");
          (void)w.Write(status_, body_);
        }) {}
  // Releasing first lets any hung handler return before the members are torn down.
  ~Endpoint() { Release(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port) + "/metrics"; }
  void Set(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hang_ = false;
    cv_.notify_all();
  }
  std::string accept() {
    std::lock_guard lock(mu_);
    return accept_;
  }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  std::string body_;
  bool hang_ = false;
  std::string accept_;
  int hits_ = 0;
  // Declared last, it is built after the fields its handler touches and destroyed before them.
  TestServer server_;
};

TEST(Scrape, AnswersAndFailures) {
  Endpoint ep;
  common::Context ctx;
  ScrapeTarget target{.url = ep.url(), .timeout = 5s};
  ep.Set(200, "up 1\n");
  auto r = scrape(ctx, target);
  ASSERT_TRUE(r) << r.error().message();
  // The scraper asks for text format 0.0.4 first and accepts anything else at low preference.
  EXPECT_EQ(ep.accept(), "text/plain;version=0.0.4;q=1,*/*;q=0.1");

  const std::pair<int, const char*> cases[] = {
      {404, "HTTP 404 Not Found"},
      {500, "HTTP 500 Internal Server Error"},
  };
  for (const auto& [status, text] : cases) {
    ep.Set(status, "up 1\n");
    // An error status fails the scrape with the code and its reason phrase, prefixed by the target
    // URL.
    EXPECT_EQ(scrape(ctx, target).error().message(), "scrape " + ep.url() + ": " + text);
  }
  // A body of only HELP and TYPE lines has no samples and fails. A body in which every line fails
  // to parse fails too, and the message quotes the first parse error.
  ep.Set(200, "# HELP x y\n# TYPE x gauge\n");
  EXPECT_EQ(scrape(ctx, target).error().message(), "scrape " + ep.url() + ": response contained no metrics");
  ep.Set(200, "bad\nworse\n");
  EXPECT_EQ(scrape(ctx, target).error().message(),
            "scrape " + ep.url() + ": no metrics in response (no value in line \"bad\")");
  ep.Set(200, "a 1\n" + std::string(1'100'000, 'x') + "\n");
  EXPECT_EQ(scrape(ctx, target).error().message(),
            "scrape " + ep.url() + ": read exposition body: line longer than 1048576 bytes");

  // A body cut by the size limit loses its unfinished last line, reported
  // as a parse error; nothing of it is taken as a value.
  ep.Set(200, "first 1\nsecond 2\nthird 1234567\n");
  // max_body is 25 bytes here (7 + 1 + 8 + 1 + 8), so the body ends inside the third line as
  // "third 12". Read as a sample, that line would give 12 instead of 1234567, so it is reported
  // and dropped while the two complete lines are kept.
  target.max_body = std::string("first 1\nsecond 2\nthird 12").size();
  r = scrape(ctx, target);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Samples.size(), 2u);
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_EQ(r->Errors[0], "line \"third 12\": cut off by the body size limit");

  // Nothing is expected to listen on loopback port 1, so the scrape fails; only the prefix naming
  // the URL is checked.
  auto refused = scrape(ctx, ScrapeTarget{.url = "http://127.0.0.1:1/metrics", .timeout = 5s});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("scrape http://127.0.0.1:1/metrics: ")) << refused.error().message();
}

TEST(Scrape, TimeoutAndCancel) {
  Endpoint ep;
  ep.Hang();
  common::Context ctx;
  // The endpoint never answers, so the 200 ms timeout ends this scrape.
  auto r = scrape(ctx, ScrapeTarget{.url = ep.url(), .timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();

  // The canceller waits for the second hit, so the cancel lands while the second request is in
  // flight rather than before it starts. With an hour-long timeout, cancellation is the only way
  // out, and it is reported as kErrCancelled.
  std::thread canceller([&] {
    ASSERT_TRUE(netutil::testing::Eventually([&] { return ep.hits() >= 2; }));
    ctx.Cancel();
  });
  r = scrape(ctx, ScrapeTarget{.url = ep.url(), .timeout = std::chrono::hours(1)});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCancelled));
}

class ScraperTest : public ::testing::Test {
 protected:
  Endpoint ep;
  FakeStore store;
  common::Context ctx;
  storage::PullSource source;
  std::unique_ptr<PromScraper> scraper;

  // The given keys are merged over a config that holds only the endpoint URL. The fake store
  // serves as both of the sink's stores.
  void Start(json extra = json::object()) {
    json config = {{"url", ep.url()}};
    config.update(extra);
    source = store.Add("prom", "prometheus", config);
    auto s = PromScraper::New(std::make_shared<Sink>(store, store, Broadcasters{}, source));
    ASSERT_TRUE(s) << s.error().message();
    scraper = std::move(*s);
  }
  // Keys each stored point by name plus its encoded labels.
  std::map<std::string, storage::MetricPoint> Points() {
    std::map<std::string, storage::MetricPoint> out;
    for (const auto& p : store.Metrics()) out[p.Name + common::EncodeStringMap(p.Labels)] = p;
    return out;
  }
};

TEST_F(ScraperTest, StoresSamplesWithJobAndInstance) {
  ep.Set(200,
         "up 1\n"
         "# TYPE requests_total counter\n"
         "requests_total{code=\"200\"} 1027 1395066363000\n"
         "own{job=\"mine\",instance=\"there\"} 2\n");
  Start();
  auto before = common::Now();
  scraper->scrapeOnce(ctx);
  auto points = store.Metrics();
  ASSERT_EQ(points.size(), 3u);
  std::string instance = ep.url().substr(7, ep.url().find("/metrics") - 7);
  // Points keep exposition order. A sample without a timestamp gets the default job, its instance
  // and the source label, and is stamped with the scrape time; an untyped sample is stored as
  // unknown.
  EXPECT_EQ(points[0].Name, "up");
  EXPECT_EQ(points[0].Type, "unknown");
  EXPECT_EQ(*points[0].Labels, (common::StringMap{{"instance", instance},
                                                  {"job", "skerrywick-pull"},
                                                  {"skerrywick.pull.source", "prom"}}));
  EXPECT_GE(points[0].Timestamp, before);
  EXPECT_EQ(points[1].Type, "sum");
  // An exposition timestamp in milliseconds is used instead of the scrape time, and the counter is
  // stored as sum.
  EXPECT_EQ(points[1].Timestamp, common::FromUnixMillis(1395066363000));
  EXPECT_EQ(points[1].Labels->at("code"), "200");
  // A job or instance label set by the target wins over the added one.
  EXPECT_EQ(points[2].Labels->at("job"), "mine");
  EXPECT_EQ(points[2].Labels->at("instance"), "there");
  EXPECT_EQ(store.Get(source.ID).Status, "running");
  EXPECT_TRUE(store.Get(source.ID).LastPoll);
}

TEST_F(ScraperTest, NonFiniteSamplesAndStoreRefusals) {
  ep.Set(200, "a NaN\nb +Inf\nc 1\n");
  Start(json{{"job", "j"}});
  scraper->scrapeOnce(ctx);
  // The NaN and +Inf samples are not stored, which leaves only c.
  ASSERT_EQ(store.Metrics().size(), 1u);
  EXPECT_EQ(store.Metrics()[0].Name, "c");
  store.refuse_inserts = true;
  scraper->scrapeOnce(ctx);
  EXPECT_EQ(store.Get(source.ID).Status, "errored");
  // With every insert refused, the source turns errored; the total of 3 counts the two non-finite
  // samples as well.
  EXPECT_EQ(store.Get(source.ID).LastError, "stored 0 of 3 series: writer queue full: record dropped");
}

TEST_F(ScraperTest, StopAbortsARequestInFlight) {
  ep.Hang();
  source = store.Add("slow", "prometheus", json{{"url", ep.url()}, {"timeout", "1h"}});
  auto pm = New(store, store, Broadcasters{});
  ASSERT_TRUE(pm->Sync());
  // Stopping only after the request reaches the endpoint makes Stop abort it mid-flight.
  ASSERT_TRUE(netutil::testing::Eventually([&] { return ep.hits() >= 1; }));
  auto stopped = std::async(std::launch::async, [&] { pm->Stop(source.ID); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);  // far less than the hour
  // The unbounded wait makes sure Stop has returned before the status is read.
  stopped.wait();
  EXPECT_EQ(store.Get(source.ID).Status, "idle");
}

TEST(PromProbe, SummaryDetailAndWarnings) {
  Endpoint ep;
  std::string body;
  // Twenty-five metrics with one series each, plus a NaN second series of metric_100, make 26
  // series across 25 metrics. The probe counts the non-finite sample.
  for (int i = 0; i < 25; ++i) body += "metric_" + std::to_string(100 + i) + "{x=\"1\"} 1\n";
  body += "metric_100{x=\"2\"} NaN\n";
  for (int i = 0; i < 12; ++i) body += "oops" + std::to_string(i) + "\n";
  ep.Set(200, body);
  storage::PullSource s{.Name = "probe", .Type = "prometheus", .Config = json{{"url", ep.url()}}};
  auto deadline = std::chrono::steady_clock::now() + 15s;
  ProbeResult r = probePrometheus(common::Context{}, deadline, s);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.summary, "scraped 26 series across 25 metrics from " + ep.url());
  // Detail lists the first 20 metric names, then one line with the marker and the rest: 25 - 20 =
  // 5.
  ASSERT_EQ(r.detail.size(), 21u);
  EXPECT_EQ(r.detail[0], "metric_100");
  EXPECT_EQ(r.detail[20], "\xE2\x80\xA6 and 5 more");
  ASSERT_EQ(r.warnings.size(), 1u);
  // The twelve bad lines yield a single warning that counts 10, matching the ten-error cap, and
  // lists the errors separated by semicolons, starting with oops0.
  EXPECT_TRUE(r.warnings[0].starts_with("10 line(s) could not be parsed and were skipped: no value in line \"oops0\"; "))
      << r.warnings[0];

  s.Config = json{{"url", "http://127.0.0.1:1/metrics"}};
  r = probePrometheus(common::Context{}, deadline, s);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.summary.starts_with("scrape http://127.0.0.1:1/metrics: ")) << r.summary;

  // The probe's deadline ends a target that never answers.
  ep.Hang();
  s.Config = json{{"url", ep.url()}, {"timeout", "1h"}};
  // The one-hour scrape timeout would keep the request open; the probe's own 300 ms deadline ends
  // it instead.
  r = probePrometheus(common::Context{}, std::chrono::steady_clock::now() + 300ms, s);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.summary.find("timed out"), std::string::npos) << r.summary;
}

// Debian's node exporter as the target: its counters, gauges and summaries,
// and a histogram it serves from a text file.
TEST(NodeExporter, ScrapedIntoTypedPoints) {
  const std::string exporter = PROMETHEUS_NODE_EXPORTER;
  // PROMETHEUS_NODE_EXPORTER holds the exporter's path; the test is skipped when it is empty or
  // not executable.
  if (exporter.empty() || ::access(exporter.c_str(), X_OK) != 0) GTEST_SKIP() << "prometheus-node-exporter missing";
  TempDir dir;
  std::ofstream(dir.File("extra.prom")) << "# HELP job_seconds Job durations.\n# TYPE job_seconds histogram\n"
                                           "job_seconds_bucket{le=\"1\"} 3\njob_seconds_bucket{le=\"+Inf\"} 4\n"
                                           "job_seconds_sum 7.5\njob_seconds_count 4\n";
  std::unique_ptr<skerrywick::testing::ChildProcess> proc;
  int port = 0;
  // Each attempt takes a new free port and gives the exporter 10 s to report on stderr that it is
  // listening. A process that does not report in time is dropped and another port is tried, up to
  // five times.
  for (int attempt = 0; attempt < 5 && !proc; ++attempt) {
    port = skerrywick::testing::FreePort();
    proc = std::make_unique<skerrywick::testing::ChildProcess>(
        std::vector<std::string>{exporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                 "--collector.disable-defaults", "--collector.loadavg", "--collector.textfile",
                                 "--collector.textfile.directory=" + dir.path()},
        std::map<std::string, std::string>{}, dir.path());
    if (!proc->WaitForStderr("Listening on", 10s)) proc.reset();
  }
  ASSERT_TRUE(proc) << "the exporter did not start";

  FakeStore store;
  auto source = store.Add("node", "prometheus", json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/metrics"}});
  auto scraper = PromScraper::New(std::make_shared<Sink>(store, store, Broadcasters{}, source));
  ASSERT_TRUE(scraper);
  (*scraper)->scrapeOnce(common::Context{});
  ASSERT_EQ(store.Get(source.ID).Status, "running") << store.Get(source.ID).LastError;
  std::map<std::string, std::string> types;
  for (const auto& p : store.Metrics()) {
    types[p.Name] = p.Type;
    // Every stored point carries the default job and the exporter's host and port as instance.
    EXPECT_EQ(p.Labels->at("job"), "skerrywick-pull");
    EXPECT_EQ(p.Labels->at("instance"), "127.0.0.1:" + std::to_string(port));
  }
  EXPECT_EQ(types["node_load1"], "gauge");
  // Summary, counter and histogram families, their suffixed series included, are all stored as
  // sum.
  EXPECT_EQ(types["go_gc_duration_seconds"], "sum");        // summary
  EXPECT_EQ(types["go_gc_duration_seconds_count"], "sum");
  EXPECT_EQ(types["promhttp_metric_handler_requests_total"], "sum");  // counter
  EXPECT_EQ(types["job_seconds_bucket"], "sum");             // histogram
  EXPECT_EQ(types["job_seconds_sum"], "sum");
  // The textfile histogram has two buckets, le 1 and +Inf, and each is kept as its own series with
  // its le label.
  int buckets = 0;
  for (const auto& p : store.Metrics()) {
    if (p.Name == "job_seconds_bucket") {
      ++buckets;
      EXPECT_TRUE(p.Labels->contains("le"));
    }
  }
  EXPECT_EQ(buckets, 2);
  proc->Signal(SIGTERM);
  proc->Wait(10s);
}

}  // namespace
}  // namespace skerrywick::pull
