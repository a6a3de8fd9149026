// The schema and its numbered migrations.
//
// `runMigrations` brings any earlier file (or an empty one) to the current
// schema. Each migration runs in one transaction together with its row in
// `schema_migrations`, so it is applied whole or not at all. A file made
// before migrations existed (a `logs` table and no recorded version) is
// adopted as version 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/duck.h"

namespace skerrywick::storage {

using common::Result;
using common::Status;

struct Migration {
  int version = 0;
  std::string name;
  // Runs the migration's statements on the open transaction, in order, and
  // returns the first failure.
  std::function<Status(duck::Connection&)> up;
};

// The nine migrations, in order.
const std::vector<Migration>& migrations();
inline constexpr int kSchemaVersion = 9;

// Brings the schema up to date with `migrations()`.
Status runMigrations(duck::Connection& conn);
// The same over another list (tests use it to make a migration fail).
Status runMigrationsWith(duck::Connection& conn, const std::vector<Migration>& list);

Status ensureMigrationsTable(duck::Connection& conn);
// The highest recorded version, 0 when none is.
Result<int64_t> currentSchemaVersion(duck::Connection& conn);
Status adoptBaselineIfNeeded(duck::Connection& conn);
// Whether a base table of that name exists (letter case ignored).
Result<bool> tableExists(duck::Connection& conn, std::string_view table);
Status applyMigration(duck::Connection& conn, const Migration& m);

}  // namespace skerrywick::storage
