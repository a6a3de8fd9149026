// The detectors over a real store with a fixed window: when each fires, what
// it says, and when it stays silent.
#include <functional>

#include "common/strings.h"
#include "improvements/detectors.h"
#include "improvements/engine.h"
#include "store_fixture.h"

namespace skerrywick::improvements {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::StoreFixture;

const Time kEnd = At("2026-03-01T11:00:00Z");
const Time kStart = kEnd - 1h;
const Time kIn = At("2026-03-01T10:30:00Z");

std::shared_ptr<const Detector> ByKind(std::string_view kind) {
  for (auto& d : DefaultDetectors()) {
    if (d->Kind() == kind) return d;
  }
  return nullptr;
}

// What one finding must hold; empty fields are not checked.
struct Want {
  std::string id;
  std::string description;
  StringMap meta;  // these keys with these values
};

class DetectorsTest : public StoreFixture {
 public:
  Config cfg = DefaultConfig();

  common::Result<std::vector<Finding>> Run(std::string_view kind) {
    auto d = ByKind(kind);
    if (!d) return common::Fail(common::Cat("no detector ", kind));
    return d->Detect(ScanContext{.q = db(), .start = kStart, .end = kEnd, .cfg = cfg});
  }
};

struct Case {
  const char* name;
  const char* kind;
  std::function<void(DetectorsTest&)> seed;
  std::vector<Want> want;
};

std::string Hex(std::string_view s) { return hashScope(s); }

TEST_F(DetectorsTest, FiringAndSilentCases) {
  const std::string long_body = std::string(79, 'x') + "\xC3\xA9" + std::string(150, 'y');  // é across byte 80
  const Case cases[] = {
      {"30 of 100 lines share a body", "noisy_logs",
       [](DetectorsTest& t) {
         t.AddLogs(30, kIn, "  cache miss  ");
         for (int i = 0; i < 70; ++i) t.AddLogs(1, kIn, "line " + std::to_string(i));
       },
       {{"noisy_logs:" + Hex("  cache miss  "),
         "A single log line accounts for 30% of log volume (30 of 100 lines): \"cache miss\"",
         {{"body", "cache miss"}, {"count", "30"}, {"total", "100"}, {"percent", "30"}}}}},
      {"99 lines of one body", "noisy_logs", [](DetectorsTest& t) { t.AddLogs(99, kIn, "same"); }, {}},
      {"the scan stops at the first body below the share", "noisy_logs",
       [](DetectorsTest& t) {
         t.AddLogs(40, kIn, "a");
         t.AddLogs(31, kIn, "b");
         t.AddLogs(29, kIn, "c");
       },
       {{"noisy_logs:" + Hex("a"), "", {{"percent", "40"}}}, {"noisy_logs:" + Hex("b"), "", {{"percent", "31"}}}}},
      {"long bodies are cut at a whole character", "noisy_logs",
       [&](DetectorsTest& t) { t.AddLogs(100, kIn, long_body); },
       {{"", "A single log line accounts for 100% of log volume (100 of 100 lines): \"" + std::string(79, 'x') +
                 "\xE2\x80\xA6\"",
         {{"body", long_body.substr(0, 200) + "\xE2\x80\xA6"}}}}},
      {"half DEBUG/TRACE", "useless_logs",
       [](DetectorsTest& t) {
         t.AddLogs(25, kIn, "d", "debug");
         t.AddLogs(25, kIn, "t", "TRACE");
         t.AddLogs(50, kIn, "i", "INFO");
       },
       {{"useless_logs:debug",
         "DEBUG/TRACE logs make up 50% of log volume (50 of 100). These rarely carry production signal and "
         "inflate storage.",
         {{"debug", "50"}, {"total", "100"}, {"percent", "50"}}}}},
      {"49 of 100 DEBUG", "useless_logs",
       [](DetectorsTest& t) {
         t.AddLogs(49, kIn, "d", "DEBUG");
         t.AddLogs(51, kIn, "i", "INFO");
       },
       {}},
      {"half the errors untraced", "missing_trace_context",
       [](DetectorsTest& t) {
         t.AddLogs(100, kIn, "e", "ERROR");
         t.AddLogs(100, kIn, "e", "fatal", "trace-1");
       },
       {{"missing_trace_context:errors",
         "50% of ERROR/FATAL logs (100 of 200) have no trace_id, so they can't be correlated to a trace during "
         "debugging.",
         {{"errorsNoTrace", "100"}, {"errorTotal", "200"}, {"percent", "50"}}}}},
      {"19 untraced errors", "missing_trace_context", [](DetectorsTest& t) { t.AddLogs(19, kIn, "e", "ERROR"); }, {}},
      {"api-key and an address", "sensitive_data",
       [](DetectorsTest& t) {
         t.AddLogs(2, kIn, "sent api-key=abc to bob@example.com");
         t.AddLogs(1, kIn, "plain line");
         t.AddLogs(1, kIn - 2h, "old password=x");
       },
       {{"sensitive_data:" + Hex("%api_key%"),
         "2 log line(s) look like they contain a API key. Logging secrets/PII is a compliance and security risk.",
         {{"kind", "API key"}, {"count", "2"}}},
        {"sensitive_data:" + Hex("%@%.%"), "", {{"kind", "email address"}, {"count", "2"}}}}},
      {"a JWT, a JSON password and a PEM key", "sensitive_data",
       [](DetectorsTest& t) {
         t.AddLogs(1, kIn, "Bearer EYJhbGciOi");
         t.AddLogs(1, kIn, R"({"user":"u","password":"p"})");
         t.AddLogs(1, kIn, "-----BEGIN RSA PRIVATE KEY-----");
       },
       {{"sensitive_data:" + Hex("%eyj%"), "", {{"kind", "JWT token"}}},
        {"sensitive_data:" + Hex("%password\":%"), "", {{"kind", "password field"}}},
        {"sensitive_data:" + Hex("%-----begin%private%"), "", {{"kind", "private key"}}}}},
      {"a metric that is always zero", "broken_metric",
       [](DetectorsTest& t) {
         t.AddMetric("queue.depth", kIn, 0);
         t.AddMetric("queue.depth", kIn + 1s, 0);
         t.AddMetric("cpu", kIn, 0);
         t.AddMetric("cpu", kIn + 1s, 0.5);
       },
       {{"broken_metric:" + Hex("queue.depth"),
         "Metric \"queue.depth\" reported 2 datapoints in the window but every value was 0 \xE2\x80\x94 usually a "
         "broken instrument or wiring bug.",
         {{"metric", "queue.depth"}, {"points", "2"}}}}},
      {"stale after 15 minutes, not at the cutoff", "stale_metric",
       [](DetectorsTest& t) {
         t.AddMetric("at.cutoff", kEnd - 15min, 1);
         t.AddMetric("older", kEnd - 15min - 1s, 1);
       },
       {{"stale_metric:" + Hex("older"),
         "Metric \"older\" has received no datapoints since 2026-03-01T10:44:59Z \xE2\x80\x94 it may have stopped "
         "reporting.",
         {{"metric", "older"}, {"lastSeen", "2026-03-01T10:44:59Z"}}}}},
      {"two names of one thing; a name that is only a suffix", "duplicate_metrics",
       [](DetectorsTest& t) {
         t.AddMetric("app_jobs_total", kIn, 1);
         t.AddMetric("app.jobs.count", kIn, 1);
         t.AddMetric("total", kIn, 1);
         t.AddMetric("other", kIn, 1);
       },
       {{"duplicate_metrics:" + Hex("appjobs"),
         "These metrics look like they track the same thing: app.jobs.count, app_jobs_total. Consolidating "
         "avoids double-counting and confusion.",
         {{"metrics", "app.jobs.count,app_jobs_total"}}}}},
      {"a histogram and a summary are one metric each", "duplicate_metrics",
       [](DetectorsTest& t) {
         for (const char* n : {"rpc_seconds_sum", "rpc_seconds_count", "rpc_seconds_bucket", "gc_duration",
                               "gc_duration_sum", "gc_duration_count", "jobs_count"}) {
           t.AddMetric(n, kIn, 1);
         }
       },
       {}},
      {"a histogram beside a gauge of the same thing", "duplicate_metrics",
       [](DetectorsTest& t) {
         for (const char* n : {"latency_ms_bucket", "latency_ms_count", "latency_ms_sum", "latency"}) {
           t.AddMetric(n, kIn, 1);
         }
       },
       {{"duplicate_metrics:" + Hex("latency"), "", {{"metrics", "latency,latency_ms"}}}}},
      {"50 distinct values of one label", "high_cardinality_label",
       [](DetectorsTest& t) {
         for (int i = 0; i < 50; ++i) {
           t.AddMetric("http.requests", kIn, 1, StringMap{{"user.id", std::to_string(i)}, {"method", "GET"}});
         }
       },
       {{"high_cardinality_label:" + Hex("http.requests|user.id"),
         "Label \"user.id\" on metric \"http.requests\" has 50 distinct values \xE2\x80\x94 high cardinality "
         "explodes time-series storage and query cost.",
         {{"metric", "http.requests"}, {"label", "user.id"}, {"distinct", "50"}}}}},
      {"49 distinct values", "high_cardinality_label",
       [](DetectorsTest& t) {
         for (int i = 0; i < 49; ++i) t.AddMetric("m", kIn, 1, StringMap{{"id", std::to_string(i)}});
       },
       {}},
      {"5% of spans fail and no rule covers errors", "suggested_alert",
       [](DetectorsTest& t) {
         t.AddSpans(100, 5, kIn);
         t.AddRule("log", "FATAL");           // the seeded fatal rule does not cover errors
         t.AddRule("log", "error");           // the engine compares severities exactly
         t.AddRule("log", "ERROR", false);    // disabled
         t.AddRule("metric", "ERROR");        // not a log rule
       },
       {{"suggested_alert:error_rate",
         "Span error rate is 5% (5 of 100) over the window but no alert rule covers error conditions.",
         {{"errorRate", "5"}, {"errors", "5"}, {"total", "100"}}}}},
      {"an enabled log rule on ERROR", "suggested_alert",
       [](DetectorsTest& t) {
         t.AddSpans(100, 50, kIn);
         t.AddRule("log", "ERROR");
       },
       {}},
      {"49 spans", "suggested_alert", [](DetectorsTest& t) { t.AddSpans(49, 49, kIn); }, {}},
      {"4% of spans fail", "suggested_alert", [](DetectorsTest& t) { t.AddSpans(100, 4, kIn); }, {}},
      {"a poller tracing every call", "root_client_spans",
       [](DetectorsTest& t) {
         for (int i = 0; i < 60; ++i) {
           t.AddSpan("p" + std::to_string(i), "ps" + std::to_string(i), "", "worker", "poll queue", "CLIENT", kIn);
         }
         for (int i = 0; i < 20; ++i) {
           t.AddSpan("r" + std::to_string(i), "ra" + std::to_string(i), "", "worker", "GET /", "SERVER", kIn);
           t.AddSpan("r" + std::to_string(i), "rb" + std::to_string(i), "ra" + std::to_string(i), "worker", "db",
                     "CLIENT", kIn);
         }
       },
       {{"root_client_spans:worker:poll queue",
         "75% of traces from worker (60 of 80) are a single client span named \"poll queue\" with no parent. A "
         "background loop starts a new trace on every call, and those traces fill the Traces list with no request "
         "in them.",
         {{"service", "worker"}, {"operation", "poll queue"}, {"spanKind", "CLIENT"}, {"dbSystem", ""},
          {"traces", "60"}, {"serviceTraces", "80"}, {"percent", "75"}}}}},
      {"database singles without a service", "root_client_spans",
       [](DetectorsTest& t) {
         for (int i = 0; i < 50; ++i) {
           t.AddSpan("d" + std::to_string(i), "ds" + std::to_string(i), "", "", "SELECT", "INTERNAL", kIn, "OK",
                     StringMap{{"db.system", "sqlite"}});
         }
       },
       {{"root_client_spans::SELECT", "100% of traces from  (50 of 50) are a single sqlite span named \"SELECT\"...",
         {{"dbSystem", "sqlite"}, {"spanKind", "INTERNAL"}}}}},
      {"singles under half of the service's traces", "root_client_spans",
       [](DetectorsTest& t) {
         for (int i = 0; i < 50; ++i) {
           t.AddSpan("p" + std::to_string(i), "ps" + std::to_string(i), "", "api", "poll", "PRODUCER", kIn);
           t.AddSpan("r" + std::to_string(i), "ra" + std::to_string(i), "", "api", "GET /", "SERVER", kIn);
           t.AddSpan("r" + std::to_string(i), "rb" + std::to_string(i), "ra" + std::to_string(i), "api", "x",
                     "CLIENT", kIn);
         }
         t.AddSpan("q", "q1", "", "api", "GET /", "SERVER", kIn);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    c.seed(*this);
    Flush();
    auto got = Run(c.kind);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Finding& f = (*got)[i];
      const Want& w = c.want[i];
      EXPECT_EQ(f.Kind, c.kind);
      EXPECT_FALSE(f.AI);
      ASSERT_TRUE(f.Meta && !f.Meta->empty());
      if (!w.id.empty()) { EXPECT_EQ(f.ID, w.id); }
      if (w.description.ends_with("...")) {
        EXPECT_TRUE(f.Description.starts_with(w.description.substr(0, w.description.size() - 3))) << f.Description;
      } else if (!w.description.empty()) {
        EXPECT_EQ(f.Description, w.description);
      }
      for (const auto& [k, v] : w.meta) EXPECT_EQ(f.Meta->count(k) ? f.Meta->at(k) : "<absent>", v) << k;
    }
  }
}

// The fixed parts of each detector's findings.
TEST_F(DetectorsTest, FixedTexts) {
  AddLogs(100, kIn, "ERROR body", "ERROR");
  AddLogs(1, kIn, "user@example.com");
  AddMetric("zero", kIn, 0);
  for (int i = 0; i < 50; ++i) {
    AddSpan("t" + std::to_string(i), "s" + std::to_string(i), "", "w", "op", "CLIENT", kIn, i < 5 ? "ERROR" : "OK");
  }
  Flush();
  struct Fixed {
    const char* kind;
    const char* impact;
    const char* source;
    const char* action;
    const char* title;
    const char* recommendation;
  };
  const Fixed fixed[] = {
      {"noisy_logs", "med", "logs", "add_drop_rule", "Noisy log line dominating volume",
       "Add a drop or sampling rule for this repetitive line to cut log volume and cost."},
      {"missing_trace_context", "high", "logs", "add_trace_context", "Error logs missing trace context",
       "Propagate trace context into your logger so error logs carry the active trace_id."},
      {"sensitive_data", "high", "logs", "redact", "Possible sensitive data in logs",
       "Redact this field at the collector before storage, and stop logging it at the source."},
      {"broken_metric", "med", "metrics", "review", "Flatlined metric (always zero)",
       "Verify the metric is wired to a real source; a permanently-zero series is rarely intentional."},
      {"suggested_alert", "high", "traces", "create_alert", "Sustained error rate with no alert",
       "Create an alert on ERROR severity so this is caught automatically next time."},
      {"root_client_spans", "med", "traces", "add_drop_rule", "Background call traced as one-span traces",
       "Do not start a root span for the background call. Add a span filter in the SDK, or drop root spans named "
       "\"op\" at the collector."},
  };
  for (const auto& x : fixed) {
    SCOPED_TRACE(x.kind);
    auto got = Run(x.kind);
    ASSERT_TRUE(got && !got->empty());
    const Finding& f = got->front();
    EXPECT_EQ(f.Impact, x.impact);
    EXPECT_EQ(f.Source, x.source);
    EXPECT_EQ(f.Action, x.action);
    EXPECT_EQ(f.Title, x.title);
    EXPECT_EQ(f.Recommendation, x.recommendation);
  }
}

TEST_F(DetectorsTest, AQueryFailureIsTheDetectorsError) {
  ASSERT_TRUE(db().Close());
  for (const auto& d : DefaultDetectors()) {
    auto got = d->Detect(ScanContext{.q = db(), .start = kStart, .end = kEnd, .cfg = cfg});
    EXPECT_FALSE(got) << d->Kind();
  }
}

// The volume and the top bodies are two reads; records arriving between them
// must not make one body more than all of them.
TEST(NoisyLogs, ABodyIsNeverMoreThanTheVolume) {
  class Racing final : public Querier {
   public:
    common::Result<std::vector<storage::MetricWindowStats>> AllMetricNames() override { return {}; }
    common::Result<storage::LogVolumeStats> LogVolume(Time, Time) override {
      return storage::LogVolumeStats{.Total = 100};
    }
    common::Result<int64_t> LogsMatching(Time, Time, const std::string&) override { return 0; }
    common::Result<std::vector<storage::LabelCardinality>> MetricLabelCardinality(Time, Time, int64_t) override {
      return {};
    }
    common::Result<std::vector<storage::MetricWindowStats>> MetricStats(Time, Time) override { return {}; }
    common::Result<std::vector<storage::RootClientSpanGroup>> RootClientSpanTraces(Time, Time, int64_t) override {
      return {};
    }
    common::Result<std::pair<int64_t, int64_t>> SpanErrorRate(Time, Time) override { return std::pair{0, 0}; }
    common::Result<std::vector<storage::LogBodyCount>> TopLogBodies(Time, Time, int64_t) override {
      return std::vector<storage::LogBodyCount>{{"spam", 130}};
    }
    common::Result<std::vector<storage::AlertRule>> GetAlertRules(bool) override { return {}; }
  } q;
  Config cfg = DefaultConfig();
  auto got = ByKind("noisy_logs")->Detect(ScanContext{.q = q, .start = kStart, .end = kEnd, .cfg = cfg});
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ((*got)[0].Description, "A single log line accounts for 100% of log volume (100 of 100 lines): \"spam\"");
  EXPECT_EQ((*got)[0].Meta->at("count"), "100");
}

TEST(DetectorText, TruncateAndPercent) {
  EXPECT_EQ(truncate("  short  ", 80), "short");
  EXPECT_EQ(truncate("abcdef", 3), "abc\xE2\x80\xA6");
  // "€" is three bytes: a cut inside it keeps none of it.
  EXPECT_EQ(truncate("ab\xE2\x82\xAC" "cd", 3), "ab\xE2\x80\xA6");
  EXPECT_EQ(truncate("ab\xE2\x82\xAC" "cd", 4), "ab\xE2\x80\xA6");
  EXPECT_EQ(truncate("ab\xE2\x82\xAC" "cd", 5), "ab\xE2\x82\xAC\xE2\x80\xA6");
  EXPECT_EQ(truncate("\xE2\x82\xAC\xE2\x82\xAC", 2), "\xE2\x80\xA6");
  EXPECT_EQ(pct(0.3), "30");
  EXPECT_EQ(pct(0.306), "31");
  EXPECT_EQ(pct(0.125), "12") << "halves round to even, as %.0f does";
  EXPECT_EQ(pct(1), "100");
}

TEST(DetectorText, MetricNamesAndFamilies) {
  EXPECT_EQ(normalizeMetricName("request_duration_seconds_count"), "requestduration");
  EXPECT_EQ(normalizeMetricName("App.Jobs.Count"), "appjobs");
  EXPECT_EQ(normalizeMetricName("total"), "");
  EXPECT_EQ(normalizeMetricName("naïve_bytes"), "nave");
  EXPECT_EQ(metricFamilies({"a_bucket", "a_count", "a_sum", "b_count", "c", "c_sum", "d_total"}),
            (std::vector<std::string>{"a", "b_count", "c", "d_total"}));
}

}  // namespace
}  // namespace skerrywick::improvements
