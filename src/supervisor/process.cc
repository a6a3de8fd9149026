#include "supervisor/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/env.h"
#include "common/posix.h"
#include "common/strings.h"
#include "netutil/sys.h"

extern char** environ;

namespace skerrywick::supervisor {

using common::Cat;
using common::Fail;

namespace {

// The text of a signal that ended a process, as in "signal: killed".
std::string SignalName(int sig) {
  static const std::map<int, const char*> names = {
      {SIGHUP, "hangup"},       {SIGINT, "interrupt"},         {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"}, {SIGABRT, "aborted"},   {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"}, {SIGKILL, "killed"}, {SIGSEGV, "segmentation fault"},
      {SIGPIPE, "broken pipe"}, {SIGALRM, "alarm clock"},      {SIGTERM, "terminated"},
      {SIGUSR1, "user defined signal 1"}, {SIGUSR2, "user defined signal 2"},
  };
  auto it = names.find(sig);
  return it != names.end() ? it->second : Cat("signal ", sig);
}

Status ExitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail(Cat("exit status ", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Fail(Cat("signal: ", SignalName(WTERMSIG(status))));
  return Fail(Cat("unexpected wait status ", status));
}

class ExecHandle final : public Handle {
 public:
  explicit ExecHandle(pid_t pid) : pid_(pid) {}

  Status Kill() override { return SignalGroup(SIGKILL); }
  pid_t Pid() const override { return pid_; }
  Status Signal() override { return SignalGroup(SIGTERM); }

  Status Wait() override {
    std::call_once(wait_once_, [this] { result_ = WaitOnce(); });
    return result_;
  }

 private:
  // Signals go to the process group (the leader's id), and only while the
  // leader is not reaped: until then neither id can belong to anyone else.
  Status SignalGroup(int sig) {
    std::lock_guard lock(mu_);
    if (reaped_) return {};
    if (::kill(-pid_, sig) == 0) return {};
    int err = errno;
    if (err == ESRCH && (::kill(pid_, sig) == 0 || errno == ESRCH)) return {};
    return Fail(Cat("signal process ", static_cast<int64_t>(pid_), ": ", common::ErrnoText(err)));
  }

  Status WaitOnce() {
    // Waits for the leader to end without reaping it, so that its id and
    // its group's stay ours while the rest of the group is killed.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      std::lock_guard lock(mu_);
      reaped_ = true;
      return Fail(Cat("wait: ", common::ErrnoText(err)));
    }
    std::lock_guard lock(mu_);
    (void)::kill(-pid_, SIGKILL);  // whatever the leader left behind in its group
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r < 0) return Fail(Cat("wait: ", common::ErrnoText(errno)));
    return ExitStatusError(status);
  }

  const pid_t pid_;
  std::mutex mu_;  // guards reaped_, and orders signals against the reaping
  bool reaped_ = false;
  std::once_flag wait_once_;
  Status result_;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Closes every descriptor from `from` up to `to` (inclusive; -1: all the
// rest, below `max_fd` where the system cannot close a range). Runs in the
// child between fork and exec: async-signal-safe calls only.
void CloseRange(int from, int to, int max_fd) {
  if (to >= 0 && from > to) return;
#if defined(__linux__) && defined(SYS_close_range)
  unsigned last = to < 0 ? ~0u : static_cast<unsigned>(to);
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), last, 0u) == 0) return;
#endif
  int end = to < 0 ? max_fd - 1 : std::min(to, max_fd - 1);
  for (int fd = from; fd <= end; ++fd) (void)::close(fd);
}

// `fd` moved above the standard descriptors (when the backend runs with one
// of them closed, a new descriptor may take its number), close-on-exec.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return Fail("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  std::string path = common::LookupEnv("PATH").value_or("");
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Fail(Cat("exec: ", common::Quote(name), ": executable file not found in $PATH"));
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> at;
  auto add = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = entry;
      return;
    }
    at.emplace(std::move(name), out.size());
    out.push_back(entry);
  };
  for (const auto& e : base) add(e);
  for (const auto& e : extra) add(e);
  return out;
}

Result<std::shared_ptr<Handle>> ExecRunner::Start(const ProcessSpec& spec) {
  auto path = LookPath(spec.Binary);
  if (!path) return Fail(path.error());

  std::vector<std::string> argv_texts{spec.Binary};
  argv_texts.insert(argv_texts.end(), spec.Args.begin(), spec.Args.end());
  std::vector<std::string> own_env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own_env.emplace_back(*e);
  std::vector<std::string> env_texts = MergeEnv(own_env, spec.Env);
  std::vector<char*> argv = CStrings(argv_texts);
  std::vector<char*> envp = CStrings(env_texts);

  // Everything the child needs is prepared here: between fork and exec it
  // may only make async-signal-safe calls.
  int devnull = AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull < 0) return Fail(Cat("open /dev/null: ", common::ErrnoText(errno)));
  int report[2];  // the child writes its errno here when exec fails
  if (::pipe(report) != 0) {
    int err = errno;
    ::close(devnull);
    return Fail(Cat("pipe: ", common::ErrnoText(err)));
  }
  for (int& fd : report) {
    fd = AboveStdio(fd);
    if (fd >= 0) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (report[0] < 0 || report[1] < 0) {
    int err = errno;
    for (int fd : {devnull, report[0], report[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail(Cat("pipe: ", common::ErrnoText(err)));
  }
  const int max_fd = static_cast<int>(std::max<long>(::sysconf(_SC_OPEN_MAX), 1024));
  // The backend raises its own descriptor limit for its servers; a collector
  // starts with the limit the backend itself was given.
  rlimit child_files{};
  bool restore_files = false;
  if (auto before = netutil::OpenFileLimitBeforeRaise(); before && ::getrlimit(RLIMIT_NOFILE, &child_files) == 0) {
    child_files.rlim_cur = static_cast<rlim_t>(*before);
    restore_files = true;
  }
  const std::string exe = *path;

  pid_t pid = ::fork();
  if (pid == 0) {
    // A process group of its own, default dispositions, nothing blocked.
    (void)::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (restore_files) (void)::setrlimit(RLIMIT_NOFILE, &child_files);
    // Standard input from /dev/null; no descriptor of the backend but the
    // standard output and error.
    int err = 0;
    if (::dup2(devnull, 0) < 0) err = errno;
    if (err == 0) {
      CloseRange(3, report[1] - 1, max_fd);
      CloseRange(report[1] + 1, -1, max_fd);
      ::execve(exe.c_str(), argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  int fork_err = errno;
  ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(Cat("fork/exec ", exe, ": ", common::ErrnoText(fork_err)));
  }
  // Also in the parent, so that no signal can miss the group in between.
  (void)::setpgid(pid, pid);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Cat("fork/exec ", exe, ": ", common::ErrnoText(child_err)));
  }
  return std::shared_ptr<Handle>(std::make_shared<ExecHandle>(pid));
}

}  // namespace skerrywick::supervisor
