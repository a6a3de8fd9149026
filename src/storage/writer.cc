/*
 * Producers turn each incoming record into a row on their own thread, and `push` places it, or a
 * statement wrapped in an `ExecRequest`, on a ring guarded by `mu_`. The single writer thread in
 * `run` takes queued operations into `inbox_` and sorts records into per-kind batches. It flushes
 * those batches through `appendKind` and `tryAppend` when they reach BatchSize, on each tick,
 * before any statement, on a `flushSync` request and when stopping. The counters `pushed_`,
 * `taken_` and `completed_` let `flushSync` wait for a point in the queue. Write errors pass
 * through `noteWriteError`, which can set `failed_`; after that, `push` and `runExec` refuse work.
 */
#include "storage/writer.h"

#include <algorithm>
#include <future>
#include <unordered_set>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/uuid.h"

namespace skerrywick::storage {
namespace {

using common::Cat;
using common::Fail;

// Moves the string through unchanged when it is already valid UTF-8, so the common case costs no
// conversion; otherwise returns a converted copy.
std::string Clean(std::string&& s) {
  if (common::IsValidUTF8(s)) return std::move(s);
  return common::ToValidUTF8(s);
}

// An empty input yields the default: an empty CollectorID becomes "local", an empty Type becomes
// "unknown". Any other input is cleaned.
std::string OrDefault(std::string&& s, const char* def) { return s.empty() ? std::string(def) : Clean(std::move(s)); }

// Per-kind facts of the appenders: table, key column, the words of the
// messages, and how one row is appended in the table's column order.
struct LogTraits {
  using Row = LogRow;
  static constexpr const char* kTable = "logs";
  static constexpr const char* kNoun = "log";
  static constexpr const char* kKeyColumn = "id";
  static const std::string* Key(const Row& r) { return &r.id; }
  // Values go in the table's column order. Because each Status tests as a bool, the chain stops at
  // the first failing call and `st` keeps that error; EndRow runs only when every value was
  // appended.
  static Status Append(duck::Appender& a, const Row& r) {
    Status st;
    (st = a.AppendValidString(r.id)) && (st = a.AppendTime(common::FromUnixMicros(r.ts_us))) &&
        (st = a.AppendValidString(r.severity)) && (st = a.AppendValidString(r.body)) && (st = a.AppendValidString(r.attributes)) &&
        (st = a.AppendValidString(r.resource_name)) && (st = a.AppendValidString(r.trace_id)) &&
        (st = a.AppendValidString(r.span_id)) && (st = a.AppendValidString(r.collector_id)) && (st = a.EndRow());
    return st;
  }
};

struct MetricTraits {
  using Row = MetricRow;
  static constexpr const char* kTable = "metrics";
  static constexpr const char* kNoun = "metric";
  // A null key column makes `appendKind` drop its key-filtering retry at compile time, so a failed
  // metrics batch is not retried.
  static constexpr const char* kKeyColumn = nullptr;
  static const std::string* Key(const Row&) { return nullptr; }
  static Status Append(duck::Appender& a, const Row& r) {
    Status st;
    (st = a.AppendValidString(r.name)) && (st = a.AppendValidString(r.labels)) &&
        (st = a.AppendTime(common::FromUnixMicros(r.ts_us))) && (st = a.AppendDouble(r.value)) &&
        (st = a.AppendValidString(r.type)) && (st = a.AppendValidString(r.collector_id)) && (st = a.EndRow());
    return st;
  }
};

struct SpanTraits {
  using Row = SpanRow;
  static constexpr const char* kTable = "spans";
  static constexpr const char* kNoun = "span";
  static constexpr const char* kKeyColumn = "span_id";
  static const std::string* Key(const Row& r) { return &r.span_id; }
  static Status Append(duck::Appender& a, const Row& r) {
    Status st;
    (st = a.AppendValidString(r.trace_id)) && (st = a.AppendValidString(r.span_id)) && (st = a.AppendValidString(r.parent_span_id)) &&
        (st = a.AppendValidString(r.name)) && (st = a.AppendValidString(r.service_name)) &&
        (st = a.AppendTime(common::FromUnixMicros(r.start_us))) &&
        (st = a.AppendTime(common::FromUnixMicros(r.end_us))) && (st = a.AppendInt64(r.duration_ns)) &&
        (st = a.AppendValidString(r.status)) && (st = a.AppendValidString(r.attributes)) &&
        (st = a.AppendValidString(r.collector_id)) && (st = a.AppendValidString(r.kind)) && (st = a.EndRow());
    return st;
  }
};

}  // namespace

LogRow MakeLogRow(LogEntry e) {
  LogRow r;
  // An empty ID gets a fresh UUIDv7, so the keyed retry always has an id to look up.
  r.id = e.ID.empty() ? common::NewUUIDv7() : Clean(std::move(e.ID));
  r.ts_us = common::UnixMicros(e.Timestamp);
  r.severity = Clean(std::move(e.Severity));
  r.body = Clean(std::move(e.Body));
  // The attribute map is encoded here, on the producer's thread, so the writer thread only appends
  // ready text.
  r.attributes = common::EncodeStringMap(e.Attributes);
  r.resource_name = Clean(std::move(e.ResourceName));
  r.trace_id = Clean(std::move(e.TraceID));
  r.span_id = Clean(std::move(e.SpanID));
  r.collector_id = OrDefault(std::move(e.CollectorID), "local");
  return r;
}

MetricRow MakeMetricRow(MetricPoint p) {
  MetricRow r;
  r.name = Clean(std::move(p.Name));
  r.labels = common::EncodeStringMap(p.Labels);
  r.ts_us = common::UnixMicros(p.Timestamp);
  r.value = p.Value;
  r.type = OrDefault(std::move(p.Type), "unknown");
  r.collector_id = OrDefault(std::move(p.CollectorID), "local");
  return r;
}

SpanRow MakeSpanRow(Span s) {
  SpanRow r;
  r.trace_id = Clean(std::move(s.TraceID));
  r.span_id = Clean(std::move(s.SpanID));
  r.parent_span_id = Clean(std::move(s.ParentSpanID));
  r.name = Clean(std::move(s.Name));
  r.service_name = Clean(std::move(s.ServiceName));
  r.start_us = common::UnixMicros(s.StartTime);
  r.end_us = common::UnixMicros(s.EndTime);
  r.duration_ns = s.DurationNs;
  r.status = Clean(std::move(s.Status));
  r.attributes = common::EncodeStringMap(s.Attributes);
  r.collector_id = OrDefault(std::move(s.CollectorID), "local");
  r.kind = Clean(std::move(s.Kind));
  return r;
}

// Shared between the waiting caller and the queued Op. Each path of `runExec` sets `resp` once,
// which releases the caller's `fut.get()`.
struct Writer::ExecRequest {
  std::string sql;
  std::vector<duck::Value> args;
  std::promise<Result<int64_t>> resp;
};

std::unique_ptr<Writer> Writer::Start(duck::Connection conn, WriterConfig cfg) {
  if (cfg.QueueSize <= 0) cfg.QueueSize = kDefaultQueueSize;
  if (cfg.BatchSize <= 0) cfg.BatchSize = kDefaultBatchSize;
  if (cfg.FlushInterval.count() <= 0) cfg.FlushInterval = kDefaultFlushInterval;
  // The constructor is private, so `make_unique` cannot reach it.
  std::unique_ptr<Writer> w(new Writer(std::move(conn), cfg));
  // The thread holds a raw pointer; this is sound because the destructor runs `Stop`, which joins
  // the thread before the Writer is gone.
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

Writer::Writer(duck::Connection conn, WriterConfig cfg) : cfg_(cfg), conn_(std::move(conn)) {
  // Example: with QueueSize 10 and BatchSize 500, the ring has 10 slots and `inbox_` reserves 10,
  // which caps what `run` takes per round.
  const auto cap = static_cast<size_t>(cfg_.QueueSize);
  const auto batch = static_cast<size_t>(cfg_.BatchSize);
  ring_.resize(cap);
  logs_.reserve(batch);
  metrics_.reserve(batch);
  spans_.reserve(batch);
  inbox_.reserve(std::min(cap, batch));
}

Writer::~Writer() { (void)Stop(); }

Status Writer::EnqueueLog(LogEntry e) {
  // Only records can be dropped under the drop policy; statements pass may_drop false and always
  // wait for room.
  return push(MakeLogRow(std::move(e)), true, cfg_.Overflow == OverflowPolicy::kDrop, false);
}
Status Writer::EnqueueMetric(MetricPoint p) {
  return push(MakeMetricRow(std::move(p)), true, cfg_.Overflow == OverflowPolicy::kDrop, false);
}
Status Writer::EnqueueSpan(Span s) {
  return push(MakeSpanRow(std::move(s)), true, cfg_.Overflow == OverflowPolicy::kDrop, false);
}

common::Error Writer::failedError() const { return common::Error(kErrStoreFailed, Cat("store failed: ", failure_)); }

Status Writer::push(Op op, bool is_record, bool may_drop, bool after_close) {
  std::unique_lock lk(mu_);
  // Stopping refuses everything. Closing refuses everything except `ExecWhileClosing`, which
  // passes after_close true.
  auto refused = [&] { return stopping_ || (closing_ && !after_close); };
  if (refused()) return Fail(kErrStoreClosed);
  if (failed_.load()) return Fail(failedError());
  if (count_ == ring_.size()) {
    if (may_drop) {
      // Drops are counted atomically outside the lock. Only the 1st, 1000th, 2000th and so on are
      // logged, so a flood of drops stays quiet.
      lk.unlock();
      int64_t n = dropped_.fetch_add(1) + 1;
      if (n == 1 || n % 1000 == 0) common::Log(Cat("[storage] writer queue full, dropped ", n, " record(s)"));
      return Fail(kErrQueueFull);
    }
    ++waiting_producers_;
    // Wakes for room, for close or for failure, so both conditions are checked again before taking
    // the slot.
    not_full_.wait(lk, [&] { return count_ < ring_.size() || refused() || failed_.load(); });
    --waiting_producers_;
    if (refused()) return Fail(kErrStoreClosed);
    if (failed_.load()) return Fail(failedError());
  }
  // The tail slot wraps around: with 8 slots, head 6 and count 3, the op goes to slot 1.
  ring_[(head_ + count_) % ring_.size()] = std::move(op);
  ++count_;
  // `pushed_` counts statements as well as records, because `flushSync` compares it with
  // `completed_`.
  ++pushed_;
  queue_len_.store(static_cast<int64_t>(count_), std::memory_order_relaxed);
  if (is_record) enqueued_.fetch_add(1, std::memory_order_relaxed);
  lk.unlock();
  // Notifying after unlocking lets the writer take the lock at once when it wakes.
  not_empty_.notify_one();
  return {};
}

Result<int64_t> Writer::exec(std::string_view sql, std::vector<duck::Value> args, bool after_close) {
  auto req = std::make_shared<ExecRequest>();
  req->sql = std::string(sql);
  req->args = std::move(args);
  auto fut = req->resp.get_future();
  // If the push is refused, the promise is never set, so the future is dropped without being
  // waited on.
  if (auto st = push(req, false, false, after_close); !st) return Fail(st.error());
  return fut.get();
}

Result<int64_t> Writer::Exec(std::string_view sql, std::vector<duck::Value> args) {
  return exec(sql, std::move(args), false);
}

Result<int64_t> Writer::ExecWhileClosing(std::string_view sql, std::vector<duck::Value> args) {
  return exec(sql, std::move(args), true);
}

WriterStats Writer::Stats() const {
  WriterStats s;
  s.Enqueued = enqueued_.load();
  s.Written = written_.load();
  s.Dropped = dropped_.load();
  s.Flushes = flushes_.load();
  s.BatchErrs = batch_errs_.load();
  s.QueueLen = queue_len_.load();
  s.Skipped = skipped_.load();
  return s;
}

Status Writer::flushSync(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The target is a snapshot: operations pushed after this call are not waited for.
  const uint64_t target = pushed_;
  if (completed_ >= target) return {};
  // The writer flushes its batch as soon as it has taken everything up to
  // the target, without waiting for the tick.
  flush_target_ = std::max(flush_target_, target);
  not_empty_.notify_one();
  // On timeout `flush_target_` stays raised, so the writer still flushes promptly.
  if (!progress_.wait_for(lk, timeout, [&] { return completed_ >= target; })) {
    return Fail("writer flush timed out: context deadline exceeded");
  }
  return {};
}

void Writer::SetPausedForTesting(bool paused) {
  {
    std::lock_guard lk(mu_);
    paused_ = paused;
  }
  not_empty_.notify_one();
}

int64_t Writer::WaitingProducersForTesting() const {
  std::lock_guard lk(mu_);
  return waiting_producers_;
}

void Writer::SetFaultForTesting(FaultFn fault) {
  std::lock_guard lk(fault_mu_);
  fault_ = std::move(fault);
}

Status Writer::fault(std::string_view op) {
  std::lock_guard lk(fault_mu_);
  return fault_ ? fault_(op) : Status{};
}

void Writer::noteWriteError(const common::Error& err) {
  // The first unusable error wins; `failure_` keeps its message and later errors are ignored.
  if (failed_.load()) return;
  // DuckDB refuses every query, however small, on a database it has
  // invalidated. A file that could not be written (a full disk) fails every
  // later commit too, and invalidates the database at its next checkpoint.
  bool unusable = err.message().find("Could not write file") != std::string::npos;
  // For other errors the connection is probed with SELECT 1, or with the fault seam's "probe", and
  // any error there counts as unusable.
  if (!unusable) {
    Status probe = fault("probe");
    if (probe) {
      auto res = conn_.Query("SELECT 1");
      if (!res) probe = Fail(res.error());
    }
    unusable = !probe;
  }
  if (!unusable) return;
  {
    // `failure_` is written under `mu_` because `failedError` reads it with `mu_` held.
    std::lock_guard lk(mu_);
    failure_ = err.message();
    failed_.store(true);
  }
  // Producers blocked on a full ring wake and return the failed-state error.
  not_full_.notify_all();
  common::Log(Cat("[storage] store failed: the database can no longer be written; every new record is refused "
                  "until the backend restarts: ",
                  err.message()));
}

void Writer::BeginClose() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  not_full_.notify_all();
}

Status Writer::Stop() {
  // `call_once` makes the destructor's `Stop` a no-op after an explicit `Stop`, so the thread is
  // never joined twice.
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      stopping_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    // The join must come before Close, because the thread uses `conn_` until it has drained the
    // queue.
    if (thread_.joinable()) thread_.join();
    conn_.Close();
  });
  return {};
}

void Writer::run() {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + cfg_.FlushInterval;
  // Bounds how many operations are taken per round, and keeps `inbox_` within the capacity it
  // reserved.
  const size_t max_take = inbox_.capacity();
  for (;;) {
    bool flush_wanted = false;
    bool done = false;
    {
      std::unique_lock lk(mu_);
      // Times out at `next_tick` even when idle, so partial batches still get flushed on the
      // interval.
      not_empty_.wait_until(lk, next_tick, [&] {
        return stopping_ || (!paused_ && (count_ > 0 || flush_target_ > completed_));
      });
      // A pause takes nothing, but stopping overrides the pause so that `Stop` drains the ring.
      const size_t n = paused_ && !stopping_ ? 0 : std::min(count_, max_take);
      for (size_t i = 0; i < n; ++i) {
        inbox_.push_back(std::move(ring_[head_]));
        head_ = (head_ + 1) % ring_.size();
      }
      count_ -= n;
      taken_ += n;
      queue_len_.store(static_cast<int64_t>(count_), std::memory_order_relaxed);
      flush_wanted = flush_target_ > completed_;
      // If more than max_take operations remain at stop, `done` stays false and the loop takes
      // another round.
      done = stopping_ && count_ == 0;
    }
    // Slots were freed, so producers waiting for room are woken.
    if (!inbox_.empty()) not_full_.notify_all();

    for (Op& op : inbox_) {
      // The indexes follow the order of `Op`'s alternatives: LogRow, MetricRow, SpanRow, then the
      // ExecRequest pointer.
      switch (op.index()) {
        case 0: logs_.push_back(std::move(std::get<LogRow>(op))); break;
        case 1: metrics_.push_back(std::move(std::get<MetricRow>(op))); break;
        case 2: spans_.push_back(std::move(std::get<SpanRow>(op))); break;
        case 3: {
          // Pending rows are committed first, so the statement sees every record queued before it.
          // `continue` skips the batch-size check.
          flushBatch();
          runExec(*std::get<3>(op));
          continue;
        }
      }
      // The size is summed across kinds: with BatchSize 500, 300 logs plus 200 spans flush both.
      if (static_cast<int64_t>(logs_.size() + metrics_.size() + spans_.size()) >= cfg_.BatchSize) flushBatch();
    }
    inbox_.clear();

    const auto now = Clock::now();
    if (now >= next_tick) {
      flushBatch();
      next_tick += cfg_.FlushInterval;
      // After a long stall the tick is re-anchored instead of firing repeatedly. Example: interval
      // 1s, tick due at 10s, now 12.5s gives 11s, which is not after now, so the next tick becomes
      // 13.5s.
      if (next_tick <= now) next_tick = now + cfg_.FlushInterval;
    }
    if (flush_wanted || done) flushBatch();

    // `completed_` advances only when no rows wait in a batch; every taken op has then been
    // carried out, whether it succeeded or failed.
    if (logs_.empty() && metrics_.empty() && spans_.empty()) {
      {
        std::lock_guard lk(mu_);
        completed_ = taken_;
      }
      progress_.notify_all();
    }
    if (done) break;
  }
}

void Writer::runExec(ExecRequest& req) {
  // In the failed state the statement is answered without touching the database. The lock is held
  // because `failedError` reads `failure_`.
  if (failed_.load()) {
    std::lock_guard lk(mu_);
    req.resp.set_value(Fail(failedError()));
    return;
  }
  auto res = [&]() -> Result<duck::QueryResult> {
    if (Status st = fault("exec"); !st) return Fail(st.error());
    return conn_.Query(req.sql, req.args);
  }();
  if (!res) {
    // The error may put the writer in its failed state; either way the caller receives it.
    noteWriteError(res.error());
    req.resp.set_value(Fail(res.error()));
    return;
  }
  req.resp.set_value(res->RowsChanged());
}

void Writer::flushBatch() {
  // Returning early on empty batches means `flushes_` counts only flushes that had rows.
  if (logs_.empty() && metrics_.empty() && spans_.empty()) return;
  flushes_.fetch_add(1, std::memory_order_relaxed);
  // Each kind commits on its own; a failure in one kind leaves the others unaffected.
  appendKind<LogTraits>(logs_);
  appendKind<MetricTraits>(metrics_);
  appendKind<SpanTraits>(spans_);
}

// Appends the rows with one commit: all of them are stored or none is, so
// that a retry never stores a row twice. A batch small enough for the
// appender's single commit (every batch of the default size) takes the fast
// path; a larger one is wrapped in a transaction of its own.
template <typename Traits>
Status Writer::tryAppend(const std::vector<const typename Traits::Row*>& rows) {
  if (Status st = fault(Traits::kTable); !st) return st;
  const bool own_tx = static_cast<int64_t>(rows.size()) >= duck::kAppenderSingleCommitRows;
  if (own_tx) {
    if (auto st = conn_.Exec("BEGIN TRANSACTION"); !st) return Fail(st.error().Wrap("begin append transaction"));
  }
  auto fail = [&](common::Error err) -> Status {
    // The rollback's result is ignored, so the caller sees the error that caused the rollback.
    if (own_tx) (void)conn_.Exec("ROLLBACK");
    return Fail(std::move(err));
  };
  Status out;
  {
    auto app = duck::Appender::Create(conn_, Traits::kTable);
    if (!app) return fail(app.error().Wrap(Cat("create ", Traits::kTable, " appender")));
    for (const auto* row : rows) {
      if (auto st = Traits::Append(*app, *row); !st) {
        out = Fail(st.error().Wrap(Cat("append ", Traits::kNoun, " row")));
        break;
      }
    }
    if (out) {
      if (auto st = app->Close(); !st) out = Fail(st.error().Wrap(Cat("flush ", Traits::kTable, " appender")));
    }
    // An appender given up after a failed row is flushed by its destructor:
    // inside the transaction that is rolled back below. Without one the rows
    // before it are committed; every value is typed for its column, so a row
    // can only fail when the table no longer has the expected columns, and
    // then the first row fails.
  }
  if (!out) return fail(out.error());
  if (own_tx) {
    if (auto st = conn_.Exec("COMMIT"); !st) return fail(st.error().Wrap(Cat("commit ", Traits::kTable)));
  }
  return {};
}

template <typename Traits>
void Writer::appendKind(std::vector<typename Traits::Row>& rows) {
  if (rows.empty()) return;
  if (failed_.load()) {
    // Queued before the store failed: nothing can store them any more.
    batch_errs_.fetch_add(1, std::memory_order_relaxed);
    rows.clear();
    return;
  }
  std::vector<const typename Traits::Row*> batch;
  batch.reserve(rows.size());
  // Pointers let the retry filter rows without copying them; `rows` must stay unchanged until the
  // call returns.
  for (const auto& r : rows) batch.push_back(&r);

  Status st = tryAppend<Traits>(batch);
  if constexpr (Traits::kKeyColumn != nullptr) {
    // A keyed kind fails whole for one key that is already stored or repeats
    // in the batch: skip those records alone and store the rest.
    if (!st) {
      // Example: keys a, b, a with b already stored keeps only the first a and retries one row.
      // When the lookup fails or nothing is skipped, `st` keeps the first error.
      if (auto keep = withoutKnownKeys<Traits>(batch)) {
        batch = std::move(*keep);
        // If every row was skipped, the batch counts as a success that writes nothing.
        st = batch.empty() ? Status{} : tryAppend<Traits>(batch);
      }
    }
  }
  if (st) {
    // Counts only the rows that were actually appended after filtering.
    written_.fetch_add(static_cast<int64_t>(batch.size()), std::memory_order_relaxed);
  } else {
    batch_errs_.fetch_add(1, std::memory_order_relaxed);
    common::Log(Cat("[storage] writer failed to flush ", static_cast<int64_t>(batch.size()), " ", Traits::kNoun,
                    "(s): ", st.error().message()));
    noteWriteError(st.error());
  }
  // The batch is cleared whatever the outcome: failed rows are not retried on a later flush.
  rows.clear();
}

template <typename Traits>
std::optional<std::vector<const typename Traits::Row*>> Writer::withoutKnownKeys(
    const std::vector<const typename Traits::Row*>& batch) {
  // One placeholder per row is added, and the keys are bound as parameters rather than spliced
  // into the SQL text.
  std::string sql = Cat("SELECT ", Traits::kKeyColumn, " FROM ", Traits::kTable, " WHERE ", Traits::kKeyColumn,
                        " IN (");
  std::vector<duck::Value> keys;
  keys.reserve(batch.size());
  for (const auto* r : batch) {
    sql += keys.empty() ? "?" : ", ?";
    keys.emplace_back(*Traits::Key(*r));
  }
  sql += ")";
  auto res = conn_.Query(sql, keys);
  if (!res) return std::nullopt;
  std::vector<std::string> found;
  while (res->Next()) found.push_back(res->GetString(0));
  const std::unordered_set<std::string_view> stored(found.begin(), found.end());

  std::unordered_set<std::string_view> seen;
  std::vector<const typename Traits::Row*> keep;
  keep.reserve(batch.size());
  size_t skipped = 0;
  const std::string* first_skipped = nullptr;
  for (const auto* r : batch) {
    const std::string& key = *Traits::Key(*r);
    // The first occurrence of a repeated key is kept unless that key is already stored; later
    // occurrences are skipped.
    if (stored.contains(key) || !seen.insert(key).second) {
      ++skipped;
      if (first_skipped == nullptr) first_skipped = &key;
      continue;
    }
    keep.push_back(r);
  }
  if (skipped == 0) return std::nullopt;
  skipped_.fetch_add(static_cast<int64_t>(skipped), std::memory_order_relaxed);
  common::Log(Cat("[storage] writer skipped ", static_cast<int64_t>(skipped), " ", Traits::kNoun, "(s) whose ",
                  Traits::kKeyColumn, " is already stored or repeats in the batch (first ",
                  common::QuoteForLog(*first_skipped), ")"));
  return keep;
}

}  // namespace skerrywick::storage
