// The sink: stamping, storing, publishing, and the throttled status writes.
#include <gtest/gtest.h>

#include "fakes.h"
#include "pull/sink.h"

namespace skerrywick::pull {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;

class SinkTest : public ::testing::Test {
 protected:
  FakeStore store;
  storage::PullSource source = store.Add("src", "file", nlohmann::json{{"paths", {"/a"}}});
  common::Time now = common::Now();
  std::vector<storage::LogEntry> published_logs;
  std::vector<storage::MetricPoint> published_metrics;
  // The clock returns the fixture's now, so tests move time by adding to it. The broadcasters
  // record every published log and metric. The sink is declared after everything it uses, so all
  // of it exists before the sink is built.
  Sink sink{store, store,
            Broadcasters{.Log = [this](const storage::LogEntry& e) { published_logs.push_back(e); },
                         .Metric = [this](const storage::MetricPoint& p) { published_metrics.push_back(p); }},
            source, SinkOptions{.clock = [this] { return now; }}};
};

TEST_F(SinkTest, StatusWritesAreThrottled) {
  sink.ok();  // the first is always written
  // Fourteen more calls two seconds apart reach 28 s after the first write, and none of them is
  // written.
  for (int i = 0; i < 14; ++i) {
    now += 2s;
    sink.ok();
  }
  EXPECT_EQ(store.Writes().size(), 1u);
  now += 2s;  // 30 s after the first write
  sink.ok();
  ASSERT_EQ(store.Writes().size(), 2u);
  // A success write marks the source as polled.
  EXPECT_TRUE(store.Writes()[1].polled);

  sink.fail("boom");  // a change is written at once
  // A repeat of the same error is not written again, a different error is, and the return to ok is
  // written at once: five writes in all. A failure write does not mark a poll.
  sink.fail("boom");
  sink.fail(common::Error("other"));
  sink.ok();
  auto w = store.Writes();
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[2].status, "errored");
  EXPECT_EQ(w[2].error, "boom");
  EXPECT_FALSE(w[2].polled);
  EXPECT_EQ(w[3].error, "other");
  EXPECT_EQ(w[4].status, "running");
  // LastPoll holds the clock value of the last success write.
  EXPECT_EQ(store.Get(source.ID).LastPoll, now);
}

TEST_F(SinkTest, RecordsCarryTheSource) {
  common::StringMap labels{{"skerrywick.pull.source", "spoofed"}, {"a", "1"}};
  // The sink stores a copy of the labels with its own source name in place of the caller's value,
  // collector ID local and the given type. Publishing sends the same labels as were stored.
  ASSERT_TRUE(sink.metric("up", labels, 1, now, "gauge"));
  EXPECT_EQ(labels.at("skerrywick.pull.source"), "spoofed");  // the caller's map is not changed
  ASSERT_EQ(store.Metrics().size(), 1u);
  auto metrics = store.Metrics();
  const auto& p = metrics[0];
  EXPECT_EQ(p.Labels->at("skerrywick.pull.source"), "src");
  EXPECT_EQ(p.Labels->at("a"), "1");
  EXPECT_EQ(p.CollectorID, "local");
  EXPECT_EQ(p.Type, "gauge");
  ASSERT_EQ(published_metrics.size(), 1u);
  EXPECT_EQ(published_metrics[0].Labels, p.Labels);

  // Logs get the same source attribute and collector ID, and the ID stays empty.
  ASSERT_TRUE(sink.logLine(storage::LogEntry{.Body = "hello"}));
  auto logs = store.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Attributes->at("skerrywick.pull.source"), "src");
  EXPECT_EQ(logs[0].CollectorID, "local");
  EXPECT_EQ(logs[0].ID, "");
  ASSERT_EQ(published_logs.size(), 1u);
  EXPECT_EQ(published_logs[0].Body, "hello");

  // A refused record is not published.
  store.refuse_inserts = true;
  // A refused insert returns false and publishes nothing, so subscribers never see a record the
  // store lacks.
  EXPECT_FALSE(sink.logLine(storage::LogEntry{.Body = "lost"}));
  EXPECT_FALSE(sink.metric("up", {}, 1, now, "gauge"));
  EXPECT_EQ(published_logs.size(), 1u);
  EXPECT_EQ(published_metrics.size(), 1u);
}

TEST(SleepOrDone, FloorAndCancel) {
  common::Context ctx;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepOrDone(ctx, std::chrono::nanoseconds(1)));  // waits the floor, never spins
  // Even a one-nanosecond sleep lasts at least kMinPassInterval and returns true once that time
  // has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kMinPassInterval);
  std::thread canceller([&] { ctx.Cancel(); });
  // A cancel from another thread ends the hour-long sleep and makes it return false.
  EXPECT_FALSE(sleepOrDone(ctx, std::chrono::hours(1)));
  canceller.join();
}

}  // namespace
}  // namespace skerrywick::pull
