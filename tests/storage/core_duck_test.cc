// The DuckDB wrappers: typed binding and reading, NULLs, UTC times, appenders.
#include <gtest/gtest.h>

#include "storage/duck.h"
#include "storage_test_util.h"

namespace skerrywick::storage::duck {
namespace {

using testutil::TempDir;

// One row binds every supported type and a second row binds SQL NULL for every column through
// std::monostate. Both rows are then read back through the typed getters.
TEST(DuckTest, BindsAndReadsEveryType) {
  TempDir dir;
  auto db = Database::Open(dir.File("t.db"));
  ASSERT_TRUE(db) << db.error().message();
  auto conn = Connection::Connect(*db);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (s VARCHAR, i BIGINT, n INTEGER, d DOUBLE, b BOOLEAN, ts TIMESTAMP, bl BLOB)"));
  // The nanoseconds below a microsecond do not survive a TIMESTAMP column, which is why the
  // read-back compares against TruncateToMicros(t).
  const common::Time t = common::FromUnixNanos(1'700'000'000'123'456'789);
  auto ins = conn->Query("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)",
                         {std::string("a\xff" "b"), int64_t{-5}, int64_t{7}, 2.5, true, t, Blob{std::string("\0x", 2)}});
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->RowsChanged(), 1);
  ASSERT_TRUE(conn->Query("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)",
                          {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
                           std::monostate{}, std::monostate{}}));

  // NULLS LAST puts the filled row first. The window SUM and the DECIMAL cast give result types
  // that no table column declares, so the getters must convert them.
  auto res = conn->Query("SELECT s, i, n, d, b, ts, bl, SUM(i) OVER (), CAST(1.25 AS DECIMAL(10,2)) FROM t ORDER BY i NULLS LAST");
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE(res->Next());
  EXPECT_EQ(res->GetString(0), "a\xEF\xBF\xBD" "b");  // invalid byte stored as U+FFFD
  EXPECT_EQ(res->GetInt64(1), -5);
  EXPECT_EQ(res->GetInt64(2), 7);
  EXPECT_DOUBLE_EQ(res->GetDouble(3), 2.5);
  EXPECT_TRUE(res->GetBool(4));
  EXPECT_EQ(res->GetTime(5), common::TruncateToMicros(t));
  EXPECT_EQ(res->GetString(6), std::string("\0x", 2));
  EXPECT_EQ(res->GetInt64(7), -5);  // HUGEINT sum
  EXPECT_DOUBLE_EQ(res->GetDouble(8), 1.25);
  EXPECT_FALSE(res->IsNull(0));
  ASSERT_TRUE(res->Next());
  // On the NULL row the getters return "" and 0 instead of failing, so IsNull is the only way to
  // tell a NULL from an empty or zero value.
  for (int c = 0; c < 7; ++c) EXPECT_TRUE(res->IsNull(c)) << c;
  EXPECT_EQ(res->GetString(0), "");
  EXPECT_EQ(res->GetInt64(1), 0);
  EXPECT_FALSE(res->Next());
}

// 5000 rows span more than one result chunk. Next must cross chunk boundaries without skipping or
// repeating a row, and each value is checked against its position.
TEST(DuckTest, ManyRowsAcrossChunks) {
  TempDir dir;
  auto db = Database::Open(dir.File("t.db"));
  auto conn = Connection::Connect(*db);
  auto res = conn->Query("SELECT range AS i, 'row' || range AS s FROM range(5000)");
  ASSERT_TRUE(res);
  int64_t n = 0;
  while (res->Next()) {
    ASSERT_EQ(res->GetInt64(0), n);
    ASSERT_EQ(res->GetString(1), "row" + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, 5000);
}

TEST(DuckTest, ConnectionsRunInUTCWithoutAutoloading) {
  TempDir dir;
  // The process time zone is set to a non-UTC zone, so a connection that still reports UTC shows
  // the setting comes from the connection itself.
  testutil::ScopedEnv tz("TZ", "Asia/Tokyo");
  auto db = Database::Open(dir.File("t.db"));
  auto conn = Connection::Connect(*db);
  auto res = conn->Query(
      "SELECT current_setting('TimeZone'), current_setting('autoinstall_known_extensions'), "
      "current_setting('autoload_known_extensions'), epoch_us(now()::TIMESTAMP)");
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE(res->Next());
  EXPECT_EQ(res->GetString(0), "UTC");
  EXPECT_FALSE(res->GetBool(1));
  EXPECT_FALSE(res->GetBool(2));
  // now() cast to a plain timestamp is the UTC wall clock.
  EXPECT_NEAR(static_cast<double>(res->GetInt64(3)), static_cast<double>(common::UnixMicros(common::Now())), 60e6);
}

TEST(DuckTest, ErrorsCarryTheDatabaseMessage) {
  TempDir dir;
  auto db = Database::Open(dir.File("t.db"));
  auto conn = Connection::Connect(*db);
  // A bound query on a missing table fails, and the database's message, which names the table, is
  // passed through unchanged.
  auto bad = conn->Query("SELECT * FROM missing WHERE x = ?", {int64_t{1}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("missing"), std::string::npos);
  // Two arguments for a single placeholder are refused; the extra argument is not ignored.
  auto count = conn->Query("SELECT ?", {int64_t{1}, int64_t{2}});
  ASSERT_FALSE(count);
  // Open fails when the file's folder does not exist.
  EXPECT_FALSE(Database::Open(dir.File("no/such/folder/t.db")));
}

TEST(DuckTest, AppenderCommitsOnCloseAndReportsConstraintErrors) {
  TempDir dir;
  auto db = Database::Open(dir.File("t.db"));
  auto conn = Connection::Connect(*db);
  ASSERT_TRUE(conn->Exec("CREATE TABLE k (id VARCHAR PRIMARY KEY, ts TIMESTAMP, v DOUBLE)"));
  auto app = Appender::Create(*conn, "k");
  ASSERT_TRUE(app);
  // Two rows with distinct keys are appended. The table is first read only after Close, so this
  // test relies on Close to commit them.
  for (const char* id : {"a", "b"}) {
    ASSERT_TRUE(app->AppendString(id));
    ASSERT_TRUE(app->AppendTime(common::FromUnixMicros(1)));
    ASSERT_TRUE(app->AppendDouble(1));
    ASSERT_TRUE(app->EndRow());
  }
  ASSERT_TRUE(app->Close());

  // The second appender repeats key "a" after "c". The primary key rejects the chunk at Close, and
  // the count of 2 afterwards shows that "c" was not kept either.
  auto dup = Appender::Create(*conn, "k");
  for (const char* id : {"c", "a"}) {
    ASSERT_TRUE(dup->AppendString(id));
    ASSERT_TRUE(dup->AppendNull());
    ASSERT_TRUE(dup->AppendNull());
    ASSERT_TRUE(dup->EndRow());
  }
  auto st = dup->Close();
  ASSERT_FALSE(st);
  auto res = conn->Query("SELECT count(*) FROM k");
  ASSERT_TRUE(res && res->Next());
  EXPECT_EQ(res->GetInt64(0), 2);  // the failed chunk left nothing behind
  // An appender on a missing table fails at Create, before any append.
  EXPECT_FALSE(Appender::Create(*conn, "missing"));
}

}  // namespace
}  // namespace skerrywick::storage::duck
