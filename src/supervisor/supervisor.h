// The collector supervisor: runs the created collectors of the kinds push,
// docker and scrape as child processes of the external collector executable.
//
// `Start` starts a collector's process and watches it; a process that exits
// unexpectedly is restarted `MaxRestarts` times over the life of one start,
// `RestartBackoff` apart, and after that the collector is left "errored".
// `Stop` sends the termination signal, kills the process after `StopGrace`,
// and returns once the collector is gone. Every change is written as the
// collector's status ("starting", "running", "errored", "stopped").
//
// Nothing is kept across runs of the backend: after a start no collector is
// known to the supervisor, whatever the store says.
//
//   auto sup = supervisor::New(db, supervisor::Options{.Binary = "skerrywick-collector",
//                                                      .ConfigDir = "collector/configs",
//                                                      .OTLPEndpoint = "127.0.0.1:14317"});
//   if (auto st = sup->Start(id); !st) ...  // e.g. kErrAlreadyRunning
//   sup->Stop(id);
//   sup->Shutdown();  // at the end of the backend's life
//
// Concurrency: every operation may be called from any thread. A stop is never
// lost: one that arrives while the collector is starting or waiting to be
// restarted marks it stopping, no new process is started after that, and a
// process that was being started at that moment is signalled at once. After
// `Shutdown` has begun, `Start` fails with kErrShuttingDown; `Shutdown` waits
// for the starts already running, then stops every collector.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "storage/store.h"
#include "supervisor/control.h"
#include "supervisor/process.h"

namespace skerrywick::supervisor {

struct Options {
  std::string Binary;     // the collector executable (name or path)
  std::string ConfigDir;  // folder of the configuration templates
  // Folder for rendered configurations; default: $TMPDIR (or /tmp) joined
  // with "skerrywick-collector-configs".
  std::string RenderDir;
  std::string OTLPEndpoint;  // "host:port" the collectors send to
  std::chrono::nanoseconds StopGrace{0};       // default 5 s when <= 0
  std::chrono::nanoseconds RestartBackoff{0};  // default 1 s when <= 0
  int MaxRestarts = 0;                         // 5 when 0; negative: none
  std::shared_ptr<supervisor::Runner> Runner;  // default ExecRunner
};

inline constexpr std::chrono::seconds kDefaultStopGrace{5};
inline constexpr std::chrono::seconds kDefaultRestartBackoff{1};
inline constexpr int kDefaultMaxRestarts = 5;

// `o` with its gaps filled as documented above.
Options withDefaults(Options o);

// Whether the kind runs as a local process (push, docker, scrape).
bool supervisable(std::string_view kind);

// The address the collectors send to, given the receivers' bind host and the
// gRPC port: the bind host when it names one address or host (an IPv6
// address in brackets), 127.0.0.1 when it is empty or a wildcard address
// (0.0.0.0, ::), which no collector can send to.
std::string collectorOTLPEndpoint(std::string_view bind_host, int grpc_port);

class Supervisor final : public Control {
 public:
  // The store must outlive the supervisor.
  Supervisor(storage::CollectorStatusStore& store, Options opts);
  // Shuts down (see `Shutdown`).
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // True from the moment `Start` accepts the id until its collector is
  // finished (also while it starts or waits to be restarted).
  bool IsRunning(const std::string& id) override;
  // Fails with the store's error for an unknown id, kErrNotSupervisable
  // (`collector kind is not locally supervised: "remote"`),
  // kErrAlreadyRunning, kErrShuttingDown, or
  // `spawn collector "<id>": <cause>` when the process cannot be started
  // (the collector is then "errored" with the cause as its last error).
  Status Start(const std::string& id) override;
  // Stops the collector and waits until it is gone; kErrNotRunning when no
  // collector of that id is supervised.
  Status Stop(const std::string& id) override;
  // Stops the collector when it runs, then starts it.
  Status Restart(const std::string& id) override;
  // Refuses new starts, waits for the starts in flight, then stops every
  // collector in turn. Later calls do nothing more.
  void Shutdown();

  const Options& options() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::unique_ptr<Supervisor> New(storage::CollectorStatusStore& store, Options opts);

}  // namespace skerrywick::supervisor
