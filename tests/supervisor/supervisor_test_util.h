// Helpers of the supervisor tests: the stand-in collector executable and the
// records it leaves, a store of collector records in memory, and waiting
// with a deadline.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "storage/store.h"
#include "support/process.h"
#include "support/scoped.h"

namespace skerrywick::supervisor::testing {

using namespace std::chrono_literals;
using skerrywick::testing::ReadFile;
using skerrywick::testing::ScopedEnv;
using skerrywick::testing::TempDir;

// Polls `pred` every 10 ms until it holds or `timeout` has passed.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Whether no process of that id runs any more (gone, or a zombie nobody has
// reaped yet).
inline bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The stand-in collector (stand_in_collector.sh) and the folder of its
// records, handed to it through SKW_STANDIN_DIR for the life of the object.
class StandIn {
 public:
  StandIn() : env_("SKW_STANDIN_DIR", dir_.path()) {}

  static std::string Binary() { return SKW_STANDIN_COLLECTOR; }
  const std::string& dir() const { return dir_.path(); }

  // What the collector `id` does at its next starts.
  void SetMode(const std::string& id, const std::string& mode) const {
    std::ofstream(dir_.File(id + ".mode")) << mode << "\n";
  }

  // The process ids of the completed start records of `id`, in no order.
  std::vector<pid_t> Starts(const std::string& id) const { return PidsWith(id, ".start"); }
  // The process ids of `id` that ended on SIGTERM and left their marker.
  std::vector<pid_t> Terminated(const std::string& id) const { return PidsWith(id, ".term"); }

  // Waits until `id` has `n` start records and returns their pids.
  std::vector<pid_t> WaitForStarts(const std::string& id, size_t n, std::chrono::milliseconds timeout = 20s) const {
    std::vector<pid_t> pids;
    WaitUntil([&] { return (pids = Starts(id)).size() >= n; }, timeout);
    return pids;
  }

  std::string Record(const std::string& id, pid_t pid, const std::string& ext) const {
    return ReadFile(dir_.File(id + "." + std::to_string(pid) + ext));
  }
  std::vector<std::string> Lines(const std::string& id, pid_t pid, const std::string& ext) const {
    std::vector<std::string> out;
    std::istringstream in(Record(id, pid, ext));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::map<std::string, std::string> Env(const std::string& id, pid_t pid) const {
    std::map<std::string, std::string> env;
    for (const auto& line : Lines(id, pid, ".env")) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

 private:
  std::vector<pid_t> PidsWith(const std::string& id, const std::string& ext) const {
    std::vector<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (!name.starts_with(id + ".") || !name.ends_with(ext)) continue;
      std::string mid = name.substr(id.size() + 1, name.size() - id.size() - 1 - ext.size());
      if (!mid.empty() && mid.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(mid));
    }
    return pids;
  }

  TempDir dir_;
  ScopedEnv env_;
};

// Collector records in memory, with every status write kept.
class FakeStatusStore : public storage::CollectorStatusStore {
 public:
  struct StatusWrite {
    std::string status;
    std::string last_error;
  };

  void Put(storage::Collector c) {
    std::lock_guard lock(mu_);
    collectors_[c.ID] = std::move(c);
  }
  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    collectors_.erase(id);
  }

  common::Result<storage::Collector> GetCollector(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = collectors_.find(id);
    if (it == collectors_.end()) return common::Fail(storage::CollectorNotFound(id));
    return it->second;
  }
  common::Status SetCollectorStatus(const std::string& id, const std::string& status,
                                    const std::string& last_error) override {
    std::lock_guard lock(mu_);
    writes_[id].push_back({status, last_error});
    cv_.notify_all();
    auto it = collectors_.find(id);
    if (it == collectors_.end()) return common::Fail(storage::CollectorNotFound(id));
    it->second.Status = status;
    it->second.LastError = last_error;
    return {};
  }

  std::vector<StatusWrite> Writes(const std::string& id) {
    std::lock_guard lock(mu_);
    return writes_[id];
  }
  std::vector<std::string> Statuses(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& w : Writes(id)) out.push_back(w.status);
    return out;
  }
  StatusWrite Last(const std::string& id) {
    auto w = Writes(id);
    return w.empty() ? StatusWrite{} : w.back();
  }
  // Waits until the last status written for `id` is `status`.
  bool WaitForStatus(const std::string& id, const std::string& status, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return !writes_[id].empty() && writes_[id].back().status == status; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, storage::Collector> collectors_;
  std::map<std::string, std::vector<StatusWrite>> writes_;
};

inline storage::Collector MakeCollector(const std::string& id, const std::string& kind, nlohmann::json config) {
  storage::Collector c;
  c.ID = id;
  c.Name = id;
  c.Kind = kind;
  c.Config = std::move(config);
  c.Status = "stopped";
  return c;
}

// A push collector with its default configuration.
inline storage::Collector PushCollector(const std::string& id) {
  return MakeCollector(id, "push",
                       {{"autoStart", false}, {"grpcEndpoint", "localhost:4319"}, {"httpEndpoint", "localhost:4320"}});
}

}  // namespace skerrywick::supervisor::testing
