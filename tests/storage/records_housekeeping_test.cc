// Start-up compaction of a bloated file, and the retention sweep.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "common/strings.h"
#include "records_fixture.h"
#include "storage/compaction.h"

namespace skerrywick::storage {
namespace {

namespace fs = std::filesystem;
using common::Time;
using testutil::At;
using testutil::StoreTest;
using testutil::TempDir;

// Passed in place of kCompactionMinBytes so that fixture files of a few MiB are large enough to be
// considered.
constexpr int64_t kSmallThreshold = 1 << 20;  // 1 MiB keeps the fixture small

using skerrywick::testing::ReadFile;

// A store file holding `logs` log records, bloated by the free space of a
// dropped table of `dropped_rows` rows when that is positive.
void MakeStoreFile(const std::string& path, int64_t logs, int64_t dropped_rows) {
  auto db = DB::New(path);
  ASSERT_TRUE(db) << db.error().message();
  auto run = [&](const char* sql, std::vector<duck::Value> args = {}) {
    auto res = (*db)->execWrite(sql, std::move(args));
    ASSERT_TRUE(res) << sql << ": " << res.error().message();
  };
  // The scratch rows are checkpointed into the file before the logs, then dropped after a second
  // checkpoint. This leaves their freed space inside the file while the live data stays small.
  if (dropped_rows > 0) {
    run("CREATE TABLE scratch AS SELECT range AS i, repeat('payload ', 12) || range AS s FROM range(?)",
        {dropped_rows});
    run("CHECKPOINT");
  }
  // Fills the logs table by position: the id is the row number as text, and timestamps step one
  // microsecond from 10:00. The remaining literals fill the other columns in table order.
  run("INSERT INTO logs SELECT CAST(range AS VARCHAR), TIMESTAMP '2026-03-01 10:00:00' + to_microseconds(range), "
      "'INFO', repeat('payload ', 12) || range, '{}', 'svc', '', '', 'local' FROM range(?)",
      {logs});
  if (dropped_rows > 0) {
    run("CHECKPOINT");
    run("DROP TABLE scratch");
  }
  // Closed before returning so that callers read and compact a finished file.
  ASSERT_TRUE((*db)->Close());
}

// Returns the total from an unfiltered log query, or -1 if the store cannot be opened or read, so
// an unreadable file shows up as a count mismatch.
int64_t CountLogs(const std::string& path) {
  auto db = DB::New(path);
  if (!db) return -1;
  auto res = (*db)->QueryLogs({});
  (void)(*db)->Close();
  return res ? res->Total : -1;
}

// Gathers every line handed to the compaction log callback. The callback holds `this`, so the
// Captured must outlive the compaction call.
struct Captured {
  std::vector<std::string> lines;
  CompactionLog fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(CompactionTest, MissingOrSmallFilesAreLeftAlone) {
  TempDir dir;
  const std::string path = dir.File("skerrywick.db");
  // A path with no file reclaims 0 bytes and creates nothing.
  auto r = CompactIfBloated(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing created

  MakeStoreFile(path, 1000, 0);
  const std::string before = ReadFile(path);
  ASSERT_LT(static_cast<int64_t>(before.size()), kCompactionMinBytes);
  // Below the real threshold the file comes back untouched, byte for byte.
  r = CompactIfBloated(path);  // the real threshold
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(ReadFile(path), before);
}

TEST(CompactionTest, ABloatedFileIsReplacedByItsCopy) {
  TempDir dir;
  // Quotes in the folder's name reach the ATTACH statement quoted.
  const fs::path folder = fs::path(dir.path()) / "it's \"here\"";
  fs::create_directories(folder);
  const std::string path = (folder / "skerrywick.db").string();
  // 200,000 dropped rows bloat the file past 1 MiB while only 500 logs stay live.
  MakeStoreFile(path, 500, 200'000);
  const auto old_size = static_cast<int64_t>(fs::file_size(path));
  ASSERT_GE(old_size, kSmallThreshold);

  // Leftovers of an interrupted run.
  std::ofstream(path + ".compact-tmp") << "stale";
  std::ofstream(path + ".compact-tmp.wal") << "stale";

  Captured log;
  // On success the result is the number of bytes reclaimed and no line is logged. The stale
  // leftovers and any write-ahead log are gone afterwards.
  auto r = CompactIfBloated(path, log.fn(), kSmallThreshold);
  ASSERT_TRUE(r) << r.error().message();
  const auto new_size = static_cast<int64_t>(fs::file_size(path));
  EXPECT_LT(new_size, old_size * 4 / 5);
  EXPECT_EQ(*r, old_size - new_size);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(fs::exists(path + ".compact-tmp"));
  EXPECT_FALSE(fs::exists(path + ".compact-tmp.wal"));
  EXPECT_FALSE(fs::exists(path + ".wal"));
  EXPECT_EQ(CountLogs(path), 500);  // the data and schema came along
}

TEST(CompactionTest, AFileThatWouldNotShrinkEnoughIsKept) {
  TempDir dir;
  const std::string path = dir.File("skerrywick.db");
  // 5,000 logs and no dropped table put the file over the lowered threshold, but almost all of it
  // is live, so a copy would not shrink enough.
  MakeStoreFile(path, 5'000, 0);
  const std::string before = ReadFile(path);
  ASSERT_GE(static_cast<int64_t>(before.size()), kSmallThreshold);

  Captured log;
  auto r = CompactIfBloated(path, log.fn(), kSmallThreshold);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_FALSE(fs::exists(path + ".compact-tmp"));
  EXPECT_FALSE(fs::exists(path + ".compact-tmp.wal"));
  // The single line compares live bytes with on-disk bytes. Only its prefix and the on-disk tail
  // are pinned; the live count is left unchecked.
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string suffix = common::Cat(" bytes live of ", static_cast<int64_t>(before.size()),
                                         " on disk; leaving file as-is");
  EXPECT_TRUE(log.lines[0].starts_with("[storage] compaction: ")) << log.lines[0];
  EXPECT_TRUE(log.lines[0].ends_with(suffix)) << log.lines[0];
}

TEST(CompactionTest, AFailedCopyLeavesTheOriginalAndNoCopy) {
  TempDir dir;
  const std::string path = dir.File("skerrywick.db");
  MakeStoreFile(path, 500, 200'000);
  const std::string before = ReadFile(path);
  // The copy's write-ahead log cannot be created: the copy fails part-way.
  fs::create_directories(path + ".compact-tmp.wal/blocker");

  // An empty log callback is accepted. The copy's failure surfaces with a "rewrite database: "
  // prefix, and the original still reads back 500 logs.
  auto r = CompactIfBloated(path, {}, kSmallThreshold);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rewrite database: ")) << r.error().message();
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_FALSE(fs::exists(path + ".compact-tmp"));
  EXPECT_EQ(CountLogs(path), 500);
}

// ---- retention ----

using RetentionTest = StoreTest;

// Writes one log, one metric and one span at the same time, tagged so that each table shows which
// set survived.
void InsertAll(DB& db, Time t, const std::string& tag) {
  ASSERT_TRUE(db.InsertLog(LogEntry{.Timestamp = t, .Body = tag}));
  ASSERT_TRUE(db.InsertMetric(MetricPoint{.Name = tag, .Timestamp = t}));
  ASSERT_TRUE(db.InsertSpan(Span{.TraceID = tag, .SpanID = tag, .StartTime = t, .EndTime = t}));
}

TEST_F(RetentionTest, DeletesRecordsOlderThanTheWindow) {
  const Time now = common::Now();
  // With a 24-hour window, the 48-hour-old set goes and the 1-hour-old set stays, one row per
  // table.
  InsertAll(db(), now - std::chrono::hours(48), "old");
  InsertAll(db(), now - std::chrono::hours(1), "recent");
  // No flush: the sweep runs after the queued records are appended.
  auto counts = db().DeleteOldDataByHours(24);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->Logs, 1);
  EXPECT_EQ(counts->Metrics, 1);
  EXPECT_EQ(counts->Spans, 1);
  EXPECT_EQ(Text("SELECT body FROM logs"), "recent");
  EXPECT_EQ(Text("SELECT name FROM metrics"), "recent");
  EXPECT_EQ(Text("SELECT trace_id FROM spans"), "recent");

  counts = db().EnforceRetentionHours(0);  // everything older than now
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->Logs + counts->Metrics + counts->Spans, 3);
}

TEST_F(RetentionTest, RefusesANegativeWindow) {
  InsertAll(db(), common::Now() - std::chrono::hours(48), "old");
  // Preset to 9 to show that the counts out-parameter is reset to zero even when the call is
  // refused.
  DeletedCounts partial{.Logs = 9};
  auto counts = db().DeleteOldDataByHours(-1, &partial);
  ASSERT_FALSE(counts);
  EXPECT_EQ(partial.Logs, 0);
  // Flushed before counting so that the queued log is in the table, where it survived the refused
  // sweep.
  Flush();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM logs"), 1);
}

// A window beyond the representable past deletes nothing instead of wrapping
// round to a cutoff in the future.
TEST_F(RetentionTest, AHugeWindowSaturates) {
  InsertAll(db(), At("1700-01-01T00:00:00Z"), "ancient");
  InsertAll(db(), common::Now() - std::chrono::hours(1), "recent");
  // INT64_MAX hours cannot become a time, and 4,000,000 hours is about 456 years back, before
  // 1700. Either way nothing is deleted, not even the 1700 records.
  for (int64_t hours : {std::numeric_limits<int64_t>::max(), int64_t{4'000'000}}) {
    auto counts = db().DeleteOldDataByHours(hours);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->Logs + counts->Metrics + counts->Spans, 0) << hours;
  }
  Flush();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM logs"), 2);

  // About 296 years still fits: only the ancient records are past it.
  auto counts = db().DeleteOldDataByHours(2'600'000);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->Logs, 1);
  EXPECT_EQ(counts->Metrics, 1);
  EXPECT_EQ(counts->Spans, 1);
  EXPECT_EQ(Text("SELECT body FROM logs"), "recent");
}

}  // namespace
}  // namespace skerrywick::storage
