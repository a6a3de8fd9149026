// GET /api/logs over a real socket: large replies are written as the store
// reads them, and a client that stops reading is cut off.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/reply.h"
#include "api/server.h"
#include "fakes.h"
#include "netutil/http_test_util.h"
#include "netutil/listener.h"

namespace skerrywick::api {
namespace {

using namespace std::chrono_literals;
using netutil::testing::Eventually;
using netutil::testing::RawClient;

// The fake store, counting the rows the streamed query handed over and
// keeping how it ended; it can fail after a number of rows.
class StreamingStore : public testing::FakeStore {
 public:
  std::optional<int64_t> fail_after;

  common::Status StreamLogs(const storage::QueryLogsParams& p, const std::function<common::Status(int64_t)>& total,
                            const std::function<common::Status(storage::LogEntry&)>& row) override {
    int64_t n = 0;
    auto st = TelemetryQuerier::StreamLogs(p, total, [&](storage::LogEntry& e) -> common::Status {
      if (fail_after && n == *fail_after) return common::Fail("failed to query logs: disk on fire");
      ++n;
      return row(e);
    });
    std::lock_guard lock(mu_);
    result_ = st;
    rows_ = n;
    return st;
  }
  std::optional<common::Status> result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  int64_t rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  std::mutex mu_;
  std::optional<common::Status> result_;
  int64_t rows_ = 0;
};

class LogsReplyTest : public ::testing::Test {
 protected:
  StreamingStore store;
  std::unique_ptr<Server> server = NewServer(":0", Stores{.telemetry = store, .settings = store});
  std::thread serving;
  int port = 0;

  // A store large enough that the kernel's buffers cannot hold the reply.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      store.logs.Logs.push_back({.ID = "id-" + std::to_string(i), .Severity = "INFO",
                                 .Body = std::string(1000, 'a' + i % 26), .ResourceName = "svc"});
    }
    store.logs.Total = n;
  }

  void Start(netutil::ServerOptions opts = {}) {
    server->SetHttpOptions(std::move(opts));
    auto l = netutil::Listen("127.0.0.1:0", false);
    ASSERT_TRUE(l) << l.error().message();
    port = l->port;
    serving = std::thread([this, listener = std::move(l->listener)]() mutable {
      (void)server->StartWithListener(std::move(listener));
    });
  }
  void TearDown() override {
    (void)server->Stop(std::chrono::steady_clock::now() + 5s);
    if (serving.joinable()) serving.join();
  }

  std::string Expected() {
    QueryLogsResponse r;
    for (const auto& e : store.logs.Logs) r.Logs.push_back(ToLogEntryResponse(e));
    r.TotalCount = store.logs.Total;
    common::JsonWriter j;
    WriteJson(j, r);
    return j.Take() + "\n";
  }
};

TEST_F(LogsReplyTest, LargeRepliesAreStreamedSmallOnesWhole) {
  Fill(3000);
  Start();
  RawClient c(port);
  for (const char* target : {"/api/logs?limit=abc", "/api/logs?limit=0", "/api/logs?limit=100000"}) {
    SCOPED_TRACE(target);
    auto r = c.RoundTrip(common::Cat("GET ", target, " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["transfer-encoding"], "chunked");
    EXPECT_EQ(r->headers["content-type"], "application/json");
    EXPECT_EQ(r->body, Expected());  // the very text writeJSON makes
  }
  // A small page goes out in one piece, with its length.
  auto small = c.RoundTrip("GET /api/logs?limit=1000 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->headers["content-length"], std::to_string(small->body.size()));
  // A streamed query whose reply stays small is sent whole as well.
  store.logs.Logs.resize(3);
  auto few = c.RoundTrip("GET /api/logs?limit=0 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(few);
  EXPECT_FALSE(few->headers.count("transfer-encoding"));
  EXPECT_EQ(few->body, Expected());
}

TEST_F(LogsReplyTest, ClientThatStopsReadingIsCutOffAtTheWriteDeadline) {
  Fill(20000);  // about 20 MB of JSON
  netutil::ServerOptions opts;
  opts.write_timeout = 300ms;
  Start(opts);
  RawClient stuck(port, 4096);
  ASSERT_TRUE(stuck.Send("GET /api/logs?limit=abc HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The store's query ends with the failed write, long before all rows.
  ASSERT_TRUE(Eventually([&] { return store.result().has_value(); }, 30s));
  ASSERT_FALSE(*store.result());
  EXPECT_TRUE(store.result()->error().Is(netutil::kErrConnClosed)) << store.result()->error().message();
  EXPECT_LT(store.rows(), 20000);
  // What the client got ends without the end of the chunked body.
  stuck.ReadToEnd();
  EXPECT_FALSE(stuck.buffered().ends_with("0\r\n\r\n"));
  // The server goes on serving.
  RawClient next(port);
  auto r = next.RoundTrip("GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(LogsReplyTest, StoreFailures) {
  Fill(3000);
  Start();
  // Before anything was sent: the usual error reply.
  store.fail_after = 0;
  RawClient c(port);
  auto early = c.RoundTrip("GET /api/logs?limit=abc HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 500);
  EXPECT_EQ(early->body, "{\"error\":\"failed to query logs: disk on fire\"}\n");
  // Part-way: the reply is cut off, never ended as if it were whole.
  store.fail_after = 2000;
  RawClient late(port);
  ASSERT_TRUE(late.Send("GET /api/logs?limit=abc HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto head = late.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(late.ReadToEnd());
  EXPECT_FALSE(late.buffered().ends_with("0\r\n\r\n"));
  EXPECT_EQ(late.buffered().find("totalCount"), std::string::npos);
}

}  // namespace
}  // namespace skerrywick::api
