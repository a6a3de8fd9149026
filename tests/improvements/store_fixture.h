// A fresh store for the improvements tests, with helpers that add telemetry
// at chosen times.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/time.h"
#include "storage/db.h"
#include "support/process.h"

namespace skerrywick::improvements::testing {

using common::StringMap;
using common::Time;

inline Time At(const char* rfc3339) {
  auto t = common::ParseRFC3339(rfc3339);
  if (!t) std::abort();
  return *t;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::NewWithWriterConfig(dir_.File("skerrywick.db"),
                                                storage::WriterConfig{.FlushInterval = std::chrono::milliseconds(20)});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }


 public:
  storage::DB& db() { return *db_; }

  void Flush() {
    auto st = db_->FlushWrites(std::chrono::seconds(30));
    ASSERT_TRUE(st) << st.error().message();
  }
  // Removes every log, metric point and span.
  void Clear() {
    for (const char* sql : {"DELETE FROM logs", "DELETE FROM metrics", "DELETE FROM spans"}) {
      auto res = db_->execWrite(sql);
      ASSERT_TRUE(res) << res.error().message();
    }
  }

  void AddLogs(int n, Time at, const std::string& body, const std::string& severity = "INFO",
               const std::string& trace = "") {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(db_->InsertLog(storage::LogEntry{.Timestamp = at, .Severity = severity, .Body = body,
                                                   .TraceID = trace}));
    }
  }
  void AddMetric(const std::string& name, Time at, double value, std::optional<StringMap> labels = std::nullopt) {
    ASSERT_TRUE(db_->InsertMetric(storage::MetricPoint{.Name = name, .Labels = std::move(labels), .Timestamp = at,
                                                       .Value = value, .Type = "gauge"}));
  }
  void AddSpan(const std::string& trace, const std::string& id, const std::string& parent, const std::string& service,
               const std::string& name, const std::string& kind, Time at, const std::string& status = "OK",
               std::optional<StringMap> attrs = std::nullopt) {
    ASSERT_TRUE(db_->InsertSpan(storage::Span{.TraceID = trace, .SpanID = id, .ParentSpanID = parent, .Name = name,
                                              .ServiceName = service, .StartTime = at, .EndTime = at,
                                              .Status = status, .Kind = kind, .Attributes = std::move(attrs)}));
  }

  skerrywick::testing::TempDir dir_;
  std::unique_ptr<storage::DB> db_;
};

}  // namespace skerrywick::improvements::testing
