// The pull-source records: create, update, status writes, delete, list and
// read, in the table pull_sources.
#include "common/strings.h"
#include "common/uuid.h"
#include "storage/db.h"

namespace skerrywick::storage {

using common::Cat;
using common::Error;
using common::Fail;
using common::Quote;

namespace {

// scanPullSource reads the columns by their position in this list. config is cast to text for
// decoding, and COALESCE turns a NULL last_error into "", so only last_poll can come back NULL.
constexpr const char* kSelectColumns =
    "SELECT id, name, type, CAST(config AS VARCHAR), enabled, status, COALESCE(last_error, ''), last_poll, "
    "created_at, updated_at FROM pull_sources";

Error NotFound(const std::string& id) {
  // Keeps the not-found code and appends the quoted id after the code's own text.
  return Error(kErrPullSourceNotFound, Cat(kErrPullSourceNotFound.text, ": ", Quote(id)));
}

Error BlankName() { return Error(kErrInvalidPullSource, Cat(kErrInvalidPullSource.text, ": name must not be blank")); }

// Decodes one row of kSelectColumns.
Result<PullSource> scanPullSource(const duck::QueryResult& r) {
  PullSource s;
  s.ID = r.GetString(0);
  s.Name = r.GetString(1);
  s.Type = r.GetString(2);
  auto config = decodeConfig(r.GetString(3));
  // The error names the record's id but not the decode failure itself.
  if (!config) return Fail(Cat("unmarshal pull source config for ", Quote(s.ID), ": invalid JSON"));
  s.Config = std::move(*config);
  s.Enabled = r.GetBool(4);
  s.Status = r.GetString(5);
  s.LastError = r.GetString(6);
  if (!r.IsNull(7)) s.LastPoll = r.GetTime(7);
  s.CreatedAt = r.GetTime(8);
  s.UpdatedAt = r.GetTime(9);
  return s;
}

}  // namespace

Result<PullSource> DB::CreatePullSource(const std::string& name, const std::string& type, const ConfigMap& config,
                                        bool enabled) {
  // The name check, the config check and the encoding all run before any write, so a rejected
  // definition stores nothing.
  std::string trimmed(common::TrimUnicodeSpace(name));
  if (trimmed.empty()) return Fail(BlankName());
  auto cfg = validatePullSourceConfig(type, config);
  if (!cfg) return Fail(cfg.error());
  auto text = encodeConfig(*cfg, "pull source config");
  if (!text) return Fail(text.error());
  // Truncated to microseconds once and used for both the row and the returned record, so the two
  // carry the same creation and update time.
  Time now = common::TruncateToMicros(common::Now());
  PullSource s;
  s.ID = common::NewUUID();
  s.Name = std::move(trimmed);
  s.Type = type;
  s.Config = std::move(*cfg);
  s.Enabled = enabled;
  s.Status = "idle";
  s.CreatedAt = now;
  s.UpdatedAt = now;
  // last_error and last_poll are left out, so a new source reads back with an empty LastError and
  // no LastPoll.
  auto res = execWrite(
      "INSERT INTO pull_sources (id, name, type, config, enabled, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {s.ID, s.Name, s.Type, *text, enabled, s.Status, now, now});
  if (!res) return Fail(res.error().Wrap("persist pull source"));
  return s;
}

Result<PullSource> DB::UpdatePullSource(const std::string& id, const std::string& name, const ConfigMap& config,
                                        bool enabled) {
  // Reading the current record first gives the not-found error for an unknown id. It also supplies
  // the stored Type, so the new config is checked against the type fixed at creation.
  auto current = GetPullSource(id);
  if (!current) return Fail(current.error());
  std::string trimmed(common::TrimUnicodeSpace(name));
  if (trimmed.empty()) return Fail(BlankName());
  auto cfg = validatePullSourceConfig(current->Type, config);
  if (!cfg) return Fail(cfg.error());
  auto text = encodeConfig(*cfg, "pull source config");
  if (!text) return Fail(text.error());
  Time now = common::TruncateToMicros(common::Now());
  auto res = execWrite("UPDATE pull_sources SET name = ?, config = ?, enabled = ?, updated_at = ? WHERE id = ?",
                       {trimmed, *text, enabled, now, id});
  if (!res) return Fail(res.error().Wrap("update pull source"));
  // Status, LastError, LastPoll and CreatedAt come from the earlier read; only the written columns
  // change in the returned copy.
  current->Name = std::move(trimmed);
  current->Config = std::move(*cfg);
  current->Enabled = enabled;
  current->UpdatedAt = now;
  return current;
}

Status DB::SetPullSourceStatus(const std::string& id, const std::string& status, const std::string& last_error,
                               std::optional<Time> last_poll) {
  // Without last_poll the column keeps its previous value; neither form touches updated_at.
  auto res = last_poll ? execWrite("UPDATE pull_sources SET status = ?, last_error = ?, last_poll = ? WHERE id = ?",
                                   {status, last_error, common::TruncateToMicros(*last_poll), id})
                       : execWrite("UPDATE pull_sources SET status = ?, last_error = ? WHERE id = ?",
                                   {status, last_error, id});
  if (!res) return Fail(res.error().Wrap("update pull source status"));
  // A zero row count means no record has that id.
  if (*res == 0) return Fail(NotFound(id));
  return {};
}

Status DB::DeletePullSource(const std::string& id) {
  auto res = execWrite("DELETE FROM pull_sources WHERE id = ?", {id});
  if (!res) return Fail(res.error().Wrap("delete pull source"));
  if (*res == 0) return Fail(NotFound(id));
  return {};
}

Result<std::vector<PullSource>> DB::ListPullSources() {
  std::vector<PullSource> out;
  auto st = withRead([&](duck::Connection& c) -> Status {
    // id breaks ties between equal creation times, so the order is stable.
    auto res = c.Query(Cat(kSelectColumns, " ORDER BY created_at, id"));
    if (!res) return Fail(res.error().Wrap("query pull sources"));
    while (res->Next()) {
      auto s = scanPullSource(*res);
      // A single undecodable row fails the whole list rather than being skipped.
      if (!s) return Fail(s.error());
      out.push_back(std::move(*s));
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<PullSource> DB::GetPullSource(const std::string& id) {
  std::optional<PullSource> found;
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query(Cat(kSelectColumns, " WHERE id = ?"), {id});
    if (!res) return Fail(res.error().Wrap("query pull source"));
    // A missing row is not a failed read: found stays empty and the not-found error is raised
    // after the read.
    if (!res->Next()) return {};
    auto s = scanPullSource(*res);
    if (!s) return Fail(s.error());
    found = std::move(*s);
    return {};
  });
  if (!st) return Fail(st.error());
  if (!found) return Fail(NotFound(id));
  return std::move(*found);
}

}  // namespace skerrywick::storage
