// The batching writer: batching and ticks, statement ordering, overflow,
// counters, shutdown, and records that must not take their batch down.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "storage/db.h"
#include "storage/writer.h"
#include "storage_test_util.h"

namespace skerrywick::storage {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

using skerrywick::testing::LogCapture;

// Fixed timestamp, severity and attributes, so rows differ only by id and body. An empty id is
// passed through unchanged so the writer's default can be tested.
LogEntry Log(std::string id, std::string body = "hello") {
  LogEntry e;
  e.ID = std::move(id);
  e.Timestamp = common::FromUnixMicros(1'700'000'000'000'000);
  e.Severity = "INFO";
  e.Body = std::move(body);
  e.Attributes = StringMap{{"k", "v"}};
  return e;
}

// A span with every NOT NULL column set; only SpanID varies between calls.
Span SpanOf(std::string id) {
  Span s;
  s.TraceID = "t1";
  s.SpanID = std::move(id);
  s.Name = "op";
  s.StartTime = common::FromUnixMicros(1);
  s.EndTime = common::FromUnixMicros(2);
  s.DurationNs = 1000;
  s.Status = "OK";
  return s;
}

// Each test gets its own store in its own temporary folder. w_ points into db_ and is valid only
// while db_ is alive.
class WriterTest : public ::testing::Test {
 protected:
  // Tests pick the writer config per case, most with a one-minute FlushInterval so the tick does
  // not fire during the test.
  void Open(WriterConfig cfg) {
    auto db = DB::NewWithWriterConfig(dir_.File("skerrywick.db"), cfg);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    w_ = db_->writer();
    ASSERT_NE(w_, nullptr);
  }
  std::string Query1(const std::string& sql) { return testutil::ReadText(*db_, sql, {}, "<no row>"); }
  // Polls (generously) until the writer has written `n` records.
  void WaitWritten(int64_t n) {
    // Polls the Written counter every 5 ms for up to 20 s, then asserts the exact value, so
    // writing more than n also fails.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (w_->Stats().Written < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(w_->Stats().Written, n);
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
  Writer* w_ = nullptr;
};

// The tick is a minute away, so the 512 records are written by a single flush triggered without
// it.
TEST_F(WriterTest, FullBatchFlushesAtOnce) {
  Open({.FlushInterval = 1min});
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(w_->EnqueueLog(Log("id-" + std::to_string(i))));
  WaitWritten(512);
  WriterStats s = w_->Stats();
  EXPECT_EQ(s.Flushes, 1);
  EXPECT_EQ(s.Enqueued, 512);
  EXPECT_EQ(s.BatchErrs, 0);
  EXPECT_EQ(Query1("SELECT count(*) FROM logs"), "512");
}

TEST_F(WriterTest, SingleRecordIsAppendedByTheTick) {
  Open({});  // 200 ms tick
  ASSERT_TRUE(w_->EnqueueLog(Log("one")));
  // A lone record fills no batch, so only the tick writes it; the 20 s wait allows for many ticks.
  WaitWritten(1);
  EXPECT_EQ(Query1("SELECT body FROM logs WHERE id = 'one'"), "hello");
}

// The UPDATE is queued behind the three logs, so it runs after they are written and changes all 3.
// Written is already 3 when execWrite returns.
TEST_F(WriterTest, StatementSeesRecordsQueuedBeforeIt) {
  Open({.FlushInterval = 1min});
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(w_->EnqueueLog(Log(id)));
  auto n = db_->execWrite("UPDATE logs SET severity = ? WHERE severity = 'INFO'", {std::string("WARN")});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(w_->Stats().Written, 3);
  EXPECT_EQ(w_->Stats().Enqueued, 3);  // statements are not counted
}

TEST_F(WriterTest, RowsAreStoredWithDefaultsInColumnOrder) {
  Open({.FlushInterval = 1min});
  LogEntry noid = Log("");
  noid.Attributes.reset();
  ASSERT_TRUE(w_->EnqueueLog(noid));
  // A timestamp of 1500 ns is stored as 1 microsecond, as the epoch_us check below shows.
  MetricPoint m{.Name = "cpu", .Labels = StringMap{{"b", "<&>"}, {"a", "1"}}, .Timestamp = common::FromUnixNanos(1'500),
                .Value = 0.5};
  ASSERT_TRUE(w_->EnqueueMetric(m));
  Span s = SpanOf("s1");
  s.Kind = "SERVER";
  s.CollectorID = "c9";
  ASSERT_TRUE(w_->EnqueueSpan(s));
  ASSERT_TRUE(db_->FlushWrites(20s));
  EXPECT_EQ(w_->Stats().Flushes, 1);  // one batch, three kinds
  EXPECT_EQ(Query1("SELECT length(id) || ' ' || attributes || ' ' || collector_id FROM logs"), "36 null local");
  EXPECT_EQ(Query1("SELECT labels || ' ' || metric_type || ' ' || collector_id || ' ' || epoch_us(timestamp) FROM metrics"),
            "{\"a\":\"1\",\"b\":\"\\u003c\\u0026\\u003e\"} unknown local 1");
  EXPECT_EQ(Query1("SELECT kind || ' ' || collector_id || ' ' || attributes || ' ' || duration_ns FROM spans"),
            "SERVER c9 null 1000");
}

// The first flush stores one log and one span. The second batch repeats both stored keys and also
// repeats "a" and "s1" within itself.
TEST_F(WriterTest, OneBadKeyDoesNotLoseItsBatch) {
  LogCapture logs;
  Open({.FlushInterval = 1min});
  ASSERT_TRUE(w_->EnqueueLog(Log("stored")));
  ASSERT_TRUE(w_->EnqueueSpan(SpanOf("stored-span")));
  ASSERT_TRUE(db_->FlushWrites(20s));

  // A retry re-sends a stored record; the batch also repeats a key.
  for (const char* id : {"a", "stored", "b", "a"}) ASSERT_TRUE(w_->EnqueueLog(Log(id, std::string("body-") + id)));
  for (const char* id : {"s1", "stored-span", "s1", "s2"}) ASSERT_TRUE(w_->EnqueueSpan(SpanOf(id)));
  ASSERT_TRUE(w_->EnqueueMetric({.Name = "m", .Value = 1}));
  ASSERT_TRUE(db_->FlushWrites(20s));

  WriterStats st = w_->Stats();
  // The first flush writes 2 records. The second writes logs a and b, spans s1 and s2, and the
  // metric, which is 5 more, for 7 in all. The four repeats are counted as Skipped, not as batch
  // errors.
  EXPECT_EQ(st.Written, 2 + 2 + 2 + 1);
  EXPECT_EQ(st.Skipped, 4);
  EXPECT_EQ(st.BatchErrs, 0);
  EXPECT_EQ(Query1("SELECT string_agg(id || '=' || body, ',' ORDER BY id) FROM logs"),
            "a=body-a,b=body-b,stored=hello");  // the first of the repeated keys is kept
  EXPECT_EQ(Query1("SELECT string_agg(span_id, ',' ORDER BY span_id) FROM spans"), "s1,s2,stored-span");
  // Skips are logged as one line per kind, carrying the count (2 here), not one line per record.
  EXPECT_EQ(logs.Matching("[storage] writer skipped 2 log(s) whose id is already stored").size(), 1u);
  EXPECT_EQ(logs.Matching("[storage] writer skipped 2 span(s) whose span_id is already stored").size(), 1u);
}

// Invalid UTF-8 in any text field, map keys and values included, is replaced rather than failing
// the batch. The clean log, the span and the metric in the same flush are all written.
TEST_F(WriterTest, InvalidUTF8IsStoredAsReplacementCharacters) {
  Open({.FlushInterval = 1min});
  LogEntry bad = Log("bad\xff", "body \xc3(");
  bad.Severity = "IN\xfe";
  bad.Attributes = StringMap{{"k\xff", "v\xff"}};
  bad.TraceID = "\x80";
  ASSERT_TRUE(w_->EnqueueLog(bad));
  ASSERT_TRUE(w_->EnqueueLog(Log("good")));
  Span s = SpanOf("sp\xff");
  s.Name = "n\xff";
  ASSERT_TRUE(w_->EnqueueSpan(s));
  ASSERT_TRUE(w_->EnqueueMetric({.Name = "m\xff", .Value = 1, .Type = "g\xff"}));
  ASSERT_TRUE(db_->FlushWrites(20s));
  EXPECT_EQ(w_->Stats().Written, 4);
  EXPECT_EQ(w_->Stats().BatchErrs, 0);
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(Query1("SELECT id || '|' || severity || '|' || body || '|' || attributes || '|' || trace_id FROM logs "
                   "WHERE id <> 'good'"),
            "bad" + r + "|IN" + r + "|body " + r + "(|{\"k\\ufffd\":\"v\\ufffd\"}|" + r);
  EXPECT_EQ(Query1("SELECT span_id || '|' || name FROM spans"), "sp" + r + "|n" + r);
  EXPECT_EQ(Query1("SELECT name || '|' || metric_type FROM metrics"), "m" + r + "|g" + r);
}

// Dropping spans makes the span appender fail for both spans. The log in the same batch is still
// written, and BatchErrs counts the one failed group, not the two records.
TEST_F(WriterTest, FailedKindDoesNotStopTheOthers) {
  LogCapture logs;
  Open({.FlushInterval = 1min});
  ASSERT_TRUE(db_->execWrite("DROP TABLE spans"));
  ASSERT_TRUE(w_->EnqueueLog(Log("a")));
  ASSERT_TRUE(w_->EnqueueSpan(SpanOf("s")));
  ASSERT_TRUE(w_->EnqueueSpan(SpanOf("t")));
  ASSERT_TRUE(db_->FlushWrites(20s));
  WriterStats st = w_->Stats();
  EXPECT_EQ(st.Written, 1);
  EXPECT_EQ(st.BatchErrs, 1);
  EXPECT_EQ(Query1("SELECT count(*) FROM logs"), "1");
  auto lines = logs.Matching("[storage] writer failed to flush 2 span(s): create spans appender: ");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_FALSE(db_->Failed());  // an ordinary failure: the store goes on
  // After this ordinary failure the writer still accepts records.
  EXPECT_TRUE(w_->EnqueueLog(Log("b")));
}

// Which write errors leave the store failed: those after which the database
// refuses even a trivial query, and failed writes of its files.
TEST_F(WriterTest, WriteErrorsThatLeaveTheDatabaseUnusable) {
  const std::string invalidated =
      "FATAL Error: Failed: database has been invalidated because of a previous fatal error.";
  struct Case {
    const char* name;
    std::vector<std::string_view> fails;  // the ops the fault seam fails
    std::string error;
    bool failed;
  };
  // The constraint and statement cases leave the store working. The invalidated case fails it, and
  // so does the disk-full commit error even though its probe is not faulted.
  const Case cases[] = {
      {"constraint on one kind", {"spans"}, "Constraint Error: Duplicate key", false},
      {"statement error", {"exec"}, "Binder Error: no such column", false},
      {"invalidated database", {"logs", "spans", "exec", "probe"}, invalidated, true},
      {"disk full at commit", {"logs"},
       "Failed to append: Failed to commit: Could not write file \"x.db.wal\": No space left on device", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = DB::NewWithWriterConfig(dir.File("skerrywick.db"), {.FlushInterval = 1min});
    ASSERT_TRUE(opened);
    DB& db = **opened;
    // The hook receives each operation's name, returns the case's error for a listed name and an
    // empty Status otherwise.
    db.writer()->SetFaultForTesting([&](std::string_view op) -> Status {
      if (std::find(c.fails.begin(), c.fails.end(), op) != c.fails.end()) return common::Fail(c.error);
      return {};
    });
    ASSERT_TRUE(db.writer()->EnqueueLog(Log("a")));
    ASSERT_TRUE(db.writer()->EnqueueSpan(SpanOf("s")));
    // The DELETE is queued behind the log and the span, so the batch has been attempted when it
    // returns. It fails if exec is faulted or the store has already failed.
    auto stmt = db.execWrite("DELETE FROM logs WHERE id = 'none'");
    const bool exec_fails = std::find(c.fails.begin(), c.fails.end(), "exec") != c.fails.end();
    EXPECT_EQ(!stmt, exec_fails || c.failed);
    EXPECT_EQ(db.Failed(), c.failed);
    // Once the store has failed, a new record is refused with kErrStoreFailed.
    Status next = db.InsertLog(Log("b"));
    EXPECT_EQ(!next, c.failed);
    if (!next) {
      EXPECT_TRUE(next.error().Is(kErrStoreFailed));
    }
  }
}

// The failed state: logged once, every later record and statement refused with
// the cause, producers waiting for room woken, health says failed, and Close
// reports that its final checkpoint could not run.
TEST(FailedStoreTest, RefusesEverythingOnceTheDatabaseIsUnusable) {
  LogCapture logs;
  TempDir dir;
  // With QueueSize 1 a single record fills the queue, so the next producer must wait.
  auto opened = DB::NewWithWriterConfig(dir.File("skerrywick.db"), {.QueueSize = 1, .FlushInterval = 1min});
  ASSERT_TRUE(opened);
  DB& db = **opened;
  Writer* w = db.writer();
  const std::string cause = "FATAL Error: Failed: database has been invalidated because of a previous fatal error.";

  // Pausing holds "queued" in the queue, so the second producer is surely waiting before the fault
  // is installed.
  w->SetPausedForTesting(true);
  ASSERT_TRUE(w->EnqueueLog(Log("queued")));
  Status waiting;
  std::thread producer([&] { waiting = w->EnqueueLog(Log("waiting")); });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Spins until the producer is counted as waiting, for at most 20 s.
  while (w->WaitingProducersForTesting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(w->WaitingProducersForTesting(), 1);
  // Every writer operation, the probe included, now fails with the invalidation message, so
  // appending "queued" puts the store into the failed state.
  w->SetFaultForTesting([&](std::string_view) -> Status { return common::Fail(cause); });
  EXPECT_FALSE(db.Failed());
  w->SetPausedForTesting(false);  // "queued" fails to append, the probe fails too
  producer.join();

  // The waiting producer got in as the queue emptied (its record is lost
  // with the rest), or was woken with the error.
  if (!waiting) {
    EXPECT_TRUE(waiting.error().Is(kErrStoreFailed));
  }
  (void)db.FlushWrites(20s);  // the batch is appended (and fails) now, not at the tick
  ASSERT_TRUE(db.Failed());

  // Each refusal carries the same cause behind the prefix "store failed: ".
  for (int i = 0; i < 3; ++i) {
    Status st = db.InsertLog(Log("after-" + std::to_string(i)));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrStoreFailed));
    EXPECT_EQ(st.error().message(), "store failed: " + cause);
  }
  auto span = db.InsertSpan(SpanOf("s"));
  ASSERT_FALSE(span);
  EXPECT_TRUE(span.error().Is(kErrStoreFailed));
  auto stmt = db.execWrite("DELETE FROM logs");
  ASSERT_FALSE(stmt);
  EXPECT_TRUE(stmt.error().Is(kErrStoreFailed));
  // Many calls are refused, yet the failed state is logged only once.
  EXPECT_EQ(logs.Matching("[storage] store failed: ").size(), 1u);
  EXPECT_EQ(logs.Matching("[storage] store failed: ")[0],
            "[storage] store failed: the database can no longer be written; every new record is refused until the "
            "backend restarts: " + cause);

  // Close reports an error because its final checkpoint cannot run, and the cause is wrapped as
  // "final checkpoint: ...".
  Status closed = db.Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kErrStoreFailed));
  EXPECT_EQ(closed.error().message(), "final checkpoint: store failed: " + cause);
  EXPECT_TRUE(db.Close());  // later calls do nothing
}

// With a queue of 2 and the writer paused, the two records fit and all 2000 later ones are
// dropped. The warning is logged at the first drop and at each thousandth, giving counts 1, 1000
// and 2000.
TEST_F(WriterTest, OverflowDropRefusesAndLogsEveryThousandth) {
  LogCapture logs;
  Open({.QueueSize = 2, .FlushInterval = 1min, .Overflow = OverflowPolicy::kDrop});
  w_->SetPausedForTesting(true);
  ASSERT_TRUE(w_->EnqueueLog(Log("kept-1")));
  ASSERT_TRUE(w_->EnqueueLog(Log("kept-2")));
  for (int i = 0; i < 2000; ++i) {
    auto st = w_->EnqueueLog(Log("dropped"));
    ASSERT_FALSE(st);
    ASSERT_EQ(st.error().message(), "writer queue full: record dropped");
  }
  EXPECT_EQ(logs.Matching("writer queue full, dropped"),
            (std::vector<std::string>{"[storage] writer queue full, dropped 1 record(s)",
                                      "[storage] writer queue full, dropped 1000 record(s)",
                                      "[storage] writer queue full, dropped 2000 record(s)"}));
  // Dropped records are not counted as enqueued, and QueueLen shows the two still held.
  WriterStats st = w_->Stats();
  EXPECT_EQ(st.Dropped, 2000);
  EXPECT_EQ(st.Enqueued, 2);
  EXPECT_EQ(st.QueueLen, 2);

  // A statement waits for room instead of being dropped.
  std::thread stmt([&] { EXPECT_TRUE(db_->execWrite("DELETE FROM logs WHERE id = 'x'")); });
  // Waits until the statement thread is counted as waiting, which shows it blocked instead of
  // being refused.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (w_->WaitingProducersForTesting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(w_->WaitingProducersForTesting(), 1);
  w_->SetPausedForTesting(false);
  stmt.join();
  // Only the two kept records reach the table.
  EXPECT_EQ(Query1("SELECT count(*) FROM logs"), "2");
}

TEST_F(WriterTest, OverflowBlockWaitsForRoom) {
  // No Overflow is set, so with a queue of 4 and batches of 3 the four producers, 250 records
  // each, must wait for room again and again; all 1000 distinct ids must arrive with none dropped.
  Open({.QueueSize = 4, .BatchSize = 3, .FlushInterval = 1min});
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(w_->EnqueueLog(Log(std::to_string(p) + "-" + std::to_string(i))));
    });
  }
  for (auto& t : producers) t.join();
  auto fl = db_->FlushWrites(20s);
  WriterStats s = w_->Stats();
  // The counters are printed on failure to show where the flush stalled.
  ASSERT_TRUE(fl) << s.Written << " " << s.Enqueued << " " << s.QueueLen << " " << s.BatchErrs << " " << s.Flushes;
  EXPECT_EQ(w_->Stats().Written, 1000);
  EXPECT_EQ(w_->Stats().Dropped, 0);
  EXPECT_EQ(Query1("SELECT count(DISTINCT id) FROM logs"), "1000");
}

// FlushWrites fails once its deadline passes with a record still held. After unpausing, a second
// flush writes it.
TEST_F(WriterTest, FlushWaitEndsAtItsDeadline) {
  Open({.FlushInterval = 1min});
  w_->SetPausedForTesting(true);
  ASSERT_TRUE(w_->EnqueueLog(Log("a")));
  auto st = db_->FlushWrites(100ms);
  ASSERT_FALSE(st);
  w_->SetPausedForTesting(false);
  EXPECT_TRUE(db_->FlushWrites(20s));
  EXPECT_EQ(Query1("SELECT count(*) FROM logs"), "1");
}

// Stop drains the queue, and a second Stop also succeeds. Afterwards both records and statements
// fail with kErrStoreClosed.
TEST_F(WriterTest, StopTwiceAndUseAfterStop) {
  Open({});
  ASSERT_TRUE(w_->EnqueueLog(Log("a")));
  EXPECT_TRUE(w_->Stop());
  EXPECT_TRUE(w_->Stop());
  EXPECT_EQ(w_->Stats().Written, 1);  // drained by Stop
  auto st = w_->EnqueueLog(Log("b"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrStoreClosed));
  auto ex = w_->Exec("SELECT 1");
  ASSERT_FALSE(ex);
  EXPECT_TRUE(ex.error().Is(kErrStoreClosed));
}

// ---- closing the store

TEST(CloseTest, RecordsQueuedBeforeCloseAreInTheFile) {
  TempDir dir;
  const std::string path = dir.File("skerrywick.db");
  {
    auto db = DB::NewWithWriterConfig(path, {.FlushInterval = 1min});
    ASSERT_TRUE(db);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE((*db)->writer()->EnqueueLog(Log("r" + std::to_string(i))));
    ASSERT_TRUE((*db)->Close());
    EXPECT_TRUE((*db)->Close());  // later calls do nothing
  }
  auto db = DB::New(path);
  ASSERT_TRUE(db);
  int64_t n = 0;
  ASSERT_TRUE((*db)->withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query("SELECT count(*) FROM logs");
    if (res && res->Next()) n = res->GetInt64(0);
    return {};
  }));
  EXPECT_EQ(n, 100);
}

// Close wakes a producer blocked on the full queue with "store closed" while the writer is still
// paused. The record queued earlier is still written once the pause lifts and Close finishes.
TEST(CloseTest, EveryCallAfterCloseFailsAsStoreClosed) {
  TempDir dir;
  auto db = DB::NewWithWriterConfig(dir.File("skerrywick.db"), {.QueueSize = 1, .FlushInterval = 1min});
  ASSERT_TRUE(db);
  DB& d = **db;
  Writer* w = d.writer();

  // A producer waiting on a full queue is woken by Close with the error.
  w->SetPausedForTesting(true);
  ASSERT_TRUE(w->EnqueueLog(Log("queued-before-close")));
  Status blocked_result;
  std::thread producer([&] { blocked_result = w->EnqueueLog(Log("never")); });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (w->WaitingProducersForTesting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(w->WaitingProducersForTesting(), 1);
  std::thread closer([&] { EXPECT_TRUE(d.Close()); });
  producer.join();  // returns while the writer is still paused
  ASSERT_FALSE(blocked_result);
  EXPECT_TRUE(blocked_result.error().Is(kErrStoreClosed));
  EXPECT_EQ(blocked_result.error().message(), "store closed");
  w->SetPausedForTesting(false);
  closer.join();
  EXPECT_EQ(w->Stats().Written, 1);

  // After Close, reads, statements, flushes and enqueues all fail with kErrStoreClosed.
  auto read = d.withRead([](duck::Connection&) -> Status { return {}; });
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kErrStoreClosed));
  auto write = d.execWrite("DELETE FROM logs");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Is(kErrStoreClosed));
  auto flush = d.FlushWrites(1s);
  ASSERT_FALSE(flush);
  EXPECT_TRUE(flush.error().Is(kErrStoreClosed));
  auto log = w->EnqueueLog(Log("late"));
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error().Is(kErrStoreClosed));
}

// Three threads loop on enqueueing, reading and updating while Close runs. Each call must succeed
// or fail with kErrStoreClosed, and each thread returns at its first error.
TEST(CloseTest, ConcurrentUsersDuringCloseGetResultsOrStoreClosed) {
  TempDir dir;
  auto db = DB::New(dir.File("skerrywick.db"));
  ASSERT_TRUE(db);
  DB& d = **db;
  std::atomic<bool> go{true};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; go.load(); ++i) {
        Status st;
        switch (t) {
          case 0: st = d.writer()->EnqueueLog(Log(std::to_string(i))); break;
          case 1: st = d.withRead([](duck::Connection& c) -> Status {
                    auto r = c.Query("SELECT count(*) FROM logs");
                    return r ? Status{} : common::Fail(r.error());
                  }); break;
          default: {
            auto r = d.execWrite("UPDATE logs SET severity = 'X' WHERE id = ?", {std::to_string(i)});
            st = r ? Status{} : common::Fail(r.error());
          }
        }
        if (!st) {
          EXPECT_TRUE(st.error().Is(kErrStoreClosed)) << st.error().message();
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(d.Close());
  for (auto& u : users) u.join();
  // The threads end on their first kErrStoreClosed, not on this flag, which is cleared only after
  // they have been joined.
  go = false;
}

}  // namespace
}  // namespace skerrywick::storage
