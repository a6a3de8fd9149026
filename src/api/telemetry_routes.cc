// The telemetry query and storage routes.

#include <chrono>
#include <limits>
#include <string>
#include <string_view>

#include "api/params.h"
#include "api/reply.h"
#include "api/server.h"
#include "common/log.h"
#include "common/strings.h"

namespace skerrywick::api {

namespace {

using common::Cat;
using common::Time;

constexpr int64_t kDefaultLogLimit = 100;
// A log query for at most this many records is read whole and answered in
// one piece; a larger one (no limit included) is streamed from the store and
// written as its rows are read, so its memory stays bounded.
constexpr int64_t kWholeLogReplyRows = 1000;
// Streamed replies go out in pieces of about this size.
constexpr std::size_t kReplyChunk = 64 * 1024;
constexpr int64_t kDefaultTraceLimit = 50;
constexpr std::chrono::hours kDefaultWindow{1};

// A bound that could not be read as Unix milliseconds: the earliest instant
// (the store treats it as the zero time).
constexpr Time kZeroInstant = Time::min();

// The hours of a cleanup: 1 when absent, not an integer or negative; an
// integer too large for 64 bits keeps the largest window, so nothing is
// deleted rather than everything.
int64_t CleanupHours(const Request& req) {
  std::string text = req.Query("retentionHours");
  if (text.empty()) return 1;
  ParsedInt p = ParseInt64(text);
  if (p.kind == ParsedInt::kTooLarge) return std::numeric_limits<int64_t>::max();
  if (p.kind != ParsedInt::kOk || p.value < 0) return 1;
  return p.value;
}

// One JSON reply written as it is produced. Text is gathered up to
// kReplyChunk; a reply that never grows past that goes out whole, with its
// length, a larger one as a stream of chunks.
class JSONReplyStream {
 public:
  explicit JSONReplyStream(netutil::ResponseWriter& w) : w_(w) {}

  // Fails once the client cannot be written to (gone, or cut off after the
  // write deadline).
  common::Status Append(std::string_view text) {
    buf_.append(text);
    if (buf_.size() < kReplyChunk) return {};
    if (!w_.started()) {
      w_.SetHeader("Content-Type", "application/json");
      if (auto st = w_.BeginStream(200); !st) return st;
    }
    auto st = w_.WriteChunk(buf_);
    buf_.clear();
    return st;
  }
  // Sends what is left; the text must end with the reply's newline.
  void Finish() {
    if (!w_.started()) {
      w_.SetHeader("Content-Type", "application/json");
      (void)w_.Write(200, buf_);
      return;
    }
    (void)w_.WriteChunk(buf_);
  }
  bool started() const { return w_.started(); }

 private:
  netutil::ResponseWriter& w_;
  std::string buf_;
};

// The logs reply written as the store reads the rows: the same JSON as
// writeJSON of QueryLogsResponse. A failure before anything was sent is the
// usual 500; one part-way cuts the reply off, so the client cannot take the
// records it got for all of them.
void StreamLogsReply(storage::TelemetryQuerier& store, const storage::QueryLogsParams& p,
                     netutil::ResponseWriter& w) {
  JSONReplyStream out(w);
  int64_t total = 0;
  bool first = true;
  auto st = store.StreamLogs(
      p,
      [&](int64_t n) {
        total = n;
        return out.Append("{\"logs\":[");
      },
      [&](storage::LogEntry& e) {
        common::JsonWriter j;
        WriteJson(j, ToLogEntryResponse(std::move(e)));
        if (!first) {
          if (auto st = out.Append(","); !st) return st;
        }
        first = false;
        return out.Append(j.str());
      });
  if (!st) {
    if (!out.started()) return writeError(w, 500, st.error().message());
    w.Abort();
    return;
  }
  if (!out.Append(Cat("],\"totalCount\":", total, "}\n"))) {
    w.Abort();
    return;
  }
  out.Finish();
}

}  // namespace

void Server::handleQueryLogs(const Request& req, netutil::ResponseWriter& w) {
  storage::QueryLogsParams p;
  p.Query = req.Query("query");
  p.Severity = req.Query("severity");
  p.TraceID = req.Query("traceId");
  p.ResourceName = req.Query("service");
  p.CollectorID = req.Query("collectorId");
  p.Limit = IntParam(req, "limit", kDefaultLogLimit, 0);
  p.Offset = IntParam(req, "offset", 0, 0);
  p.StartTime = MillisParam(req, "startTime", std::nullopt, std::nullopt);
  p.EndTime = MillisParam(req, "endTime", std::nullopt, std::nullopt);

  if (p.Limit <= 0 || p.Limit > kWholeLogReplyRows) return StreamLogsReply(stores_.telemetry, p, w);
  auto res = stores_.telemetry.QueryLogs(p);
  if (!res) return writeError(w, 500, res.error().message());
  QueryLogsResponse out;
  out.TotalCount = res->Total;
  out.Logs.reserve(res->Logs.size());
  for (auto& e : res->Logs) out.Logs.push_back(ToLogEntryResponse(std::move(e)));
  writeJSON(w, out);
}

void Server::handleGetLogServices(const Request&, netutil::ResponseWriter& w) {
  auto res = stores_.telemetry.GetLogServiceNames();
  if (!res) return writeError(w, 500, res.error().message());
  writeJSON(w, LogServicesResponse{.Services = std::move(*res)});
}

void Server::handleQueryMetrics(const Request& req, netutil::ResponseWriter& w) {
  Time now = common::Now();
  storage::QueryMetricsParams p;
  p.Name = req.Query("name");
  p.CollectorID = req.Query("collectorId");
  p.StepSeconds = IntParam(req, "step", 0, 0);
  p.StartTime = *MillisParam(req, "startTime", now - kDefaultWindow, kZeroInstant);
  p.EndTime = *MillisParam(req, "endTime", now, kZeroInstant);

  auto res = stores_.telemetry.QueryMetrics(p);
  if (!res) return writeError(w, 500, res.error().message());
  QueryMetricsResponse out;
  out.Series.reserve(res->size());
  for (auto& s : *res) out.Series.push_back(ToMetricSeriesResponse(std::move(s)));
  writeJSON(w, out);
}

void Server::handleGetMetricNames(const Request&, netutil::ResponseWriter& w) {
  auto res = stores_.telemetry.GetMetricNames();
  if (!res) return writeError(w, 500, res.error().message());
  writeJSON(w, MetricNamesResponse{.Metrics = std::move(*res)});
}

void Server::handleQueryTraces(const Request& req, netutil::ResponseWriter& w) {
  Time now = common::Now();
  storage::QueryTracesParams p;
  p.ServiceName = req.Query("service");
  p.OperationName = req.Query("operation");
  p.Query = req.Query("query");
  p.CollectorID = req.Query("collectorId");
  p.Limit = IntParam(req, "limit", kDefaultTraceLimit, 0);
  p.MinDurationNs = IntParam(req, "minDuration", 0, 0);
  p.StartTime = *MillisParam(req, "startTime", now - kDefaultWindow, kZeroInstant);
  p.EndTime = *MillisParam(req, "endTime", now, kZeroInstant);

  auto res = stores_.telemetry.QueryTraces(p);
  if (!res) return writeError(w, 500, res.error().message());
  writeJSON(w, QueryTracesResponse{.Traces = std::move(*res)});
}

void Server::handleGetTrace(const Request& req, netutil::ResponseWriter& w) {
  std::string trace_id = req.PathValue("traceId");
  if (trace_id.empty()) return writeError(w, 400, "traceId is required");
  auto res = stores_.telemetry.GetTrace(trace_id);
  if (!res) return writeError(w, 500, res.error().message());
  GetTraceResponse out;
  out.Spans.reserve(res->size());
  for (auto& s : *res) out.Spans.push_back(ToSpanResponse(std::move(s)));
  writeJSON(w, out);
}

void Server::handleCleanup(const Request& req, netutil::ResponseWriter& w) {
  int64_t hours = CleanupHours(req);
  common::Log(Cat("Cleaning up data older than ", hours, " hours"));
  auto res = stores_.telemetry.DeleteOldDataByHours(hours);
  if (!res) return writeError(w, 500, res.error().message());
  common::Log(Cat("Cleanup complete: deleted ", res->Logs, " logs, ", res->Metrics, " metrics, ", res->Spans,
                  " spans"));
  writeJSON(w, CleanupResponse{.DeletedLogs = res->Logs, .DeletedMetrics = res->Metrics, .DeletedSpans = res->Spans});
}

void Server::handleStorageStats(const Request&, netutil::ResponseWriter& w) {
  storage::WriterStats s = stores_.telemetry.GetWriterStats();
  writeJSON(w, StorageStatsResponse{.Enqueued = s.Enqueued,
                                    .Written = s.Written,
                                    .Dropped = s.Dropped,
                                    .Flushes = s.Flushes,
                                    .BatchErrs = s.BatchErrs,
                                    .QueueDepth = s.QueueLen});
}

}  // namespace skerrywick::api
