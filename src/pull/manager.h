// The pull manager: one runner per enabled pull source, and none for any
// other.
//
//   auto pm = pull::New(db, db, pull::Broadcasters{.Log = ..., .Metric = ...});
//   api->SetPullManager(pm.get());
//   pm->Sync();      // at start-up and after every change through the API
//   ...
//   pm->StopAll();   // at shutdown
//
// `Sync` lists the stored records and reconciles: a runner whose record was
// disabled or deleted is stopped (status "idle"); one whose record changed
// (a new UpdatedAt) is restarted with the new configuration; an enabled
// record without a runner is started (status "running", or "errored" with the
// reason when it cannot start). Whole `Sync` calls run one at a time, so
// concurrent changes always end with the runners that the last listing asks
// for. Stopping a runner waits until its thread has ended; every blocking step
// of a runner (a wait between passes, an HTTP transfer, a file being read)
// notices the stop at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/context.h"
#include "common/error.h"
#include "pull/controller.h"
#include "pull/sink.h"
#include "storage/store.h"

namespace skerrywick::pull {

struct ManagerOptions {
  SinkOptions sink;  // the status throttle of every runner's sink
};

class Manager : public Controller {
 public:
  Manager(storage::PullSourceStore& sources, storage::TelemetrySink& telemetry, Broadcasters bc,
          ManagerOptions options = {});
  ~Manager() override;  // StopAll
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Fails only with "list pull sources: ..." (nothing changes then).
  common::Status Sync() override;
  void Stop(const std::string& id) override;
  // Stops every runner for good; later starts fail with "pull manager is
  // shut down". Records keep their last status.
  void StopAll();
  int RunningCount() const;
  // By type: docker, file or prometheus; another type fails with
  // `unknown pull source type "<type>"`.
  common::Result<ProbeResult> Probe(const common::Context& ctx, std::chrono::steady_clock::time_point deadline,
                                    const storage::PullSource& source) override;

  // The revision (UpdatedAt) of the record a source's runner was started
  // from; empty when it does not run. For tests.
  std::optional<common::Time> RunningRevisionForTesting(const std::string& id) const;

  // The runner of a record (not started), or why it cannot run.
  common::Result<std::unique_ptr<Runner>> newRunner(const storage::PullSource& source);

 private:
  struct Handle {
    std::unique_ptr<common::Context> ctx;
    std::thread thread;
    common::Time revision{};  // UpdatedAt of the record it runs
  };

  common::Status start(const storage::PullSource& source);
  void stop(const std::string& id);
  bool isRunning(const std::string& id) const;
  std::unordered_map<std::string, common::Time> snapshotRunning() const;
  void setStatus(const std::string& id, const std::string& status, const std::string& error);

  storage::PullSourceStore& sources_;
  storage::TelemetrySink& telemetry_;
  const Broadcasters bc_;
  const ManagerOptions options_;

  std::mutex sync_mu_;  // one Sync at a time
  mutable std::mutex mu_;  // running_ and closed_
  std::unordered_map<std::string, Handle> running_;
  bool closed_ = false;
};

std::unique_ptr<Manager> New(storage::PullSourceStore& sources, storage::TelemetrySink& telemetry, Broadcasters bc,
                             ManagerOptions options = {});

}  // namespace skerrywick::pull
