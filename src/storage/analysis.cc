// The improvements engine's analysis queries: one read-only statement each,
// on the read connection, with every value bound.
#include <utility>

#include "storage/db.h"

namespace skerrywick::storage {

namespace {

// Label and attribute texts are JSON objects as the store writes them, but an
// older file may hold other text; such text counts as no map at all.
#define SKW_OBJECT_OR_NULL(col) "CASE WHEN json_valid(" col ") AND json_type(" col ") = 'OBJECT' THEN " col " END"

// Ranks log bodies by how many logs in the half-open window [start, end) carry them, most frequent
// first. The third placeholder caps the row count. For example, 30 "timeout" logs and 5 "ok" logs
// list "timeout" first. Bodies with equal counts come in no set order.
constexpr std::string_view kTopLogBodies =
    "SELECT body, COUNT(*) AS n FROM logs WHERE timestamp >= ? AND timestamp < ? "
    "GROUP BY body ORDER BY n DESC LIMIT ?";

// Four counts from one pass over the window, in the field order of LogVolumeStats, which LogVolume
// fills by position. Severities are upper-cased first, so "error" and "Error" count as errors. The
// fourth count is the subset of errors whose trace_id is NULL or empty.
constexpr std::string_view kLogVolume =
    "SELECT COUNT(*), "
    "COUNT(*) FILTER (WHERE upper(severity) IN ('ERROR', 'FATAL')), "
    "COUNT(*) FILTER (WHERE upper(severity) IN ('DEBUG', 'TRACE')), "
    "COUNT(*) FILTER (WHERE upper(severity) IN ('ERROR', 'FATAL') AND (trace_id IS NULL OR trace_id = '')) "
    "FROM logs WHERE timestamp >= ? AND timestamp < ?";

// The pattern is bound as given. Any % or _ wildcards must already be in it, so a bare word
// matches only a body equal to it, ignoring case.
constexpr std::string_view kLogsMatching =
    "SELECT COUNT(*) FROM logs WHERE timestamp >= ? AND timestamp < ? AND body ILIKE ?";

// For each metric name in the window, this gives its points, its points with a value other than 0,
// and its newest timestamp, ordered by name. ReadMetricStats reads these columns by position.
constexpr std::string_view kMetricStats =
    "SELECT name, COUNT(*), COUNT(*) FILTER (WHERE value <> 0), MAX(timestamp) FROM metrics "
    "WHERE timestamp >= ? AND timestamp < ? GROUP BY name ORDER BY name";

// This scans the whole table, with no window. A literal 0 fills the non-zero column so the rows
// keep the shape of kMetricStats. NonZero is therefore always 0 here.
constexpr std::string_view kAllMetricNames =
    "SELECT name, COUNT(*), 0, MAX(timestamp) FROM metrics GROUP BY name ORDER BY name";

// Labels are expanded as key-value pairs, so a key is taken literally: no
// key is read as a JSON path.
constexpr std::string_view kLabelCardinality =
    "SELECT m.name, l.key, COUNT(DISTINCT json_extract_string(l.value, '$')) AS n "
    "FROM (SELECT name, labels FROM metrics WHERE timestamp >= ? AND timestamp < ?) m, "
    "json_each(" SKW_OBJECT_OR_NULL("m.labels") ") l "
    "WHERE l.key IS NOT NULL GROUP BY m.name, l.key HAVING n >= ? ORDER BY n DESC, m.name, l.key";

// Returns the total spans and the spans whose status, upper-cased, is ERROR. The window applies to
// start_time.
constexpr std::string_view kSpanErrorRate =
    "SELECT COUNT(*), COUNT(*) FILTER (WHERE upper(status) = 'ERROR') FROM spans "
    "WHERE start_time >= ? AND start_time < ?";

// A single is a span alone in its trace within the window, without a parent,
// of kind CLIENT or PRODUCER or carrying a "db.system" attribute.
constexpr std::string_view kRootClientSpans =
    "WITH w AS ("
    "  SELECT trace_id, parent_span_id, name, service_name, COALESCE(kind, '') AS kind,"
    "    json_extract_string(" SKW_OBJECT_OR_NULL("attributes") ", '$.\"db.system\"') AS db_system"
    "  FROM spans WHERE start_time >= ? AND start_time < ?),"
    " sizes AS (SELECT trace_id, COUNT(*) AS n FROM w GROUP BY trace_id),"
    " svc AS (SELECT service_name, COUNT(DISTINCT trace_id) AS traces FROM w GROUP BY service_name),"
    " singles AS ("
    "  SELECT w.* FROM w JOIN sizes ON w.trace_id = sizes.trace_id"
    "  WHERE sizes.n = 1 AND (w.parent_span_id IS NULL OR w.parent_span_id = '')"
    "    AND (w.kind IN ('CLIENT', 'PRODUCER') OR w.db_system IS NOT NULL))"
    " SELECT COALESCE(s.service_name, '') AS service, s.name AS operation, ANY_VALUE(s.kind),"
    "  COALESCE(ANY_VALUE(s.db_system), ''), COUNT(*) AS traces, ANY_VALUE(svc.traces)"
    " FROM singles s JOIN svc ON s.service_name IS NOT DISTINCT FROM svc.service_name"
    " GROUP BY s.service_name, s.name HAVING COUNT(*) >= ?"
    " ORDER BY traces DESC, service, operation";

#undef SKW_OBJECT_OR_NULL

// Row cap that TopLogBodies uses when the caller's limit is 0 or less.
constexpr int64_t kDefaultTopBodies = 20;

}  // namespace

Result<std::vector<LogBodyCount>> DB::TopLogBodies(Time start, Time end, int64_t limit) {
  std::vector<LogBodyCount> out;
  auto st = withRead([&](duck::Connection& c) -> Status {
    // A limit of 0 or less becomes kDefaultTopBodies. For example, limit -1 returns at most 20
    // bodies.
    auto res = c.Query(kTopLogBodies, {start, end, limit > 0 ? limit : kDefaultTopBodies});
    if (!res) return common::Fail(res.error().Wrap("failed to query top log bodies"));
    while (res->Next()) out.push_back(LogBodyCount{res->GetString(0), res->GetInt64(1)});
    return {};
  });
  if (!st) return common::Fail(st.error());
  return out;
}

Result<LogVolumeStats> DB::LogVolume(Time start, Time end) {
  LogVolumeStats out;
  auto st = withRead([&](duck::Connection& c) -> Status {
    // An aggregate without GROUP BY still returns one row, so an empty window yields four zeros
    // rather than no row.
    auto res = c.Query(kLogVolume, {start, end});
    if (!res) return common::Fail(res.error());
    if (res->Next()) out = {res->GetInt64(0), res->GetInt64(1), res->GetInt64(2), res->GetInt64(3)};
    return {};
  });
  if (!st) return common::Fail(st.error().Wrap("failed to compute log volume"));
  return out;
}

Result<int64_t> DB::LogsMatching(Time start, Time end, const std::string& pattern) {
  int64_t n = 0;
  auto st = withRead([&](duck::Connection& c) -> Status {
    // ILIKE makes the match case-insensitive. Zero matches return 0, not an error.
    auto res = c.Query(kLogsMatching, {start, end, pattern});
    if (!res) return common::Fail(res.error());
    if (res->Next()) n = res->GetInt64(0);
    return {};
  });
  if (!st) return common::Fail(st.error().Wrap("failed to count matching logs"));
  return n;
}

namespace {

// The rows of the two metric-name queries (name, points, non-zero, newest).
Status ReadMetricStats(Result<duck::QueryResult> res, std::string_view context, std::vector<MetricWindowStats>& out) {
  // The query's own failure arrives inside `res`, so both callers share one error path. `context`
  // names which query failed.
  if (!res) return common::Fail(res.error().Wrap(context));
  while (res->Next()) {
    out.push_back(MetricWindowStats{res->GetString(0), res->GetInt64(1), res->GetInt64(2), res->GetTime(3)});
  }
  return {};
}

}  // namespace

Result<std::vector<MetricWindowStats>> DB::MetricStats(Time start, Time end) {
  std::vector<MetricWindowStats> out;
  // The lambda's return type is deduced from ReadMetricStats, which returns Status.
  auto st = withRead([&](duck::Connection& c) {
    return ReadMetricStats(c.Query(kMetricStats, {start, end}), "failed to query metric stats", out);
  });
  if (!st) return common::Fail(st.error());
  return out;
}

Result<std::vector<MetricWindowStats>> DB::AllMetricNames() {
  std::vector<MetricWindowStats> out;
  auto st = withRead([&](duck::Connection& c) {
    return ReadMetricStats(c.Query(kAllMetricNames), "failed to query metric names", out);
  });
  if (!st) return common::Fail(st.error());
  return out;
}

// Only label keys with at least min_distinct distinct values come back. Values are compared as
// extracted strings, so the number 1 and the string "1" count as one value.
Result<std::vector<LabelCardinality>> DB::MetricLabelCardinality(Time start, Time end, int64_t min_distinct) {
  std::vector<LabelCardinality> out;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(kLabelCardinality, {start, end, min_distinct});
    if (!res) return common::Fail(res.error().Wrap("failed to query label cardinality"));
    while (res->Next()) out.push_back(LabelCardinality{res->GetString(0), res->GetString(1), res->GetInt64(2)});
    return {};
  });
  if (!st) return common::Fail(st.error());
  return out;
}

Result<std::pair<int64_t, int64_t>> DB::SpanErrorRate(Time start, Time end) {
  std::pair<int64_t, int64_t> out{0, 0};
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(kSpanErrorRate, {start, end});
    if (!res) return common::Fail(res.error());
    // Returns (total, errors). An empty window gives (0, 0), so callers must guard any division of
    // the second by the first.
    if (res->Next()) out = {res->GetInt64(0), res->GetInt64(1)};
    return {};
  });
  if (!st) return common::Fail(st.error().Wrap("failed to compute span error rate"));
  return out;
}

// Groups with fewer than min_traces single-span traces are dropped. ServiceTraces counts every
// trace of the service in the window, not only the single-span ones. For example, 8 single-span
// traces out of 40 service traces give Traces 8 and ServiceTraces 40.
Result<std::vector<RootClientSpanGroup>> DB::RootClientSpanTraces(Time start, Time end, int64_t min_traces) {
  std::vector<RootClientSpanGroup> out;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(kRootClientSpans, {start, end, min_traces});
    if (!res) return common::Fail(res.error().Wrap("failed to query root client spans"));
    while (res->Next()) {
      out.push_back(RootClientSpanGroup{res->GetString(0), res->GetString(1), res->GetString(2), res->GetString(3),
                                        res->GetInt64(4), res->GetInt64(5)});
    }
    return {};
  });
  if (!st) return common::Fail(st.error());
  return out;
}

}  // namespace skerrywick::storage
