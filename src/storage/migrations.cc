/*
 * Creates and upgrades the DuckDB schema through a fixed, ordered list of numbered migrations,
 * each a function that runs DDL on one connection. runMigrations first ensures the
 * schema_migrations table exists, then treats an unversioned database that already has a logs
 * table as version 1, then reads the highest recorded version. Each listed migration with a higher
 * version then runs in list order, in its own transaction together with the insert of its
 * schema_migrations row. The steps must run in that order, because reading the version needs the
 * table and adoption changes the version that is read.
 */
#include "storage/migrations.h"

#include <initializer_list>

#include "common/strings.h"

namespace skerrywick::storage {
namespace {

using common::Fail;

// The telemetry indexes: created by migrations 1 and 2, created again by 6 and 7
// after the column type changes.
constexpr std::string_view kIdxLogsTimestamp = "CREATE INDEX IF NOT EXISTS idx_logs_timestamp ON logs (timestamp)";
// Every index statement uses IF NOT EXISTS, so it does nothing when the index is already there;
// migrations 6 and 7 rely on this when they reuse the same text after dropping the index.
constexpr std::string_view kIdxLogsSeverity = "CREATE INDEX IF NOT EXISTS idx_logs_severity ON logs (severity)";
constexpr std::string_view kIdxLogsTraceID = "CREATE INDEX IF NOT EXISTS idx_logs_trace_id ON logs (trace_id)";
constexpr std::string_view kIdxLogsCollectorID = "CREATE INDEX IF NOT EXISTS idx_logs_collector_id ON logs (collector_id)";
constexpr std::string_view kIdxMetricsNameTime = "CREATE INDEX IF NOT EXISTS idx_metrics_name_time ON metrics (name, timestamp)";
constexpr std::string_view kIdxMetricsCollectorID = "CREATE INDEX IF NOT EXISTS idx_metrics_collector_id ON metrics (collector_id)";
constexpr std::string_view kIdxSpansTraceID = "CREATE INDEX IF NOT EXISTS idx_spans_trace_id ON spans (trace_id)";
constexpr std::string_view kIdxSpansServiceTime = "CREATE INDEX IF NOT EXISTS idx_spans_service_time ON spans (service_name, start_time)";
constexpr std::string_view kIdxSpansCollectorID = "CREATE INDEX IF NOT EXISTS idx_spans_collector_id ON spans (collector_id)";

// Runs statements in order; the first failure is returned as
// "<what> (<first 60 characters of the statement>...): <cause>".
Status RunDDL(duck::Connection& tx, std::string_view what, std::initializer_list<std::string_view> stmts) {
  // Stops at the first failing statement and does not run the rest. The earlier statements are
  // undone only by the caller's ROLLBACK (applyMigration), not here.
  for (std::string_view sql : stmts) {
    if (auto st = tx.Exec(sql); !st) {
      // A short statement is kept whole and still gets "..." appended. For example, a failure
      // while creating the settings table reads "settings DDL failed (CREATE TABLE IF NOT EXISTS
      // settings (key VARCHAR PRIMARY K...): <cause>".
      return Fail(st.error().Wrap(common::Cat(what, " (", sql.substr(0, 60), "...)")));
    }
  }
  // An empty statement list succeeds without touching the database.
  return {};
}

// Creates the five original tables, each followed by its indexes. A table must be created before
// the indexes that cover it, which is why the list interleaves them.
Status migrate0001Baseline(duck::Connection& tx) {
  return RunDDL(
      tx, "baseline DDL failed",
      {
          "CREATE TABLE IF NOT EXISTS logs (id VARCHAR PRIMARY KEY, timestamp TIMESTAMP NOT NULL, "
          "severity VARCHAR NOT NULL, body TEXT NOT NULL, attributes JSON, resource_name VARCHAR, "
          "trace_id VARCHAR, span_id VARCHAR)",
          kIdxLogsTimestamp,
          kIdxLogsSeverity,
          kIdxLogsTraceID,
          "CREATE TABLE IF NOT EXISTS metrics (name VARCHAR NOT NULL, labels JSON, "
          "timestamp TIMESTAMP NOT NULL, value DOUBLE NOT NULL, metric_type VARCHAR DEFAULT 'unknown')",
          kIdxMetricsNameTime,
          "CREATE TABLE IF NOT EXISTS spans (trace_id VARCHAR NOT NULL, span_id VARCHAR PRIMARY KEY, "
          "parent_span_id VARCHAR, name VARCHAR NOT NULL, service_name VARCHAR, "
          "start_time TIMESTAMP NOT NULL, end_time TIMESTAMP NOT NULL, duration_ns BIGINT NOT NULL, "
          "status VARCHAR, attributes JSON)",
          kIdxSpansTraceID,
          kIdxSpansServiceTime,
          "CREATE TABLE IF NOT EXISTS alert_rules (id VARCHAR PRIMARY KEY, name VARCHAR NOT NULL, "
          "enabled BOOLEAN DEFAULT true, source VARCHAR NOT NULL, severity_filter VARCHAR, "
          "keyword_filter VARCHAR, service_filter VARCHAR, metric_name VARCHAR, metric_operator VARCHAR, "
          "metric_threshold DOUBLE, window_seconds INTEGER DEFAULT 60, threshold_count INTEGER DEFAULT 1, "
          "cooldown_seconds INTEGER DEFAULT 300, is_default BOOLEAN DEFAULT false, "
          "created_at TIMESTAMP DEFAULT current_timestamp, updated_at TIMESTAMP DEFAULT current_timestamp)",
          "CREATE TABLE IF NOT EXISTS fired_alerts (id VARCHAR PRIMARY KEY, rule_id VARCHAR NOT NULL, "
          "rule_name VARCHAR NOT NULL, message VARCHAR NOT NULL, severity VARCHAR NOT NULL, "
          "fired_at TIMESTAMP NOT NULL, acknowledged BOOLEAN DEFAULT false, acknowledged_at TIMESTAMP, "
          "metadata JSON)",
          "CREATE INDEX IF NOT EXISTS idx_fired_alerts_fired_at ON fired_alerts (fired_at)",
          "CREATE INDEX IF NOT EXISTS idx_fired_alerts_rule_id ON fired_alerts (rule_id)",
          "CREATE INDEX IF NOT EXISTS idx_fired_alerts_acknowledged ON fired_alerts (acknowledged)",
      });
}

// Rows that already exist get 'local' as their collector_id through the column default. The three
// indexes are created only after the columns they cover have been added.
Status migrate0002CollectorID(duck::Connection& tx) {
  return RunDDL(tx, "collector_id DDL failed",
                {
                    "ALTER TABLE logs ADD COLUMN IF NOT EXISTS collector_id VARCHAR DEFAULT 'local'",
                    "ALTER TABLE metrics ADD COLUMN IF NOT EXISTS collector_id VARCHAR DEFAULT 'local'",
                    "ALTER TABLE spans ADD COLUMN IF NOT EXISTS collector_id VARCHAR DEFAULT 'local'",
                    kIdxLogsCollectorID,
                    kIdxMetricsCollectorID,
                    kIdxSpansCollectorID,
                });
}

Status migrate0003Settings(duck::Connection& tx) {
  return RunDDL(tx, "settings DDL failed",
                {
                    "CREATE TABLE IF NOT EXISTS settings (key VARCHAR PRIMARY KEY, value VARCHAR NOT NULL, "
                    "updated_at TIMESTAMP NOT NULL DEFAULT current_timestamp)",
                });
}

Status migrate0004Collectors(duck::Connection& tx) {
  return RunDDL(tx, "collectors DDL failed",
                {
                    "CREATE TABLE IF NOT EXISTS collectors (id VARCHAR PRIMARY KEY, name VARCHAR NOT NULL, "
                    "kind VARCHAR NOT NULL, config JSON NOT NULL, status VARCHAR NOT NULL DEFAULT 'stopped', "
                    "created_at TIMESTAMP NOT NULL DEFAULT current_timestamp, "
                    "updated_at TIMESTAMP NOT NULL DEFAULT current_timestamp)",
                    "CREATE INDEX IF NOT EXISTS idx_collectors_kind ON collectors (kind)",
                });
}

// The added column has no default. The UPDATE turns the NULLs in existing rows into '', but a
// later insert that gives no last_error still stores NULL.
Status migrate0005ControlPlane(duck::Connection& tx) {
  return RunDDL(tx, "control-plane DDL failed",
                {
                    "ALTER TABLE collectors ADD COLUMN IF NOT EXISTS last_error VARCHAR",
                    "UPDATE collectors SET last_error = '' WHERE last_error IS NULL",
                    "CREATE TABLE IF NOT EXISTS collector_registrations (collector_id VARCHAR PRIMARY KEY, "
                    "name VARCHAR NOT NULL DEFAULT '', kind VARCHAR NOT NULL DEFAULT '', "
                    "endpoint VARCHAR NOT NULL DEFAULT '', "
                    "registered_at TIMESTAMP NOT NULL DEFAULT current_timestamp, "
                    "last_heartbeat TIMESTAMP NOT NULL DEFAULT current_timestamp)",
                });
}

// The conversion of migrations 6 and 7 from a JSON column to plain text.
// Earlier builds stored a map as a JSON object, or doubly encoded as a JSON
// string holding the object's text; both become the object's text. The text
// null (an absent map) stays the text null, and a value that is not JSON at
// all is kept as it was, so that no stored value is lost or refused.
#define SKW_MAP_TO_TEXT(col)                                          \
  "CASE WHEN " col " IS NULL THEN NULL "                              \
  "WHEN NOT json_valid(" col "::VARCHAR) THEN " col "::VARCHAR "      \
  "WHEN json_type(" col "::VARCHAR) = 'NULL' THEN 'null' "            \
  "ELSE json_extract_string(" col "::VARCHAR, '$') END"

// Both metrics indexes are dropped before the type change, not just those touching labels, so the
// ALTER runs on a table with no indexes; they are rebuilt afterwards. Example conversions: the
// stored object {"a":1} has JSON type OBJECT, and json_extract_string(…,'$') gives its text
// {"a":1}. The string "{\"a\":1}" has type VARCHAR and gives the same text. The JSON null gives
// 'null', and the text abc is not valid JSON, so it stays abc.
Status migrate0006NormalizeMetricLabels(duck::Connection& tx) {
  return RunDDL(tx, "normalize metric labels",
                {
                    "DROP INDEX IF EXISTS idx_metrics_name_time",
                    "DROP INDEX IF EXISTS idx_metrics_collector_id",
                    "ALTER TABLE metrics ALTER COLUMN labels TYPE VARCHAR USING " SKW_MAP_TO_TEXT("labels"),
                    kIdxMetricsNameTime,
                    kIdxMetricsCollectorID,
                });
}

// logs and spans are converted in one migration, so a failure on spans also rolls back the logs
// conversion and neither is recorded.
Status migrate0007NormalizeAttributes(duck::Connection& tx) {
  return RunDDL(tx, "normalize attributes",
                {
                    "DROP INDEX IF EXISTS idx_logs_timestamp",
                    "DROP INDEX IF EXISTS idx_logs_severity",
                    "DROP INDEX IF EXISTS idx_logs_trace_id",
                    "DROP INDEX IF EXISTS idx_logs_collector_id",
                    "ALTER TABLE logs ALTER COLUMN attributes TYPE VARCHAR USING " SKW_MAP_TO_TEXT("attributes"),
                    kIdxLogsTimestamp,
                    kIdxLogsSeverity,
                    kIdxLogsTraceID,
                    kIdxLogsCollectorID,
                    "DROP INDEX IF EXISTS idx_spans_trace_id",
                    "DROP INDEX IF EXISTS idx_spans_service_time",
                    "DROP INDEX IF EXISTS idx_spans_collector_id",
                    "ALTER TABLE spans ALTER COLUMN attributes TYPE VARCHAR USING " SKW_MAP_TO_TEXT("attributes"),
                    kIdxSpansTraceID,
                    kIdxSpansServiceTime,
                    kIdxSpansCollectorID,
                });
}

#undef SKW_MAP_TO_TEXT

Status migrate0008PullSources(duck::Connection& tx) {
  return RunDDL(tx, "pull sources DDL failed",
                {
                    "CREATE TABLE IF NOT EXISTS pull_sources (id VARCHAR PRIMARY KEY, name VARCHAR NOT NULL, "
                    "type VARCHAR NOT NULL, config JSON NOT NULL, enabled BOOLEAN NOT NULL DEFAULT true, "
                    "status VARCHAR NOT NULL DEFAULT 'idle', last_error VARCHAR, last_poll TIMESTAMP, "
                    "created_at TIMESTAMP NOT NULL DEFAULT current_timestamp, "
                    "updated_at TIMESTAMP NOT NULL DEFAULT current_timestamp)",
                    "CREATE INDEX IF NOT EXISTS idx_pull_sources_type ON pull_sources (type)",
                });
}

// A single statement, so it does not go through RunDDL, and its error lacks the statement prefix.
// Spans written without a kind get ''.
Status migrate0009SpanKind(duck::Connection& tx) {
  if (auto st = tx.Exec("ALTER TABLE spans ADD COLUMN IF NOT EXISTS kind VARCHAR DEFAULT ''"); !st) {
    return Fail(st.error().Wrap("span kind DDL failed"));
  }
  return {};
}

}  // namespace

// Built once on first call, as a function-local static. Versions must stay ascending and unique.
// runMigrationsWith does not sort the list, and the version column is a primary key. A new
// migration goes at the end with the next number. Editing one already recorded in a database has
// no effect on that database.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = {
      {1, "baseline schema (logs, metrics, spans, alert_rules, fired_alerts)", migrate0001Baseline},
      {2, "per-collector attribution (collector_id on logs, metrics, spans)", migrate0002CollectorID},
      {3, "settings store (key/value config: retention, theme, AI provider)", migrate0003Settings},
      {4, "collectors registry (created collector instances: kind + name + config)", migrate0004Collectors},
      {5, "collector control plane (last_error/last_seen on collectors + registrations table)",
       migrate0005ControlPlane},
      {6, "normalize doubly-encoded metric labels (JSON scalar string -> single VARCHAR object)",
       migrate0006NormalizeMetricLabels},
      {7, "normalize doubly-encoded log and span attributes (JSON scalar string -> single VARCHAR object)",
       migrate0007NormalizeAttributes},
      {8, "pull sources (the built-in local collector's scrape/tail targets)", migrate0008PullSources},
      {9, "span kind (OTLP SpanKind on spans, for the root-client-span lint rule)", migrate0009SpanKind},
  };
  return list;
}

// version is the primary key, so recording the same version twice fails the insert. In
// applyMigration, that failure rolls the migration back.
Status ensureMigrationsTable(duck::Connection& conn) {
  return conn.Exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name VARCHAR NOT NULL, "
      "applied_at TIMESTAMP NOT NULL DEFAULT current_timestamp)");
}

// MAX over an empty table yields one row holding NULL, which is read as 0, meaning nothing has
// been applied.
Result<int64_t> currentSchemaVersion(duck::Connection& conn) {
  auto res = conn.Query("SELECT MAX(version) FROM schema_migrations");
  if (!res) return Fail(res.error());
  if (!res->Next() || res->IsNull(0)) return int64_t{0};
  return res->GetInt64(0);
}

// Matches names case-insensitively, so "Logs" also counts. Only base tables count, not views.
// Tables in any schema match, since the query has no schema filter.
Result<bool> tableExists(duck::Connection& conn, std::string_view table) {
  auto res = conn.Query(
      "SELECT count(*) FROM information_schema.tables WHERE table_type = 'BASE TABLE' "
      "AND lower(table_name) = lower(?)",
      {std::string(table)});
  if (!res) return Fail(res.error());
  // No result row reads as absent.
  return res->Next() && res->GetInt64(0) > 0;
}

// Example: a new empty file reads version 0 and has no logs table, so nothing is recorded and
// migration 1 builds everything. A file with logs but no recorded version is marked as version 1,
// and migrations 2 onward then run on it. A database that already has any recorded version is left
// alone.
Status adoptBaselineIfNeeded(duck::Connection& conn) {
  auto version = currentSchemaVersion(conn);
  if (!version) return Fail(version.error());
  if (*version != 0) return {};
  auto has_logs = tableExists(conn, "logs");
  if (!has_logs) return Fail(has_logs.error());
  if (!*has_logs) return {};
  // The baseline metrics table includes metric_type. Adding it here makes an adopted table match
  // what migration 1 would have created before version 1 is recorded. It runs outside any
  // transaction.
  if (auto st = conn.Exec("ALTER TABLE metrics ADD COLUMN IF NOT EXISTS metric_type VARCHAR DEFAULT 'unknown'"); !st) {
    return Fail(st.error().Wrap("backfill metrics.metric_type"));
  }
  // front() is version 1 only because the list is kept in ascending order.
  const Migration& baseline = migrations().front();
  auto ins = conn.Query("INSERT INTO schema_migrations (version, name) VALUES (?, ?)",
                        {int64_t{baseline.version}, baseline.name});
  if (!ins) return Fail(ins.error());
  return {};
}

// The migration's DDL and its schema_migrations row commit together or not at all, so a recorded
// version always means its DDL has landed. If BEGIN itself fails, the function returns without a
// ROLLBACK.
Status applyMigration(duck::Connection& conn, const Migration& m) {
  if (auto st = conn.Exec("BEGIN TRANSACTION"); !st) return st;
  auto rollback = [&conn](common::Error err) -> Status {
    (void)conn.Exec("ROLLBACK");
    return Fail(std::move(err));
  };
  if (auto st = m.up(conn); !st) return rollback(st.error());
  auto ins = conn.Query("INSERT INTO schema_migrations (version, name) VALUES (?, ?)",
                        {int64_t{m.version}, m.name});
  if (!ins) return rollback(ins.error());
  // A failed COMMIT is also followed by ROLLBACK.
  if (auto st = conn.Exec("COMMIT"); !st) return rollback(st.error());
  return {};
}

// Takes the list as an argument, so a list other than migrations() can be run through the same
// steps.
Status runMigrationsWith(duck::Connection& conn, const std::vector<Migration>& list) {
  if (auto st = ensureMigrationsTable(conn); !st) return Fail(st.error().Wrap("ensure schema_migrations table"));
  if (auto st = adoptBaselineIfNeeded(conn); !st) return Fail(st.error().Wrap("adopt baseline schema"));
  auto current = currentSchemaVersion(conn);
  if (!current) return Fail(current.error().Wrap("read current schema version"));
  // Example: with version 5 recorded, entries 1 to 5 are skipped and 6 to 9 run in order. The loop
  // stops at the first failure, and migrations already committed stay committed. Any entry at or
  // below the recorded maximum is skipped even if it was never applied.
  for (const Migration& m : list) {
    if (m.version <= *current) continue;
    if (auto st = applyMigration(conn, m); !st) {
      // The wrapped error names the version and description of the migration that failed, on top
      // of the statement-level message from RunDDL.
      return Fail(st.error().Wrap(common::Cat("apply migration ", common::ZeroPad(m.version, 4), " (", m.name, ")")));
    }
  }
  return {};
}

// The entry point for the built-in list; the connection must not be inside an open transaction,
// because each migration issues its own BEGIN.
Status runMigrations(duck::Connection& conn) { return runMigrationsWith(conn, migrations()); }

}  // namespace skerrywick::storage
