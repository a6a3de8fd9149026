// A stand-in for the collector supervisor in the collector route tests.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "supervisor/control.h"

namespace skerrywick::api::testing {

// Records every call; `running` is what IsRunning answers (unless answers
// are queued in `is_running_answers`), `errors` what an operation fails with
// for an id.
class FakeControl : public supervisor::Control {
 public:
  std::set<std::string> running;
  std::deque<bool> is_running_answers;
  std::map<std::string, common::Error> errors;
  std::vector<std::string> calls;  // "start id", "stop id", ...

  bool IsRunning(const std::string& id) override {
    std::lock_guard lock(mu_);
    calls.push_back("running? " + id);
    if (!is_running_answers.empty()) {
      bool answer = is_running_answers.front();
      is_running_answers.pop_front();
      return answer;
    }
    return running.contains(id);
  }
  common::Status Start(const std::string& id) override { return Call("start", id, true); }
  common::Status Stop(const std::string& id) override { return Call("stop", id, false); }
  common::Status Restart(const std::string& id) override { return Call("restart", id, true); }

 private:
  common::Status Call(const std::string& op, const std::string& id, bool runs_after) {
    std::lock_guard lock(mu_);
    calls.push_back(op + " " + id);
    if (auto it = errors.find(op + " " + id); it != errors.end()) return common::Fail(it->second);
    if (runs_after) running.insert(id);
    else running.erase(id);
    return {};
  }
  std::mutex mu_;
};

}  // namespace skerrywick::api::testing
