// The improvements engine's analysis queries over a real store.
#include <utility>

#include "records_fixture.h"

namespace skerrywick::storage {
namespace {

using common::Time;
using testutil::At;
using testutil::StoreTest;
using namespace std::chrono_literals;

// Queries below use the hour from kStart up to kEnd; the log test shows a record at kStart is
// inside it and one at kEnd is not.
const Time kStart = At("2026-03-01T10:00:00Z");
const Time kEnd = At("2026-03-01T11:00:00Z");

class AnalysisTest : public StoreTest {
 protected:
  // Body defaults to "b" and the trace ID to empty, which LogVolume counts as untraced. A failed
  // ASSERT here returns only from this helper, so the calling test keeps running.
  void Log(Time at, std::string severity, std::string body = "b", std::string trace = "") {
    ASSERT_TRUE(db().InsertLog(LogEntry{.Timestamp = at, .Severity = std::move(severity), .Body = std::move(body),
                                        .TraceID = std::move(trace)}));
  }
  // Leaving labels as nullopt gives a point with no labels, which the label-cardinality test
  // relies on.
  void Metric(std::string name, Time at, double value, std::optional<StringMap> labels = std::nullopt) {
    ASSERT_TRUE(db().InsertMetric(MetricPoint{.Name = std::move(name), .Labels = std::move(labels), .Timestamp = at,
                                              .Value = value}));
  }
  // A span; `attrs` absent stores the text null.
  void Span(std::string trace, std::string id, std::string parent, std::string service, std::string name,
            std::string kind, Time at = At("2026-03-01T10:30:00Z"), std::optional<StringMap> attrs = std::nullopt,
            std::string status = "OK") {
    // Start and end are both `at`, so every span has zero length; the default time lies inside the
    // test window.
    ASSERT_TRUE(db().InsertSpan(storage::Span{.TraceID = std::move(trace), .SpanID = std::move(id),
                                              .ParentSpanID = std::move(parent), .Name = std::move(name),
                                              .ServiceName = std::move(service), .StartTime = at, .EndTime = at,
                                              .Status = std::move(status), .Kind = std::move(kind),
                                              .Attributes = std::move(attrs)}));
  }
};

// Every query succeeds on empty tables and yields zero counts or empty lists rather than an error,
// even with a limit of 0 or a minimum of 1.
TEST_F(AnalysisTest, EmptyTables) {
  EXPECT_EQ(db().LogVolume(kStart, kEnd).value().Total, 0);
  // A lone % matches every body, so this counts all logs in the window.
  EXPECT_EQ(db().LogsMatching(kStart, kEnd, "%").value(), 0);
  EXPECT_EQ(db().SpanErrorRate(kStart, kEnd).value(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(db().TopLogBodies(kStart, kEnd, 0).value().empty());
  EXPECT_TRUE(db().MetricStats(kStart, kEnd).value().empty());
  EXPECT_TRUE(db().AllMetricNames().value().empty());
  EXPECT_TRUE(db().MetricLabelCardinality(kStart, kEnd, 1).value().empty());
  EXPECT_TRUE(db().RootClientSpanTraces(kStart, kEnd, 1).value().empty());
}

// Of the eight logs, the one at kEnd and the one a microsecond before kStart fall outside, leaving
// 6. Severity is matched without regard to case: error, Error and FATAL make ErrorTotal 3, debug
// and TRACE make DebugTotal 2, and WARN counts only toward Total.
TEST_F(AnalysisTest, LogCountsOverTheHalfOpenWindow) {
  Log(kStart, "error", "at start");                       // inside
  Log(kEnd, "ERROR", "at end");                           // outside
  Log(kStart + 1s, "Error", "traced", "t1");
  Log(kStart + 2s, "FATAL", "untraced", "");
  Log(kStart + 3s, "debug");
  Log(kStart + 4s, "TRACE");
  Log(kStart + 5s, "WARN");
  Log(kStart - 1us, "ERROR", "before");
  Flush();
  LogVolumeStats v = db().LogVolume(kStart, kEnd).value();
  EXPECT_EQ(v.Total, 6);
  EXPECT_EQ(v.ErrorTotal, 3);
  EXPECT_EQ(v.DebugTotal, 2);
  // The error and FATAL logs have an empty trace ID; the Error log carries t1, so 2 remain
  // untraced.
  EXPECT_EQ(v.ErrorNoTrace, 2);
}

TEST_F(AnalysisTest, TopBodiesAndPatterns) {
  // 25 distinct bodies seen once each, plus three more bodies, make 28 groups, more than the
  // default limit.
  for (int i = 0; i < 25; ++i) Log(kStart, "INFO", "body " + std::to_string(i));
  for (int i = 0; i < 3; ++i) Log(kStart, "INFO", "the api-key is k");
  Log(kStart, "INFO", "user Bob@Example.com");
  Log(kStart, "INFO", R"({"Password":"x"})");
  Flush();
  auto top = db().TopLogBodies(kStart, kEnd, 0).value();
  // A limit of 0 falls back to 20 rows; the body seen three times sorts first.
  ASSERT_EQ(top.size(), 20u) << "20 by default";
  EXPECT_EQ(top[0].Body, "the api-key is k");
  EXPECT_EQ(top[0].Count, 3);
  EXPECT_EQ(db().TopLogBodies(kStart, kEnd, 2).value().size(), 2u);

  // LIKE's _ matches any one character, so it matches the hyphen in api-key; without it, apikey
  // matches nothing.
  EXPECT_EQ(db().LogsMatching(kStart, kEnd, "%api_key%").value(), 3);
  EXPECT_EQ(db().LogsMatching(kStart, kEnd, "%apikey%").value(), 0);
  EXPECT_EQ(db().LogsMatching(kStart, kEnd, "%@%.%").value(), 1);
  // The stored body spells Password with a capital P, so the match ignores case.
  EXPECT_EQ(db().LogsMatching(kStart, kEnd, "%password\":%").value(), 1);
  // The window starting at kEnd holds none of the logs stamped at kStart.
  EXPECT_EQ(db().LogsMatching(kEnd, kEnd + 1h, "%").value(), 0);
}

// The point two hours before kStart is left out of the window stats but still appears in
// AllMetricNames.
TEST_F(AnalysisTest, MetricStatsInTheWindowAndOverall) {
  Metric("zero", kStart, 0);
  Metric("zero", kStart + 1s, 0);
  Metric("live", kStart, 0);
  Metric("live", kStart + 2s, 5);
  Metric("old", kStart - 2h, 1);
  Flush();
  auto window = db().MetricStats(kStart, kEnd).value();
  ASSERT_EQ(window.size(), 2u);
  // Rows are ordered by name, so live comes before zero. Of live's two points only the 5 is
  // non-zero, and LastSeen is the later timestamp.
  EXPECT_EQ(window[0].Name, "live");
  EXPECT_EQ(window[0].Points, 2);
  EXPECT_EQ(window[0].NonZero, 1);
  EXPECT_EQ(window[0].LastSeen, kStart + 2s);
  EXPECT_EQ(window[1].Name, "zero");
  EXPECT_EQ(window[1].NonZero, 0);

  // AllMetricNames takes no window, so old joins and sits between live and zero in name order.
  auto all = db().AllMetricNames().value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Name, "old");
  EXPECT_EQ(all[1].Points, 1);
  EXPECT_EQ(all[1].NonZero, 0);
  EXPECT_EQ(all[1].LastSeen, kStart - 2h);
}

// Keys are taken literally: JSON-path characters neither fail the statement
// nor read another key; label text that is no object counts as no labels.
TEST_F(AnalysisTest, LabelKeysAreTakenLiterally) {
  // Each key gets a different value in each of three points, so every key has 3 distinct values;
  // "same" keeps one value throughout.
  const std::vector<std::string> keys = {"$x", "$[", "/a", "$.a", "", "a\"b", "service.version", "a"};
  for (int i = 0; i < 3; ++i) {
    StringMap labels;
    for (const auto& k : keys) labels[k] = k + std::to_string(i);
    labels["same"] = "1";
    Metric("m", kStart + std::chrono::seconds(i), 1, labels);
  }
  // A point without labels, and the raw rows below, add no values to any key.
  Metric("m", kStart, 1);  // no labels
  // Raw SQL stores label text that is not a JSON object, plus an object whose "a" is null, all at
  // kStart.
  Exec("INSERT INTO metrics (name, labels, timestamp, value) VALUES "
       "('m', 'not json', ?, 1), ('m', '[1,2]', ?, 1), ('m', '\"text\"', ?, 1), ('m', '{\"a\": null}', ?, 1)",
       {kStart, kStart, kStart, kStart});
  Flush();
  // Three distinct values clear a minimum of 2 but not 4, and "same" with its single value does
  // not clear 2.
  auto rows = db().MetricLabelCardinality(kStart, kEnd, 2);
  ASSERT_TRUE(rows) << rows.error().message();
  std::map<std::string, int64_t> got;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.Metric, "m");
    got[r.Label] = r.Distinct;
  }
  std::map<std::string, int64_t> want;
  for (const auto& k : keys) want[k] = 3;
  EXPECT_EQ(got, want) << "\"same\" has one value, a null value does not count";
  EXPECT_EQ(db().MetricLabelCardinality(kStart, kEnd, 4).value().size(), 0u);
}

// In the window, traces p0 to p4, d0, d1 and x2 each have one root span. c1's span has a parent,
// i1 is INTERNAL without db.system, s1 has two spans, and x1 does not count toward the send group.
TEST_F(AnalysisTest, RootClientSpanGroups) {
  const Time in = At("2026-03-01T10:30:00Z");
  // Five one-span client traces of "poll" in "worker", one of them with its
  // own span outside the window (still a single).
  for (int i = 0; i < 4; ++i) Span("p" + std::to_string(i), "ps" + std::to_string(i), "", "worker", "poll", "CLIENT");
  Span("p4", "ps4", "", "worker", "poll", "CLIENT");
  // This second span of p4 starts one second after kEnd, so inside the window p4 still has one
  // span.
  Span("p4", "ps4-late", "ps4", "worker", "late", "INTERNAL", kEnd + 1s);
  // A server trace of "worker" with two spans: counted for the service only.
  Span("s1", "s1a", "", "worker", "GET /", "SERVER");
  // A CLIENT poll span with a parent is not a root. It still makes s1 a worker trace, and its
  // ERROR status is the one error in SpanErrorRate.
  Span("s1", "s1b", "s1a", "worker", "poll", "CLIENT", in, std::nullopt, "ERROR");
  // A SERVER span with a db.system attribute alone in its trace is a single.
  for (int i = 0; i < 2; ++i) {
    Span("d" + std::to_string(i), "ds" + std::to_string(i), "", "", "SELECT", "SERVER", in,
         StringMap{{"db.system", "postgresql"}});
  }
  // Not singles: a child span, an INTERNAL root without db.system.
  Span("c1", "c1a", "missing-parent", "worker", "poll", "CLIENT");
  Span("i1", "i1a", "", "worker", "tick", "INTERNAL", in, StringMap{{"db", "x"}});
  // Raw SQL writes SQL NULL into parent, service and kind; x2 has an empty parent, a NULL service
  // and kind PRODUCER.
  Exec("INSERT INTO spans (trace_id, span_id, parent_span_id, name, service_name, start_time, end_time, "
       "duration_ns, status, attributes, kind) VALUES ('x1', 'x1a', NULL, 'send', NULL, ?, ?, 0, 'OK', 'not json', NULL),"
       " ('x2', 'x2a', '', 'send', NULL, ?, ?, 0, 'OK', NULL, 'PRODUCER')",
       {in, in, in, in});
  Flush();

  auto groups = db().RootClientSpanTraces(kStart, kEnd, 1);
  ASSERT_TRUE(groups) << groups.error().message();
  // Groups come out as poll (5 traces), SELECT (2) and send (1).
  ASSERT_EQ(groups->size(), 3u);
  const RootClientSpanGroup& poll = (*groups)[0];
  EXPECT_EQ(poll.ServiceName, "worker");
  EXPECT_EQ(poll.Operation, "poll");
  EXPECT_EQ(poll.Kind, "CLIENT");
  EXPECT_EQ(poll.DBSystem, "");
  EXPECT_EQ(poll.Traces, 5);
  // ServiceTraces counts every trace in the window with a span of the group's service, whatever
  // its shape.
  EXPECT_EQ(poll.ServiceTraces, 8);  // p0..p4, s1, c1, i1
  const RootClientSpanGroup& select = (*groups)[1];
  EXPECT_EQ(select.ServiceName, "");
  EXPECT_EQ(select.Operation, "SELECT");
  EXPECT_EQ(select.DBSystem, "postgresql");
  EXPECT_EQ(select.Traces, 2);
  EXPECT_EQ(select.ServiceTraces, 2);
  const RootClientSpanGroup& send = (*groups)[2];
  EXPECT_EQ(send.ServiceName, "");
  EXPECT_EQ(send.Operation, "send");
  EXPECT_EQ(send.Kind, "PRODUCER");
  EXPECT_EQ(send.Traces, 1);
  EXPECT_EQ(send.ServiceTraces, 2) << "null service names match each other";

  // A minimum of 5 traces keeps only the poll group.
  EXPECT_EQ(db().RootClientSpanTraces(kStart, kEnd, 5).value().size(), 1u);
  // 13 spans lie in the window (all but ps4-late), and only s1b has status ERROR.
  EXPECT_EQ(db().SpanErrorRate(kStart, kEnd).value(), (std::pair<int64_t, int64_t>{13, 1}));
}

// After Close each query fails. The message names the query before the store-closed cause, and Is
// still finds kErrStoreClosed through that wrapping.
TEST_F(AnalysisTest, FailuresCarryTheirContext) {
  ASSERT_TRUE(db().Close());
  EXPECT_EQ(db().LogVolume(kStart, kEnd).error().message(), "failed to compute log volume: store closed");
  EXPECT_EQ(db().SpanErrorRate(kStart, kEnd).error().message(), "failed to compute span error rate: store closed");
  EXPECT_TRUE(db().TopLogBodies(kStart, kEnd, 5).error().Is(kErrStoreClosed));
}

}  // namespace
}  // namespace skerrywick::storage
