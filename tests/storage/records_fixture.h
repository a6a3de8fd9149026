// A fresh store in a temporary folder for the record, settings and
// housekeeping tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/time.h"
#include "storage/db.h"
#include "storage_test_util.h"

namespace skerrywick::storage::testutil {

// Builds a time from a compact UTC text, e.g. At("2026-03-01T10:00:00.000400Z").
inline common::Time At(const char* rfc3339) {
  auto t = common::ParseRFC3339(rfc3339);
  if (!t) std::abort();
  return *t;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::NewWithWriterConfig(dir_.File("skerrywick.db"),
                                       WriterConfig{.FlushInterval = std::chrono::milliseconds(20)});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  DB& db() { return *db_; }

  // Waits until every queued record is in the tables.
  void Flush() {
    auto st = db_->FlushWrites(std::chrono::seconds(30));
    ASSERT_TRUE(st) << st.error().message();
  }

  // One integer from a single-row read, e.g. a COUNT(*).
  int64_t Scalar(const std::string& sql, std::vector<duck::Value> args = {}) {
    return ReadInt(*db_, sql, std::move(args));
  }

  // One text from a single-row read; "<none>" when there is no row.
  std::string Text(const std::string& sql, std::vector<duck::Value> args = {}) {
    return ReadText(*db_, sql, std::move(args));
  }

  void Exec(const std::string& sql, std::vector<duck::Value> args = {}) {
    auto res = db_->execWrite(sql, std::move(args));
    ASSERT_TRUE(res) << res.error().message();
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

}  // namespace skerrywick::storage::testutil
