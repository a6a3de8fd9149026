// Stand-ins for the store and the response writer in the API tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "netutil/http_server.h"
#include "storage/store.h"

namespace skerrywick::api::testing {

// Records the parameters of each call and answers with the configured
// results (or `fail` as the error of every call).
class FakeStore : public storage::TelemetryQuerier, public storage::SettingsView {
 public:
  // When set, each query method answers with an error carrying this message instead of its
  // configured result. GetWriterStats and the three settings getters never look at it. It is read
  // on every call, so a test can set or clear it between requests.
  std::optional<std::string> fail;

  // These are the configured answers: each query method returns the field that matches it, so a
  // test fills only the fields its routes read.
  storage::QueryLogsResult logs;
  std::optional<std::vector<std::string>> services;
  std::vector<storage::MetricInfo> metric_names;
  std::vector<storage::MetricSeries> series;
  std::vector<storage::TraceSummary> traces;
  std::vector<storage::Span> spans;
  storage::DeletedCounts deleted;
  storage::WriterStats stats;

  // Each of these holds the parameters of the latest call to its method, overwritten on every
  // call. It stays empty until that method runs, so "never called" differs from "called with
  // defaults". They are recorded even when `fail` is set, because the assignment comes before
  // Answer.
  std::optional<storage::QueryLogsParams> last_logs;
  std::optional<storage::QueryMetricsParams> last_metrics;
  std::optional<storage::QueryTracesParams> last_traces;
  std::optional<std::string> last_trace_id;
  std::optional<int64_t> last_hours;

  // The parameters are stored before answering, so a test can check what the route asked for even
  // on a failing call.
  common::Result<storage::QueryLogsResult> QueryLogs(const storage::QueryLogsParams& p) override {
    last_logs = p;
    return Answer(logs);
  }
  common::Result<std::optional<std::vector<std::string>>> GetLogServiceNames() override { return Answer(services); }
  common::Result<std::vector<storage::MetricInfo>> GetMetricNames() override { return Answer(metric_names); }
  common::Result<std::vector<storage::MetricSeries>> QueryMetrics(const storage::QueryMetricsParams& p) override {
    last_metrics = p;
    return Answer(series);
  }
  common::Result<std::vector<storage::TraceSummary>> QueryTraces(const storage::QueryTracesParams& p) override {
    last_traces = p;
    return Answer(traces);
  }
  common::Result<std::vector<storage::Span>> GetTrace(const std::string& id) override {
    last_trace_id = id;
    return Answer(spans);
  }
  // Only the hours are kept. The DeletedCounts pointer is ignored, and the configured `deleted` is
  // the whole answer.
  common::Result<storage::DeletedCounts> DeleteOldDataByHours(int64_t hours, storage::DeletedCounts*) override {
    last_hours = hours;
    return Answer(deleted);
  }
  // This returns `stats` without consulting `fail`, so it cannot be made to fail.
  storage::WriterStats GetWriterStats() override { return stats; }

  // The settings view gives fixed answers: seven days of retention, and default-constructed
  // receiver signals and ingest security, whatever `fail` holds.
  int64_t RetentionDays() override { return 7; }
  storage::LocalReceiverSignals GetLocalReceiverSignals() override { return {}; }
  storage::IngestSecurity GetIngestSecurity() override { return {}; }

 private:
  // This is the one place where `fail` overrides an answer, so every query method fails the same
  // way with the same message. Otherwise `v` becomes the successful result.
  template <typename T>
  common::Result<T> Answer(const T& v) {
    if (fail) return common::Fail(*fail);
    return v;
  }
};

// Keeps what a handler wrote; safe to read from another thread while a
// stream handler runs.
class RecordingWriter : public netutil::ResponseWriter {
 public:
  // Names match without regard to case, and a match is replaced in place. Setting "content-type"
  // after "Content-Type" changes the value but keeps the first spelling and its position.
  void SetHeader(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    for (auto& [k, v] : headers_) {
      if (common::EqualsIgnoreCase(k, name)) {
        v = std::string(value);
        return;
      }
    }
    headers_.emplace_back(std::string(name), std::string(value));
  }
  // The status is overwritten and the body appended, so repeated writes concatenate and the last
  // status wins. Unlike WriteChunk it succeeds even after set_gone. Waiters are woken so
  // WaitForBody re-checks the body.
  common::Status Write(int status, std::string_view body) override {
    std::lock_guard lock(mu_);
    status_ = status;
    body_.append(body);
    started_ = true;
    cv_.notify_all();
    return {};
  }
  // Only the status and the started flag are set here; a streamed body arrives later through
  // WriteChunk.
  common::Status BeginStream(int status) override {
    std::lock_guard lock(mu_);
    status_ = status;
    started_ = true;
    cv_.notify_all();
    return {};
  }
  // After set_gone every chunk fails with "client gone", which is how a streaming handler sees a
  // disconnected client. Each accepted chunk wakes WaitForBody.
  common::Status WriteChunk(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (gone_) return common::Fail("client gone");
    body_.append(data);
    cv_.notify_all();
    return {};
  }
  // These getters take the lock because a test thread reads them while the handler runs on another
  // thread.
  bool started() const override {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool stopping() const override {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return gone_;
  }

  // This makes stopping() true for the handler under test. It does not notify the condition
  // variable.
  void set_stopping() {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // After this, Closed() reports true and WriteChunk refuses data. Handlers that poll Closed() can
  // use it to end work for a departed client.
  void set_gone() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  int status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }
  // This returns the first header matching the name without regard to case. A missing header gives
  // an empty string, so missing and empty look the same.
  std::string header(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : headers_) {
      if (common::EqualsIgnoreCase(k, name)) return v;
    }
    return {};
  }
  // Waits until the body holds `needle` (or the time is up).
  bool WaitForBody(std::string_view needle, std::chrono::seconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    // The predicate is checked under the lock before any wait, so text already in the body returns
    // at once. The result is the predicate's last value, false if the timeout passed first.
    return cv_.wait_for(lock, timeout, [&] { return body_.find(needle) != std::string::npos; });
  }

 private:
  // Both are mutable so the const getters and WaitForBody can lock and wait. The condition
  // variable is notified by Write, BeginStream and WriteChunk.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // A vector of pairs, rather than a map, keeps insertion order and lets lookups ignore case.
  std::vector<std::pair<std::string, std::string>> headers_;
  // This stays 0 until Write or BeginStream sets it.
  int status_ = 0;
  std::string body_;
  bool started_ = false;
  bool stopping_ = false;
  bool gone_ = false;
};

// A request for `target` ("/api/logs?limit=5"), split as the server does.
inline netutil::HttpRequest MakeRequest(std::string method, std::string target) {
  netutil::HttpRequest r;
  r.method = std::move(method);
  r.target = target;
  // The path runs up to the first '?'. For "/api/logs?limit=5" that gives path "/api/logs" and
  // raw_query "limit=5". Without a '?', substr(0, npos) yields the whole target and raw_query
  // keeps its default.
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  // A fixed loopback address and port, so handlers that read the client address always see the
  // same value.
  r.remote_addr = "127.0.0.1:50000";
  r.remote_ip = "127.0.0.1";
  return r;
}

}  // namespace skerrywick::api::testing
