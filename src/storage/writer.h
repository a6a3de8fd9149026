// The batching writer: the one thread that writes the database.
//
// Producers put telemetry records on a bounded queue (they wait while it is
// full under OverflowBlock, or are refused under OverflowDrop); the writer
// thread collects them into batches and appends each kind with one appender
// and one commit per batch. Every other change is a statement that travels
// through the same queue and runs on the writer's connection, in queue order,
// after every record queued before it has been appended; its caller waits
// for the result.
//
// A record whose key (logs.id, spans.span_id) is already stored, or repeats
// within its batch, is skipped alone and counted in `Skipped`; the rest of
// its batch is stored. Texts are stored as valid UTF-8 (invalid bytes become
// U+FFFD).
//
// When a write fails in a way that leaves the database unusable (DuckDB has
// invalidated it, or it could not write its files: the disk is full), the
// writer enters a failed state, logged once: from then on every record and
// statement is refused with kErrStoreFailed, so that producers learn that
// nothing is stored. A write that fails for an ordinary reason (a constraint)
// costs only that batch or statement.
//
// Shutdown has two steps: `BeginClose` refuses every new operation with
// kErrStoreClosed (waking producers that wait for room), then `Stop` drains
// what was queued before and closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/error.h"
#include "storage/db.h"
#include "storage/duck.h"
#include "storage/records.h"

namespace skerrywick::storage {

// The text of the error a producer gets under OverflowDrop when the queue is full.
inline constexpr const char* kErrQueueFullText = kErrQueueFull.text;

// Rows as the appenders take them: texts already valid UTF-8, maps already
// encoded, defaults ("local", "unknown", a fresh id) already filled in. They
// are built on the producer's thread, so the writer thread only appends.
struct LogRow {
  std::string id;
  int64_t ts_us = 0;
  std::string severity, body, attributes, resource_name, trace_id, span_id, collector_id;
};
struct MetricRow {
  std::string name, labels;
  int64_t ts_us = 0;
  double value = 0;
  std::string type, collector_id;
};
struct SpanRow {
  std::string trace_id, span_id, parent_span_id, name, service_name;
  int64_t start_us = 0, end_us = 0, duration_ns = 0;
  std::string status, attributes, collector_id, kind;
};
LogRow MakeLogRow(LogEntry e);
MetricRow MakeMetricRow(MetricPoint p);
SpanRow MakeSpanRow(Span s);

class Writer {
 public:
  // Applies the defaults to `cfg` (sizes and interval of zero or less), takes
  // the connection and starts the writer thread.
  static std::unique_ptr<Writer> Start(duck::Connection conn, WriterConfig cfg);
  ~Writer();  // stops the writer if it still runs
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queue one record. Under OverflowBlock waits for room; under OverflowDrop
  // refuses a record that does not fit ("writer queue full: record dropped").
  // Fails with kErrStoreClosed once BeginClose has run.
  Status EnqueueLog(LogEntry e);
  Status EnqueueMetric(MetricPoint p);
  Status EnqueueSpan(Span s);

  // Runs one statement on the writer after everything queued before it and
  // returns the number of rows it changed. Waits for room whatever the
  // overflow policy. Fails with kErrStoreClosed once BeginClose has run.
  Result<int64_t> Exec(std::string_view sql, std::vector<duck::Value> args = {});

  WriterStats Stats() const;

  // Waits until every operation queued before the call has been carried out
  // (records appended, statements run), or the timeout passed.
  Status flushSync(std::chrono::milliseconds timeout);

  // From now on every Enqueue*/Exec call fails with kErrStoreClosed;
  // producers waiting for room are woken with that error. What was queued
  // before still runs.
  void BeginClose();
  // Exec for the closing store: allowed after BeginClose (the final checkpoint).
  Result<int64_t> ExecWhileClosing(std::string_view sql, std::vector<duck::Value> args = {});

  // Closes the queue, waits until the thread has carried out everything
  // queued and flushed its last batch, then closes the connection. Only the
  // first call acts; later calls return no error. Implies BeginClose.
  Status Stop();

  const WriterConfig& config() const { return cfg_; }

  // Whether the writer is in its failed state.
  bool failed() const { return failed_.load(); }

  // Test seams: a paused writer takes nothing off the queue (Stop still
  // drains it); the number of producers waiting for room.
  void SetPausedForTesting(bool paused);
  int64_t WaitingProducersForTesting() const;
  // Fault seam: called on the writer thread before each append of a kind
  // (with the table name: "logs", "metrics", "spans"), each statement
  // ("exec") and each check whether the database is still usable ("probe");
  // an error it returns stands for the database's error there.
  using FaultFn = std::function<Status(std::string_view op)>;
  void SetFaultForTesting(FaultFn fault);

 private:
  struct ExecRequest;
  using Op = std::variant<LogRow, MetricRow, SpanRow, std::shared_ptr<ExecRequest>>;

  Writer(duck::Connection conn, WriterConfig cfg);
  Status push(Op op, bool is_record, bool may_drop, bool after_close);
  // The error every operation gets in the failed state.
  common::Error failedError() const;  // mu_ held
  Status fault(std::string_view op);
  // After a failed write: enters the failed state when `err` leaves the
  // database unusable.
  void noteWriteError(const common::Error& err);
  Result<int64_t> exec(std::string_view sql, std::vector<duck::Value> args, bool after_close);
  void run();
  void flushBatch();
  void runExec(ExecRequest& req);
  template <typename Traits>
  void appendKind(std::vector<typename Traits::Row>& rows);
  template <typename Traits>
  Status tryAppend(const std::vector<const typename Traits::Row*>& rows);
  // The records of a failed keyed batch whose key is neither stored nor
  // repeated in the batch (the others are logged and counted as skipped);
  // nothing when no record was skipped or the keys could not be looked up.
  template <typename Traits>
  std::optional<std::vector<const typename Traits::Row*>> withoutKnownKeys(
      const std::vector<const typename Traits::Row*>& batch);

  WriterConfig cfg_;
  duck::Connection conn_;

  // The queue: a ring of cfg_.QueueSize slots, guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable not_empty_;   // the writer waits here
  std::condition_variable not_full_;    // producers wait here
  std::condition_variable progress_;    // flushSync waits here
  std::vector<Op> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closing_ = false;   // BeginClose ran: refuse new operations
  bool stopping_ = false;  // Stop ran: the thread drains and ends
  uint64_t flush_target_ = 0;  // flushSync waits until completed_ reaches it
  bool paused_ = false;
  int64_t waiting_producers_ = 0;
  uint64_t pushed_ = 0;     // operations ever placed on the queue
  uint64_t completed_ = 0;  // operations carried out (records appended, statements run)
  std::string failure_;     // why the writer failed
  std::atomic<bool> failed_{false};

  std::mutex fault_mu_;
  FaultFn fault_;

  // The batch, reused for every flush (writer thread only).
  std::vector<LogRow> logs_;
  std::vector<MetricRow> metrics_;
  std::vector<SpanRow> spans_;
  std::vector<Op> inbox_;
  uint64_t taken_ = 0;  // operations taken off the queue (writer thread only)

  std::atomic<int64_t> enqueued_{0}, written_{0}, dropped_{0}, flushes_{0}, batch_errs_{0}, skipped_{0};
  std::atomic<int64_t> queue_len_{0};

  std::once_flag stop_once_;
  std::thread thread_;
};

}  // namespace skerrywick::storage
