// The dashboard views: window parsing, volume per bucket, service health and
// the summary, over chosen timestamps.
#include <chrono>
#include <numeric>

#include "records_fixture.h"
#include "storage/dashboard.h"

namespace skerrywick::storage {
namespace {

using common::Time;
using testutil::At;
using testutil::StoreTest;
using namespace std::chrono_literals;

using DashboardTest = StoreTest;

// Half a minute past the minute, so a window ending here starts mid-bucket: for one hour, Start is
// 09:00:30 and the first bucket, 09:00:00, is only partly inside it.
const Time kNow = At("2026-03-01T10:00:30Z");

TEST(DashboardWindowParse, DurationsDaysAndFallbacks) {
  struct Case {
    std::string raw;
    std::chrono::nanoseconds want;
    int64_t bucket;
    std::string label;
  };
  // Bucket width is the window in seconds over 60, but never below 60. For example, 90 minutes
  // gives 5400 / 60 = 90, while 15 minutes would give 15 and is raised to 60. An accepted text is
  // kept as the label, and an empty text is labelled by its one-hour duration. "0.5h" is accepted,
  // but a fractional day such as "1.5d" falls back.
  const Case cases[] = {
      {"", 1h, 60, "1h0m0s"},
      {"1h", 1h, 60, "1h"},
      {"15m", 15min, 60, "15m"},
      {"90s", 90s, 60, "90s"},
      {"0.5h", 30min, 60, "0.5h"},
      {"1h30m", 90min, 90, "1h30m"},
      {"6h", 6h, 360, "6h"},
      {"11h", 11h, 660, "11h"},
      {"24h", 24h, 1440, "24h"},
      {"168h", 168h, 10080, "168h"},
      {"7d", 168h, 10080, "7d"},
      {"1d", 24h, 1440, "1d"},
      {"60000d", 24h * 60000, 1440 * 60000, "60000d"},
      // Fall back to one hour, shown under the text given.
      {"0s", 1h, 60, "0s"},
      {"0", 1h, 60, "0"},
      {"0d", 1h, 60, "0d"},
      {"-5m", 1h, 60, "-5m"},
      {"abc", 1h, 60, "abc"},
      {"7 d", 1h, 60, "7 d"},
      {"+7d", 1h, 60, "+7d"},
      {"1.5d", 1h, 60, "1.5d"},
      {"2000000h", 1h, 60, "2000000h"},              // the window before starts too early
      {"70000d", 1h, 60, "70000d"},                  // likewise
      {"99999999999999999999h", 1h, 60, "99999999999999999999h"},  // overflows while parsing
      {"99999999999999999999d", 1h, 60, "99999999999999999999d"},
  };
  // Every case is parsed against the fixed kNow, so End must equal it and Start must lie exactly
  // one duration earlier.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    DashboardWindow w = parseDashboardWindowAt(c.raw, kNow);
    EXPECT_EQ(w.Duration, c.want);
    EXPECT_EQ(w.BucketSecs, c.bucket);
    EXPECT_EQ(w.label(), c.label);
    EXPECT_EQ(w.Raw, c.raw);
    EXPECT_EQ(w.End, kNow);
    EXPECT_EQ(w.Start, kNow - c.want);
  }
  // The wall-clock variant cannot be pinned, so only a lower bound on End and the width of the
  // default window are checked. `before` is read first, so End cannot precede it.
  const Time before = common::Now();
  DashboardWindow now = ParseDashboardWindow("");
  EXPECT_GE(now.End, before);
  EXPECT_EQ(now.End - now.Start, 1h);
}

// Totals one count field over all buckets, with the field chosen by pointer to member, e.g.
// &VolumeBucket::Logs.
int64_t Sum(const std::vector<VolumeBucket>& buckets, int64_t VolumeBucket::*field) {
  return std::accumulate(buckets.begin(), buckets.end(), int64_t{0},
                         [&](int64_t acc, const VolumeBucket& b) { return acc + b.*field; });
}

TEST_F(DashboardTest, VolumeOfAnEmptyHour) {
  auto v = db().DashboardVolume(parseDashboardWindowAt("", kNow));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Window, "1h0m0s");
  EXPECT_EQ(v->BucketSecs, 60);
  // Start 09:00:30 floors to 09:00:00 and End 10:00:30 floors to 10:00:00. Both ends are included,
  // so 60 one-minute steps give 61 buckets.
  ASSERT_EQ(v->Buckets.size(), 61u);
  EXPECT_EQ(v->Buckets.front().Timestamp, At("2026-03-01T09:00:00Z"));
  EXPECT_EQ(v->Buckets.back().Timestamp, At("2026-03-01T10:00:00Z"));
  for (size_t i = 1; i < v->Buckets.size(); ++i) {
    EXPECT_EQ(v->Buckets[i].Timestamp - v->Buckets[i - 1].Timestamp, 60s);
    EXPECT_EQ(v->Buckets[i].Logs + v->Buckets[i].Metrics + v->Buckets[i].Traces, 0);
  }
}

TEST_F(DashboardTest, VolumeCountsEachTableInItsBucket) {
  const DashboardWindow w = parseDashboardWindowAt("1h", kNow);
  // At the start: counted, in the first (partial) bucket. At the end: not.
  for (Time t : {w.Start, w.Start + 29s, At("2026-03-01T09:30:00Z"), At("2026-03-01T09:30:59.999999Z"), w.End,
                 w.Start - 1us}) {
    // The six times are 09:00:30, 09:00:59, 09:30:00, 09:30:59.999999, 10:00:30 and
    // 09:00:29.999999. The last two lie at End and just before Start, so four logs fall in the
    // window.
    ASSERT_TRUE(db().InsertLog({.Timestamp = t, .Severity = "INFO", .Body = "x"}));
  }
  ASSERT_TRUE(db().InsertMetric({.Name = "m", .Timestamp = At("2026-03-01T09:30:00Z"), .Value = 1}));
  // One microsecond before End still counts and lands in the last, partial bucket at 10:00:00.
  ASSERT_TRUE(db().InsertMetric({.Name = "m", .Timestamp = w.End - 1us, .Value = 1}));
  // The span starts at 09:31 but ends an hour after the window, and it is expected in bucket 31,
  // so spans are bucketed by their start time.
  ASSERT_TRUE(db().InsertSpan({.TraceID = "t", .SpanID = "s1", .Name = "op", .StartTime = At("2026-03-01T09:31:00Z"),
                               .EndTime = w.End + 1h, .Status = "OK"}));
  Flush();

  auto v = db().DashboardVolume(w);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->Buckets.size(), 61u);
  EXPECT_EQ(v->Buckets[0].Logs, 2);  // 09:00:30 and 09:00:59
  EXPECT_EQ(v->Buckets[30].Timestamp, At("2026-03-01T09:30:00Z"));
  EXPECT_EQ(v->Buckets[30].Logs, 2);
  EXPECT_EQ(v->Buckets[30].Metrics, 1);
  EXPECT_EQ(v->Buckets[31].Traces, 1);
  EXPECT_EQ(v->Buckets[60].Metrics, 1);
  // Bucket 60 has no logs because the log written exactly at End is outside the window.
  EXPECT_EQ(v->Buckets[60].Logs, 0);
  EXPECT_EQ(Sum(v->Buckets, &VolumeBucket::Logs), 4);
  EXPECT_EQ(Sum(v->Buckets, &VolumeBucket::Metrics), 2);
  EXPECT_EQ(Sum(v->Buckets, &VolumeBucket::Traces), 1);
}

// Odd bucket widths, and windows reaching back before the buckets' origin
// (Monday 2000-01-03), keep every counted bucket on the grid.
TEST_F(DashboardTest, VolumeGridHoldsEveryCountedBucket) {
  struct Case {
    const char* window;
    Time now;
    Time first_bucket;
  };
  // In the second case the 660-second buckets and a start at 18:00 on 2000-01-02 put Start 360
  // minutes before the origin. Flooring onto the grid goes earlier, to 33 × 11 = 363 minutes
  // before it, which is 17:57. In the third case Start is 7200 minutes before the origin, and 43 ×
  // 168 = 7224 minutes gives 23:36 the day before.
  const Case cases[] = {
      {"11h", kNow, At("2026-02-28T23:00:00Z")},
      {"11h", At("2000-01-03T05:00:00Z"), At("2000-01-02T17:57:00Z")},
      {"7d", At("2000-01-05T00:00:00Z"), At("1999-12-28T23:36:00Z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " at " + common::FormatRFC3339(c.now));
    // The store outlives each loop pass, so the previous case's logs are cleared first.
    Exec("DELETE FROM logs");
    const DashboardWindow w = parseDashboardWindowAt(c.window, c.now);
    // Start and Start + 1s share the first bucket, which is why it must hold two of the four logs.
    for (Time t : {w.Start, w.Start + 1s, w.Start + w.Duration / 2, w.End - 1us}) {
      ASSERT_TRUE(db().InsertLog({.Timestamp = t, .Severity = "INFO", .Body = "x"}));
    }
    Flush();
    auto v = db().DashboardVolume(w);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_FALSE(v->Buckets.empty());
    EXPECT_EQ(v->Buckets.front().Timestamp, c.first_bucket);
    EXPECT_LE(v->Buckets.front().Timestamp, w.Start);
    EXPECT_GT(v->Buckets.front().Timestamp + std::chrono::seconds(w.BucketSecs), w.Start);
    // Sixty bucket widths cover 61 or 62 grid buckets, depending on where Start and End fall
    // between grid lines.
    EXPECT_GE(v->Buckets.size(), 61u);
    EXPECT_LE(v->Buckets.size(), 62u);
    EXPECT_EQ(Sum(v->Buckets, &VolumeBucket::Logs), 4);
    EXPECT_EQ(v->Buckets.front().Logs, 2);
  }
}

TEST_F(DashboardTest, ServiceHealth) {
  const DashboardWindow w = parseDashboardWindowAt("1h", kNow);
  int n = 0;
  // Each span of a service starts i seconds after Start and lasts i + 1 ms, so durations run from
  // 1 to count ms. The first `errors` spans get ERROR, and n keeps span ids unique across
  // services.
  auto spans = [&](const char* service, int count, int errors) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(db().InsertSpan({.TraceID = "t", .SpanID = "s" + std::to_string(n++), .Name = "op",
                                   .ServiceName = service, .StartTime = w.Start + std::chrono::seconds(i),
                                   .DurationNs = (i + 1) * 1'000'000, .Status = i < errors ? "ERROR" : "OK"}));
    }
  };
  spans("crit", 100, 5);
  spans("warn", 100, 1);
  spans("ok", 100, 0);
  // These two empty-named spans join the NULL-service row written below, making three spans with
  // one error under the "" service.
  spans("", 2, 1);
  // This span starts one microsecond before Start, so its error must not reach the "ok" service.
  ASSERT_TRUE(db().InsertSpan({.TraceID = "t", .SpanID = "old", .Name = "op", .ServiceName = "ok",
                               .StartTime = w.Start - 1us, .Status = "ERROR"}));
  ASSERT_TRUE(db().InsertSpan({.TraceID = "t", .SpanID = "lower", .Name = "op", .ServiceName = "zz",
                               .StartTime = w.Start, .Status = "error"}));
  Flush();
  // Written through SQL after the flush so that service_name is stored as NULL.
  Exec("INSERT INTO spans (trace_id, span_id, name, service_name, start_time, end_time, duration_ns, status) "
       "VALUES ('t', 'null-service', 'op', NULL, ?, ?, 0, 'OK')",
       {w.Start, w.Start});

  auto h = db().DashboardServices(w);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Window, "1h");
  struct Want {
    const char* service;
    int64_t spans, errors;
    double rate;
    const char* status;
  };
  // The expected order fits span count descending, with ties broken by name. A rate of 0.05 reads
  // "crit" and 0.01 reads "warn". RequestsMin is the span count over the 60 minutes of the window.
  const Want want[] = {
      {"crit", 100, 5, 0.05, "crit"}, {"ok", 100, 0, 0, "ok"},   {"warn", 100, 1, 0.01, "warn"},
      {"", 3, 1, 1.0 / 3, "crit"},    {"zz", 1, 0, 0, "ok"},  // status "error" is not an error
  };
  ASSERT_EQ(h->Services.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const ServiceHealth& s = h->Services[i];
    SCOPED_TRACE(s.Service);
    EXPECT_EQ(s.Service, want[i].service);
    EXPECT_EQ(s.SpanCount, want[i].spans);
    EXPECT_EQ(s.ErrorCount, want[i].errors);
    EXPECT_DOUBLE_EQ(s.ErrorRate, want[i].rate);
    EXPECT_EQ(s.Status, want[i].status);
    EXPECT_DOUBLE_EQ(s.RequestsMin, static_cast<double>(want[i].spans) / 60);
  }
  // Linear interpolation at rank 0.95 × 99 = 94.05 falls between the 95th and 96th durations, 95
  // and 96 ms, giving 95.05.
  EXPECT_DOUBLE_EQ(h->Services[0].P95LatencyMs, 95.05);  // interpolated over 1..100 ms

  // A window a day earlier holds no spans and yields an empty list rather than an error.
  auto empty = db().DashboardServices(parseDashboardWindowAt("1h", kNow - 24h));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Services.empty());
}

TEST_F(DashboardTest, SummaryAgainstTheWindowBefore) {
  const DashboardWindow w = parseDashboardWindowAt("", kNow);
  // 120 logs at 30-second steps fill the hour, which is 2 per minute. The 6 "error" and 6 "Fatal"
  // logs give an error rate of 12 / 120 = 0.1, so severities are matched regardless of case.
  for (int i = 0; i < 120; ++i) {
    const char* severity = i < 6 ? "error" : (i < 12 ? "Fatal" : "INFO");
    ASSERT_TRUE(db().InsertLog({.Timestamp = w.Start + std::chrono::seconds(i * 30), .Severity = severity}));
  }
  // The hour before holds 60 logs, 1 per minute, with 3 errors, for a rate of 0.05; WARN does not
  // count. Deltas are current minus previous: 2 − 1 = 1 and 0.1 − 0.05.
  for (int i = 0; i < 60; ++i) {
    const char* severity = i < 3 ? "ERROR" : "WARN";
    ASSERT_TRUE(db().InsertLog({.Timestamp = w.Start - 1h + std::chrono::minutes(i), .Severity = severity}));
  }
  ASSERT_TRUE(db().InsertLog({.Timestamp = w.End, .Severity = "ERROR"}));  // not in the window
  Flush();
  // This alert fired ten days before kNow, long before the window, yet it is counted as active
  // below.
  ASSERT_TRUE(db().InsertFiredAlert({.ID = "a", .RuleID = "r", .RuleName = "n", .Message = "m",
                                     .Severity = "warning", .FiredAt = kNow - 240h}));

  auto s = db().DashboardSummary(w, ImprovementsStat{.Count = 7, .Available = true});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Window, "1h0m0s");
  EXPECT_EQ(s->Start, w.Start);
  EXPECT_EQ(s->End, w.End);
  EXPECT_DOUBLE_EQ(s->LogsPerMin, 2);
  EXPECT_DOUBLE_EQ(s->LogsPerMinDelta, 1);
  EXPECT_DOUBLE_EQ(s->ErrorRate, 0.1);
  EXPECT_DOUBLE_EQ(s->ErrorRateDelta, 0.1 - 0.05);
  EXPECT_EQ(s->ActiveAlerts, 1);
  EXPECT_EQ(s->Improvements, 7);
  EXPECT_EQ(s->ImprovementsDelta, 0);
  EXPECT_TRUE(s->ImprovementsAvailable);

  // With no logs in either window, both rates and both deltas come out as 0.
  auto quiet = db().DashboardSummary(parseDashboardWindowAt("15m", kNow - 240h), {});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->LogsPerMin, 0);
  EXPECT_EQ(quiet->LogsPerMinDelta, 0);
  EXPECT_EQ(quiet->ErrorRate, 0);
  EXPECT_EQ(quiet->ErrorRateDelta, 0);
  EXPECT_EQ(quiet->ActiveAlerts, 1);
  EXPECT_FALSE(quiet->ImprovementsAvailable);
}

TEST_F(DashboardTest, FailuresCarryTheirContext) {
  (void)db().Close();
  // After Close every read fails. The volume error keeps the store-closed kind, while the summary
  // error is prefixed with the step that failed.
  const DashboardWindow w = parseDashboardWindowAt("", kNow);
  auto v = db().DashboardVolume(w);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(kErrStoreClosed));
  auto s = db().DashboardSummary(w, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to compute log stats: store closed");
}

}  // namespace
}  // namespace skerrywick::storage
