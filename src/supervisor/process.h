// Collector processes: what to run, and the operating system's way of running
// it.
//
// A `Runner` starts one process from a `ProcessSpec` and hands back its
// `Handle`. `ExecRunner` is the real one: every child starts clean, whatever
// state the backend is in:
//   - an empty signal mask and default dispositions for every signal (the
//     backend blocks SIGINT and SIGTERM in all its threads, and a child would
//     inherit that and ignore every polite stop);
//   - standard input from /dev/null, standard output and error shared with
//     the backend, and no other descriptor of the backend;
//   - the leader of a process group of its own, so that an interrupt typed at
//     the backend's terminal does not reach it, and so that a stop reaches
//     everything the collector started (a wrapper script and its children).
// Signals go to the whole group, and only while the leader has not been
// reaped: no signal can reach a process that merely reuses its id. When the
// leader ends, whatever is left of its group is killed before the leader is
// reaped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace skerrywick::supervisor {

using common::Result;
using common::Status;

// One collector process: the executable (a bare name is looked up in PATH),
// its arguments (without the program name) and its own variables
// ("NAME=value"), which come after the backend's environment and win over a
// variable of the same name there.
struct ProcessSpec {
  std::string Binary;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
};

// A started process.
class Handle {
 public:
  virtual ~Handle() = default;
  // SIGKILL to the process (group); success when there is no process.
  virtual Status Kill() = 0;
  // The process id; 0 when there is none.
  virtual pid_t Pid() const = 0;
  // SIGTERM to the process (group); success when there is no process.
  virtual Status Signal() = 0;
  // Waits for the process to end: nothing for exit status 0, else an error
  // that names the exit status ("exit status 1") or the signal
  // ("signal: Killed"). The wait happens once; every later or concurrent call
  // returns the result of that one wait.
  virtual Status Wait() = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<std::shared_ptr<Handle>> Start(const ProcessSpec& spec) = 0;
};

// Starts real processes as described at the top of this file. A failure to
// start (an executable that cannot be found or run) is returned as the error.
class ExecRunner final : public Runner {
 public:
  Result<std::shared_ptr<Handle>> Start(const ProcessSpec& spec) override;
};

// The path that a bare executable name runs from (the first directory of
// PATH holding an executable file of that name); a name with a slash as it
// is. Fails with `exec: "<name>": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// The backend's environment followed by `extra`, where a name given twice
// keeps its later value (in the place of its first appearance).
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);

}  // namespace skerrywick::supervisor
