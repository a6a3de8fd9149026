// The supervisor over the stand-in collector: statuses, restarts up to the
// limit, stops with grace then kill, stops that race a start, the shutdown
// gate, and the auto-start at boot.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "supervisor/autostart.h"
#include "supervisor/supervisor.h"
#include "supervisor_test_util.h"

namespace skerrywick::supervisor {
namespace {

using namespace std::chrono_literals;
using testing::FakeStatusStore;
using testing::MakeCollector;
using testing::ProcessGone;
using testing::PushCollector;
using testing::StandIn;
using testing::TempDir;
using testing::WaitUntil;
using skerrywick::testing::LogCapture;

// Starts real processes, but each start waits at a gate the test opens.
class GatedRunner : public Runner {
 public:
  // Counts the caller in and wakes any WaitEntered, then blocks until Open; the real ExecRunner
  // start runs only after the lock is released, so no process exists before the test opens the
  // gate, and once open every later start passes straight through.
  Result<std::shared_ptr<Handle>> Start(const ProcessSpec& spec) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return ExecRunner().Start(spec);
  }
  // Returns false when fewer than n starts have reached the gate within 20 seconds, so a test
  // fails instead of hanging; a start counts as entered whether or not it has passed the gate yet.
  bool WaitEntered(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_ >= n; });
  }
  // Releases every start blocked in Start; the gate is never closed again.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Number of calls that have reached the gate, guarded by mu_.
  int entered_ = 0;
  bool open_ = false;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // Push collectors run on local-otlp.yaml; StartRunStop checks that the child read exactly this
  // text.
  void SetUp() override { std::ofstream(configs_.File("local-otlp.yaml")) << "receivers: {}\n"; }

  Options Opts() const {
    return Options{
        .Binary = StandIn::Binary(),
        .ConfigDir = configs_.path(),
        .RenderDir = configs_.File("render"),
        .OTLPEndpoint = "127.0.0.1:14317",
        .StopGrace = 5s,
        .RestartBackoff = 20ms,
        .MaxRestarts = 3,
    };
  }

  StandIn standin_;
  TempDir configs_;
  FakeStatusStore store_;
};

TEST_F(SupervisorTest, StartRunStop) {
  LogCapture logs;
  store_.Put(PushCollector("p1"));
  Supervisor sup(store_, Opts());
  ASSERT_TRUE(sup.Start("p1"));
  EXPECT_TRUE(sup.IsRunning("p1"));
  auto pids = standin_.WaitForStarts("p1", 1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(store_.Statuses("p1"), (std::vector<std::string>{"starting", "running"}));
  EXPECT_TRUE(logs.Has("[supervisor] collector \"p1\" (push) started, pid=" + std::to_string(pids[0])));

  auto env = standin_.Env("p1", pids[0]);
  EXPECT_EQ(env["SKERRYWICK_COLLECTOR_ID"], "p1");
  EXPECT_EQ(env["SKERRYWICK_OTLP_ENDPOINT"], "127.0.0.1:14317");
  EXPECT_EQ(env["SKERRYWICK_RECEIVER_GRPC_ENDPOINT"], "localhost:4319");
  EXPECT_EQ(standin_.Record("p1", pids[0], ".config"), "receivers: {}\n");

  // A second start of a running collector is refused with kErrAlreadyRunning and must not add a
  // status write.
  auto again = sup.Start("p1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrAlreadyRunning));
  EXPECT_EQ(store_.Statuses("p1").size(), 2u) << "a refused start writes nothing";

  ASSERT_TRUE(sup.Stop("p1"));
  EXPECT_FALSE(sup.IsRunning("p1"));
  EXPECT_EQ(store_.Statuses("p1"), (std::vector<std::string>{"starting", "running", "stopped"}));
  // Terminated lists only pids that handled SIGTERM, so matching the started pids proves the stop
  // did not have to kill.
  EXPECT_EQ(standin_.Terminated("p1"), pids) << "ended by SIGTERM, not killed";
  EXPECT_TRUE(logs.Has("[supervisor] collector \"p1\" stopped"));

  auto stop = sup.Stop("p1");
  ASSERT_FALSE(stop);
  EXPECT_TRUE(stop.error().Is(kErrNotRunning));
  EXPECT_EQ(stop.error().message(), "collector is not running");
}

TEST_F(SupervisorTest, RefusedStarts) {
  store_.Put(MakeCollector("r1", "remote", {{"endpoint", "x:1"}, {"token", "t"}}));
  store_.Put(PushCollector("p2"));
  Options o = Opts();
  o.Binary = "no-such-collector-binary-skw";
  Supervisor sup(store_, o);

  // An unknown id fails on the store lookup, with the storage error kind, before anything else
  // happens.
  auto st = sup.Start("nope");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(storage::kErrCollectorNotFound));
  EXPECT_EQ(st.error().message(), R"(collector not found: "nope")");

  // A remote collector is refused before any status is written, which is why its write list stays
  // empty.
  st = sup.Start("r1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotSupervisable));
  EXPECT_EQ(st.error().message(), R"(collector kind is not locally supervised: "remote")");
  EXPECT_TRUE(store_.Writes("r1").empty());

  // A spawn failure comes after the "starting" write, so the collector ends errored; its
  // last_error is the runner message without the "spawn collector" prefix.
  st = sup.Start("p2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(spawn collector "p2": exec: "no-such-collector-binary-skw": executable file not found in $PATH)");
  EXPECT_FALSE(sup.IsRunning("p2"));
  EXPECT_EQ(store_.Statuses("p2"), (std::vector<std::string>{"starting", "errored"}));
  EXPECT_EQ(store_.Last("p2").last_error, R"(exec: "no-such-collector-binary-skw": executable file not found in $PATH)");

  // Stopping an id the store does not know is reported as not running, not as not found.
  EXPECT_TRUE(sup.Stop("nope").error().Is(kErrNotRunning));
}

TEST_F(SupervisorTest, CrashesRestartUpToTheLimit) {
  LogCapture logs;
  store_.Put(PushCollector("crash"));
  store_.Put(PushCollector("quit"));
  standin_.SetMode("crash", "exit1");
  standin_.SetMode("quit", "exit0");
  Supervisor sup(store_, Opts());
  ASSERT_TRUE(sup.Start("crash"));
  ASSERT_TRUE(sup.Start("quit"));
  ASSERT_TRUE(store_.WaitForStatus("crash", "errored"));
  // A clean exit is also unexpected for a supervised collector: "quit" ends errored like "crash",
  // only with a different last_error.
  ASSERT_TRUE(store_.WaitForStatus("quit", "errored"));
  EXPECT_TRUE(WaitUntil([&] { return !sup.IsRunning("crash") && !sup.IsRunning("quit"); }));

  // Three restarts, then the next exit leaves it errored: four processes.
  EXPECT_EQ(standin_.Starts("crash").size(), 4u);
  // Expected writes: the first start, three restart pairs, then errored, nine in all; writes[2] is
  // the first restart's "starting" carrying the crash, and writes[3] its "running" with the error
  // cleared.
  std::vector<std::string> want = {"starting", "running"};
  for (int i = 0; i < 3; ++i) {
    want.push_back("starting");
    want.push_back("running");
  }
  want.push_back("errored");
  EXPECT_EQ(store_.Statuses("crash"), want);
  auto writes = store_.Writes("crash");
  EXPECT_EQ(writes[2].last_error, "collector crashed: exit status 1");
  EXPECT_EQ(writes[3].last_error, "");
  EXPECT_EQ(writes.back().last_error, "collector crashed: exit status 1");
  EXPECT_EQ(store_.Last("quit").last_error, "collector exited unexpectedly");
  // The count in the log is the restarts already made when the crash happened: 0/3 at the first of
  // four crashes, 3/3 at the last, which is not restarted.
  EXPECT_TRUE(logs.Has("[supervisor] collector \"crash\" collector crashed: exit status 1 (restart 0/3)"));
  EXPECT_TRUE(logs.Has("[supervisor] collector \"crash\" collector crashed: exit status 1 (restart 3/3)"));
  EXPECT_EQ(logs.Matching("[supervisor] collector \"crash\" restarted, pid=").size(), 3u);

  // No restarts at all with a negative limit.
  Options none = Opts();
  // A negative limit disables restarts, so the first crash leaves the collector errored after a
  // single process.
  none.MaxRestarts = -1;
  store_.Put(PushCollector("once"));
  standin_.SetMode("once", "exit1");
  Supervisor strict(store_, none);
  ASSERT_TRUE(strict.Start("once"));
  ASSERT_TRUE(store_.WaitForStatus("once", "errored"));
  EXPECT_EQ(standin_.Starts("once").size(), 1u);
}

TEST_F(SupervisorTest, StopKillsAfterTheGrace) {
  store_.Put(PushCollector("stubborn"));
  standin_.SetMode("stubborn", "ignore-term");
  Options o = Opts();
  o.StopGrace = 200ms;
  Supervisor sup(store_, o);
  ASSERT_TRUE(sup.Start("stubborn"));
  auto pids = standin_.WaitForStarts("stubborn", 1);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(sup.Stop("stubborn"));
  EXPECT_TRUE(ProcessGone(pids[0]));
  EXPECT_TRUE(standin_.Terminated("stubborn").empty());
  EXPECT_EQ(store_.Statuses("stubborn"), (std::vector<std::string>{"starting", "running", "stopped"}));
}

TEST_F(SupervisorTest, StopWhileWaitingToRestart) {
  store_.Put(PushCollector("w"));
  standin_.SetMode("w", "exit1");
  Options o = Opts();
  // With an hour of back-off the collector sits after its crash with a third write of "starting"
  // carrying the crash error, and IsRunning still reports it as running.
  o.RestartBackoff = 1h;
  Supervisor sup(store_, o);
  ASSERT_TRUE(sup.Start("w"));
  ASSERT_TRUE(WaitUntil([&] { return store_.Statuses("w").size() == 3; }));
  EXPECT_EQ(store_.Last("w").status, "starting");
  EXPECT_EQ(store_.Last("w").last_error, "collector crashed: exit status 1");
  EXPECT_TRUE(sup.IsRunning("w"));
  ASSERT_TRUE(sup.Stop("w"));  // returns without waiting out the back-off
  EXPECT_EQ(store_.Last("w").status, "stopped");
  EXPECT_EQ(standin_.Starts("w").size(), 1u);
}

// An automatic restart uses the record that Start read; Restart reads anew.
TEST_F(SupervisorTest, ConfigChangesTakeEffectOnRestart) {
  store_.Put(PushCollector("cfg"));
  Supervisor sup(store_, Opts());
  ASSERT_TRUE(sup.Start("cfg"));
  auto first = standin_.WaitForStarts("cfg", 1);
  ASSERT_EQ(first.size(), 1u);

  // The new endpoint is stored only after Start has read the record, and the SIGKILL forces an
  // automatic restart, which must still use 4319.
  auto changed = PushCollector("cfg");
  changed.Config["grpcEndpoint"] = "localhost:5555";
  store_.Put(changed);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  auto second = standin_.WaitForStarts("cfg", 2);
  ASSERT_EQ(second.size(), 2u);
  // Starts may be listed in any order, so the restarted pid is whichever one differs from the
  // first.
  pid_t restarted = second[0] == first[0] ? second[1] : second[0];
  EXPECT_EQ(standin_.Env("cfg", restarted)["SKERRYWICK_RECEIVER_GRPC_ENDPOINT"], "localhost:4319");
  ASSERT_TRUE(store_.WaitForStatus("cfg", "running"));
  auto writes = store_.Writes("cfg");
  EXPECT_EQ(writes[2].last_error, "collector crashed: signal: killed");

  // Restart reads the record again, so the third process, neither of the first two, gets 5555.
  ASSERT_TRUE(sup.Restart("cfg"));
  auto third = standin_.WaitForStarts("cfg", 3);
  ASSERT_EQ(third.size(), 3u);
  for (pid_t p : third) {
    if (p != first[0] && p != restarted) {
      EXPECT_EQ(standin_.Env("cfg", p)["SKERRYWICK_RECEIVER_GRPC_ENDPOINT"], "localhost:5555");
    }
  }
  // Restart of a collector that is not running simply starts it.
  store_.Put(PushCollector("idle"));
  ASSERT_TRUE(sup.Restart("idle"));
  EXPECT_EQ(standin_.WaitForStarts("idle", 1).size(), 1u);
}

// A stop that arrives while the process is being started: that process is
// signalled as soon as it exists, and the stop returns once it is gone.
TEST_F(SupervisorTest, StopWhileTheProcessStarts) {
  store_.Put(PushCollector("racy"));
  // The gated runner holds the start inside the runner, so the stop arrives while the process is
  // being created.
  auto gate = std::make_shared<GatedRunner>();
  Options o = Opts();
  o.Runner = gate;
  Supervisor sup(store_, o);
  auto started = std::async(std::launch::async, [&] { return sup.Start("racy"); });
  ASSERT_TRUE(gate->WaitEntered());
  auto stopped = std::async(std::launch::async, [&] { return sup.Stop("racy"); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "the stop waits for the start";
  gate->Open();
  ASSERT_TRUE(started.get());
  ASSERT_TRUE(stopped.get());
  EXPECT_FALSE(sup.IsRunning("racy"));
  auto pids = standin_.Starts("racy");
  // The gate may release at most one process, and any that was started must be gone by the time
  // the stop returns.
  ASSERT_LE(pids.size(), 1u);
  for (pid_t p : pids) EXPECT_TRUE(ProcessGone(p));
  EXPECT_EQ(store_.Last("racy").status, "stopped");
  auto statuses = store_.Statuses("racy");
  // The process is signalled as soon as it exists, so "running" must never be written.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "running"), 0) << "never shown running";
}

// A stop that arrives before the process is started: none is started. (The
// stop is held up until the start's first status write is done; whichever
// way the two meet, the collector ends stopped with nothing left running.)
TEST_F(SupervisorTest, StopBeforeTheProcessStarts) {
  // The first "starting" write tells the test and then blocks until released, holding Start just
  // after its first status write; held_ makes only that first write block, so later "starting"
  // writes go through.
  class HoldingStore : public FakeStatusStore {
   public:
    std::promise<void> starting_written;
    std::shared_future<void> release;
    common::Status SetCollectorStatus(const std::string& id, const std::string& status,
                                      const std::string& err) override {
      if (status == "starting" && !held_.exchange(true)) {
        starting_written.set_value();
        release.wait();
      }
      return FakeStatusStore::SetCollectorStatus(id, status, err);
    }

   private:
    std::atomic<bool> held_{false};
  } store;
  std::promise<void> release;
  store.release = release.get_future().share();
  store.Put(PushCollector("early"));
  Supervisor sup(store, Opts());

  auto started = std::async(std::launch::async, [&] { return sup.Start("early"); });
  store.starting_written.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { return sup.Stop("early"); });
  // Either order is allowed afterwards: the stop may mark the collector before the start resumes,
  // or the start may win.
  std::this_thread::sleep_for(50ms);  // gives the stop time to mark the collector
  release.set_value();
  auto st = started.get();
  ASSERT_TRUE(stopped.get());
  // If the stop won, the start fails as not running and no process was started; otherwise the
  // start succeeded and the stop ended its process.
  if (!st) {
    EXPECT_TRUE(st.error().Is(kErrNotRunning)) << st.error().message();
    EXPECT_EQ(st.error().message(), "collector was stopped while starting");
    EXPECT_TRUE(standin_.Starts("early").empty());
  }
  for (pid_t p : standin_.Starts("early")) EXPECT_TRUE(WaitUntil([&] { return ProcessGone(p); }));
  EXPECT_FALSE(sup.IsRunning("early"));
  EXPECT_EQ(store.Last("early").status, "stopped");
}

TEST_F(SupervisorTest, ShutdownGate) {
  LogCapture logs;
  store_.Put(PushCollector("a"));
  store_.Put(PushCollector("b"));
  auto gate = std::make_shared<GatedRunner>();
  Options o = Opts();
  o.Runner = gate;
  Supervisor sup(store_, o);
  auto started = std::async(std::launch::async, [&] { return sup.Start("a"); });
  ASSERT_TRUE(gate->WaitEntered());
  // Shutdown runs on its own thread because it has to wait for the start of "a" held at the gate.
  auto shutdown = std::async(std::launch::async, [&] { sup.Shutdown(); });
  // Once shutdown has begun, nothing new starts (an unknown id fails on
  // the store before, so the probe starts nothing itself)...
  ASSERT_TRUE(WaitUntil([&] {
    auto st = sup.Start("unknown");
    return !st && st.error().Is(kErrShuttingDown);
  }));
  auto refused = sup.Start("b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "collector supervisor is shutting down");
  // ...and it waits for the start under way, then stops what it started.
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);
  gate->Open();
  ASSERT_TRUE(started.get());
  shutdown.get();
  EXPECT_FALSE(sup.IsRunning("a"));
  auto started_line = logs.Matching("[supervisor] collector \"a\" (push) started, pid=");
  ASSERT_EQ(started_line.size(), 1u);
  // The pid is the text after the last '=' of the logged start line, e.g. "pid=1234" gives 1234.
  pid_t pid = std::stoi(started_line[0].substr(started_line[0].rfind('=') + 1));
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(store_.Last("a").status, "stopped");
  // The refused start of "b" wrote no status at all.
  EXPECT_TRUE(store_.Writes("b").empty());
}

TEST(SupervisorOptions, Defaults) {
  {
    // A trailing slash in TMPDIR does not double the separator, and an empty TMPDIR falls back to
    // /tmp.
    testing::ScopedEnv tmp("TMPDIR", "/var/tmp/x/");
    Options o = withDefaults({});
    EXPECT_EQ(o.RenderDir, "/var/tmp/x/skerrywick-collector-configs");
    EXPECT_EQ(o.StopGrace, 5s);
    EXPECT_EQ(o.RestartBackoff, 1s);
    EXPECT_EQ(o.MaxRestarts, 5);
    EXPECT_NE(o.Runner, nullptr);
  }
  testing::ScopedEnv tmp("TMPDIR", "");
  // A negative StopGrace is replaced by the 5s default, while a negative MaxRestarts is kept as
  // given.
  Options o = withDefaults({.RenderDir = "", .StopGrace = -1s, .MaxRestarts = -2});
  EXPECT_EQ(o.RenderDir, "/tmp/skerrywick-collector-configs");
  EXPECT_EQ(o.StopGrace, 5s);
  EXPECT_EQ(o.MaxRestarts, -2);
}

TEST(SupervisorOptions, CollectorEndpoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.1:4317"}, {"", "127.0.0.1:4317"},       {"0.0.0.0", "127.0.0.1:4317"},
      {"::", "127.0.0.1:4317"},        {"[::]", "127.0.0.1:4317"},   {"::1", "[::1]:4317"},
      {"[::1]", "[::1]:4317"},         {"fe80::1", "[fe80::1]:4317"}, {"192.168.7.9", "192.168.7.9:4317"},
      {"localhost", "localhost:4317"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(collectorOTLPEndpoint(host, 4317), want) << host;
}

// ---- auto-start ----

class RecordingControl : public Control {
 public:
  // Records every Start id under a lock because auto-start calls it from several threads; "fails"
  // returns an error so the failure log line can be checked.
  bool IsRunning(const std::string&) override { return false; }
  Status Start(const std::string& id) override {
    std::lock_guard lock(mu_);
    started_.push_back(id);
    if (id == "fails") return common::Fail("no luck");
    return {};
  }
  Status Stop(const std::string&) override { return {}; }
  Status Restart(const std::string&) override { return {}; }
  // Sorted, since the threads start collectors in no fixed order.
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    auto out = started_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> started_;
};

TEST(AutoStart, OnlySupervisedKindsWithAutoStartTrue) {
  LogCapture logs;
  // Only true as a JSON boolean on a push, scrape or docker collector counts; the text "true", the
  // number 1, false, an absent key and the remote kind start nothing.
  std::vector<storage::Collector> stored = {
      MakeCollector("push-on", "push", {{"autoStart", true}}),
      MakeCollector("scrape-on", "scrape", {{"autoStart", true}, {"targets", {"a:1"}}}),
      MakeCollector("docker-on", "docker", {{"autoStart", true}, {"socket", "s"}}),
      MakeCollector("fails", "push", {{"autoStart", true}}),
      MakeCollector("off", "push", {{"autoStart", false}}),
      MakeCollector("text", "push", {{"autoStart", "true"}}),
      MakeCollector("number", "push", {{"autoStart", 1}}),
      MakeCollector("absent", "push", nlohmann::json::object()),
      MakeCollector("remote", "remote", {{"autoStart", true}}),
  };
  RecordingControl control;
  {
    auto threads = autoStartCollectors([&] { return common::Result<std::vector<storage::Collector>>(stored); },
                                       control);
    // One thread per collector chosen, "fails" included; Started is read only after the scope
    // ends, so every call has finished.
    EXPECT_EQ(threads.size(), 4u);
  }  // joined
  EXPECT_EQ(control.Started(), (std::vector<std::string>{"docker-on", "fails", "push-on", "scrape-on"}));
  EXPECT_TRUE(logs.Has("auto-start: collector \"push-on\" (push) started"));
  EXPECT_TRUE(logs.Has("auto-start: collector \"fails\" (push) failed to start: no luck"));

  // When listing fails, no thread is started and the error is logged.
  auto threads = autoStartCollectors(
      [] { return common::Result<std::vector<storage::Collector>>(common::Fail("store closed")); }, control);
  EXPECT_TRUE(threads.empty());
  EXPECT_TRUE(logs.Has("auto-start: failed to list collectors: store closed"));
}

}  // namespace
}  // namespace skerrywick::supervisor
