// The AI provider's key, held in the backend's memory only.
//
// The key is never written to the database, a file or the log, no route
// returns it, and it is gone when the process ends. The settings routes set
// and clear it; the AI analysis route reads it.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/strings.h"

namespace skerrywick::api {

class AIKeyStore {
 public:
  // Keeps `key` without its surrounding white space; an empty key clears it.
  void Set(std::string_view key) {
    std::string trimmed(common::TrimSpace(key));
    std::unique_lock lock(mu_);
    key_.swap(trimmed);
  }
  void Clear() { Set({}); }
  std::string Get() const {
    std::shared_lock lock(mu_);
    return key_;
  }
  bool IsSet() const {
    std::shared_lock lock(mu_);
    return !key_.empty();
  }

 private:
  mutable std::shared_mutex mu_;
  std::string key_;
};

}  // namespace skerrywick::api
