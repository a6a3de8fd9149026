// Test support: run a program as a child process with its own environment,
// its output captured in files, and wait for it with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace skerrywick::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with exactly `env` as its environment (plus PATH and
  // HOME when not given). Standard input is /dev/null; standard output and
  // error go to files under `log_dir`.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& log_dir);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (or 128 + signal) once the child ended, or nothing when
  // it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls stderr until it contains `text`; false after `timeout`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// A fresh temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();  // aborts when no folder can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

std::string ReadFile(const std::string& path);

// Path of a built program, from the SKERRYWICK_BUILD_DIR compile definition.
std::string BuildPath(const std::string& relative);

}  // namespace skerrywick::testing
