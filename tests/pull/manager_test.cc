// The pull manager: one runner per enabled source, restarts on change,
// stops on disable and delete, serialised resynchronisation, shutdown.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fakes.h"
#include "pull/manager.h"
#include "support/process.h"
#include "support/scoped.h"

namespace skerrywick::pull {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using skerrywick::testing::LogCapture;
using skerrywick::testing::TempDir;
using testing::FakeStore;

// Opens in append mode, which also creates the file if it is missing.
void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// Reads the given path from its beginning by default, with the shortest possible poll interval.
json FileConfig(const std::string& path, const char* start = "beginning") {
  return json{{"paths", {path}}, {"startAt", start}, {"pollEvery", "1ns"}};
}

class ManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeStore store;
  // One FakeStore serves as both the manager's record store and its telemetry sink.
  std::unique_ptr<Manager> pm = New(store, store, Broadcasters{});
};

TEST_F(ManagerTest, NothingToRun) {
  ASSERT_TRUE(pm->Sync());
  EXPECT_EQ(pm->RunningCount(), 0);
  EXPECT_TRUE(store.Writes().empty());
}

TEST_F(ManagerTest, DisableEnableAndChange) {
  std::string a = dir.File("a.log"), b = dir.File("b.log");
  Append(a, "one\n");
  Append(b, "bee\n");
  auto s = store.Add("app", "file", FileConfig(a));
  ASSERT_TRUE(pm->Sync());
  EXPECT_EQ(pm->RunningCount(), 1);
  ASSERT_TRUE(store.WaitForLogs(1));
  EXPECT_EQ(store.Logs()[0].Body, "one");
  // front() is the first status write for this record after Sync started it.
  EXPECT_EQ(store.Writes(s.ID).front().status, "running");

  // A changed record is restarted in the same Sync, without passing "idle".
  ASSERT_TRUE(store.UpdatePullSource(s.ID, "app", FileConfig(b), true));
  ASSERT_TRUE(pm->Sync());
  // The running revision is compared with the stored UpdatedAt; equality shows the runner uses the
  // updated configuration.
  EXPECT_EQ(pm->RunningRevisionForTesting(s.ID), store.Get(s.ID).UpdatedAt);
  ASSERT_TRUE(store.WaitFor([&] { return store.Bodies().size() == 2 && store.Bodies()[1] == "bee"; }));
  for (const auto& w : store.Writes(s.ID)) EXPECT_NE(w.status, "idle");

  ASSERT_TRUE(store.UpdatePullSource(s.ID, "app", FileConfig(b), false));
  ASSERT_TRUE(pm->Sync());
  EXPECT_EQ(pm->RunningCount(), 0);
  // Disabling writes "idle" and clears any earlier error.
  EXPECT_EQ(store.Get(s.ID).Status, "idle");
  EXPECT_EQ(store.Get(s.ID).LastError, "");

  ASSERT_TRUE(store.UpdatePullSource(s.ID, "app", FileConfig(b), true));
  ASSERT_TRUE(pm->Sync());
  EXPECT_EQ(pm->RunningCount(), 1);
  EXPECT_TRUE(store.WaitForStatus(s.ID, "running"));

  ASSERT_TRUE(store.DeletePullSource(s.ID));
  ASSERT_TRUE(pm->Sync());
  EXPECT_EQ(pm->RunningCount(), 0);
}

// A record of an unregistered type is marked errored and logged on every Sync, giving two log
// lines for two Syncs. Probe returns the same error.
TEST_F(ManagerTest, UnknownTypeIsErroredAtEverySync) {
  LogCapture log;
  storage::PullSource old{.ID = "old-1", .Name = "legacy", .Type = "syslog", .Enabled = true, .Status = "idle"};
  store.AddRaw(old);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pm->Sync());
    EXPECT_EQ(pm->RunningCount(), 0);
    EXPECT_EQ(store.Get("old-1").Status, "errored");
    EXPECT_EQ(store.Get("old-1").LastError, "unknown pull source type \"syslog\"");
  }
  EXPECT_EQ(log.Matching("pull: source \"legacy\" (syslog) failed to start: unknown pull source type \"syslog\"").size(),
            2u);
  auto probe = pm->Probe(common::Context{}, std::chrono::steady_clock::now() + 1s, old);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), "unknown pull source type \"syslog\"");
}

TEST_F(ManagerTest, ListFailureChangesNothing) {
  auto s = store.Add("app", "file", FileConfig(dir.File("a.log")));
  ASSERT_TRUE(pm->Sync());
  // A failed list keeps the running runner instead of treating every source as removed.
  store.fail_list = true;
  auto st = pm->Sync();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "list pull sources: database is locked");
  EXPECT_EQ(pm->RunningCount(), 1);
}

// Concurrent changes, each followed by its own Sync, end with the runners
// that the stored records ask for: none runs an old configuration, none runs
// after it was disabled.
TEST_F(ManagerTest, ConcurrentSyncsConverge) {
  std::vector<storage::PullSource> sources;
  for (int i = 0; i < 3; ++i) {
    sources.push_back(store.Add("s" + std::to_string(i), "file", FileConfig(dir.File("f" + std::to_string(i)))));
  }
  // In each round, six threads update three records, two threads per record. t and t+3 pick the
  // same record and the same enabled flag from (round + t) % 3 but different paths, and each
  // update is followed by its own Sync. Afterwards, every enabled record must run at exactly its
  // stored revision, and every disabled record must not run.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        const auto& s = sources[t % sources.size()];
        bool enabled = (round + t) % 3 != 0;
        EXPECT_TRUE(store.UpdatePullSource(s.ID, s.Name, FileConfig(dir.File("g" + std::to_string(t))), enabled));
        EXPECT_TRUE(pm->Sync());
      });
    }
    for (auto& th : threads) th.join();
    int enabled = 0;
    for (const auto& s : sources) {
      auto rec = store.Get(s.ID);
      if (rec.Enabled) {
        ++enabled;
        EXPECT_EQ(pm->RunningRevisionForTesting(s.ID), rec.UpdatedAt) << "round " << round;
      } else {
        EXPECT_FALSE(pm->RunningRevisionForTesting(s.ID)) << "round " << round;
      }
    }
    EXPECT_EQ(pm->RunningCount(), enabled);
  }
}

TEST_F(ManagerTest, StopAllIsFinal) {
  LogCapture log;
  auto s = store.Add("app", "file", FileConfig(dir.File("a.log")));
  ASSERT_TRUE(pm->Sync());
  ASSERT_TRUE(store.WaitForStatus(s.ID, "errored"));  // no file matches yet
  auto writes = store.Writes(s.ID).size();
  // StopAll ends runners without writing any status. The later Sync starts nothing and marks the
  // record errored with "pull manager is shut down", logged once.
  pm->StopAll();
  EXPECT_EQ(pm->RunningCount(), 0);
  EXPECT_EQ(store.Writes(s.ID).size(), writes);  // each record keeps its status
  ASSERT_TRUE(pm->Sync());
  EXPECT_EQ(pm->RunningCount(), 0);
  EXPECT_EQ(log.Matching("failed to start: pull manager is shut down").size(), 1u);
  EXPECT_EQ(store.Get(s.ID).LastError, "pull manager is shut down");
}

TEST_F(ManagerTest, StopWritesIdleEvenWhenNothingRuns) {
  auto s = store.Add("app", "file", FileConfig(dir.File("a.log")), false);
  // Stopping a disabled record that is not running still writes "idle". For an unknown id the
  // failed write raises nothing.
  pm->Stop(s.ID);
  EXPECT_EQ(store.Get(s.ID).Status, "idle");
  pm->Stop("no-such-id");  // nothing to stop, the status write fails quietly
}

// A file read from its beginning that the store takes slowly does not hold
// up Stop: the tailer notices between lines.
TEST_F(ManagerTest, StopDoesNotWaitForAWholeFile) {
  std::string big = dir.File("big.log");
  {
    std::ofstream out(big);
    for (int i = 0; i < 20000; ++i) out << "line " << i << "\n";
  }
  // Each insert sleeps 1 ms, so storing all 20,000 lines would take at least 20 seconds.
  store.insert_delay = 1ms;
  auto s = store.Add("big", "file", FileConfig(big));
  ASSERT_TRUE(pm->Sync());
  ASSERT_TRUE(store.WaitForLogs(1));
  // Stop must return while the file is still being read. The count taken right after Stop must not
  // grow during the next 50 ms.
  pm->Stop(s.ID);
  auto stored = store.Logs().size();
  EXPECT_LT(stored, 20000u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(store.Logs().size(), stored);  // nothing more after Stop returned
}

}  // namespace
}  // namespace skerrywick::pull
