// Helpers shared by the store tests: temporary folders, environment, and
// single-value reads of a store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/db.h"
#include "support/process.h"
#include "support/scoped.h"

namespace skerrywick::storage::testutil {

using skerrywick::testing::ScopedEnv;
using skerrywick::testing::TempDir;

// The first column of the first row of a read on `db`, as text ("<NULL>" for
// NULL), or `none` when there is no row. A failed read fails the test.
inline std::string ReadText(DB& db, const std::string& sql, std::vector<duck::Value> args = {},
                            const std::string& none = "<none>") {
  std::string out = none;
  auto st = db.withRead([&](duck::Connection& c) -> common::Status {
    auto res = c.Query(sql, args);
    if (!res) return common::Fail(res.error());
    if (res->Next()) out = res->IsNull(0) ? "<NULL>" : res->GetString(0);
    return {};
  });
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
  return out;
}

// The same as an integer (a COUNT(*), say); -1 when there is no row.
inline int64_t ReadInt(DB& db, const std::string& sql, std::vector<duck::Value> args = {}) {
  int64_t out = -1;
  auto st = db.withRead([&](duck::Connection& c) -> common::Status {
    auto res = c.Query(sql, args);
    if (!res) return common::Fail(res.error());
    if (res->Next()) out = res->GetInt64(0);
    return {};
  });
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().message());
  return out;
}

}  // namespace skerrywick::storage::testutil
