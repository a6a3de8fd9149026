// The storage format of the database file: a new file is written in the
// library's current format, a file of an earlier build keeps its format and
// goes on working (including rows only in its write-ahead log), and the
// compaction copy is written in the current format. Log ids made by the store
// are time-ordered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/time.h"
#include "storage/compaction.h"
#include "storage/db.h"
#include "storage/migrations.h"
#include "storage_test_util.h"

namespace skerrywick::storage {
namespace {

namespace fs = std::filesystem;
using testutil::ReadInt;
using testutil::ReadText;
using testutil::TempDir;

uint64_t VersionOf(const std::string& path) {
  auto v = duck::FileStorageVersion(path);
  EXPECT_TRUE(v) << path << ": " << (v ? "" : v.error().message());
  return v ? *v : 0;
}

// The versions of a file made in the oldest format and of one made with the
// newest format the library writes, the latter asked for by ATTACH on an
// instance opened in the oldest format, so it does not rest on how the store
// opens its files.
struct Versions {
  uint64_t oldest = 0;
  uint64_t latest = 0;
};
Versions LibraryVersions() {
  TempDir dir;
  const std::string oldest = dir.File("oldest.db"), latest = dir.File("latest.db");
  {
    auto db = duck::Database::Open(oldest, duck::StorageFormat::kOldest);
    EXPECT_TRUE(db) << db.error().message();
    auto conn = duck::Connection::Connect(*db);
    EXPECT_TRUE(conn) << conn.error().message();
    EXPECT_TRUE(conn->Exec("ATTACH '" + latest + "' AS latest_db (STORAGE_VERSION 'latest')"));
    EXPECT_TRUE(conn->Exec("CREATE TABLE latest_db.t (i INTEGER); CHECKPOINT latest_db; DETACH latest_db"));
    EXPECT_TRUE(conn->Exec("CREATE TABLE t (i INTEGER); CHECKPOINT"));
  }
  return {VersionOf(oldest), VersionOf(latest)};
}

// A store file as an earlier build made it: the oldest format, the whole
// schema, `logs` log records with random (version-4) ids, `dropped_rows` rows
// of a dropped table as free space when positive, and `wal_logs` further
// records only in the write-ahead log (the process "crashed" before its
// checkpoint).
void MakeEarlierBuildFile(const std::string& path, int64_t logs, int64_t dropped_rows, int64_t wal_logs) {
  auto db = duck::Database::Open(path, duck::StorageFormat::kOldest);
  ASSERT_TRUE(db) << db.error().message();
  auto conn = duck::Connection::Connect(*db);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(runMigrations(*conn));
  auto run = [&](const std::string& sql, std::vector<duck::Value> args = {}) {
    auto res = conn->Query(sql, args);
    ASSERT_TRUE(res) << sql << ": " << res.error().message();
  };
  const std::string insert =
      "INSERT INTO logs SELECT CAST(uuid() AS VARCHAR), TIMESTAMP '2026-03-01 10:00:00' + to_microseconds(range), "
      "'INFO', repeat('payload ', 12) || range, '{}', 'svc', 'trace-' || (range % 10), '', 'local' FROM range(?)";
  if (dropped_rows > 0) {
    run("CREATE TABLE scratch AS SELECT range AS i, repeat('payload ', 12) || range AS s FROM range(?)",
        {dropped_rows});
    run("CHECKPOINT");
  }
  run(insert, {logs});
  run("INSERT INTO spans VALUES ('t1', 's1', '', 'GET /', 'svc', TIMESTAMP '2026-03-01 10:00:00', "
      "TIMESTAMP '2026-03-01 10:00:01', 1000000000, 'OK', '{}', 'local', 'SERVER')");
  if (dropped_rows > 0) run("DROP TABLE scratch");
  run("CHECKPOINT");
  if (wal_logs > 0) {
    run("PRAGMA disable_checkpoint_on_shutdown");
    run(insert, {wal_logs});
  }
}

int64_t CountIndexes(DB& db) {
  return ReadInt(db, "SELECT COUNT(*) FROM duckdb_indexes() WHERE database_name = current_database()");
}

TEST(StorageFormatTest, ANewFileIsWrittenInTheCurrentFormat) {
  const Versions v = LibraryVersions();
  ASSERT_GT(v.latest, v.oldest);  // otherwise this test could not tell them apart

  TempDir dir;
  const std::string path = dir.File("skerrywick.db");
  auto db = DB::New(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(ReadText(**db, "SELECT current_setting('storage_compatibility_version')"), "latest");
  ASSERT_TRUE((*db)->Close());
  EXPECT_EQ(VersionOf(path), v.latest);
}

TEST(StorageFormatTest, AFileOfAnEarlierBuildKeepsItsFormatAndWorks) {
  const Versions v = LibraryVersions();
  TempDir dir;
  const std::string path = dir.File("skerrywick.db");
  MakeEarlierBuildFile(path, 100, 0, 20);
  ASSERT_TRUE(fs::exists(path + ".wal"));
  ASSERT_EQ(VersionOf(path), v.oldest);

  {
    auto db = DB::NewWithWriterConfig(path, WriterConfig{.FlushInterval = std::chrono::milliseconds(20)});
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(ReadInt(**db, "SELECT COUNT(*) FROM logs"), 120);  // the write-ahead log was replayed
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE((*db)->InsertLog(LogEntry{.Timestamp = common::Now(), .Severity = "INFO",
                                            .Body = "new " + std::to_string(i), .TraceID = "trace-1"}));
    }
    ASSERT_TRUE((*db)->InsertSpan(Span{.TraceID = "t2", .SpanID = "s2", .Name = "GET /x", .StartTime = common::Now(),
                                       .EndTime = common::Now()}));
    ASSERT_TRUE((*db)->FlushWrites(std::chrono::seconds(30)));
    // A retention sweep and the key index work on the old file too.
    EXPECT_EQ((*db)->DeleteOldDataByHours(0)->Logs, 170);
    ASSERT_TRUE((*db)->Close());
  }
  EXPECT_EQ(VersionOf(path), v.oldest);

  auto db = DB::New(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(ReadInt(**db, "SELECT COUNT(*) FROM logs"), 0);
  EXPECT_EQ(ReadInt(**db, "SELECT COUNT(*) FROM spans"), 0);
  EXPECT_EQ(CountIndexes(**db), 14);
  ASSERT_TRUE((*db)->InsertLog(LogEntry{.ID = "k", .Timestamp = common::Now()}));
  ASSERT_TRUE((*db)->FlushWrites(std::chrono::seconds(30)));
  EXPECT_EQ(ReadText(**db, "SELECT id FROM logs"), "k");
  ASSERT_TRUE((*db)->Close());
  EXPECT_EQ(VersionOf(path), v.oldest);
}

TEST(StorageFormatTest, LogIdsTheStoreMakesAreTimeOrdered) {
  TempDir dir;
  auto db = DB::NewWithWriterConfig(dir.File("skerrywick.db"),
                                    WriterConfig{.FlushInterval = std::chrono::milliseconds(20)});
  ASSERT_TRUE(db) << db.error().message();
  for (int i = 0; i < 3000; ++i) {
    // The same timestamp for all: only the id tells the order of arrival.
    ASSERT_TRUE((*db)->InsertLog(LogEntry{.Timestamp = common::FromUnixMillis(1'000), .Body = std::to_string(i)}));
  }
  ASSERT_TRUE((*db)->FlushWrites(std::chrono::seconds(30)));
  // Ids in text order are the records in the order they were inserted.
  EXPECT_EQ(ReadInt(**db, "SELECT COUNT(*) FROM (SELECT CAST(body AS INTEGER) AS n, "
                          "row_number() OVER (ORDER BY id) - 1 AS pos FROM logs) WHERE n <> pos"),
            0);
  EXPECT_EQ(ReadInt(**db, "SELECT COUNT(*) FROM logs WHERE uuid_extract_version(CAST(id AS UUID)) = 7 "
                          "AND length(id) = 36 AND id = lower(id)"),
            3000);
  ASSERT_TRUE((*db)->Close());
}

TEST(StorageFormatTest, CompactionWritesItsCopyInTheCurrentFormat) {
  const Versions v = LibraryVersions();
  TempDir dir;
  const std::string path = dir.File("skerrywick.db");
  MakeEarlierBuildFile(path, 500, 200'000, 0);
  ASSERT_EQ(VersionOf(path), v.oldest);

  auto reclaimed = CompactIfBloated(path, {}, int64_t{1} << 20);
  ASSERT_TRUE(reclaimed) << reclaimed.error().message();
  ASSERT_GT(*reclaimed, 0);  // swapped in
  EXPECT_EQ(VersionOf(path), v.latest);

  auto db = DB::New(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(ReadInt(**db, "SELECT COUNT(*) FROM logs"), 500);
  EXPECT_EQ(ReadInt(**db, "SELECT COUNT(*) FROM spans"), 1);
  EXPECT_EQ(ReadInt(**db, "SELECT MAX(version) FROM schema_migrations"), 9);
  EXPECT_EQ(CountIndexes(**db), 14);
  ASSERT_TRUE((*db)->Close());
}

TEST(StorageFormatTest, FileStorageVersionRefusesOtherFiles) {
  TempDir dir;
  EXPECT_FALSE(duck::FileStorageVersion(dir.File("missing.db")));
  const std::string text = dir.File("text.db");
  { std::ofstream(text) << "not a database file at all"; }
  EXPECT_FALSE(duck::FileStorageVersion(text));
}

}  // namespace
}  // namespace skerrywick::storage
