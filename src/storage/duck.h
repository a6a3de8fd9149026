// Owning wrappers over the DuckDB C API.
//
// Every DuckDB handle belongs to exactly one of these objects and is released
// by its destructor. The objects are movable, not copyable. None of them is
// safe for concurrent use; the store serialises access (one read connection
// behind a mutex, one writer connection owned by the writer thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <duckdb.h>

#include "common/error.h"
#include "common/time.h"

namespace skerrywick::storage::duck {

using common::Result;
using common::Status;

// A value bound to a "?" placeholder (positions count from 1 in order).
struct Blob {
  std::string bytes;
};
using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Blob, common::Time>;

// The storage format a database file is written in when the opening creates
// it. A file that exists keeps the format it was made with.
enum class StorageFormat {
  // The newest format the library writes. Its indexes are written
  // incrementally at each checkpoint, which keeps inserts into a growing
  // table fast; older DuckDB releases cannot read it.
  kCurrent,
  // The library's default, readable by DuckDB 0.10 and later: the format of
  // files made by earlier builds (tests and benchmarks make such files).
  kOldest,
};

// An open database instance (one file). Opened with automatic extension
// install/load switched off and the time zone UTC.
class Database {
 public:
  static Result<Database> Open(const std::string& path, StorageFormat format = StorageFormat::kCurrent);
  Database() = default;
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();
  void Close();
  bool is_open() const { return db_ != nullptr; }
  duckdb_database raw() const { return db_; }

 private:
  duckdb_database db_ = nullptr;
};

// The storage version number in the header of the database file at `path`
// (64 for the oldest format this library reads; higher for newer formats).
Result<uint64_t> FileStorageVersion(const std::string& path);

// A materialised query result, read row by row.
//
//   auto res = conn.Query("SELECT id, ts FROM logs WHERE x = ?", {std::string("a")});
//   while (res->Next()) { std::string id = res->GetString(0); ... }
class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(duckdb_result r);
  QueryResult(QueryResult&&) noexcept;
  QueryResult& operator=(QueryResult&&) noexcept;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;
  ~QueryResult();

  // Advances to the next row; false after the last one.
  bool Next();
  int64_t ColumnCount() const;
  int64_t RowsChanged() const;

  // Accessors for the current row. Text columns come back as stored; a NULL
  // reads as the empty text, 0, false or the epoch (check IsNull first where
  // NULL matters).
  bool IsNull(int64_t col) const;
  std::string GetString(int64_t col) const;
  int64_t GetInt64(int64_t col) const;
  double GetDouble(int64_t col) const;
  bool GetBool(int64_t col) const;
  common::Time GetTime(int64_t col) const;  // TIMESTAMP columns, UTC, microseconds

 private:
  void Reset();
  // How one column is read: its type and, for DECIMAL, the stored integer's
  // type and the scale.
  struct Column {
    duckdb_type type = DUCKDB_TYPE_INVALID;
    duckdb_type decimal_internal = DUCKDB_TYPE_INVALID;
    uint8_t decimal_scale = 0;
  };
  const void* Cell(int64_t col) const;  // nullptr for NULL or no current row
  duckdb_result result_{};
  bool valid_ = false;
  std::vector<Column> columns_;
  duckdb_data_chunk chunk_ = nullptr;
  int64_t chunk_size_ = 0;
  int64_t row_in_chunk_ = -1;
};

// One connection. Statements run in automatic-commit mode unless a
// transaction was begun with Exec("BEGIN TRANSACTION").
class Connection {
 public:
  static Result<Connection> Connect(const Database& db);
  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
  void Close();
  bool is_open() const { return conn_ != nullptr; }
  duckdb_connection raw() const { return conn_; }

  // Runs SQL text without parameters (may hold several statements).
  Status Exec(std::string_view sql);
  // Runs one statement with positional parameters and returns its result
  // (for a change, RowsChanged() gives the rows affected).
  Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args = {});

 private:
  duckdb_connection conn_ = nullptr;
};

// Bulk insert into one table by column position. Rows are committed by Close,
// as one commit in automatic-commit mode as long as fewer than
// kAppenderSingleCommitRows rows were appended (beyond that the appender
// commits part-way); a failed Close commits nothing.
inline constexpr int64_t kAppenderSingleCommitRows = 100000;

class Appender {
 public:
  static Result<Appender> Create(const Connection& conn, const std::string& table);
  Appender() = default;
  Appender(Appender&&) noexcept;
  Appender& operator=(Appender&&) noexcept;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender();

  // Text; invalid UTF-8 is stored with U+FFFD in its place.
  Status AppendString(std::string_view v);
  // Text the caller has already made valid UTF-8 (skips the check).
  Status AppendValidString(std::string_view v);
  Status AppendInt64(int64_t v);
  Status AppendDouble(double v);
  Status AppendBool(bool v);
  Status AppendTime(common::Time t);
  Status AppendNull();
  Status EndRow();
  // Flushes the appended rows into the table and releases the appender.
  Status Close();

 private:
  duckdb_appender app_ = nullptr;
};

}  // namespace skerrywick::storage::duck
