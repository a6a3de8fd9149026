/*
 * Wraps the DuckDB C API in move-only owners of its handles: Database opens a file with extension
 * auto-install and auto-load switched off, Connection runs SQL text directly or as a prepared
 * statement with bound Values, QueryResult walks a result one data chunk at a time and converts
 * each cell to the C++ type asked for, and Appender adds rows to a table. Failures of the C API
 * become Fail results carrying its message, or a fixed text when it gives none. Each owner frees
 * its handle on Close, destruction or move assignment, and a moved-from owner holds null. A
 * QueryResult needs Next to return true before any getter reads a cell.
 */
#include "storage/duck.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

#include "common/strings.h"

namespace skerrywick::storage::duck {
namespace {

using common::Error;
using common::Fail;

// The fallback is used when DuckDB gives no message or an empty one.
std::string ResultError(duckdb_result* r, std::string_view fallback) {
  const char* msg = duckdb_result_error(r);
  return msg != nullptr && *msg != '\0' ? std::string(msg) : std::string(fallback);
}

std::string AppenderError(duckdb_appender app, std::string_view fallback) {
  // The error data is a separate object, destroyed below whether or not it holds an error.
  duckdb_error_data data = duckdb_appender_error_data(app);
  std::string out(fallback);
  if (data != nullptr) {
    if (duckdb_error_data_has_error(data)) {
      const char* msg = duckdb_error_data_message(data);
      if (msg != nullptr && *msg != '\0') out = msg;
    }
    duckdb_destroy_error_data(&data);
  }
  return out;
}

// The result of a query that ran with state `st`, or its error (the result
// freed).
Result<QueryResult> Finish(duckdb_state st, duckdb_result& r) {
  // On error the result is freed here, so callers never destroy it; on success ownership moves
  // into the QueryResult.
  if (st == DuckDBError) {
    std::string msg = ResultError(&r, "query failed");
    duckdb_destroy_result(&r);
    return Fail(std::move(msg));
  }
  return QueryResult(r);
}

// Runs one SQL text on a raw connection and discards its result.
Status RunRaw(duckdb_connection conn, const char* sql) {
  duckdb_result r;
  // The QueryResult returned by Finish goes out of scope at once, freeing the result.
  if (auto res = Finish(duckdb_query(conn, sql, &r), r); !res) return Fail(res.error());
  return {};
}

// Text handed to DuckDB must be valid UTF-8; anything else is stored with
// U+FFFD in place of the invalid bytes.
const std::string& ValidText(const std::string& s, std::string& scratch) {
  // Returns either `s` itself or `scratch`, so the reference lives only as long as both; BindOne
  // keeps scratch until after the bind.
  if (common::IsValidUTF8(s)) return s;
  scratch = common::ToValidUTF8(s);
  return scratch;
}

Status BindOne(duckdb_prepared_statement stmt, idx_t pos, const Value& v) {
  duckdb_state st = DuckDBSuccess;
  std::string scratch;
  // Each case reads with std::get the type it expects at that alternative's position in Value; an
  // index outside 0–6 binds nothing and leaves st as success.
  switch (v.index()) {
    case 0:
      st = duckdb_bind_null(stmt, pos);
      break;
    case 1:
      st = duckdb_bind_boolean(stmt, pos, std::get<bool>(v));
      break;
    case 2:
      st = duckdb_bind_int64(stmt, pos, std::get<int64_t>(v));
      break;
    case 3:
      st = duckdb_bind_double(stmt, pos, std::get<double>(v));
      break;
    case 4: {
      const std::string& s = ValidText(std::get<std::string>(v), scratch);
      st = duckdb_bind_varchar_length(stmt, pos, s.data(), s.size());
      break;
    }
    case 5: {
      const std::string& b = std::get<Blob>(v).bytes;
      st = duckdb_bind_blob(stmt, pos, b.data(), b.size());
      break;
    }
    case 6:
      // Times are bound as microseconds since the Unix epoch in a TIMESTAMP, the same encoding
      // AppendTime uses.
      st = duckdb_bind_timestamp(stmt, pos, duckdb_timestamp{common::UnixMicros(std::get<common::Time>(v))});
      break;
  }
  // The message names the 1-based position that Query passes.
  if (st == DuckDBError) {
    const char* msg = duckdb_prepare_error(stmt);
    return Fail(common::Cat("bind parameter ", static_cast<int64_t>(pos), ": ",
                            msg != nullptr ? msg : "failed"));
  }
  return {};
}

// 128-bit integers and decimals as the nearest double.
double HugeToDouble(duckdb_hugeint h) {
  // upper holds the signed high 64 bits, so scaling it by 2^64 and adding lower also gives
  // negative values: upper −1 with lower 2^64 − 1 gives −1. Magnitudes above 2^53 lose precision.
  return static_cast<double>(h.upper) * 18446744073709551616.0 + static_cast<double>(h.lower);
}

double Pow10(uint8_t scale) {
  double p = 1;
  // Scale 2 gives 100, so a decimal of scale 2 stored as 12345 reads as 123.45.
  for (uint8_t i = 0; i < scale; ++i) p *= 10;
  return p;
}

}  // namespace

// ---------------------------------------------------------------- Database

Result<Database> Database::Open(const std::string& path, StorageFormat format) {
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) == DuckDBError) return Fail("create database config failed");
  // Nothing is downloaded or loaded behind our back: the extensions the store
  // uses (json, icu) are built into the library.
  std::vector<std::pair<const char*, const char*>> options = {{"autoinstall_known_extensions", "false"},
                                                              {"autoload_known_extensions", "false"}};
  // Applies to files this instance creates (the database itself when new, and
  // any file it attaches); an existing file keeps its own format.
  if (format == StorageFormat::kCurrent) options.emplace_back("storage_compatibility_version", "latest");
  // Every failed option destroys the config before returning.
  for (const auto& [name, value] : options) {
    if (duckdb_set_config(config, name, value) == DuckDBError) {
      duckdb_destroy_config(&config);
      return Fail(common::Cat("set database option ", name, " failed"));
    }
  }
  Database out;
  char* err = nullptr;
  duckdb_state st = duckdb_open_ext(path.c_str(), &out.db_, config, &err);
  // The config is released right after the open, on both outcomes.
  duckdb_destroy_config(&config);
  if (st == DuckDBError) {
    std::string msg = err != nullptr ? err : "open failed";
    // The error text belongs to DuckDB and is freed with duckdb_free once copied.
    if (err != nullptr) duckdb_free(err);
    // Nulling the handle keeps out's destructor from closing a database that never opened.
    out.db_ = nullptr;
    return Fail(std::move(msg));
  }
  return out;
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // The database this object held is closed before it takes over the other's handle.
    Close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}
Database::~Database() { Close(); }
void Database::Close() {
  // A null handle is skipped, so Close can run any number of times.
  if (db_ != nullptr) duckdb_close(&db_);
  db_ = nullptr;
}

Result<uint64_t> FileStorageVersion(const std::string& path) {
  // The header: a 64-bit checksum, the magic "DUCK", then the version as a
  // little-endian 64-bit integer.
  std::ifstream in(path, std::ios::binary);
  // Twenty bytes: 8 of checksum, 4 of magic, 8 of version.
  unsigned char header[20];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) {
    return Fail(common::Cat("read database header of ", path, ": too short or unreadable"));
  }
  if (std::memcmp(header + 8, "DUCK", 4) != 0) return Fail(common::Cat(path, " is not a DuckDB database file"));
  uint64_t version = 0;
  // Bytes 12 to 19 are read from the last to the first, shifting left each time, so byte 12 ends
  // lowest: byte 12 = 0x40 and the rest 0 give 64.
  for (int i = 7; i >= 0; --i) version = (version << 8) | header[12 + i];
  return version;
}

// ---------------------------------------------------------------- QueryResult

QueryResult::QueryResult(duckdb_result r) : result_(r), valid_(true) {
  // Column types are read once; decimals also need their storage type and scale, since a cell
  // holds only the unscaled integer.
  idx_t n = duckdb_column_count(&result_);
  columns_.resize(n);
  for (idx_t i = 0; i < n; ++i) {
    Column& c = columns_[i];
    c.type = duckdb_column_type(&result_, i);
    if (c.type == DUCKDB_TYPE_DECIMAL) {
      duckdb_logical_type lt = duckdb_column_logical_type(&result_, i);
      c.decimal_internal = duckdb_decimal_internal_type(lt);
      c.decimal_scale = duckdb_decimal_scale(lt);
      // The logical type belongs to the caller and is freed once its details are copied.
      duckdb_destroy_logical_type(&lt);
    }
  }
}

QueryResult::QueryResult(QueryResult&& o) noexcept
    : result_(o.result_),
      valid_(std::exchange(o.valid_, false)),
      columns_(std::move(o.columns_)),
      chunk_(std::exchange(o.chunk_, nullptr)),
      chunk_size_(std::exchange(o.chunk_size_, 0)),
      row_in_chunk_(std::exchange(o.row_in_chunk_, -1)) {
  o.result_ = duckdb_result{};
}

QueryResult& QueryResult::operator=(QueryResult&& o) noexcept {
  if (this != &o) {
    // Frees what this object held before taking over the other's handles.
    Reset();
    result_ = o.result_;
    o.result_ = duckdb_result{};
    valid_ = std::exchange(o.valid_, false);
    columns_ = std::move(o.columns_);
    chunk_ = std::exchange(o.chunk_, nullptr);
    chunk_size_ = std::exchange(o.chunk_size_, 0);
    row_in_chunk_ = std::exchange(o.row_in_chunk_, -1);
  }
  return *this;
}

QueryResult::~QueryResult() { Reset(); }

void QueryResult::Reset() {
  // The current chunk is destroyed before the result it came from.
  if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
  chunk_ = nullptr;
  if (valid_) duckdb_destroy_result(&result_);
  valid_ = false;
  chunk_size_ = 0;
  // -1 means no current row, so Cell returns null until Next succeeds.
  row_in_chunk_ = -1;
  columns_.clear();
}

bool QueryResult::Next() {
  if (!valid_) return false;
  // Further rows of the fetched chunk are served without calling into DuckDB.
  if (chunk_ != nullptr && row_in_chunk_ + 1 < chunk_size_) {
    ++row_in_chunk_;
    return true;
  }
  // Empty chunks are skipped; a null chunk means the result is exhausted and leaves no current
  // row.
  for (;;) {
    if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
    chunk_ = duckdb_fetch_chunk(result_);
    if (chunk_ == nullptr) {
      chunk_size_ = 0;
      row_in_chunk_ = -1;
      return false;
    }
    chunk_size_ = static_cast<int64_t>(duckdb_data_chunk_get_size(chunk_));
    if (chunk_size_ > 0) {
      row_in_chunk_ = 0;
      return true;
    }
  }
}

int64_t QueryResult::ColumnCount() const { return static_cast<int64_t>(columns_.size()); }

int64_t QueryResult::RowsChanged() const {
  if (!valid_) return 0;
  // const_cast only because the C function takes a non-const pointer.
  return static_cast<int64_t>(duckdb_rows_changed(const_cast<duckdb_result*>(&result_)));
}

const void* QueryResult::Cell(int64_t col) const {
  // Before the first Next, after the end, or for a column outside 0..ColumnCount()−1, there is no
  // cell, and every getter reads that like NULL: 0, false, empty text or the zero Time.
  if (chunk_ == nullptr || row_in_chunk_ < 0 || col < 0 || col >= ColumnCount()) return nullptr;
  duckdb_vector vec = duckdb_data_chunk_get_vector(chunk_, static_cast<idx_t>(col));
  uint64_t* validity = duckdb_vector_get_validity(vec);
  // A null validity mask means every row of the vector is valid.
  if (validity != nullptr && !duckdb_validity_row_is_valid(validity, static_cast<idx_t>(row_in_chunk_))) {
    return nullptr;
  }
  // Returns the base of the column vector; the getters index it by row_in_chunk_.
  return duckdb_vector_get_data(vec);
}

bool QueryResult::IsNull(int64_t col) const { return Cell(col) == nullptr; }

namespace {

template <typename T>
T At(const void* data, int64_t row) {
  return static_cast<const T*>(data)[row];
}

// Microseconds since the epoch of a timestamp-like cell.
bool CellMicros(duckdb_type type, const void* data, int64_t row, int64_t* out) {
  // TIMESTAMP and TIMESTAMP_TZ are already microseconds; seconds and milliseconds are scaled up,
  // and DATE counts days, so DATE 1 gives 86400·10^6 µs. Other types, TIMESTAMP_NS among them,
  // report false.
  switch (type) {
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      *out = At<int64_t>(data, row);
      return true;
    case DUCKDB_TYPE_TIMESTAMP_S:
      *out = At<int64_t>(data, row) * 1000000;
      return true;
    case DUCKDB_TYPE_TIMESTAMP_MS:
      *out = At<int64_t>(data, row) * 1000;
      return true;
    case DUCKDB_TYPE_DATE:
      *out = static_cast<int64_t>(At<int32_t>(data, row)) * 86400LL * 1000000LL;
      return true;
    default:
      return false;
  }
}

}  // namespace

int64_t QueryResult::GetInt64(int64_t col) const {
  const void* d = Cell(col);
  if (d == nullptr) return 0;
  const Column& c = columns_[col];
  const int64_t r = row_in_chunk_;
  switch (c.type) {
    case DUCKDB_TYPE_BOOLEAN: return At<bool>(d, r) ? 1 : 0;
    case DUCKDB_TYPE_TINYINT: return At<int8_t>(d, r);
    case DUCKDB_TYPE_SMALLINT: return At<int16_t>(d, r);
    case DUCKDB_TYPE_INTEGER: return At<int32_t>(d, r);
    case DUCKDB_TYPE_BIGINT: return At<int64_t>(d, r);
    case DUCKDB_TYPE_UTINYINT: return At<uint8_t>(d, r);
    case DUCKDB_TYPE_USMALLINT: return At<uint16_t>(d, r);
    case DUCKDB_TYPE_UINTEGER: return At<uint32_t>(d, r);
    case DUCKDB_TYPE_UBIGINT: return static_cast<int64_t>(At<uint64_t>(d, r));
    // 128-bit values give their low 64 bits read as int64.
    case DUCKDB_TYPE_HUGEINT: return static_cast<int64_t>(At<duckdb_hugeint>(d, r).lower);
    case DUCKDB_TYPE_UHUGEINT: return static_cast<int64_t>(At<duckdb_uhugeint>(d, r).lower);
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_DECIMAL: {
      double v = GetDouble(col);
      // Floating values truncate toward zero (2.9 gives 2, −2.9 gives −2); NaN and infinities give
      // 0.
      return std::isfinite(v) ? static_cast<int64_t>(v) : 0;
    }
    case DUCKDB_TYPE_VARCHAR: {
      std::string s = GetString(col);
      int64_t v = 0;
      // from_chars parses a leading decimal integer and leaves v at 0 when there is none: "42abc"
      // gives 42, "abc" gives 0.
      std::from_chars(s.data(), s.data() + s.size(), v);
      return v;
    }
    default: {
      int64_t us = 0;
      // Timestamp-like columns come back as microseconds since the epoch; any other type gives 0.
      return CellMicros(c.type, d, r, &us) ? us : 0;
    }
  }
}

double QueryResult::GetDouble(int64_t col) const {
  const void* d = Cell(col);
  if (d == nullptr) return 0;
  const Column& c = columns_[col];
  const int64_t r = row_in_chunk_;
  switch (c.type) {
    case DUCKDB_TYPE_FLOAT: return At<float>(d, r);
    case DUCKDB_TYPE_DOUBLE: return At<double>(d, r);
    case DUCKDB_TYPE_HUGEINT: return HugeToDouble(At<duckdb_hugeint>(d, r));
    case DUCKDB_TYPE_UHUGEINT: {
      auto h = At<duckdb_uhugeint>(d, r);
      return static_cast<double>(h.upper) * 18446744073709551616.0 + static_cast<double>(h.lower);
    }
    case DUCKDB_TYPE_UBIGINT: return static_cast<double>(At<uint64_t>(d, r));
    case DUCKDB_TYPE_DECIMAL: {
      double unscaled = 0;
      switch (c.decimal_internal) {
        case DUCKDB_TYPE_SMALLINT: unscaled = At<int16_t>(d, r); break;
        case DUCKDB_TYPE_INTEGER: unscaled = At<int32_t>(d, r); break;
        case DUCKDB_TYPE_BIGINT: unscaled = static_cast<double>(At<int64_t>(d, r)); break;
        case DUCKDB_TYPE_HUGEINT: unscaled = HugeToDouble(At<duckdb_hugeint>(d, r)); break;
        default: break;
      }
      // The unscaled integer over 10^scale; an unlisted storage type leaves it at 0.
      return unscaled / Pow10(c.decimal_scale);
    }
    case DUCKDB_TYPE_VARCHAR: {
      std::string s = GetString(col);
      double v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      return v;
    }
    default:
      // Everything else goes through GetInt64, so booleans, small integers and timestamps read as
      // their integer value.
      return static_cast<double>(GetInt64(col));
  }
}

bool QueryResult::GetBool(int64_t col) const {
  const void* d = Cell(col);
  if (d == nullptr) return false;
  if (columns_[col].type == DUCKDB_TYPE_BOOLEAN) return At<bool>(d, row_in_chunk_);
  // Only the exact text "true" is true; "TRUE" or "1" read as false.
  if (columns_[col].type == DUCKDB_TYPE_VARCHAR) return GetString(col) == "true";
  return GetInt64(col) != 0;
}

common::Time QueryResult::GetTime(int64_t col) const {
  const void* d = Cell(col);
  if (d == nullptr) return common::Time{};
  const Column& c = columns_[col];
  // Nanosecond timestamps are converted here because CellMicros does not handle them.
  if (c.type == DUCKDB_TYPE_TIMESTAMP_NS) return common::FromUnixNanos(At<int64_t>(d, row_in_chunk_));
  int64_t us = 0;
  if (CellMicros(c.type, d, row_in_chunk_, &us)) return common::FromUnixMicros(us);
  if (c.type == DUCKDB_TYPE_VARCHAR) {
    // Text is parsed as RFC 3339; text that does not parse gives the zero Time.
    auto t = common::ParseRFC3339(GetString(col));
    return t ? *t : common::Time{};
  }
  return common::Time{};
}

std::string QueryResult::GetString(int64_t col) const {
  const void* d = Cell(col);
  if (d == nullptr) return {};
  const Column& c = columns_[col];
  const int64_t r = row_in_chunk_;
  switch (c.type) {
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_BIT: {
      // const_cast because the C accessors take a non-const pointer; the bytes are copied into the
      // returned string.
      auto* s = const_cast<duckdb_string_t*>(static_cast<const duckdb_string_t*>(d) + r);
      return std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
    }
    case DUCKDB_TYPE_BOOLEAN:
      return At<bool>(d, r) ? "true" : "false";
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_DECIMAL: {
      char buf[64];
      // to_chars without a format writes the shortest text that reads back as the same double.
      auto res = std::to_chars(buf, buf + sizeof buf, GetDouble(col));
      return std::string(buf, res.ptr);
    }
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_DATE:
      // Every timestamp kind and DATE goes through GetTime and comes out as RFC 3339 text.
      return common::FormatRFC3339(GetTime(col));
    default:
      return std::to_string(GetInt64(col));
  }
}

// ---------------------------------------------------------------- Connection

Result<Connection> Connection::Connect(const Database& db) {
  if (!db.is_open()) return Fail("database is not open");
  Connection out;
  if (duckdb_connect(db.raw(), &out.conn_) == DuckDBError) {
    out.conn_ = nullptr;
    return Fail("connect failed");
  }
  // Times are stored and read as UTC whatever the machine's zone
  // (current_timestamp defaults and TIMESTAMPTZ casts follow this setting).
  if (auto st = RunRaw(out.conn_, "SET TimeZone='UTC'"); !st) {
    // Returning here drops `out`, whose destructor disconnects the connection just made.
    return Fail(st.error().Wrap("set time zone UTC"));
  }
  return out;
}

Connection::Connection(Connection&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    Close();
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}
Connection::~Connection() { Close(); }
void Connection::Close() {
  if (conn_ != nullptr) duckdb_disconnect(&conn_);
  conn_ = nullptr;
}

Status Connection::Exec(std::string_view sql) {
  if (conn_ == nullptr) return Fail("connection is closed");
  // Copied so the C API gets a NUL-terminated string.
  std::string text(sql);
  return RunRaw(conn_, text.c_str());
}

Result<QueryResult> Connection::Query(std::string_view sql, const std::vector<Value>& args) {
  if (conn_ == nullptr) return Fail("connection is closed");
  std::string text(sql);
  duckdb_result r;
  // Without arguments the text runs directly, with no prepare step.
  if (args.empty()) return Finish(duckdb_query(conn_, text.c_str(), &r), r);
  duckdb_prepared_statement stmt = nullptr;
  if (duckdb_prepare(conn_, text.c_str(), &stmt) == DuckDBError) {
    // The prepare error is read before the statement is destroyed.
    const char* msg = duckdb_prepare_error(stmt);
    std::string m = msg != nullptr ? msg : "prepare failed";
    duckdb_destroy_prepare(&stmt);
    return Fail(std::move(m));
  }
  idx_t want = duckdb_nparams(stmt);
  // A count mismatch fails before anything is bound, naming both counts.
  if (want != args.size()) {
    duckdb_destroy_prepare(&stmt);
    return Fail(common::Cat("statement takes ", static_cast<int64_t>(want), " parameter(s), got ",
                            static_cast<int64_t>(args.size())));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto st = BindOne(stmt, i + 1, args[i]); !st) {
      duckdb_destroy_prepare(&stmt);
      return Fail(st.error());
    }
  }
  duckdb_state st = duckdb_execute_prepared(stmt, &r);
  // The statement is freed before the result is checked.
  duckdb_destroy_prepare(&stmt);
  return Finish(st, r);
}

// ---------------------------------------------------------------- Appender

Result<Appender> Appender::Create(const Connection& conn, const std::string& table) {
  if (!conn.is_open()) return Fail("connection is closed");
  Appender out;
  // A null schema makes the table name be looked up without a schema.
  if (duckdb_appender_create(conn.raw(), nullptr, table.c_str(), &out.app_) == DuckDBError) {
    // The appender handle can exist even when creation fails; its error is read before it is
    // destroyed.
    std::string msg = out.app_ != nullptr ? AppenderError(out.app_, "create appender failed")
                                          : std::string("create appender failed");
    if (out.app_ != nullptr) duckdb_appender_destroy(&out.app_);
    out.app_ = nullptr;
    return Fail(std::move(msg));
  }
  return out;
}

Appender::Appender(Appender&& o) noexcept : app_(std::exchange(o.app_, nullptr)) {}
Appender& Appender::operator=(Appender&& o) noexcept {
  if (this != &o) {
    if (app_ != nullptr) duckdb_appender_destroy(&app_);
    app_ = std::exchange(o.app_, nullptr);
  }
  return *this;
}
Appender::~Appender() {
  if (app_ != nullptr) duckdb_appender_destroy(&app_);
}

namespace {
// Shared by the append calls: a closed appender or a failed C call becomes an error with DuckDB's
// message.
Status Check(duckdb_appender app, duckdb_state st) {
  if (app == nullptr) return Fail("appender is closed");
  if (st == DuckDBError) return Fail(AppenderError(app, "append failed"));
  return {};
}
}  // namespace

Status Appender::AppendString(std::string_view v) {
  // Invalid UTF-8 is replaced as ValidText does for bound text; the converted temporary lives
  // until the call returns.
  if (!common::IsValidUTF8(v)) return AppendValidString(common::ToValidUTF8(v));
  return AppendValidString(v);
}
Status Appender::AppendValidString(std::string_view v) {
  if (app_ == nullptr) return Fail("appender is closed");
  return Check(app_, duckdb_append_varchar_length(app_, v.data(), v.size()));
}
Status Appender::AppendInt64(int64_t v) {
  if (app_ == nullptr) return Fail("appender is closed");
  return Check(app_, duckdb_append_int64(app_, v));
}
Status Appender::AppendDouble(double v) {
  if (app_ == nullptr) return Fail("appender is closed");
  return Check(app_, duckdb_append_double(app_, v));
}
Status Appender::AppendBool(bool v) {
  if (app_ == nullptr) return Fail("appender is closed");
  return Check(app_, duckdb_append_bool(app_, v));
}
Status Appender::AppendTime(common::Time t) {
  if (app_ == nullptr) return Fail("appender is closed");
  return Check(app_, duckdb_append_timestamp(app_, duckdb_timestamp{common::UnixMicros(t)}));
}
Status Appender::AppendNull() {
  if (app_ == nullptr) return Fail("appender is closed");
  return Check(app_, duckdb_append_null(app_));
}
Status Appender::EndRow() {
  if (app_ == nullptr) return Fail("appender is closed");
  return Check(app_, duckdb_appender_end_row(app_));
}

Status Appender::Close() {
  if (app_ == nullptr) return Fail("appender is closed");
  Status out;
  // The appender is destroyed whether or not the flush succeeded, so later calls fail with
  // "appender is closed".
  if (duckdb_appender_close(app_) == DuckDBError) out = Fail(AppenderError(app_, "flush failed"));
  duckdb_appender_destroy(&app_);
  app_ = nullptr;
  return out;
}

}  // namespace skerrywick::storage::duck
