// Collector records and registrations: created collectors with their checked
// configuration and status, registrations with their heartbeats, and the
// per-collector statistics of the collectors API.
#include "storage/collectors.h"

#include <utility>

#include "common/strings.h"
#include "common/uuid.h"
#include "storage/config_schema.h"
#include "storage/db.h"

namespace skerrywick::storage {

using common::Cat;
using common::Fail;
using common::Quote;

namespace {

// ScanCollector reads these columns by position. The config is cast to text so it can be decoded,
// and a NULL last_error reads as empty.
constexpr std::string_view kCollectorColumns =
    "SELECT id, name, kind, CAST(config AS VARCHAR), status, COALESCE(last_error, ''), created_at, updated_at "
    "FROM collectors";

// ScanRegistration reads these columns by position.
constexpr std::string_view kRegistrationColumns =
    "SELECT collector_id, name, kind, endpoint, registered_at, last_heartbeat FROM collector_registrations";

// A config text that does not decode fails the row. ListCollectors and GetCollector pass that
// failure on instead of skipping the row.
Result<Collector> ScanCollector(const duck::QueryResult& row) {
  Collector c;
  c.ID = row.GetString(0);
  c.Name = row.GetString(1);
  c.Kind = row.GetString(2);
  auto config = decodeConfig(row.GetString(3));
  if (!config) return Fail(Cat("unmarshal collector config for ", Quote(c.ID), ": not a JSON value"));
  c.Config = std::move(*config);
  c.Status = row.GetString(4);
  c.LastError = row.GetString(5);
  c.CreatedAt = row.GetTime(6);
  c.UpdatedAt = row.GetTime(7);
  return c;
}

CollectorRegistration ScanRegistration(const duck::QueryResult& row) {
  return CollectorRegistration{
      .CollectorID = row.GetString(0),
      .Name = row.GetString(1),
      .Kind = row.GetString(2),
      .Endpoint = row.GetString(3),
      .RegisteredAt = row.GetTime(4),
      .LastHeartbeat = row.GetTime(5),
  };
}

// Names and ids are trimmed of white space as Unicode defines it.
std::string Trimmed(std::string_view s) { return std::string(common::TrimUnicodeSpace(s)); }

}  // namespace

// The error keeps the not-found code, so callers can match on its kind. Its text gains the quoted
// id.
common::Error CollectorNotFound(std::string_view id) {
  return common::Error(kErrCollectorNotFound, Cat(kErrCollectorNotFound.text, ": ", Quote(id)));
}

// The error keeps the invalid-collector code and appends the reason to its text.
common::Error InvalidCollector(std::string_view reason) {
  return common::Error(kErrInvalidCollector, Cat(kErrInvalidCollector.text, ": ", reason));
}

// ---- created collectors ----

Result<Collector> DB::CreateCollector(const std::string& name, const std::string& kind,
                                      const nlohmann::json& config) {
  // The name is trimmed before the blank check, so "   " is refused, and the trimmed name is what
  // is stored.
  std::string trimmed = Trimmed(name);
  if (trimmed.empty()) return Fail(InvalidCollector("name must not be blank"));
  // The config is checked against the given kind. The normalised form returned here, not the
  // caller's input, is both stored and returned.
  auto normalised = validateCollectorConfig(kind, config);
  if (!normalised) return Fail(normalised.error());
  auto text = encodeConfig(*normalised, "collector config");
  if (!text) return Fail(text.error());

  // One truncated instant fills both created_at and updated_at, so the two are equal on a new
  // collector.
  Time now = common::TruncateToMicros(common::Now());
  // Every new collector starts stopped, with an empty last error.
  Collector c{
      .ID = common::NewUUID(),
      .Name = std::move(trimmed),
      .Kind = kind,
      .Config = std::move(*normalised),
      .Status = std::string(kCollectorStopped),
      .CreatedAt = now,
      .UpdatedAt = now,
  };
  auto res = execWrite(
      "INSERT INTO collectors (id, name, kind, config, status, last_error, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, '', ?, ?)",
      {c.ID, c.Name, c.Kind, *text, c.Status, now, now});
  if (!res) return Fail(res.error().Wrap("persist collector"));
  return c;
}

Result<std::vector<Collector>> DB::ListCollectors() {
  std::vector<Collector> out;
  auto st = withRead([&](duck::Connection& conn) -> Status {
    // created_at alone can tie for collectors made in the same microsecond. The id breaks such
    // ties, so the list order is repeatable.
    auto res = conn.Query(Cat(kCollectorColumns, " ORDER BY created_at, id"));
    if (!res) return Fail(res.error().Wrap("query collectors"));
    while (res->Next()) {
      auto c = ScanCollector(*res);
      // One row with an undecodable config fails the whole list.
      if (!c) return Fail(c.error());
      out.push_back(std::move(*c));
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<Collector> DB::GetCollector(const std::string& id) {
  std::optional<Collector> found;
  auto st = withRead([&](duck::Connection& conn) -> Status {
    auto res = conn.Query(Cat(kCollectorColumns, " WHERE id = ?"), {id});
    if (!res) return Fail(res.error().Wrap("get collector"));
    // A missing row is not an error inside the read. It becomes CollectorNotFound after the read,
    // when `found` is still empty.
    if (!res->Next()) return {};
    auto c = ScanCollector(*res);
    if (!c) return Fail(c.error());
    found = std::move(*c);
    return {};
  });
  if (!st) return Fail(st.error());
  if (!found) return Fail(CollectorNotFound(id));
  return std::move(*found);
}

Result<Collector> DB::UpdateCollectorConfig(const std::string& id, const std::string& name,
                                            const nlohmann::json& config) {
  // The stored row is read first for its kind. The new config is validated against that kind, so
  // this method cannot change the kind, and a not-found result from GetCollector is returned as
  // is.
  auto current = GetCollector(id);
  if (!current) return current;
  std::string trimmed = Trimmed(name);
  if (trimmed.empty()) return Fail(InvalidCollector("name must not be blank"));
  auto normalised = validateCollectorConfig(current->Kind, config);
  if (!normalised) return Fail(normalised.error());
  auto text = encodeConfig(*normalised, "collector config");
  if (!text) return Fail(text.error());

  Time now = common::TruncateToMicros(common::Now());
  // Only the name, config and updated_at are written. Status, last error and creation time keep
  // their stored values.
  auto res = execWrite("UPDATE collectors SET name = ?, config = ?, updated_at = ? WHERE id = ?",
                       {trimmed, *text, now, id});
  if (!res) return Fail(res.error().Wrap("update collector config"));
  // The returned record is the earlier read with the new values applied, not a fresh read of the
  // row.
  current->Name = std::move(trimmed);
  current->Config = std::move(*normalised);
  current->UpdatedAt = now;
  return current;
}

// The status text is stored as given, with no check here. If no row changes, the id is unknown and
// the call reports not found.
Status DB::SetCollectorStatus(const std::string& id, const std::string& status, const std::string& last_error) {
  auto res = execWrite("UPDATE collectors SET status = ?, last_error = ?, updated_at = ? WHERE id = ?",
                       {status, last_error, common::TruncateToMicros(common::Now()), id});
  if (!res) return Fail(res.error().Wrap("update collector status"));
  if (*res == 0) return Fail(CollectorNotFound(id));
  return {};
}

// Every collector whose status is running or starting becomes stopped, with its last error
// cleared. The result is how many rows changed. For example, two running, one starting and one
// stopped collector give 3.
Result<int64_t> DB::ResetStaleCollectorStatuses() {
  auto res = execWrite(
      "UPDATE collectors SET status = ?, last_error = '', updated_at = ? WHERE status IN (?, ?)",
      {std::string(kCollectorStopped), common::TruncateToMicros(common::Now()), std::string(kCollectorRunning),
       std::string(kCollectorStarting)});
  if (!res) return Fail(res.error().Wrap("reset collector statuses"));
  return *res;
}

Status DB::DeleteCollector(const std::string& id) {
  // The id is trimmed before the check, so " local " is refused just like "local", and both are
  // refused before any write.
  std::string trimmed = Trimmed(id);
  if (trimmed.empty() || trimmed == "local") {
    return Fail(InvalidCollector("the built-in local collector cannot be deleted"));
  }
  // Both tables are cleared whatever the first delete finds. An id may exist only as a created
  // collector, only as a registration, or as both.
  auto created = execWrite("DELETE FROM collectors WHERE id = ?", {trimmed});
  if (!created) return Fail(created.error().Wrap("delete collector"));
  auto registered = execWrite("DELETE FROM collector_registrations WHERE collector_id = ?", {trimmed});
  if (!registered) return Fail(registered.error().Wrap("delete collector registration"));
  // forgetCollector runs after both deletes succeed, before the not-found check, so it runs even
  // when neither table held the id.
  forgetCollector(trimmed);
  // The call fails as not found only when neither delete removed a row. A registration alone gives
  // 0 + 1 and succeeds.
  if (*created + *registered == 0) return Fail(CollectorNotFound(trimmed));
  return {};
}

// ---- registrations ----

Result<CollectorRegistration> DB::RegisterCollector(const std::string& collector_id, const std::string& name,
                                                    const std::string& kind, const std::string& endpoint) {
  std::string id = Trimmed(collector_id);
  // Only the id is trimmed and checked. Name, kind and endpoint are stored as given.
  if (id.empty()) return Fail(InvalidCollector("registration collectorId must not be blank"));
  Time now = common::TruncateToMicros(common::Now());
  // A repeat registration of the same id updates name, kind, endpoint and heartbeat. It leaves
  // registered_at at its first value.
  auto res = execWrite(
      "INSERT INTO collector_registrations (collector_id, name, kind, endpoint, registered_at, last_heartbeat) "
      "VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (collector_id) DO UPDATE SET name = excluded.name, kind = excluded.kind, "
      "endpoint = excluded.endpoint, last_heartbeat = excluded.last_heartbeat",
      {id, name, kind, endpoint, now, now});
  if (!res) return Fail(res.error().Wrap("register collector"));
  // The row is read back, so the result carries the kept registered_at rather than `now`.
  return GetRegistration(id);
}

Result<CollectorRegistration> DB::HeartbeatCollector(const std::string& collector_id) {
  // A blank id is not refused here. RegisterCollector stores no blank ids, so a blank id matches
  // no row and gets not found.
  std::string id = Trimmed(collector_id);
  auto res = execWrite("UPDATE collector_registrations SET last_heartbeat = ? WHERE collector_id = ?",
                       {common::TruncateToMicros(common::Now()), id});
  if (!res) return Fail(res.error().Wrap("heartbeat collector"));
  if (*res == 0) return Fail(CollectorNotFound(id));
  return GetRegistration(id);
}

Result<CollectorRegistration> DB::GetRegistration(const std::string& collector_id) {
  std::optional<CollectorRegistration> found;
  auto st = withRead([&](duck::Connection& conn) -> Status {
    // The id is used without trimming. RegisterCollector and HeartbeatCollector pass it already
    // trimmed.
    auto res = conn.Query(Cat(kRegistrationColumns, " WHERE collector_id = ?"), {collector_id});
    if (!res) return Fail(res.error());
    if (res->Next()) found = ScanRegistration(*res);
    return {};
  });
  if (!st) return Fail(st.error().Wrap("get registration"));
  if (!found) return Fail(CollectorNotFound(collector_id));
  return std::move(*found);
}

Result<std::vector<CollectorRegistration>> DB::ListRegistrations() {
  std::vector<CollectorRegistration> out;
  auto st = withRead([&](duck::Connection& conn) -> Status {
    // Registrations list in collector_id order.
    auto res = conn.Query(Cat(kRegistrationColumns, " ORDER BY collector_id"));
    if (!res) return Fail(res.error());
    while (res->Next()) out.push_back(ScanRegistration(*res));
    return {};
  });
  if (!st) return Fail(st.error().Wrap("list registrations"));
  return out;
}

// ---- statistics ----

Result<std::vector<storage::CollectorStats>> DB::CollectorStats(Time since) {
  // `ids` is the union of collector ids that have logs, metrics or spans since `since`, so a
  // collector with no recent data gets no row. `since` is bound once for each of the three tables.
  // Log errors need severity exactly ERROR or FATAL, in that case, and span errors need status
  // exactly ERROR.
  std::vector<storage::CollectorStats> out;
  auto st = withRead([&](duck::Connection& conn) -> Status {
    // SourceCount adds distinct log resource names to distinct span service names. A service that
    // sends both logs and spans counts twice, so logs and spans from "api" give 2. LastSeen is the
    // newest time across the three tables, with 1970-01-01 standing in for a table without rows.
    auto res = conn.Query(
        "WITH l AS (SELECT collector_id, count(*) AS n, "
        "  count(*) FILTER (WHERE severity IN ('ERROR', 'FATAL')) AS e, "
        "  count(DISTINCT resource_name) AS s, max(timestamp) AS last "
        "  FROM logs WHERE timestamp >= ? GROUP BY collector_id), "
        "m AS (SELECT collector_id, count(*) AS n, max(timestamp) AS last "
        "  FROM metrics WHERE timestamp >= ? GROUP BY collector_id), "
        "sp AS (SELECT collector_id, count(*) AS n, count(*) FILTER (WHERE status = 'ERROR') AS e, "
        "  count(DISTINCT service_name) AS s, max(start_time) AS last "
        "  FROM spans WHERE start_time >= ? GROUP BY collector_id), "
        "ids AS (SELECT collector_id FROM l UNION SELECT collector_id FROM m UNION SELECT collector_id FROM sp) "
        "SELECT ids.collector_id, coalesce(l.n, 0), coalesce(m.n, 0), coalesce(sp.n, 0), "
        "  coalesce(l.e, 0) + coalesce(sp.e, 0), coalesce(l.s, 0) + coalesce(sp.s, 0), "
        "  greatest(coalesce(l.last, TIMESTAMP '1970-01-01'), coalesce(m.last, TIMESTAMP '1970-01-01'), "
        "           coalesce(sp.last, TIMESTAMP '1970-01-01')) "
        "FROM ids LEFT JOIN l ON l.collector_id = ids.collector_id "
        "LEFT JOIN m ON m.collector_id = ids.collector_id "
        "LEFT JOIN sp ON sp.collector_id = ids.collector_id "
        "ORDER BY ids.collector_id",
        {since, since, since});
    if (!res) return Fail(res.error().Wrap("failed to query collector stats"));
    while (res->Next()) {
      out.push_back(storage::CollectorStats{
          .CollectorID = res->GetString(0),
          .LogCount = res->GetInt64(1),
          .MetricCount = res->GetInt64(2),
          .SpanCount = res->GetInt64(3),
          .ErrorCount = res->GetInt64(4),
          .SourceCount = res->GetInt64(5),
          .LastSeen = res->GetTime(6),
      });
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<CollectorService>> DB::CollectorServices(Time since) {
  std::vector<CollectorService> out;
  auto st = withRead([&](duck::Connection& conn) -> Status {
    // A NULL service becomes the empty text on each side, so such logs and spans still join. The
    // full outer join keeps a service that has only logs or only spans, and coalesce takes the id
    // and service from whichever side is present. For example, logs alone give a span count of 0
    // and a LastSeen from the logs.
    auto res = conn.Query(
        "WITH l AS (SELECT collector_id, coalesce(resource_name, '') AS service, count(*) AS n, "
        "  count(*) FILTER (WHERE severity IN ('ERROR', 'FATAL')) AS e, max(timestamp) AS last "
        "  FROM logs WHERE timestamp >= ? GROUP BY 1, 2), "
        "sp AS (SELECT collector_id, coalesce(service_name, '') AS service, count(*) AS n, "
        "  count(*) FILTER (WHERE status = 'ERROR') AS e, max(start_time) AS last "
        "  FROM spans WHERE start_time >= ? GROUP BY 1, 2) "
        "SELECT coalesce(l.collector_id, sp.collector_id) AS cid, coalesce(l.service, sp.service) AS svc, "
        "  coalesce(l.n, 0), coalesce(sp.n, 0), coalesce(l.e, 0) + coalesce(sp.e, 0), "
        "  greatest(coalesce(l.last, TIMESTAMP '1970-01-01'), coalesce(sp.last, TIMESTAMP '1970-01-01')) "
        "FROM l FULL OUTER JOIN sp ON l.collector_id = sp.collector_id AND l.service = sp.service "
        "ORDER BY cid, svc",
        {since, since});
    if (!res) return Fail(res.error().Wrap("query collector services"));
    while (res->Next()) {
      out.push_back(CollectorService{
          .CollectorID = res->GetString(0),
          .Service = res->GetString(1),
          .LogCount = res->GetInt64(2),
          .SpanCount = res->GetInt64(3),
          .ErrorCount = res->GetInt64(4),
          .LastSeen = res->GetTime(5),
      });
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace skerrywick::storage
