// A fresh store for the improvements tests, with helpers that add telemetry
// at chosen times.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/time.h"
#include "storage/records_fixture.h"

namespace skerrywick::improvements::testing {

using common::StringMap;
using common::Time;

using storage::testutil::At;

class StoreFixture : public storage::testutil::StoreTest {
 public:
  using StoreTest::db;
  using StoreTest::Flush;

  // Removes every log, metric point, span and alert rule.
  void Clear() {
    for (const char* sql : {"DELETE FROM logs", "DELETE FROM metrics", "DELETE FROM spans", "DELETE FROM alert_rules"}) {
      Exec(sql);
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
  void AddRule(const std::string& source, const std::string& severity, bool enabled = true) {
    ASSERT_TRUE(db_->InsertAlertRule(storage::AlertRule{.Name = "r", .Enabled = enabled, .Source = source,
                                                        .SeverityFilter = severity, .MetricName = "m"}));
  }
  // `n` spans, one trace each, `errors` of them with status ERROR.
  void AddSpans(int n, int errors, Time at) {
    for (int i = 0; i < n; ++i) {
      AddSpan("t" + std::to_string(i), "s" + std::to_string(i), "", "svc", "GET /", "SERVER", at,
              i < errors ? "ERROR" : "OK");
    }
  }
  void AddSpan(const std::string& trace, const std::string& id, const std::string& parent, const std::string& service,
               const std::string& name, const std::string& kind, Time at, const std::string& status = "OK",
               std::optional<StringMap> attrs = std::nullopt) {
    ASSERT_TRUE(db_->InsertSpan(storage::Span{.TraceID = trace, .SpanID = id, .ParentSpanID = parent, .Name = name,
                                              .ServiceName = service, .StartTime = at, .EndTime = at,
                                              .Status = status, .Kind = kind, .Attributes = std::move(attrs)}));
  }

};

}  // namespace skerrywick::improvements::testing
