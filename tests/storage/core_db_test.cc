// The store handle: opening, the read and write paths, closing.
#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "storage/db.h"
#include "storage/migrations.h"
#include "storage_test_util.h"

namespace skerrywick::storage {
namespace {

using testutil::TempDir;

// Reads the single integer that the query's first row holds, through the shared test helper, so
// the checks below stay one line each.
int64_t CountRows(DB& db, const std::string& sql) { return testutil::ReadInt(db, sql); }

// The same path is opened twice. Both opens must find 9 bookkeeping rows, so the first open
// records each migration and the second open applies none of them again.
TEST(DBTest, OpensEmptyFileAppliesAllMigrationsOnce) {
  TempDir dir;
  const std::string path = dir.File("skerrywick.db");
  {
    auto db = DB::New(path);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(CountRows(**db, "SELECT count(*) FROM schema_migrations"), 9);
    WriterStats s = (*db)->GetWriterStats();
    // Each counter starts at zero and a fresh store has done no writer work, so their sum must be
    // zero.
    EXPECT_EQ(s.Enqueued + s.Written + s.Dropped + s.Flushes + s.BatchErrs + s.QueueLen + s.Skipped, 0);
    // The handle is closed before the second DB::New so that the reopen starts from the file this
    // handle left.
    ASSERT_TRUE((*db)->Close());
  }
  auto db = DB::New(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(CountRows(**db, "SELECT count(*) FROM schema_migrations"), 9);
}

TEST(DBTest, WritesThroughTheWriterAreVisibleToReads) {
  TempDir dir;
  auto db = DB::New(dir.File("skerrywick.db"));
  ASSERT_TRUE(db) << db.error().message();
  auto n = (*db)->execWrite("INSERT INTO settings (key, value) VALUES (?, ?)", {std::string("theme"), std::string("dark")});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(CountRows(**db, "SELECT count(*) FROM settings WHERE value = 'dark'"), 1);
  // A failing statement comes back as an error, not a row count, and its message carries the
  // database's text, which names the missing table.
  auto bad = (*db)->execWrite("INSERT INTO nope VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace skerrywick::storage
