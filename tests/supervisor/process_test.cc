// Collector processes started by the real runner: what a child inherits,
// how it ends, and that signals reach its whole process group.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "netutil/sys.h"
#include "supervisor/process.h"
#include "supervisor_test_util.h"

namespace skerrywick::supervisor {
namespace {

using testing::ProcessGone;
using testing::StandIn;
using testing::WaitUntil;

ProcessSpec StandInSpec(const std::string& id, std::vector<std::string> env = {}) {
  env.insert(env.begin(), "SKERRYWICK_COLLECTOR_ID=" + id);
  return ProcessSpec{.Binary = StandIn::Binary(), .Args = {"--config", "/no/such/config.yaml"}, .Env = env};
}

std::shared_ptr<Handle> MustStart(const ProcessSpec& spec) {
  auto h = ExecRunner().Start(spec);
  EXPECT_TRUE(h) << h.error().message();
  return h ? *h : nullptr;
}

// The process group of a running process, from /proc.
pid_t GroupOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

// The backend blocks SIGINT and SIGTERM in every thread, and a server may
// ignore SIGPIPE and hold descriptors without close-on-exec; none of it
// reaches a collector.
TEST(ExecRunner, ChildStartsClean) {
#if !defined(__linux__)
  GTEST_SKIP() << "reads /proc";
#endif
  StandIn standin;
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {}, old_hup {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  testing::ScopedEnv inherited("SKW_INHERITED", "from-backend");
  testing::ScopedEnv twice("SKW_TWICE", "backend");

  auto h = MustStart(StandInSpec("clean", {"SKW_TWICE=first", "SKW_TWICE=second", "SKW_OWN=x=y"}));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  ::close(leaked);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(h);

  auto pids = standin.WaitForStarts("clean", 1);
  ASSERT_EQ(pids.size(), 1u);
  pid_t pid = pids[0];
  EXPECT_EQ(pid, h->Pid());
  EXPECT_EQ(GroupOf(pid), pid) << "the leader of a group of its own";

  std::vector<std::string> fds, signal_state;
  std::vector<std::string> args;
  for (const auto& line : standin.Lines("clean", pid, ".start")) {
    if (line.starts_with("fd ")) fds.push_back(line);
    if (line.starts_with("Sig")) signal_state.push_back(line);
    if (line.starts_with("arg ")) args.push_back(line.substr(4));
  }
  EXPECT_EQ(args, (std::vector<std::string>{"--config", "/no/such/config.yaml"}));
  EXPECT_EQ(signal_state, (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  ASSERT_GE(fds.size(), 3u);
  EXPECT_EQ(fds[0], "fd 0 -> /dev/null");
  for (const auto& fd : fds) {
    if (fd.starts_with("fd 0 ") || fd.starts_with("fd 1 ") || fd.starts_with("fd 2 ")) continue;
    // The shell's own descriptor of its script is the only other one.
    EXPECT_TRUE(fd.ends_with(" -> " + StandIn::Binary())) << fd;
  }

  auto env = standin.Env("clean", pid);
  EXPECT_EQ(env["SKW_INHERITED"], "from-backend");
  EXPECT_EQ(env["SKW_TWICE"], "second");
  EXPECT_EQ(env["SKW_OWN"], "x=y");
  EXPECT_EQ(env["SKERRYWICK_COLLECTOR_ID"], "clean");

  // SIGTERM reaches it even though the backend had it blocked.
  ASSERT_TRUE(h->Signal());
  EXPECT_TRUE(h->Wait());
  EXPECT_EQ(standin.Terminated("clean"), std::vector<pid_t>{pid});
}

TEST(ExecRunner, ExitResults) {
  StandIn standin;
  standin.SetMode("one", "exit1");
  auto h = MustStart(StandInSpec("one"));
  ASSERT_TRUE(h);
  // Concurrent and later waits share the one result.
  Status a, b;
  std::thread t([&] { a = h->Wait(); });
  b = h->Wait();
  t.join();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "exit status 1");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "exit status 1");
  ASSERT_FALSE(h->Wait());
  // Nothing is signalled once the process is reaped.
  EXPECT_TRUE(h->Signal());
  EXPECT_TRUE(h->Kill());

  standin.SetMode("zero", "exit0");
  h = MustStart(StandInSpec("zero"));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Wait());

  standin.SetMode("stubborn", "ignore-term");
  h = MustStart(StandInSpec("stubborn"));
  ASSERT_TRUE(h);
  ASSERT_EQ(standin.WaitForStarts("stubborn", 1).size(), 1u);
  ASSERT_TRUE(h->Signal());
  ASSERT_TRUE(h->Kill());
  auto st = h->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: killed");
  EXPECT_TRUE(standin.Terminated("stubborn").empty());
}

// A wrapper that leaves a child behind: the stop reaches the child through
// the group, and whatever survives the leader is killed with it.
TEST(ExecRunner, SignalsReachTheWholeGroup) {
#if !defined(__linux__)
  GTEST_SKIP() << "reads /proc";
#endif
  StandIn standin;
  standin.SetMode("wrapper", "fork-child");
  auto h = MustStart(StandInSpec("wrapper"));
  ASSERT_TRUE(h);
  auto pids = standin.WaitForStarts("wrapper", 1);
  ASSERT_EQ(pids.size(), 1u);
  const std::string child_file = standin.dir() + "/wrapper." + std::to_string(pids[0]) + ".child";
  pid_t child = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(child_file);
    return static_cast<bool>(in >> child) && child > 0;
  }));
  EXPECT_FALSE(ProcessGone(child));
  EXPECT_EQ(GroupOf(child), pids[0]);

  ASSERT_TRUE(h->Signal());
  EXPECT_TRUE(h->Wait());  // the wrapper ends on SIGTERM with status 0
  EXPECT_EQ(standin.Terminated("wrapper").size(), 1u);
  // The child ignored SIGTERM; it is killed with the group before the
  // leader is reaped.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(child); }, std::chrono::seconds(5))) << child;
}

TEST(ExecRunner, StartFailures) {
  auto h = ExecRunner().Start(ProcessSpec{.Binary = "no-such-collector-binary-skw"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), R"(exec: "no-such-collector-binary-skw": executable file not found in $PATH)");
  h = ExecRunner().Start(ProcessSpec{.Binary = "/no/such/dir/collector"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "fork/exec /no/such/dir/collector: No such file or directory");
}

TEST(ExecRunner, BareNamesComeFromPath) {
  testing::TempDir dir;
  const std::string exe = dir.File("my-collector");
  std::ofstream(exe) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", "/no/such:" + dir.path() + ":/usr/bin:/bin");
  auto found = LookPath("my-collector");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, exe);
  auto h = ExecRunner().Start(ProcessSpec{.Binary = "my-collector"});
  ASSERT_TRUE(h) << h.error().message();
  auto st = (*h)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
}

// The backend raises its own descriptor limit for its servers; a collector
// gets the limit the backend was started with.
TEST(ExecRunner, ChildGetsTheDescriptorLimitFromBeforeTheRaise) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to lower and raise";
  rlimit lower = original;
  lower.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  auto raised = netutil::RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().message();
  ASSERT_EQ(raised->before, 512u);
  ASSERT_EQ(netutil::OpenFileLimitBeforeRaise(), std::optional<uint64_t>(512));

  testing::TempDir dir;
  const std::string out = dir.File("limit");
  auto h = ExecRunner().Start(ProcessSpec{.Binary = "/bin/sh", .Args = {"-c", "ulimit -n > " + out}});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE((*h)->Wait());
  EXPECT_EQ(testing::ReadFile(out), "512\n");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace skerrywick::supervisor
