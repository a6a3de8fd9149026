/*
 * Runs a program as a child through fork and execve, with stdin from /dev/null and stdout and
 * stderr sent to numbered files, then reaps it by polling waitpid with WNOHANG until a deadline.
 * Once Wait has reaped the child, status_ holds the result and Signal, Wait and the destructor no
 * longer touch the pid. Also holds the shared helpers: temporary folders, a loopback port, file
 * reading and build paths.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace skerrywick::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           const std::string& log_dir) {
  // The counter numbers the log files, so children given the same log_dir keep separate output
  // files.
  static int counter = 0;
  ++counter;
  out_path_ = log_dir + "/child-" + std::to_string(counter) + ".out";
  err_path_ = log_dir + "/child-" + std::to_string(counter) + ".err";
  // PATH and HOME come from the test runner when the caller left them out, with fixed fallbacks
  // when the runner has none.
  if (!env.count("PATH")) env["PATH"] = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  if (!env.count("HOME")) env["HOME"] = getenv("HOME") ? getenv("HOME") : "/tmp";
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These point into argv and env_strings, which stay alive in the child until execve replaces it.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_strings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // The child starts with no blocked signals, whatever the test runner had.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails, so Wait then reports 127; _exit skips the exit handlers and
    // stdio buffers copied from the parent.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // A set status_ means the child was already reaped and its pid may belong to another process, so
  // it is neither killed nor waited for.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit with code 3 gives 3; death by SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ChildProcess::Stdout() const { return ReadFile(out_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_path_); }

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "skw-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the real folder path.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back; after close
  // another process may take it.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::string BuildPath(const std::string& relative) { return std::string(SKERRYWICK_BUILD_DIR) + "/" + relative; }

}  // namespace skerrywick::testing
