// Schema migrations over fixture files built by SQL: an empty file, a file
// made before migrations existed, a file at version 5 holding map values in
// every shape older builds wrote, and a migration that fails part-way.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "storage/db.h"
#include "storage/migrations.h"
#include "storage_test_util.h"

namespace skerrywick::storage {
namespace {

using testutil::TempDir;

// A raw connection on a fixture file.
struct Fixture {
  // The fixture opens in the oldest storage format. The connection is made from the member db
  // after the database has been moved in, so it refers to the object that lives as long as the
  // fixture.
  explicit Fixture(const std::string& path) {
    auto d = duck::Database::Open(path, duck::StorageFormat::kOldest);  // as earlier builds made them
    EXPECT_TRUE(d) << d.error().message();
    db = std::move(*d);
    auto c = duck::Connection::Connect(db);
    EXPECT_TRUE(c) << c.error().message();
    conn = std::move(*c);
  }
  // An ASSERT in a void helper returns only from the helper and not from the test; the failing SQL
  // is attached to the message.
  void Exec(const std::string& sql) { ASSERT_TRUE(conn.Exec(sql)) << sql; }
  // Runs the first `n` real migrations.
  void MigrateTo(int n) {
    // Copies the first n registered migrations, so n must not exceed the list's size.
    // runMigrationsWith applies just those and leaves the file at version n.
    std::vector<Migration> first(migrations().begin(), migrations().begin() + n);
    auto st = runMigrationsWith(conn, first);
    ASSERT_TRUE(st) << st.error().message();
  }
  duck::Database db;
  duck::Connection conn;
};

// Collects the first column of every row as text and turns SQL NULL into "<NULL>", so a NULL and
// an empty string compare differently. A failed query is recorded and yields an empty vector.
std::vector<std::string> Column(duck::Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto res = c.Query(sql);
  EXPECT_TRUE(res) << sql << ": " << (res ? "" : res.error().message());
  if (!res) return out;
  while (res->Next()) out.push_back(res->IsNull(0) ? "<NULL>" : res->GetString(0));
  return out;
}

// Builds "name type, name type, ..." in declared column order, for example "id VARCHAR, timestamp
// TIMESTAMP, ..." for logs. The table name is spliced into the SQL, so it must be a plain
// identifier.
std::string Columns(duck::Connection& c, const std::string& table) {
  std::string out;
  for (const auto& col : Column(c, "SELECT column_name || ' ' || data_type FROM information_schema.columns "
                                   "WHERE table_name = '" + table + "' ORDER BY ordinal_position")) {
    // The separator goes before every column except the first, so a one-column table gives "x T"
    // with no leading comma.
    out += (out.empty() ? "" : ", ") + col;
  }
  return out;
}

// Renders the bookkeeping rows as "version name" in version order, the same form AllMigrationRows
// builds, so the two compare directly.
std::vector<std::string> Versions(duck::Connection& c) {
  return Column(c, "SELECT version || ' ' || name FROM schema_migrations ORDER BY version");
}

// The expected bookkeeping rows come from the registered migration list itself, so adding a
// migration does not change these tests' expectations.
std::vector<std::string> AllMigrationRows() {
  std::vector<std::string> out;
  for (const auto& m : migrations()) out.push_back(std::to_string(m.version) + " " + m.name);
  return out;
}

// On an empty file every migration runs. The checks pin the final column lists, the ten tables and
// the fourteen indexes, and a second run must leave the bookkeeping rows the same.
TEST(MigrationsTest, EmptyFileGetsTheWholeSchema) {
  TempDir dir;
  Fixture f(dir.File("a.db"));
  ASSERT_TRUE(runMigrations(f.conn));
  EXPECT_EQ(Versions(f.conn), AllMigrationRows());
  EXPECT_EQ(Columns(f.conn, "logs"),
            "id VARCHAR, timestamp TIMESTAMP, severity VARCHAR, body VARCHAR, attributes VARCHAR, "
            "resource_name VARCHAR, trace_id VARCHAR, span_id VARCHAR, collector_id VARCHAR");
  EXPECT_EQ(Columns(f.conn, "metrics"),
            "name VARCHAR, labels VARCHAR, timestamp TIMESTAMP, value DOUBLE, metric_type VARCHAR, collector_id VARCHAR");
  EXPECT_EQ(Columns(f.conn, "spans"),
            "trace_id VARCHAR, span_id VARCHAR, parent_span_id VARCHAR, name VARCHAR, service_name VARCHAR, "
            "start_time TIMESTAMP, end_time TIMESTAMP, duration_ns BIGINT, status VARCHAR, attributes VARCHAR, "
            "collector_id VARCHAR, kind VARCHAR");
  EXPECT_EQ(Column(f.conn, "SELECT table_name FROM information_schema.tables ORDER BY table_name"),
            (std::vector<std::string>{"alert_rules", "collector_registrations", "collectors", "fired_alerts", "logs",
                                      "metrics", "pull_sources", "schema_migrations", "settings", "spans"}));
  EXPECT_EQ(Column(f.conn, "SELECT index_name FROM duckdb_indexes() ORDER BY index_name"),
            (std::vector<std::string>{"idx_collectors_kind", "idx_fired_alerts_acknowledged", "idx_fired_alerts_fired_at",
                                      "idx_fired_alerts_rule_id", "idx_logs_collector_id", "idx_logs_severity",
                                      "idx_logs_timestamp", "idx_logs_trace_id", "idx_metrics_collector_id",
                                      "idx_metrics_name_time", "idx_pull_sources_type", "idx_spans_collector_id",
                                      "idx_spans_service_time", "idx_spans_trace_id"}));
  // Running again applies nothing and changes nothing.
  ASSERT_TRUE(runMigrations(f.conn));
  EXPECT_EQ(Versions(f.conn), AllMigrationRows());
}

// The hand-made tables have no schema_migrations table and an upper-case LOGS name. The migrations
// must take them over as they are instead of failing.
TEST(MigrationsTest, PreMigrationFileIsAdoptedAsBaseline) {
  TempDir dir;
  Fixture f(dir.File("old.db"));
  // An older build's file: upper-case table name, text maps, no metric_type,
  // no bookkeeping table at all.
  f.Exec("CREATE TABLE LOGS (id VARCHAR PRIMARY KEY, timestamp TIMESTAMP NOT NULL, severity VARCHAR NOT NULL, "
         "body TEXT NOT NULL, attributes VARCHAR, resource_name VARCHAR, trace_id VARCHAR, span_id VARCHAR)");
  f.Exec("CREATE TABLE metrics (name VARCHAR NOT NULL, labels VARCHAR, timestamp TIMESTAMP NOT NULL, value DOUBLE NOT NULL)");
  f.Exec("CREATE TABLE spans (trace_id VARCHAR NOT NULL, span_id VARCHAR PRIMARY KEY, parent_span_id VARCHAR, "
         "name VARCHAR NOT NULL, service_name VARCHAR, start_time TIMESTAMP NOT NULL, end_time TIMESTAMP NOT NULL, "
         "duration_ns BIGINT NOT NULL, status VARCHAR, attributes VARCHAR)");
  f.Exec("CREATE TABLE alert_rules (id VARCHAR PRIMARY KEY, name VARCHAR NOT NULL, source VARCHAR NOT NULL)");
  f.Exec("CREATE TABLE fired_alerts (id VARCHAR PRIMARY KEY, fired_at TIMESTAMP NOT NULL, rule_id VARCHAR, acknowledged BOOLEAN)");
  f.Exec("INSERT INTO metrics VALUES ('m', 'plain text, not JSON', '2024-01-01', 1)");
  f.Exec("INSERT INTO LOGS VALUES ('l1', '2024-01-01', 'INFO', 'b', '{\"k\":\"v\"}', '', '', '')");

  // Asking for "logs" finds the table created as LOGS, so the lookup ignores case. A missing table
  // is a successful false, not an error.
  auto exists = tableExists(f.conn, "logs");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  EXPECT_FALSE(*tableExists(f.conn, "missing"));

  // Afterwards the bookkeeping matches the full list: the existing tables count as the first
  // migration, and versions 2 to 9 are applied on top.
  ASSERT_TRUE(runMigrations(f.conn)) << "adoption then 2..9";
  EXPECT_EQ(Versions(f.conn), AllMigrationRows());
  // The existing metric row gets the added columns' defaults, "unknown" and "local", and its
  // non-JSON label text is left unchanged.
  EXPECT_EQ(Column(f.conn, "SELECT metric_type || '/' || collector_id || '/' || labels FROM metrics"),
            std::vector<std::string>{"unknown/local/plain text, not JSON"});
  EXPECT_EQ(Column(f.conn, "SELECT attributes FROM logs"), std::vector<std::string>{"{\"k\":\"v\"}"});
}

// MigrateTo(5) leaves the file at version 5, and rows are then stored in each map shape. DB::New
// must run only versions 6 to 9 and turn each shape into the text listed in want.
TEST(MigrationsTest, FileAtVersionFiveRunsOnlyTheRestAndKeepsEveryMapValue) {
  TempDir dir;
  const std::string path = dir.File("v5.db");
  {
    Fixture f(path);
    f.MigrateTo(5);
    // The shapes older builds left in the JSON columns: a JSON string holding
    // an object's text (doubly encoded), an object, the literal null, SQL
    // NULL, and text that is not JSON at all (their appenders took any text).
    const std::vector<std::pair<std::string, std::string>> values = {
        {"double", "'\"{\\\"a\\\":\\\"1\\\"}\"'"}, {"object", "'{\"a\":\"2\"}'"}, {"jsonnull", "'null'"},
        {"sqlnull", "NULL"}};
    // Each value is SQL literal text spliced into the three INSERTs, and its key goes into the
    // row's name, id or span_id so the row can be found again.
    for (const auto& [id, v] : values) {
      f.Exec("INSERT INTO metrics (name, labels, timestamp, value) VALUES ('" + id + "', " + v + ", '2024-01-01', 1)");
      f.Exec("INSERT INTO logs (id, timestamp, severity, body, attributes) VALUES ('" + id + "', '2024-01-01', 'INFO', '', " + v + ")");
      f.Exec("INSERT INTO spans (trace_id, span_id, name, start_time, end_time, duration_ns, attributes) VALUES "
             "('t', '" + id + "', 'n', '2024-01-01', '2024-01-01', 0, " + v + ")");
    }
    // An appender fills columns in table order, so each branch's calls must follow that table's
    // columns at version 5. The row keyed "notjson" carries "{broken" in its map column.
    for (const std::string table : {"metrics", "logs", "spans"}) {
      auto app = duck::Appender::Create(f.conn, table);
      ASSERT_TRUE(app);
      // These lambdas assert inside themselves, so a failed append returns only from the lambda
      // and the following calls still run, but the test is already marked failed.
      auto text = [&](const char* s) { ASSERT_TRUE(app->AppendString(s)); };
      auto ts = [&] { ASSERT_TRUE(app->AppendTime(common::FromUnixMicros(0))); };
      if (table == "metrics") {
        text("notjson"); text("{broken"); ts(); ASSERT_TRUE(app->AppendDouble(1)); text("gauge"); text("local");
      } else if (table == "logs") {
        text("notjson"); ts(); text("INFO"); text(""); text("{broken"); text(""); text(""); text(""); text("local");
      } else {
        text("t"); text("notjson"); text(""); text("n"); text(""); ts(); ts(); ASSERT_TRUE(app->AppendInt64(0));
        text(""); text("{broken"); text("local");
      }
      ASSERT_TRUE(app->EndRow());
      ASSERT_TRUE(app->Close()) << table;
    }
    // Rows 1..5 as an older build recorded them; only 6..9 may run.
    f.Exec("UPDATE schema_migrations SET name = 'recorded by an older build'");
  }

  // Opening through the store applies the remaining migrations, and the checks then read through
  // withRead.
  auto db = DB::New(path);
  ASSERT_TRUE(db) << db.error().message();
  // Expected map text per key after the migrations: the doubly encoded value becomes the object's
  // text, "null" and SQL NULL stay distinct, and non-JSON text is kept as written.
  std::map<std::string, std::string> want = {{"double", "{\"a\":\"1\"}"}, {"object", "{\"a\":\"2\"}"},
                                             {"jsonnull", "null"},        {"sqlnull", "<NULL>"},
                                             {"notjson", "{broken"}};
  auto st = (*db)->withRead([&](duck::Connection& c) -> Status {
    // Exactly five rows keep the overwritten name, so versions 1 to 5 were neither rerun nor
    // rewritten.
    EXPECT_EQ(Column(c, "SELECT count(*) FROM schema_migrations WHERE name = 'recorded by an older build'"),
              std::vector<std::string>{"5"});
    const auto all = AllMigrationRows();
    // The rows above version 5 must equal the registered list from its sixth entry on.
    EXPECT_EQ(Column(c, "SELECT version || ' ' || name FROM schema_migrations WHERE version > 5 ORDER BY version"),
              std::vector<std::string>(all.begin() + 5, all.end()));
    for (const auto& [id, v] : want) {
      EXPECT_EQ(Column(c, "SELECT labels FROM metrics WHERE name = '" + id + "'"), std::vector<std::string>{v}) << id;
      EXPECT_EQ(Column(c, "SELECT attributes FROM logs WHERE id = '" + id + "'"), std::vector<std::string>{v}) << id;
      EXPECT_EQ(Column(c, "SELECT attributes FROM spans WHERE span_id = '" + id + "'"), std::vector<std::string>{v}) << id;
    }
    return {};
  });
  ASSERT_TRUE(st);
}

// Migration 1 is applied and metrics is then replaced by a view, so migration 2's ALTER on logs
// succeeds and its ALTER on metrics fails.
TEST(MigrationsTest, FailingMigrationLeavesNothingBehind) {
  TempDir dir;
  const std::string path = dir.File("bad.db");
  {
    Fixture f(path);
    f.MigrateTo(1);
    // Migration 2's first statement (on logs) works, its second (on metrics) fails.
    f.Exec("DROP TABLE metrics");
    f.Exec("CREATE VIEW metrics AS SELECT 1 AS x");
  }
  auto db = DB::New(path);
  ASSERT_FALSE(db);
  // The message nests each layer's context, and the failing statement is cut short with "...". The
  // database's own reason follows the last ": ", so only the prefix is compared and the full
  // message must be longer.
  const std::string want_prefix =
      "failed to run schema migrations: apply migration 0002 (per-collector attribution (collector_id on logs, "
      "metrics, spans)): collector_id DDL failed (ALTER TABLE metrics ADD COLUMN IF NOT EXISTS collector_id VA...): ";
  EXPECT_EQ(db.error().message().substr(0, want_prefix.size()), want_prefix) << db.error().message();
  EXPECT_GT(db.error().message().size(), want_prefix.size());

  // Reopened raw, the file records only version 1 and logs has no collector_id, so migration 2's
  // successful first statement was undone along with the failed one.
  Fixture f(path);
  EXPECT_EQ(Versions(f.conn), std::vector<std::string>{AllMigrationRows()[0]});
  EXPECT_EQ(Column(f.conn, "SELECT count(*) FROM information_schema.columns WHERE table_name = 'logs' "
                           "AND column_name = 'collector_id'"),
            std::vector<std::string>{"0"});
}

// A recorded version of 42, above every known one, makes runMigrationsWith succeed without calling
// version 10, whose body would fail with "ran".
TEST(MigrationsTest, NewerFileIsLeftAlone) {
  TempDir dir;
  Fixture f(dir.File("new.db"));
  ASSERT_TRUE(runMigrations(f.conn));
  f.Exec("INSERT INTO schema_migrations (version, name) VALUES (42, 'from a newer build')");
  std::vector<Migration> list = migrations();
  list.push_back({10, "never runs", [](duck::Connection&) -> Status { return common::Fail("ran"); }});
  EXPECT_TRUE(runMigrationsWith(f.conn, list));
}

}  // namespace
}  // namespace skerrywick::storage
