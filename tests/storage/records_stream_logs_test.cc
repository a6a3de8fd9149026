// The streamed log query: the same records as QueryLogs, read window by window
// and handed over one at a time.
#include <future>
#include <map>

#include "records_fixture.h"

namespace skerrywick::storage {
namespace {

using common::Time;
using testutil::At;
using testutil::StoreTest;

using StreamLogsTest = StoreTest;

struct Streamed {
  Status status;
  int64_t total = -1;
  std::vector<LogEntry> logs;
};

Streamed Stream(DB& db, const QueryLogsParams& p) {
  Streamed out;
  out.status = db.StreamLogs(
      p,
      [&](int64_t n) {
        out.total = n;
        return Status{};
      },
      [&](LogEntry& e) {
        out.logs.push_back(e);
        return Status{};
      });
  return out;
}

// Checks the streamed records against QueryLogs: the same total, the same
// times in the same (newest first) order and the same records; records of
// equal time may come in another order (so no case cuts through a run of
// them).
void ExpectSameAsQuery(DB& db, const QueryLogsParams& p) {
  auto want = db.QueryLogs(p);
  ASSERT_TRUE(want) << want.error().message();
  Streamed got = Stream(db, p);
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.total, want->Total);
  ASSERT_EQ(got.logs.size(), want->Logs.size());
  std::map<std::string, const LogEntry*> by_id;
  for (const auto& e : want->Logs) by_id[e.ID] = &e;
  for (size_t i = 0; i < got.logs.size(); ++i) {
    const LogEntry& g = got.logs[i];
    ASSERT_EQ(g.Timestamp, want->Logs[i].Timestamp) << "record " << i;
    auto it = by_id.find(g.ID);
    ASSERT_NE(it, by_id.end()) << g.ID;
    EXPECT_EQ(g.Body, it->second->Body);
    EXPECT_EQ(g.Severity, it->second->Severity);
    EXPECT_EQ(g.Attributes, it->second->Attributes);
    EXPECT_EQ(g.ResourceName, it->second->ResourceName);
    by_id.erase(it);  // each record once
  }
}

TEST_F(StreamLogsTest, SameRecordsAsTheQueryAcrossWindows) {
  // Several windows by count; the oldest records share one time, across two
  // windows' edges; a few records large enough to fill a window by size.
  Exec("INSERT INTO logs (id, timestamp, severity, body, attributes, resource_name, trace_id, span_id, collector_id) "
       "SELECT 'r' || i, TIMESTAMP '2026-03-01 10:00:00' + to_milliseconds(CASE WHEN i < ? THEN 0 ELSE i END), "
       "CASE WHEN i % 3 = 0 THEN 'ERROR' ELSE 'INFO' END, 'line ' || i, "
       "CASE WHEN i % 7 = 0 THEN '{\"k\":\"' || i || '\"}' ELSE 'null' END, "
       "CASE WHEN i % 2 = 0 THEN 'even' ELSE 'odd' END, '', '', 'c' FROM range(?) t(i)",
       {int64_t{kStreamWindowRows * 6 / 5}, int64_t{3 * kStreamWindowRows}});
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(db().InsertLog(LogEntry{.Timestamp = At("2026-03-02T00:00:00Z") + std::chrono::seconds(i),
                                        .Severity = "WARN",
                                        .Body = std::string(kStreamWindowBytes / 3, static_cast<char>('a' + i))}));
  }
  Flush();
  const QueryLogsParams cases[] = {
      {},
      {.Limit = 3000, .Offset = 10},
      {.Offset = kStreamWindowRows + 4},
      {.Severity = "ERROR", .ResourceName = "even"},
      {.Query = "line 1", .Offset = 3},
      {.Severity = "NONE"},
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << p.Limit << " offset " << p.Offset << " severity " << p.Severity);
    ExpectSameAsQuery(db(), p);
  }
}

// A consumer that takes its time (a client reading slowly) does not hold up
// the other reads, and one that gives up ends the query with its own error.
TEST_F(StreamLogsTest, SlowConsumerLeavesOtherReadsFreeAndMayStop) {
  Exec("INSERT INTO logs (id, timestamp, severity, body, attributes, resource_name, trace_id, span_id, collector_id) "
       "SELECT 'r' || i, TIMESTAMP '2026-03-01' + to_seconds(i), 'INFO', 'b', 'null', '', '', '', '' "
       "FROM range(3000) t(i)");
  int rows = 0;
  bool other_read_done = false;
  auto st = db().StreamLogs(
      {}, [](int64_t) { return Status{}; },
      [&](LogEntry&) -> Status {
        if (++rows == 1) {
          auto other = std::async(std::launch::async, [&] { return db().QueryLogs({.Limit = 1}); });
          other_read_done = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
          if (other_read_done) { EXPECT_EQ(other.get()->Total, 3000); }
        }
        if (rows == 2500) return common::Fail("client gone");
        return {};
      });
  EXPECT_TRUE(other_read_done);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "client gone");
  EXPECT_EQ(rows, 2500);
  // The store goes on as before.
  EXPECT_EQ(Stream(db(), {}).logs.size(), 3000u);

  ASSERT_TRUE(db().Close());
  Streamed closed = Stream(db(), {});
  ASSERT_FALSE(closed.status);
  EXPECT_TRUE(closed.status.error().Is(kErrStoreClosed));
}

}  // namespace
}  // namespace skerrywick::storage
