/*
 * Runs collector processes and keeps them running. Start reads the collector from the store,
 * registers a Child under its id, spawns the process through the Runner and hands the Child to a
 * detached monitor thread. The monitor waits on the process and restarts it after a backoff, up to
 * the restart limit. Stop marks the Child stopping, signals its current process (killing it after
 * the grace) and waits for the monitor to finish it. Shared state lives in one State behind one
 * mutex, and status writes to the store never fail an operation.
 */
#include "supervisor/supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/env.h"
#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"
#include "netutil/listener.h"
#include "supervisor/config.h"

namespace skerrywick::supervisor {

using common::Cat;
using common::Fail;
using common::Log;
using common::Quote;

namespace {

constexpr std::string_view kRenderDirName = "skerrywick-collector-configs";

// One supervised collector, from its start until it is finished.
struct Child {
  // done_future is taken from done here, so any number of stoppers can wait on the one completion
  // that finish fulfils.
  explicit Child(std::string id) : id(std::move(id)), done_future(done.get_future().share()) {}

  const std::string id;
  common::Context ctx;  // cancelled by a stop: ends a pending restart wait
  // Guarded by State::mu.
  std::shared_ptr<Handle> handle;
  // Set by Stop and never cleared; Start and the monitor check it under the lock before each new
  // process, so none starts after a stop.
  bool stopping = false;
  // Reset by adopt for each new handle, so a process adopted after Stop read the older handle is
  // still signalled, by the monitor.
  bool handle_signalled = false;  // the current handle was taken by a stopper
  // Fires once, when the child is finished.
  std::promise<void> done;
  std::shared_future<void> done_future;
};

// Waits for `h` to end; kills it when it has not ended after `grace`.
Status waitWithTimeout(const std::shared_ptr<Handle>& h, std::chrono::nanoseconds grace) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;
  };
  auto slot = std::make_shared<Slot>();
  std::thread waiter([h, slot] {
    Status st = h->Wait();
    std::lock_guard lock(slot->mu);
    slot->result = std::move(st);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  // On timeout the lock is released before Kill so the waiter can store its result meanwhile;
  // after that the wait has no limit.
  if (!slot->cv.wait_for(lock, grace, [&] { return slot->result.has_value(); })) {
    lock.unlock();
    (void)h->Kill();
    lock.lock();
    slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  }
  Status out = *slot->result;
  lock.unlock();
  waiter.join();
  return out;
}

}  // namespace

Options withDefaults(Options o) {
  if (o.RenderDir.empty()) {
    // Without a TMPDIR value from NonEmptyEnv this gives /tmp/skerrywick-collector-configs.
    std::string tmp = common::NonEmptyEnv("TMPDIR").value_or("/tmp");
    o.RenderDir = common::JoinPath({tmp, kRenderDirName});
  }
  if (o.StopGrace.count() <= 0) o.StopGrace = kDefaultStopGrace;
  if (o.RestartBackoff.count() <= 0) o.RestartBackoff = kDefaultRestartBackoff;
  // Only 0 means the default; a negative value passes through and disables restarts in monitor.
  if (o.MaxRestarts == 0) o.MaxRestarts = kDefaultMaxRestarts;
  if (!o.Runner) o.Runner = std::make_shared<ExecRunner>();
  return o;
}

bool supervisable(std::string_view kind) { return kind == "push" || kind == "docker" || kind == "scrape"; }

std::string collectorOTLPEndpoint(std::string_view bind_host, int grpc_port) {
  std::string host(bind_host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  bool wildcard = host.empty() || (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr == INADDR_ANY) ||
                  (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6));
  if (wildcard) host = "127.0.0.1";
  return netutil::JoinHostPort(host, std::to_string(grpc_port));
}

// Everything the monitors share with the supervisor; they hold it, so that a
// monitor finishing after the supervisor object is gone touches nothing freed.
struct Supervisor::State {
  State(storage::CollectorStatusStore& store, Options opts) : store(store), opts(std::move(opts)) {}

  storage::CollectorStatusStore& store;
  const Options opts;

  std::mutex mu;
  std::condition_variable cv;  // starts in flight reaching zero
  std::map<std::string, std::shared_ptr<Child>> children;
  bool shutting_down = false;
  // Raised before Start reads the store and lowered by its guard on every return, so Shutdown can
  // wait until no Start can still insert a child.
  int starts_in_flight = 0;

  // Store errors (a collector deleted meanwhile, a closed store) change
  // nothing about the process, so they are ignored.
  void setStatus(const std::string& id, std::string_view status, const std::string& last_error) {
    (void)store.SetCollectorStatus(id, std::string(status), last_error);
  }

  Result<std::shared_ptr<Handle>> startProcess(const storage::Collector& c) {
    auto spec = materialize(opts.Binary, opts.ConfigDir, opts.OTLPEndpoint, opts.RenderDir, c);
    if (!spec) return Fail(spec.error());
    return opts.Runner->Start(*spec);
  }

  // Makes `h` the child's current process. Returns whether the child is
  // stopping (a stop came while the process was being started).
  bool adopt(Child& child, std::shared_ptr<Handle> h) {
    std::lock_guard lock(mu);
    child.handle = std::move(h);
    child.handle_signalled = false;
    return child.stopping;
  }

  // Removes the child from the table (when it is still its id's child) and
  // fires its done signal.
  void finish(const std::shared_ptr<Child>& child) {
    {
      std::lock_guard lock(mu);
      auto it = children.find(child->id);
      if (it != children.end() && it->second == child) children.erase(it);
    }
    // Both happen after the erase, so a Stop woken by done finds the id already gone; the cancel
    // also ends a pending backoff wait.
    child->ctx.Cancel();
    child->done.set_value();
  }

  void monitor(const std::shared_ptr<Child>& child, const storage::Collector& c);
};

void Supervisor::State::monitor(const std::shared_ptr<Child>& child, const storage::Collector& c) {
  // With MaxRestarts 5, the sixth unexpected exit finds restarts at 5 and leaves the collector
  // errored.
  int restarts = 0;
  for (;;) {
    std::shared_ptr<Handle> h;
    bool end_now = false;
    {
      std::lock_guard lock(mu);
      h = child->handle;
      // A process started after a stop was requested: nobody else signals it.
      if (child->stopping && !child->handle_signalled) {
        child->handle_signalled = true;
        end_now = true;
      }
    }
    if (end_now) {
      (void)h->Signal();
      (void)waitWithTimeout(h, opts.StopGrace);
      break;
    }

    // A concurrent Stop waits on the same handle; the handle's single wait gives both the same
    // result.
    Status exit = h->Wait();
    {
      std::lock_guard lock(mu);
      // A stop during the wait means the exit was asked for: no status is written and no restart
      // follows.
      if (child->stopping) break;
    }
    // A success status means exit status 0, which still counts as unexpected; an error names the
    // exit status or signal.
    std::string reason =
        exit ? std::string("collector exited unexpectedly") : Cat("collector crashed: ", exit.error().message());
    Log(Cat("[supervisor] collector ", Quote(child->id), " ", reason, " (restart ", restarts, "/", opts.MaxRestarts,
            ")"));
    if (opts.MaxRestarts <= 0 || restarts >= opts.MaxRestarts) {
      setStatus(child->id, storage::kCollectorErrored, reason);
      break;
    }
    setStatus(child->id, storage::kCollectorStarting, reason);
    // A false result ends the loop without another start, as when a stop cancels ctx.
    if (!child->ctx.WaitFor(opts.RestartBackoff)) break;
    {
      std::lock_guard lock(mu);
      // Rechecked because a stop may arrive after the backoff but before the spawn.
      if (child->stopping) break;
    }
    // The record that Start read: a configuration changed since then takes
    // effect at the next Start or Restart.
    auto started = startProcess(c);
    // A failed respawn is final: the collector is left errored with the spawn error.
    if (!started) {
      setStatus(child->id, storage::kCollectorErrored, started.error().message());
      break;
    }
    pid_t pid = (*started)->Pid();
    // When a stop raced the spawn, no running status is written; the next pass signals the new
    // process.
    if (!adopt(*child, std::move(*started))) {
      setStatus(child->id, storage::kCollectorRunning, "");
      Log(Cat("[supervisor] collector ", Quote(child->id), " restarted, pid=", static_cast<int64_t>(pid)));
    }
    ++restarts;
  }
  finish(child);
}

Supervisor::Supervisor(storage::CollectorStatusStore& store, Options opts)
    : state_(std::make_shared<State>(store, withDefaults(std::move(opts)))) {}

Supervisor::~Supervisor() { Shutdown(); }

std::unique_ptr<Supervisor> New(storage::CollectorStatusStore& store, Options opts) {
  return std::make_unique<Supervisor>(store, std::move(opts));
}

const Options& Supervisor::options() const { return state_->opts; }

bool Supervisor::IsRunning(const std::string& id) {
  std::lock_guard lock(state_->mu);
  return state_->children.contains(id);
}

Status Supervisor::Start(const std::string& id) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // Refused before counting in flight, so Shutdown never waits on a start it refused.
    if (s.shutting_down) return Fail(kErrShuttingDown);
    ++s.starts_in_flight;
  }
  struct InFlight {
    State& s;
    // Runs on every return below, including early failures, and wakes Shutdown when the last start
    // leaves.
    ~InFlight() {
      std::lock_guard lock(s.mu);
      if (--s.starts_in_flight == 0) s.cv.notify_all();
    }
  } in_flight{s};

  auto c = s.store.GetCollector(id);
  if (!c) return Fail(c.error());
  if (!supervisable(c->Kind)) {
    return Fail(common::Error(kErrNotSupervisable, Cat(kErrNotSupervisable.text, ": ", Quote(c->Kind))));
  }
  auto child = std::make_shared<Child>(id);
  {
    std::lock_guard lock(s.mu);
    // Checked under the lock, so of two concurrent Starts of one id exactly one registers.
    if (s.children.contains(id)) return Fail(kErrAlreadyRunning);
    s.children.emplace(id, child);
  }
  s.setStatus(id, storage::kCollectorStarting, "");

  // No process starts once a stop has been requested.
  Result<std::shared_ptr<Handle>> started = [&]() -> Result<std::shared_ptr<Handle>> {
    {
      std::lock_guard lock(s.mu);
      // A Stop that found the child before any handle existed set stopping; no process is spawned
      // after that.
      if (child->stopping) return Fail(common::Error(kErrNotRunning, "collector was stopped while starting"));
    }
    return s.startProcess(*c);
  }();
  if (!started) {
    // A stop while starting writes no errored status; Stop writes stopped once finish has run.
    if (!started.error().Is(kErrNotRunning)) s.setStatus(id, storage::kCollectorErrored, started.error().message());
    s.finish(child);
    if (started.error().Is(kErrNotRunning)) return Fail(started.error());
    return Fail(started.error().Wrap(Cat("spawn collector ", Quote(id))));
  }
  pid_t pid = (*started)->Pid();
  // A true result means Stop came during the spawn and saw no handle; the monitor signals this
  // process on its first pass.
  if (!s.adopt(*child, std::move(*started))) {
    s.setStatus(id, storage::kCollectorRunning, "");
    Log(Cat("[supervisor] collector ", Quote(id), " (", c->Kind, ") started, pid=", static_cast<int64_t>(pid)));
  }
  // The thread holds state_ by shared_ptr, so it may outlive the Supervisor; the moved-in record
  // is reused for every restart.
  std::thread([state = state_, child, collector = std::move(*c)] { state->monitor(child, collector); }).detach();
  return {};
}

Status Supervisor::Stop(const std::string& id) {
  State& s = *state_;
  std::shared_ptr<Child> child;
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(s.mu);
    auto it = s.children.find(id);
    if (it == s.children.end()) return Fail(kErrNotRunning);
    child = it->second;
    child->stopping = true;
    h = child->handle;
    // Marks this handle as taken so the monitor does not signal it a second time.
    if (h) child->handle_signalled = true;
  }
  child->ctx.Cancel();
  if (h) {
    (void)h->Signal();
    (void)waitWithTimeout(h, s.opts.StopGrace);
  }
  // Waits for finish, so the id is gone from the table when Stop returns.
  child->done_future.wait();
  // Written after done, so it follows the last status write of Start and the monitor.
  s.setStatus(id, storage::kCollectorStopped, "");
  Log(Cat("[supervisor] collector ", Quote(id), " stopped"));
  return {};
}

Status Supervisor::Restart(const std::string& id) {
  if (IsRunning(id)) {
    // kErrNotRunning is tolerated because the collector may finish between IsRunning and Stop.
    if (auto st = Stop(id); !st && !st.error().Is(kErrNotRunning)) return st;
  }
  return Start(id);
}

void Supervisor::Shutdown() {
  State& s = *state_;
  std::vector<std::string> ids;
  {
    std::unique_lock lock(s.mu);
    s.shutting_down = true;
    // After this wait every accepted Start has registered its child or given up, so the id list is
    // complete.
    s.cv.wait(lock, [&] { return s.starts_in_flight == 0; });
    for (const auto& [id, child] : s.children) ids.push_back(id);
  }
  // A child that finished meanwhile makes Stop fail with kErrNotRunning, which is ignored.
  for (const auto& id : ids) (void)Stop(id);
}

}  // namespace skerrywick::supervisor
