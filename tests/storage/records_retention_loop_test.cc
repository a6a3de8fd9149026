// The retention loop: its schedule, its log lines and its end.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "common/context.h"
#include "records_fixture.h"
#include "storage/retention_loop.h"
#include "support/scoped.h"

namespace skerrywick::storage {
namespace {

using namespace std::chrono_literals;
using skerrywick::testing::LogCapture;
using testutil::StoreTest;

// Polls `cond` until it holds or ten seconds pass.
template <class F>
bool Eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A window that the test changes while the loop runs, counting its reads.
class ScriptedWindow {
 public:
  void Set(common::Result<int64_t> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  int calls() const { return calls_.load(); }
  RetentionWindow fn() {
    return [this]() -> common::Result<int64_t> {
      std::lock_guard lock(mu_);
      ++calls_;
      return value_;
    };
  }

 private:
  std::mutex mu_;
  common::Result<int64_t> value_ = 0;
  std::atomic<int> calls_{0};
};

class RetentionLoopTest : public StoreTest {
 protected:
  void AddLogAgo(std::chrono::hours age) {
    ASSERT_TRUE(db().InsertLog(LogEntry{.Timestamp = common::Now() - age, .Body = "old"}));
  }
  int64_t Logs() { return Scalar("SELECT COUNT(*) FROM logs"); }
  void Start(RetentionSchedule schedule) { loop = startRetentionLoop(ctx, db(), window.fn(), schedule); }
  void TearDown() override {
    ctx.Cancel();
    if (loop.joinable()) loop.join();
    StoreTest::TearDown();
  }

  common::Context ctx;
  std::thread loop;
  ScriptedWindow window;
  LogCapture logs;
};

// The first sweep deletes what is past the window and says so; a sweep that
// deletes nothing is silent; the window is read again for every sweep.
TEST_F(RetentionLoopTest, SweepsWithTheWindowOfTheMoment) {
  AddLogAgo(240h);
  AddLogAgo(24h);
  Flush();
  window.Set(48);
  Start({.initial_delay = 10ms, .interval = 10ms});

  ASSERT_TRUE(Eventually([&] { return !logs.Matching("retention: pruned").empty(); }));
  EXPECT_EQ(logs.Matching("retention: pruned"),
            std::vector<std::string>{"retention: pruned 1 logs, 0 metrics, 0 spans (window=48 hours)"});
  int seen = window.calls();
  ASSERT_TRUE(Eventually([&] { return window.calls() >= seen + 3; }));
  EXPECT_EQ(logs.Matching("retention:").size(), 1u) << "sweeps that delete nothing log nothing";
  EXPECT_EQ(Logs(), 1);

  window.Set(0);  // a window of 0 hours: everything is past it
  ASSERT_TRUE(Eventually([&] { return Logs() == 0; }));
  ASSERT_TRUE(Eventually([&] { return logs.Matching("retention: pruned").size() == 2; }));
  EXPECT_EQ(logs.Matching("retention: pruned")[1], "retention: pruned 1 logs, 0 metrics, 0 spans (window=0 hours)");
}

// A window that cannot be told deletes nothing, and the loop goes on.
TEST_F(RetentionLoopTest, UnknownWindowSkipsTheSweep) {
  AddLogAgo(240h);
  Flush();
  window.Set(common::Fail("failed to query setting \"retention_days\": store closed"));
  Start({.initial_delay = 1ms, .interval = 1ms});
  ASSERT_TRUE(Eventually([&] { return window.calls() >= 3; }));
  ctx.Cancel();
  loop.join();
  EXPECT_TRUE(logs.Has("retention: sweep failed: failed to query setting \"retention_days\": store closed"));
  EXPECT_EQ(Logs(), 1);
}

// Cancelled during the first wait, the loop ends at once without sweeping.
TEST_F(RetentionLoopTest, EndsDuringTheFirstWait) {
  Start({.initial_delay = 1h, .interval = 1h});
  ctx.Cancel();
  auto joined = std::async(std::launch::async, [&] { loop.join(); });
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(window.calls(), 0);
  EXPECT_TRUE(logs.Matching("retention:").empty());
}

}  // namespace
}  // namespace skerrywick::storage
