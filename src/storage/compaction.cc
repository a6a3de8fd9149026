// Start-up compaction: copy a bloated database file into a fresh one and swap
// it in by rename.
#include "storage/compaction.h"

#include <filesystem>
#include <system_error>

#include "common/strings.h"
#include "storage/duck.h"

namespace skerrywick::storage {

namespace fs = std::filesystem;
using common::Cat;
using common::Error;
using common::Result;

namespace {

// The copy replaces the old file only below 80 % of its size.
constexpr int64_t kReclaimNumerator = 4;
constexpr int64_t kReclaimDenominator = 5;

// Removes the file and its write-ahead log; failures (a missing file) are ignored.
void removeDBFiles(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path + ".wal", ec);
}

Error FsError(std::string_view context, const std::error_code& ec) {
  return Error(Cat(context, ": ", ec.message()));
}

Result<std::string> SourceCatalog(duck::Connection& conn) {
  auto res = conn.Query(
      "SELECT database_name FROM duckdb_databases() WHERE database_name NOT IN ('system', 'temp') LIMIT 1");
  if (!res) return common::Fail(res.error());
  if (!res->Next()) return common::Fail("no database attached");
  return res->GetString(0);
}

// The text between two `q` characters, each `q` inside doubled.
std::string QuoteDoubling(std::string_view s, char q) {
  std::string out(1, q);
  for (char c : s) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

}  // namespace

std::string quoteLiteral(std::string_view s) { return QuoteDoubling(s, '\''); }
std::string quoteIdent(std::string_view s) { return QuoteDoubling(s, '"'); }

Result<int64_t> rewriteDatabase(const std::string& source, const std::string& target) {
  {
    auto db = duck::Database::Open(source);
    if (!db) return common::Fail(db.error().Wrap("open source"));
    auto conn = duck::Connection::Connect(*db);
    if (!conn) return common::Fail(conn.error().Wrap("open source"));

    auto catalog = SourceCatalog(*conn);
    if (!catalog) return common::Fail(catalog.error().Wrap("resolve source catalog"));
    // The source instance is opened for the current storage format, so the
    // attached copy is created in it whatever the source file's own format.
    if (auto st = conn->Exec(Cat("ATTACH ", quoteLiteral(target), " AS compact_dst")); !st) {
      return common::Fail(st.error().Wrap("attach target"));
    }
    if (auto st = conn->Exec(Cat("COPY FROM DATABASE ", quoteIdent(*catalog), " TO compact_dst")); !st) {
      return common::Fail(st.error().Wrap("copy database"));
    }
    if (auto st = conn->Exec("CHECKPOINT compact_dst"); !st) return common::Fail(st.error().Wrap("checkpoint target"));
    if (auto st = conn->Exec("DETACH compact_dst"); !st) return common::Fail(st.error().Wrap("detach target"));
    // Closing the connection and then the instance releases the source file.
    conn->Close();
    db->Close();
  }
  std::error_code ec;
  auto size = fs::file_size(target, ec);
  if (ec) return common::Fail(FsError("stat target", ec));
  return static_cast<int64_t>(size);
}

Result<int64_t> CompactIfBloated(const std::string& path, const CompactionLog& log, int64_t min_bytes) {
  std::error_code ec;
  auto raw_size = fs::file_size(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return common::Fail(FsError("stat database", ec));
  const auto old_size = static_cast<int64_t>(raw_size);
  if (old_size < min_bytes) return 0;

  const std::string tmp = path + ".compact-tmp";
  removeDBFiles(tmp);  // left over by an interrupted run

  auto new_size = rewriteDatabase(path, tmp);
  if (!new_size) {
    removeDBFiles(tmp);
    return common::Fail(new_size.error().Wrap("rewrite database"));
  }

  if (*new_size < old_size * kReclaimNumerator / kReclaimDenominator) {
    fs::rename(tmp, path, ec);
    if (ec) {
      removeDBFiles(tmp);
      return common::Fail(FsError("swap compacted database", ec));
    }
    fs::remove(tmp + ".wal", ec);
    fs::remove(path + ".wal", ec);
    return old_size - *new_size;
  }

  removeDBFiles(tmp);
  if (log) {
    log(Cat("[storage] compaction: ", *new_size, " bytes live of ", old_size, " on disk; leaving file as-is"));
  }
  return 0;
}

}  // namespace skerrywick::storage
