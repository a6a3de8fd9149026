/*
 * Reconciles the stored pull sources with the runner threads, keeping one thread per enabled
 * record in running_ under mu_. Sync takes a snapshot of the running revisions, stops runners
 * whose record is gone or changed, and then starts those that are missing. start builds the runner
 * outside the lock and writes the status. It then rechecks closed_ and duplicates under the lock
 * before it launches the thread. stop and StopAll remove handles under the lock, then cancel and
 * join the threads outside it.
 */
#include "pull/manager.h"

#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "pull/docker.h"
#include "pull/prometheus.h"
#include "pull/tailer.h"

namespace skerrywick::pull {

using common::Cat;
using common::Fail;
using common::Quote;

namespace {

common::Error UnknownType(const std::string& type) { return common::Error(Cat("unknown pull source type ", Quote(type))); }

// Converts a result holding a concrete runner into one holding the Runner base, and passes any
// error through.
template <typename R>
common::Result<std::unique_ptr<Runner>> AsRunner(common::Result<std::unique_ptr<R>> r) {
  if (!r) return Fail(r.error());
  return std::unique_ptr<Runner>(std::move(*r));
}

}  // namespace

Manager::Manager(storage::PullSourceStore& sources, storage::TelemetrySink& telemetry, Broadcasters bc,
                 ManagerOptions options)
    : sources_(sources), telemetry_(telemetry), bc_(std::move(bc)), options_(std::move(options)) {}

Manager::~Manager() { StopAll(); }

std::unique_ptr<Manager> New(storage::PullSourceStore& sources, storage::TelemetrySink& telemetry, Broadcasters bc,
                             ManagerOptions options) {
  return std::make_unique<Manager>(sources, telemetry, std::move(bc), std::move(options));
}

// desired points into records, which stays alive until Sync returns.
common::Status Manager::Sync() {
  std::lock_guard serial(sync_mu_);
  auto records = sources_.ListPullSources();
  if (!records) return Fail(records.error().Wrap("list pull sources"));
  std::unordered_map<std::string, const storage::PullSource*> desired;
  for (const auto& r : *records) {
    if (r.Enabled) desired[r.ID] = &r;
  }
  // Works from a copy, because stop() erases from running_. A changed record is stopped here
  // without its status being set to idle. The loop below then starts it again, since it no longer
  // runs.
  for (const auto& [id, revision] : snapshotRunning()) {
    auto it = desired.find(id);
    if (it != desired.end() && it->second->UpdatedAt == revision) continue;
    stop(id);
    if (it == desired.end()) setStatus(id, "idle", "");
  }
  for (const auto& [id, record] : desired) {
    if (isRunning(id)) continue;
    if (auto st = start(*record); !st) {
      common::Log(Cat("pull: source ", Quote(record->Name), " (", record->Type, ") failed to start: ",
                      st.error().message()));
      setStatus(id, "errored", st.error().message());
    }
  }
  return {};
}

void Manager::Stop(const std::string& id) {
  stop(id);
  setStatus(id, "idle", "");
}

// All contexts are cancelled before any join, so the runners stop side by side and not one after
// another. closed_ makes every later start refuse.
void Manager::StopAll() {
  std::unordered_map<std::string, Handle> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taken.swap(running_);
  }
  for (auto& [id, h] : taken) h.ctx->Cancel();
  for (auto& [id, h] : taken) h.thread.join();
}

int Manager::RunningCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(running_.size());
}

common::Result<std::unique_ptr<Runner>> Manager::newRunner(const storage::PullSource& source) {
  // Each runner gets its own sink, bound to its record.
  auto sink = std::make_shared<Sink>(telemetry_, sources_, bc_, source, options_.sink);
  if (source.Type == "docker") return AsRunner(DockerLogFollower::New(std::move(sink)));
  if (source.Type == "file") return AsRunner(FileTailer::New(std::move(sink)));
  if (source.Type == "prometheus") return AsRunner(PromScraper::New(std::move(sink)));
  return Fail(UnknownType(source.Type));
}

common::Result<ProbeResult> Manager::Probe(const common::Context& ctx, std::chrono::steady_clock::time_point deadline,
                                           const storage::PullSource& source) {
  if (source.Type == "docker") return probeDocker(ctx, deadline, source);
  if (source.Type == "file") return probeFiles(source);
  if (source.Type == "prometheus") return probePrometheus(ctx, deadline, source);
  return Fail(UnknownType(source.Type));
}

common::Status Manager::start(const storage::PullSource& source) {
  auto runner = newRunner(source);
  if (!runner) return Fail(runner.error());
  // Run twice because mu_ is released while the status is written. A runner that already exists
  // counts as success.
  auto refused = [this, &source]() -> std::optional<common::Status> {
    if (closed_) return Fail("pull manager is shut down");
    if (running_.contains(source.ID)) return common::Status{};
    return std::nullopt;
  };
  {
    std::lock_guard lock(mu_);
    if (auto r = refused()) return *r;
  }
  // Written before the runner's first pass, which may report otherwise.
  setStatus(source.ID, "running", "");
  // The Context sits behind a unique_ptr, so ctx stays valid after the Handle is moved into the
  // map.
  Handle h{.ctx = std::make_unique<common::Context>(), .revision = source.UpdatedAt};
  common::Context* ctx = h.ctx.get();
  std::lock_guard lock(mu_);
  if (auto r = refused()) return *r;
  // Started under the lock, so no one finds the handle without its thread.
  h.thread = std::thread([r = std::move(*runner), ctx]() mutable { r->Run(*ctx); });
  running_.emplace(source.ID, std::move(h));
  return {};
}

// Cancels and joins outside mu_, so a slow runner does not block other callers of the manager.
void Manager::stop(const std::string& id) {
  std::optional<Handle> h;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;
    h = std::move(it->second);
    running_.erase(it);
  }
  h->ctx->Cancel();
  h->thread.join();
}

std::optional<common::Time> Manager::RunningRevisionForTesting(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return std::nullopt;
  return it->second.revision;
}

bool Manager::isRunning(const std::string& id) const {
  std::lock_guard lock(mu_);
  return running_.contains(id);
}

std::unordered_map<std::string, common::Time> Manager::snapshotRunning() const {
  std::unordered_map<std::string, common::Time> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, h] : running_) out.emplace(id, h.revision);
  return out;
}

// A failure to store the status is ignored.
void Manager::setStatus(const std::string& id, const std::string& status, const std::string& error) {
  (void)sources_.SetPullSourceStatus(id, status, error, std::nullopt);
}

}  // namespace skerrywick::pull
