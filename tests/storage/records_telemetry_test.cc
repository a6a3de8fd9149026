// Logs, metric points and spans: inserts and the queries behind the API.
#include <algorithm>
#include <set>

#include "records_fixture.h"

namespace skerrywick::storage {
namespace {

using common::FromUnixMillis;
using common::Time;
using testutil::At;
using testutil::StoreTest;

using TelemetryTest = StoreTest;

std::vector<std::string> Bodies(const std::vector<LogEntry>& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs) out.push_back(l.Body);
  return out;
}

// Checks three things about InsertLog. An empty id is filled in on the stored record while the
// caller's struct is left alone. A given id is kept. The record otherwise round-trips, apart from
// the timestamp's precision and an empty collector.
TEST_F(TelemetryTest, InsertLogFillsTheIdAndKeepsTheRecord) {
  LogEntry e{.Timestamp = At("2026-03-01T10:00:00.123456789Z"),
             .Severity = "INFO",
             .Body = "hello",
             .Attributes = StringMap{{"b", "2"}, {"a", "<&>"}},
             .ResourceName = "svc"};
  ASSERT_TRUE(db().InsertLog(e));
  EXPECT_EQ(e.ID, "");  // the caller's copy keeps its empty id
  // A record with its own id and a different severity, so each of the two queries below finds
  // exactly one record.
  ASSERT_TRUE(db().InsertLog(LogEntry{.ID = "given", .Timestamp = e.Timestamp, .Severity = "WARN", .Body = "x"}));
  // The queries run only after Flush, as in every test here that reads back records it inserted.
  Flush();

  auto res = db().QueryLogs({.Severity = "INFO"});
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->Logs.size(), 1u);
  const LogEntry& got = res->Logs[0];
  // Only the length of the filled-in id is checked: 36 characters.
  EXPECT_EQ(got.ID.size(), 36u);
  // The stored .123456789 comes back as .123456. The 789 ns are dropped, not rounded, since
  // rounding would give .123457.
  EXPECT_EQ(got.Timestamp, At("2026-03-01T10:00:00.123456Z"));  // kept to the microsecond
  EXPECT_EQ(got.Attributes, e.Attributes);
  EXPECT_EQ(got.ResourceName, "svc");
  // The record was inserted with no CollectorID and reads back as "local".
  EXPECT_EQ(got.CollectorID, "local");

  res = db().QueryLogs({.Severity = "WARN"});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->Logs.size(), 1u);
  EXPECT_EQ(res->Logs[0].ID, "given");
  EXPECT_EQ(res->Logs[0].Attributes, std::nullopt);  // absent stays absent
}

// Six records, one minute apart. Newest first is therefore the reverse of the minute column, e.g.
// minute 5 ("100% done") is always listed first.
TEST_F(TelemetryTest, QueryLogsFilters) {
  const Time base = At("2026-03-01T10:00:00Z");
  struct Row {
    const char* body;
    const char* severity;
    const char* trace;
    const char* service;
    const char* collector;
    int minute;
  };
  // The bodies are chosen to probe each filter. "Error", "ERR" and "terror" contain "err" in
  // different cases, while "e-r-r" does not. "abc" and "100% done" test whether '_' and '%' act as
  // wildcards. The severities "ERROR" and "error" differ only in case.
  const Row rows[] = {
      {"Error in handler", "ERROR", "t1", "api", "", 0},
      {"ERR", "error", "", "api", "c1", 1},
      {"terror", "INFO", "t1", "web", "c1", 2},
      {"e-r-r", "INFO", "", "web", "", 3},
      {"abc", "DEBUG", "t2", "", "", 4},
      {"100% done", "INFO", "", "", "", 5},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(db().InsertLog(LogEntry{.Timestamp = base + std::chrono::minutes(r.minute),
                                        .Severity = r.severity,
                                        .Body = r.body,
                                        .ResourceName = r.service,
                                        .TraceID = r.trace,
                                        .CollectorID = r.collector}));
  }
  Flush();

  struct Case {
    const char* name;
    QueryLogsParams params;
    std::vector<std::string> want;  // newest first
  };
  // Each expected list is traced from the rows. "err" matches minutes 2, 1 and 0 but not "e-r-r".
  // "0%d" matches "100% done" because '%' spans "% ". Severity "error" finds only the lower-case
  // row, so severity is compared exactly. The "local" collector matches the four rows stored with
  // an empty collector (minutes 5, 4, 3 and 0). Both time bounds include their own minute. A
  // Time::min() start with a Time{} end returns all six, so neither bound applies.
  const Case cases[] = {
      {"substring ignores case", {.Query = "err"}, {"terror", "ERR", "Error in handler"}},
      {"underscore is a wildcard", {.Query = "a_c"}, {"abc"}},
      {"percent is a wildcard", {.Query = "0%d"}, {"100% done"}},
      {"severity is exact", {.Severity = "error"}, {"ERR"}},
      {"trace id", {.TraceID = "t1"}, {"terror", "Error in handler"}},
      {"service", {.ResourceName = "web"}, {"e-r-r", "terror"}},
      {"collector, empty stored as local", {.CollectorID = "local"}, {"100% done", "abc", "e-r-r", "Error in handler"}},
      {"start bound inclusive", {.StartTime = base + std::chrono::minutes(4)}, {"100% done", "abc"}},
      {"only an end bound", {.EndTime = base + std::chrono::minutes(1)}, {"ERR", "Error in handler"}},
      {"filters combine", {.Query = "r", .ResourceName = "api", .CollectorID = "c1"}, {"ERR"}},
      {"earliest time means no bound", {.StartTime = Time::min(), .EndTime = Time{}}, {"100% done", "abc", "e-r-r", "terror", "ERR", "Error in handler"}},
  };
  // No case sets a limit, so Total must equal the number of records returned.
  for (const auto& c : cases) {
    auto res = db().QueryLogs(c.params);
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    EXPECT_EQ(Bodies(res->Logs), c.want) << c.name;
    EXPECT_EQ(res->Total, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

// Twenty records, one second apart, with bodies "0" to "19". newest(from, n) lists n bodies
// counting down from 19 - from; e.g. newest(5, 10) is "14" down to "5".
TEST_F(TelemetryTest, QueryLogsPagesWithTheTotalCount) {
  const Time base = At("2026-03-01T10:00:00Z");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db().InsertLog(
        LogEntry{.Timestamp = base + std::chrono::seconds(i), .Severity = "INFO", .Body = std::to_string(i)}));
  }
  Flush();
  auto newest = [](int from, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::to_string(19 - from - i));
    return out;
  };
  struct Case {
    int64_t limit, offset;
    std::vector<std::string> want;
  };
  // Limits 0 and -1 both return everything. Limit 10 with offset 5 skips "19" to "15". Offset 15
  // with no limit leaves "4" to "0". Offset 30 is past the end and gives an empty page.
  const Case cases[] = {
      {0, 0, newest(0, 20)}, {-1, 0, newest(0, 20)}, {10, 5, newest(5, 10)}, {0, 15, newest(15, 5)}, {5, 30, {}},
  };
  for (const auto& c : cases) {
    auto res = db().QueryLogs({.Limit = c.limit, .Offset = c.offset});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(Bodies(res->Logs), c.want) << "limit " << c.limit << " offset " << c.offset;
    // Total is the count of all matches, whatever the limit and offset.
    EXPECT_EQ(res->Total, 20);
  }
}

// What each reader makes of map text that the writer would never store.
TEST_F(TelemetryTest, MapTextReadsBackByTheReadersRules) {
  // One stored text for the map column, and what the log reader, the span reader and the
  // metric-label reader should each return for it.
  struct Case {
    std::optional<std::string> stored;  // nullopt: SQL NULL
    std::optional<StringMap> log, span, labels;
  };
  const StringMap obj{{"k", "v"}};
  // The three readers disagree. An empty text is absent for logs and labels but an empty map for
  // spans. A non-string value, an array or non-JSON gives an empty map for logs and spans but
  // absent labels. SQL NULL gives spans an empty map and makes the other two reads fail.
  const Case cases[] = {
      {R"({"k":"v"})", obj, obj, obj},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, StringMap{}, std::nullopt},
      {R"({"k":1})", StringMap{}, StringMap{}, std::nullopt},
      {"[1,2]", StringMap{}, StringMap{}, std::nullopt},
      {"not json", StringMap{}, StringMap{}, std::nullopt},
      {std::nullopt, std::nullopt, StringMap{}, std::nullopt},  // log and labels: the read fails
  };
  const Time t = At("2026-03-01T10:00:00Z");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string id = std::to_string(i);
    // A missing stored text is bound as std::monostate, which puts NULL into the column.
    duck::Value text = c.stored ? duck::Value(*c.stored) : duck::Value(std::monostate{});
    // The logs and metrics tables are emptied each round, so these queries see only this case's
    // row. Spans are not emptied, but GetTrace(id) finds only this case's span because each round
    // uses its own trace id.
    Exec("DELETE FROM logs");
    Exec("DELETE FROM metrics");
    // Raw SQL goes around InsertLog, InsertMetric and InsertSpan, so texts those writers would
    // never produce reach the readers.
    Exec("INSERT INTO logs VALUES (?, ?, 'INFO', 'b', ?, '', '', '', 'local')", {id, t, text});
    Exec("INSERT INTO metrics VALUES ('m', ?, ?, 1.0, 'gauge', 'local')", {text, t});
    Exec("INSERT INTO spans VALUES (?, ?, '', 'op', 'svc', ?, ?, 0, 'OK', ?, 'local', '')", {id, id, t, t, text});

    auto logs = db().QueryLogs({});
    // Start and end are both t, and the single point at t is still expected, so both bounds
    // include t.
    auto series = db().QueryMetrics({.StartTime = t, .EndTime = t});
    auto spans = db().GetTrace(id);
    ASSERT_TRUE(spans) << spans.error().message();
    ASSERT_EQ(spans->size(), 1u);
    EXPECT_EQ((*spans)[0].Attributes, c.span) << "case " << i;
    // With NULL, the span case has already passed above. The log and metric reads must fail, with
    // these exact message prefixes.
    if (!c.stored) {
      ASSERT_FALSE(logs);
      EXPECT_TRUE(logs.error().message().starts_with("failed to scan log row: ")) << logs.error().message();
      ASSERT_FALSE(series);
      EXPECT_TRUE(series.error().message().starts_with("failed to scan metric row: ")) << series.error().message();
      continue;
    }
    ASSERT_TRUE(logs) << logs.error().message();
    ASSERT_EQ(logs->Logs.size(), 1u);
    EXPECT_EQ(logs->Logs[0].Attributes, c.log) << "case " << i;
    ASSERT_TRUE(series) << series.error().message();
    ASSERT_EQ(series->size(), 1u);
    EXPECT_EQ((*series)[0].Labels, c.labels) << "case " << i;
  }
}

// The first record has no service, and the result must then be absent rather than an empty list.
TEST_F(TelemetryTest, LogServiceNamesAreAbsentWhenNoneAndSortedOtherwise) {
  ASSERT_TRUE(db().InsertLog(LogEntry{.Timestamp = At("2026-03-01T10:00:00Z"), .Body = "no service"}));
  Flush();
  auto none = db().GetLogServiceNames();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  for (const char* s : {"web", "api", "web", "Zeta"}) {
    ASSERT_TRUE(db().InsertLog(LogEntry{.Timestamp = At("2026-03-01T10:00:00Z"), .ResourceName = s}));
  }
  Flush();
  auto names = db().GetLogServiceNames();
  ASSERT_TRUE(names);
  ASSERT_TRUE(names->has_value());
  // Duplicates collapse, and "Zeta" sorts before "api" because upper-case letters come first in
  // byte order.
  EXPECT_EQ(**names, (std::vector<std::string>{"Zeta", "api", "web"}));
}

// An empty store gives an empty list, not an error. After that there is one entry per name, sorted
// by name. "cpu", stored as unknown, sum and gauge, must come back as gauge. "mem", stored with an
// empty type, comes back as "unknown".
TEST_F(TelemetryTest, MetricNamesPreferAKnownType) {
  auto empty = db().GetMetricNames();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  const std::pair<const char*, const char*> points[] = {
      {"cpu", "unknown"}, {"cpu", "sum"}, {"cpu", "gauge"}, {"mem", ""}, {"disk", "sum"}, {"apdex", "gauge"}};
  for (const auto& [name, type] : points) {
    ASSERT_TRUE(db().InsertMetric(MetricPoint{.Name = name, .Timestamp = At("2026-03-01T10:00:00Z"), .Type = type}));
  }
  Flush();
  auto names = db().GetMetricNames();
  ASSERT_TRUE(names) << names.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : *names) got.emplace_back(m.Name, m.Type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"apdex", "gauge"}, {"cpu", "gauge"}, {"disk", "sum"}, {"mem", "unknown"}}));
}

// Three seconds times two label sets times two collectors gives 12 points. These must form 4
// series of 3 points each, ascending by time.
TEST_F(TelemetryTest, QueryMetricsGroupsSeriesByNameLabelsAndCollector) {
  const Time base = At("2026-03-01T10:00:00Z");
  const StringMap a{{"host", "a"}}, b{{"host", "b"}};
  // Inserted newest first so that the ascending order comes from the query.
  for (int i = 2; i >= 0; --i) {
    for (const auto* labels : {&a, &b}) {
      for (const char* collector : {"c1", "c2"}) {
        ASSERT_TRUE(db().InsertMetric(MetricPoint{.Name = "http.requests",
                                                  .Labels = *labels,
                                                  .Timestamp = base + std::chrono::seconds(i),
                                                  .Value = static_cast<double>(i),
                                                  .Type = "sum",
                                                  .CollectorID = collector}));
      }
    }
  }
  // Two series whose "name|labels|collector" texts are the same.
  ASSERT_TRUE(db().InsertMetric(MetricPoint{.Name = "zq|null", .Timestamp = base, .Value = 1, .CollectorID = "c"}));
  // Following the comment above: "zq|null" with labels "null" and collector "c" joins to
  // "zq|null|null|c". "zq" with labels "null" and collector "null|c" joins to the same text.
  // Expecting two series shows the grouping does not depend on that joined text.
  ASSERT_TRUE(db().InsertMetric(MetricPoint{.Name = "zq", .Timestamp = base, .Value = 2, .CollectorID = "null|c"}));
  // This point lies two hours after base, outside every one-hour window below.
  ASSERT_TRUE(db().InsertMetric(MetricPoint{.Name = "outside", .Timestamp = base + std::chrono::hours(2)}));
  Flush();

  // "HTTP" finds "http.requests", so the name filter ignores case and matches part of the name.
  auto series = db().QueryMetrics({.Name = "HTTP", .StartTime = base, .EndTime = base + std::chrono::hours(1)});
  ASSERT_TRUE(series) << series.error().message();
  ASSERT_EQ(series->size(), 4u);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& s : *series) {
    EXPECT_EQ(s.Type, "sum");
    ASSERT_TRUE(s.Labels);
    seen.emplace(s.Labels->at("host"), s.CollectorID);
    ASSERT_EQ(s.Points.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s.Points[i].Timestamp, base + std::chrono::seconds(i));
      EXPECT_EQ(s.Points[i].Value, i);
    }
  }
  // Each (host, collector) pair appears once, so no two series merged.
  EXPECT_EQ(seen.size(), 4u);

  series = db().QueryMetrics({.Name = "zq", .StartTime = base, .EndTime = base + std::chrono::hours(1)});
  ASSERT_TRUE(series);
  ASSERT_EQ(series->size(), 2u);
  for (const auto& s : *series) EXPECT_EQ(s.Points.size(), 1u) << s.Name << " " << s.CollectorID;

  // Only collector c2 is kept, leaving one series for host a and one for host b.
  series = db().QueryMetrics({.CollectorID = "c2", .StartTime = base, .EndTime = base + std::chrono::hours(1)});
  ASSERT_TRUE(series);
  EXPECT_EQ(series->size(), 2u);
}

// The API passes the earliest representable time for an unparsable bound.
TEST_F(TelemetryTest, ExtremeTimeBoundsQueryWithoutError) {
  // For each extreme pair of bounds, the metric query and the trace query must both succeed. The
  // full range finds the one point and span. A range pinned at min or at max finds nothing.
  const Time t = At("2026-03-01T10:00:00Z");
  ASSERT_TRUE(db().InsertMetric(MetricPoint{.Name = "m", .Timestamp = t, .Value = 1}));
  ASSERT_TRUE(db().InsertSpan(Span{.TraceID = "t", .SpanID = "s", .Name = "op", .StartTime = t, .EndTime = t}));
  Flush();
  struct Case {
    Time start, end;
    size_t want;
  };
  const Case cases[] = {{Time::min(), Time::max(), 1}, {Time::min(), Time::min(), 0}, {Time::max(), Time::max(), 0}};
  for (const auto& c : cases) {
    auto series = db().QueryMetrics({.StartTime = c.start, .EndTime = c.end});
    ASSERT_TRUE(series) << series.error().message();
    EXPECT_EQ(series->size(), c.want);
    auto traces = db().QueryTraces({.StartTime = c.start, .EndTime = c.end});
    ASSERT_TRUE(traces) << traces.error().message();
    EXPECT_EQ(traces->size(), c.want);
  }
}

TEST_F(TelemetryTest, QueryTracesSummarisesTheWindowAndTakesTheRootFromTheWholeTable) {
  const Time window_start = At("2026-03-01T10:00:00Z");
  const Time window_end = At("2026-03-01T11:00:00Z");
  auto span = [](const char* trace, const char* id, const char* parent, const char* service, const char* name,
                 const char* start, const char* end, const char* status, const char* collector = "") {
    return Span{.TraceID = trace,
                .SpanID = id,
                .ParentSpanID = parent,
                .Name = name,
                .ServiceName = service,
                .StartTime = At(start),
                .EndTime = At(end),
                .Status = status,
                .CollectorID = collector};
  };
  const Span spans[] = {
      // t1: root before the window, two children inside.
      span("t1", "t1-root", "", "gateway", "GET /", "2026-03-01T09:59:00Z", "2026-03-01T10:30:00Z", "OK"),
      span("t1", "t1-a", "t1-root", "db", "query", "2026-03-01T10:00:00.000400Z", "2026-03-01T10:00:00.002900Z",
           "ERROR"),
      span("t1", "t1-b", "t1-root", "db", "query", "2026-03-01T10:00:00.001Z", "2026-03-01T10:00:00.002Z", "OK"),
      // t2: no root span at all.
      span("t2", "t2-a", "missing", "worker", "job", "2026-03-01T10:10:00Z", "2026-03-01T10:10:01Z", "ERROR", "c1"),
      // t3: two roots; the earlier one counts.
      span("t3", "t3-late", "", "web", "late", "2026-03-01T10:20:01Z", "2026-03-01T10:20:02Z", "UNSET"),
      span("t3", "t3-early", "", "web", "early", "2026-03-01T10:20:00Z", "2026-03-01T10:20:03Z", "UNSET"),
      // t4: entirely after the window.
      span("t4", "t4-root", "", "web", "GET /", "2026-03-01T12:00:00Z", "2026-03-01T12:00:01Z", "OK"),
  };
  for (const auto& s : spans) ASSERT_TRUE(db().InsertSpan(s));
  Flush();

  auto all = db().QueryTraces({.StartTime = window_start, .EndTime = window_end});
  ASSERT_TRUE(all) << all.error().message();
  // t4 starts and ends after the window, so only three traces are summarised.
  ASSERT_EQ(all->size(), 3u);
  // Newest first by the earliest start inside the window.
  EXPECT_EQ((*all)[0].TraceID, "t3");
  EXPECT_EQ((*all)[1].TraceID, "t2");
  EXPECT_EQ((*all)[2].TraceID, "t1");

  // t1's root starts at 09:59, before the window, yet it still supplies the root service and
  // operation. StartTime, SpanCount and ErrorCount cover only the two children inside the window,
  // one of which has status ERROR.
  const TraceSummary& t1 = (*all)[2];
  EXPECT_EQ(t1.RootService, "gateway");
  EXPECT_EQ(t1.RootOperation, "GET /");
  EXPECT_EQ(t1.StartTime, At("2026-03-01T10:00:00.000400Z"));
  EXPECT_EQ(t1.SpanCount, 2);
  EXPECT_EQ(t1.ErrorCount, 1);
  EXPECT_EQ(t1.DurationNs, 2'000'000);  // 10:00:00.000400 to .002900, in whole milliseconds

  // t2 has no span with an empty parent, so both root fields stay empty.
  EXPECT_EQ((*all)[1].RootService, "");
  EXPECT_EQ((*all)[1].RootOperation, "");
  // t3 has two roots. "early" (10:20:00) wins over "late" (10:20:01). The duration runs from
  // 10:20:00 to early's end at 10:20:03, which is 3 s.
  EXPECT_EQ((*all)[0].RootOperation, "early");
  EXPECT_EQ((*all)[0].DurationNs, 3'000'000'000);

  struct Case {
    const char* name;
    QueryTracesParams params;
    std::vector<std::string> want;
  };
  // The ServiceName filter tests only the root's service, so "worker", which appears only on t2's
  // rootless span, matches nothing. "GATE" matches the root service "gateway" ignoring case.
  // "e_rl" matches "early" with '_' as a wildcard. Limit 1 keeps the newest, t3. A 2,000,000 ns
  // minimum keeps t1 at exactly 2 ms. A 1,000,000,001 ns minimum drops t2, which lasts exactly
  // 1,000,000,000 ns.
  const Case cases[] = {
      {"service of the root", {.ServiceName = "gateway"}, {"t1"}},
      {"no root passes no root filter", {.ServiceName = "worker"}, {}},
      {"operation", {.OperationName = "early"}, {"t3"}},
      {"query matches service or name", {.Query = "GATE"}, {"t1"}},
      {"query wildcard", {.Query = "e_rl"}, {"t3"}},
      {"collector", {.CollectorID = "c1"}, {"t2"}},
      {"limit", {.Limit = 1}, {"t3"}},
      {"minimum duration inclusive", {.MinDurationNs = 2'000'000}, {"t3", "t2", "t1"}},
      {"minimum duration in whole milliseconds", {.MinDurationNs = 1'000'000'001}, {"t3"}},
  };
  // Each case is taken by value so that the shared window can be set on its copy.
  for (auto c : cases) {
    c.params.StartTime = window_start;
    c.params.EndTime = window_end;
    auto res = db().QueryTraces(c.params);
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    std::vector<std::string> ids;
    for (const auto& t : *res) ids.push_back(t.TraceID);
    EXPECT_EQ(ids, c.want) << c.name;
  }
}

// 120 single-span traces all fall inside the window. With no Limit given, 100 come back.
TEST_F(TelemetryTest, QueryTracesLimitDefaultsToOneHundred) {
  const Time base = At("2026-03-01T10:00:00Z");
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(db().InsertSpan(Span{.TraceID = "t" + std::to_string(i),
                                     .SpanID = "s" + std::to_string(i),
                                     .Name = "op",
                                     .StartTime = base + std::chrono::seconds(i),
                                     .EndTime = base + std::chrono::seconds(i)}));
  }
  Flush();
  auto res = db().QueryTraces({.StartTime = base, .EndTime = base + std::chrono::hours(1)});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->size(), 100u);
}

TEST_F(TelemetryTest, GetTraceReturnsTheSpansInStartOrder) {
  // An unknown trace id yields an empty list, not an error.
  auto none = db().GetTrace("unknown");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  const Span child{.TraceID = "t",
                   .SpanID = "b",
                   .ParentSpanID = "a",
                   .Name = "child",
                   .ServiceName = "db",
                   .StartTime = At("2026-03-01T10:00:01Z"),
                   .EndTime = At("2026-03-01T10:00:02Z"),
                   .DurationNs = 1'000'000'123,
                   .Status = "ERROR",
                   .Kind = "CLIENT",
                   .Attributes = StringMap{{"db.system", "duckdb"}},
                   .CollectorID = "c9"};
  ASSERT_TRUE(db().InsertSpan(child));
  // The root is inserted after the child but must come back first, so the order comes from the
  // start times.
  ASSERT_TRUE(db().InsertSpan(Span{.TraceID = "t",
                                   .SpanID = "a",
                                   .Name = "root",
                                   .StartTime = At("2026-03-01T10:00:00Z"),
                                   .EndTime = At("2026-03-01T10:00:03Z")}));
  Flush();
  auto spans = db().GetTrace("t");
  ASSERT_TRUE(spans) << spans.error().message();
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].SpanID, "a");
  // The root was inserted with no collector and no attributes, and reads back as "local" with
  // absent attributes.
  EXPECT_EQ((*spans)[0].CollectorID, "local");
  EXPECT_EQ((*spans)[0].Attributes, std::nullopt);
  const Span& got = (*spans)[1];
  EXPECT_EQ(got.ParentSpanID, "a");
  EXPECT_EQ(got.Name, "child");
  EXPECT_EQ(got.ServiceName, "db");
  EXPECT_EQ(got.StartTime, child.StartTime);
  EXPECT_EQ(got.EndTime, child.EndTime);
  // The stored 1,000,000,123 ns comes back as written. It is not recomputed from the 1 s gap
  // between start and end.
  EXPECT_EQ(got.DurationNs, 1'000'000'123);
  EXPECT_EQ(got.Status, "ERROR");
  EXPECT_EQ(got.Kind, "CLIENT");
  EXPECT_EQ(got.Attributes, child.Attributes);
  EXPECT_EQ(got.CollectorID, "c9");
}

// After Close, each kind of insert fails. The log insert's error is checked to be the closed-store
// error.
TEST_F(TelemetryTest, InsertsFailOnceTheStoreIsClosed) {
  ASSERT_TRUE(db().Close());
  auto st = db().InsertLog(LogEntry{.Body = "late"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrStoreClosed));
  EXPECT_FALSE(db().InsertMetric(MetricPoint{.Name = "m"}));
  EXPECT_FALSE(db().InsertSpan(Span{.TraceID = "t", .SpanID = "s"}));
}

}  // namespace
}  // namespace skerrywick::storage
