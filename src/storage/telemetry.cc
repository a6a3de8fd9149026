// Telemetry records: the inserts that hand logs, metric points and spans to
// the writer, and the queries behind the API's log, metric and trace views.
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "storage/db.h"
#include "storage/writer.h"

namespace skerrywick::storage {

using common::Cat;
using common::Error;

namespace {

// ---- reading map text back ----
//
// The three readers differ in what they make of text that is not a JSON object
// of text values; all agree that the text null is an absent map.

enum class MapText { kObject, kNull, kEmpty, kOther };

// Classifies stored map text and fills `out` for an object of text values.
MapText ParseMapText(std::string_view text, StringMap& out) {
  if (text.empty()) return MapText::kEmpty;
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return MapText::kOther;
  if (j.is_null()) return MapText::kNull;
  if (!j.is_object()) return MapText::kOther;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return MapText::kOther;
    out[k] = v.get<std::string>();
  }
  return MapText::kObject;
}

// Log attributes: an object is the map; null and empty text are absent;
// anything else reads as an empty map.
std::optional<StringMap> DecodeLogAttributes(std::string_view text) {
  StringMap m;
  switch (ParseMapText(text, m)) {
    case MapText::kObject:
      return m;
    case MapText::kNull:
    case MapText::kEmpty:
      return std::nullopt;
    case MapText::kOther:
      return StringMap{};
  }
  return std::nullopt;
}

// Span attributes (NULL included): an object is the map, null is absent,
// everything else an empty map.
std::optional<StringMap> decodeAttributes(const std::optional<std::string>& text) {
  if (!text) return StringMap{};
  StringMap m;
  switch (ParseMapText(*text, m)) {
    case MapText::kObject:
      return m;
    case MapText::kNull:
      return std::nullopt;
    case MapText::kEmpty:
    case MapText::kOther:
      return StringMap{};
  }
  return StringMap{};
}

// A text column of the current row that must not be NULL (the writer never
// stores NULL there; only data written from outside can).
struct TextColumn {
  int64_t index;
  const char* name;
  std::string* dst;
};

Status ReadTexts(const duck::QueryResult& r, std::initializer_list<TextColumn> cols) {
  for (const auto& col : cols) {
    if (r.IsNull(col.index)) return common::Fail(Cat("NULL in column ", col.name));
    *col.dst = r.GetString(col.index);
  }
  return {};
}

// The time from `start` to `end` in whole Unix milliseconds, as nanoseconds;
// saturated for spans whose times are far apart (garbage from a producer).
int64_t WholeMillisBetween(Time start, Time end) {
  __int128 ns = static_cast<__int128>(common::UnixMillis(end) - common::UnixMillis(start)) * 1'000'000;
  return static_cast<int64_t>(std::clamp<__int128>(ns, std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max()));
}

std::string ContainsPattern(std::string_view text) { return Cat("%", text, "%"); }

// A bound of a log query: absent, the epoch and the earliest representable
// time all mean "no bound".
bool IsBound(const std::optional<Time>& t) { return t && *t != Time{} && *t != Time::min(); }

}  // namespace

// Series labels, and every other map that is absent unless it is an object
// of text values.
std::optional<StringMap> DecodeStringMap(std::string_view text) {
  StringMap m;
  if (ParseMapText(text, m) == MapText::kObject) return m;
  return std::nullopt;
}

// ---- inserts ----

// Each insert notes the sighting of its collector first (a sighting that is
// due waits for its statement), then queues the record for the writer.
Status DB::InsertLog(LogEntry entry) {
  if (closed() || !writer_) return common::Fail(kErrStoreClosed);
  noteCollectorSeen(entry.CollectorID);
  return writer_->EnqueueLog(std::move(entry));  // an empty id is filled in there
}

Status DB::InsertMetric(MetricPoint point) {
  if (closed() || !writer_) return common::Fail(kErrStoreClosed);
  noteCollectorSeen(point.CollectorID);
  return writer_->EnqueueMetric(std::move(point));
}

Status DB::InsertSpan(Span span) {
  if (closed() || !writer_) return common::Fail(kErrStoreClosed);
  noteCollectorSeen(span.CollectorID);
  return writer_->EnqueueSpan(std::move(span));
}

// ---- logs ----

namespace {

// The WHERE clause of a log query and its arguments.
struct LogFilter {
  std::string where = " WHERE 1=1";
  std::vector<duck::Value> args;
};

LogFilter LogsWhere(const QueryLogsParams& p) {
  LogFilter f;
  if (!p.Query.empty()) {
    f.where += " AND body ILIKE ?";
    f.args.emplace_back(ContainsPattern(p.Query));
  }
  auto equals = [&](const std::string& value, const char* column) {
    if (value.empty()) return;
    f.where += Cat(" AND ", column, " = ?");
    f.args.emplace_back(value);
  };
  equals(p.Severity, "severity");
  equals(p.TraceID, "trace_id");
  equals(p.ResourceName, "resource_name");
  equals(p.CollectorID, "collector_id");
  if (IsBound(p.StartTime)) {
    f.where += " AND timestamp >= ?";
    f.args.emplace_back(*p.StartTime);
  }
  if (IsBound(p.EndTime)) {
    f.where += " AND timestamp <= ?";
    f.args.emplace_back(*p.EndTime);
  }
  return f;
}

// The page of a log query, newest first.
std::string LogsPageSQL(const LogFilter& f, const QueryLogsParams& p) {
  std::string sql =
      "SELECT id, timestamp, severity, body, CAST(attributes AS VARCHAR), resource_name, trace_id, span_id, "
      "collector_id FROM logs" +
      f.where + " ORDER BY timestamp DESC";
  if (p.Limit > 0) sql += Cat(" LIMIT ", p.Limit);
  if (p.Offset > 0) sql += Cat(" OFFSET ", p.Offset);
  return sql;
}

Status CountLogs(duck::Connection& c, const LogFilter& f, int64_t* total) {
  auto res = c.Query("SELECT COUNT(*) FROM logs" + f.where, f.args);
  if (!res) return common::Fail(res.error());
  if (res->Next()) *total = res->GetInt64(0);
  return {};
}

// One row of the page query.
Status ScanLogRow(const duck::QueryResult& r, LogEntry& e) {
  std::string attributes;
  auto scan = ReadTexts(r, {{0, "id", &e.ID},
                            {2, "severity", &e.Severity},
                            {3, "body", &e.Body},
                            {4, "attributes", &attributes},
                            {5, "resource_name", &e.ResourceName},
                            {6, "trace_id", &e.TraceID},
                            {7, "span_id", &e.SpanID},
                            {8, "collector_id", &e.CollectorID}});
  if (!scan) return common::Fail(scan.error().Wrap("failed to scan log row"));
  e.Timestamp = r.GetTime(1);
  e.Attributes = DecodeLogAttributes(attributes);
  return {};
}

}  // namespace

Result<QueryLogsResult> DB::QueryLogs(const QueryLogsParams& p) {
  const LogFilter f = LogsWhere(p);
  QueryLogsResult out;
  auto counted = withRead([&](duck::Connection& c) { return CountLogs(c, f, &out.Total); });
  if (!counted) return common::Fail(counted.error().Wrap("failed to count logs"));

  const std::string sql = LogsPageSQL(f, p);
  auto paged = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(sql, f.args);
    if (!res) return common::Fail(res.error().Wrap("failed to query logs"));
    while (res->Next()) {
      LogEntry e;
      if (auto st = ScanLogRow(*res, e); !st) return st;
      out.Logs.push_back(std::move(e));
    }
    return {};
  });
  if (!paged) return common::Fail(paged.error());
  return out;
}

Status DB::StreamLogs(const QueryLogsParams& p, const std::function<Status(int64_t total)>& total,
                      const std::function<Status(LogEntry& entry)>& row) {
  const LogFilter f = LogsWhere(p);
  // The count, and the times that cut the matching records (newest first)
  // into windows: the newest time, then the time of each record that fills a
  // window by count or by size. Window i holds the records with a time in
  // (bounds[i+1], bounds[i]]; the last one everything at or before its bound.
  int64_t count = 0;
  std::vector<Time> bounds;
  auto st = withRead([&](duck::Connection& c) -> Status {
    if (auto counted = CountLogs(c, f, &count); !counted) {
      return common::Fail(counted.error().Wrap("failed to count logs"));
    }
    if (count == 0) return {};
    const std::string sql =
        "SELECT timestamp FROM (SELECT timestamp, size, "
        "row_number() OVER w AS rn, sum(size) OVER w AS acc FROM ("
        "SELECT timestamp, 64 + strlen(body) + coalesce(strlen(CAST(attributes AS VARCHAR)), 0) + "
        "coalesce(strlen(resource_name), 0) + coalesce(strlen(trace_id), 0) + coalesce(strlen(span_id), 0) "
        "AS size FROM logs" +
        f.where +
        ") WINDOW w AS (ORDER BY timestamp DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)) "
        "WHERE rn = 1 OR rn % ? = 0 OR acc // ? <> (acc - size) // ? ORDER BY timestamp DESC";
    std::vector<duck::Value> args = f.args;
    args.insert(args.end(), {kStreamWindowRows, kStreamWindowBytes, kStreamWindowBytes});
    auto res = c.Query(sql, args);
    if (!res) return common::Fail(res.error().Wrap("failed to query logs"));
    while (res->Next()) {
      Time t = res->GetTime(0);
      if (bounds.empty() || t < bounds.back()) bounds.push_back(t);
    }
    return {};
  });
  if (!st) return st;
  if (auto st = total(count); !st) return st;

  int64_t skip = std::max<int64_t>(p.Offset, 0);
  int64_t left = p.Limit > 0 ? p.Limit : std::numeric_limits<int64_t>::max();
  std::vector<LogEntry> window;
  for (size_t i = 0; i < bounds.size() && left > 0; ++i) {
    LogFilter wf = f;
    wf.where += " AND timestamp <= ?";
    wf.args.emplace_back(bounds[i]);
    if (i + 1 < bounds.size()) {
      wf.where += " AND timestamp > ?";
      wf.args.emplace_back(bounds[i + 1]);
    }
    window.clear();
    auto read = withRead([&](duck::Connection& c) -> Status {
      auto res = c.Query(LogsPageSQL(wf, {}), wf.args);
      if (!res) return common::Fail(res.error().Wrap("failed to query logs"));
      while (res->Next()) {
        LogEntry e;
        if (auto st = ScanLogRow(*res, e); !st) return st;
        window.push_back(std::move(e));
      }
      return {};
    });
    if (!read) return read;
    for (auto& e : window) {
      if (skip > 0) {
        --skip;
        continue;
      }
      if (left <= 0) break;
      --left;
      if (auto st = row(e); !st) return st;
    }
  }
  return {};
}

Result<std::optional<std::vector<std::string>>> DB::GetLogServiceNames() {
  std::vector<std::string> names;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(
        "SELECT DISTINCT resource_name FROM logs WHERE resource_name IS NOT NULL AND resource_name <> '' "
        "ORDER BY resource_name");
    if (!res) return common::Fail(res.error().Wrap("failed to query service names"));
    while (res->Next()) names.push_back(res->GetString(0));
    return {};
  });
  if (!st) return common::Fail(st.error());
  if (names.empty()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(std::move(names));
}

// ---- metrics ----

Result<std::vector<MetricInfo>> DB::GetMetricNames() {
  std::vector<MetricInfo> out;
  // Per name, any type other than "unknown" wins; among those the first in
  // text order.
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(
        "SELECT name, metric_type FROM ("
        "  SELECT name, metric_type, ROW_NUMBER() OVER ("
        "    PARTITION BY name ORDER BY metric_type = 'unknown', metric_type) AS rn"
        "  FROM (SELECT DISTINCT name, COALESCE(metric_type, 'unknown') AS metric_type FROM metrics)"
        ") WHERE rn = 1 ORDER BY metric_type, name");
    if (!res) return common::Fail(res.error().Wrap("failed to query metric names"));
    while (res->Next()) out.push_back(MetricInfo{res->GetString(0), res->GetString(1)});
    return {};
  });
  if (!st) return common::Fail(st.error());
  return out;
}

Result<std::vector<MetricSeries>> DB::QueryMetrics(const QueryMetricsParams& p) {
  std::string sql =
      "SELECT name, CAST(labels AS VARCHAR), timestamp, value, metric_type, collector_id FROM metrics "
      "WHERE name ILIKE ? AND timestamp >= ? AND timestamp <= ?";
  std::vector<duck::Value> args{ContainsPattern(p.Name), p.StartTime, p.EndTime};
  if (!p.CollectorID.empty()) {
    sql += " AND collector_id = ?";
    args.emplace_back(p.CollectorID);
  }
  sql += " ORDER BY name, CAST(labels AS VARCHAR), timestamp";

  // One series per (name, labels text, collector id); the type is not part of
  // the identity. The tuple keeps texts that contain the separator apart.
  std::vector<MetricSeries> out;
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(sql, args);
    if (!res) return common::Fail(res.error().Wrap("failed to query metrics"));
    while (res->Next()) {
      std::string name, labels, type, collector;
      auto scan = ReadTexts(*res, {{0, "name", &name},
                                   {1, "labels", &labels},
                                   {4, "metric_type", &type},
                                   {5, "collector_id", &collector}});
      if (!scan) return common::Fail(scan.error().Wrap("failed to scan metric row"));
      auto key = std::make_tuple(name, labels, collector);
      auto it = index.find(key);
      if (it == index.end()) {
        it = index.emplace(std::move(key), out.size()).first;
        out.push_back(MetricSeries{.Name = std::move(name),
                                   .Type = std::move(type),
                                   .Labels = DecodeStringMap(labels),
                                   .CollectorID = std::move(collector),
                                   .Points = {}});
      }
      out[it->second].Points.push_back(MetricDataPoint{res->GetTime(2), res->GetDouble(3)});
    }
    return {};
  });
  if (!st) return common::Fail(st.error());
  return out;
}

// ---- traces ----

Result<std::vector<TraceSummary>> DB::QueryTraces(const QueryTracesParams& p) {
  // Statistics cover the spans that start inside the window; the root span of
  // each listed trace is looked up in the whole table.
  std::string stats_where = "start_time >= ? AND start_time <= ?";
  std::vector<duck::Value> args{p.StartTime, p.EndTime};
  if (!p.CollectorID.empty()) {
    stats_where += " AND collector_id = ?";
    args.emplace_back(p.CollectorID);
  }
  std::string filters;
  if (!p.ServiceName.empty()) {
    filters += " AND r.service_name = ?";
    args.emplace_back(p.ServiceName);
  }
  if (!p.OperationName.empty()) {
    filters += " AND r.name = ?";
    args.emplace_back(p.OperationName);
  }
  if (!p.Query.empty()) {
    filters += " AND (r.service_name ILIKE ? OR r.name ILIKE ?)";
    args.emplace_back(ContainsPattern(p.Query));
    args.emplace_back(ContainsPattern(p.Query));
  }
  if (p.MinDurationNs > 0) {
    // The listed duration counts whole milliseconds, so the minimum is
    // compared in milliseconds, rounded up.
    filters += " AND epoch_ms(s.last_end) - epoch_ms(s.first_start) >= ?";
    args.emplace_back(p.MinDurationNs / 1'000'000 + (p.MinDurationNs % 1'000'000 != 0 ? 1 : 0));
  }
  args.emplace_back(p.Limit > 0 ? p.Limit : int64_t{100});

  const std::string sql =
      "WITH stats AS ("
      "  SELECT trace_id, MIN(start_time) AS first_start, MAX(end_time) AS last_end, COUNT(*) AS span_count,"
      "    COUNT(*) FILTER (WHERE status = 'ERROR') AS error_count"
      "  FROM spans WHERE " +
      stats_where +
      "  GROUP BY trace_id),"
      " roots AS ("
      "  SELECT trace_id, service_name, name FROM spans"
      "  WHERE (parent_span_id IS NULL OR parent_span_id = '') AND trace_id IN (SELECT trace_id FROM stats)"
      "  QUALIFY ROW_NUMBER() OVER (PARTITION BY trace_id ORDER BY start_time) = 1)"
      " SELECT s.trace_id, COALESCE(r.service_name, ''), COALESCE(r.name, ''), s.first_start, s.last_end,"
      "  s.span_count, s.error_count"
      " FROM stats s LEFT JOIN roots r ON r.trace_id = s.trace_id"
      " WHERE 1=1" +
      filters + " ORDER BY s.first_start DESC LIMIT ?";

  std::vector<TraceSummary> out;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(sql, args);
    if (!res) return common::Fail(res.error().Wrap("failed to query traces"));
    while (res->Next()) {
      TraceSummary t;
      auto scan = ReadTexts(*res, {{0, "trace_id", &t.TraceID}});
      if (!scan) return common::Fail(scan.error().Wrap("failed to scan trace row"));
      t.RootService = res->GetString(1);
      t.RootOperation = res->GetString(2);
      t.StartTime = res->GetTime(3);
      // Whole milliseconds, as the trace list shows them.
      t.DurationNs = WholeMillisBetween(t.StartTime, res->GetTime(4));
      t.SpanCount = res->GetInt64(5);
      t.ErrorCount = res->GetInt64(6);
      out.push_back(std::move(t));
    }
    return {};
  });
  if (!st) return common::Fail(st.error());
  return out;
}

Result<std::vector<Span>> DB::GetTrace(const std::string& trace_id) {
  std::vector<Span> out;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(
        "SELECT trace_id, span_id, parent_span_id, name, service_name, start_time, end_time, duration_ns, status,"
        " CAST(attributes AS VARCHAR), collector_id, kind FROM spans WHERE trace_id = ? ORDER BY start_time",
        {trace_id});
    if (!res) return common::Fail(res.error().Wrap("failed to query trace"));
    while (res->Next()) {
      Span s;
      auto scan = ReadTexts(*res, {{0, "trace_id", &s.TraceID},
                                   {1, "span_id", &s.SpanID},
                                   {3, "name", &s.Name},
                                   {4, "service_name", &s.ServiceName},
                                   {10, "collector_id", &s.CollectorID}});
      if (!scan) return common::Fail(scan.error().Wrap(Cat("failed to scan span row (traceID=", trace_id, ")")));
      s.ParentSpanID = res->GetString(2);  // NULL reads as empty
      s.StartTime = res->GetTime(5);
      s.EndTime = res->GetTime(6);
      s.DurationNs = res->GetInt64(7);
      s.Status = res->GetString(8);
      s.Attributes = decodeAttributes(res->IsNull(9) ? std::nullopt : std::optional<std::string>(res->GetString(9)));
      s.Kind = res->GetString(11);
      out.push_back(std::move(s));
    }
    return {};
  });
  if (!st) return common::Fail(st.error());
  return out;
}

}  // namespace skerrywick::storage
