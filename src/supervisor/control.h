// What the API and the start-up ask of the collector supervisor
// (supervisor.h), as an interface so that API tests can stand in for it.
#pragma once

#include <string>

#include "common/error.h"

namespace skerrywick::supervisor {

using common::Status;

// Named errors of the supervisor, recognised anywhere in a chain of causes.
inline constexpr common::ErrorCode kErrAlreadyRunning{"collector already running"};
inline constexpr common::ErrorCode kErrNotRunning{"collector is not running"};
inline constexpr common::ErrorCode kErrNotSupervisable{"collector kind is not locally supervised"};
inline constexpr common::ErrorCode kErrShuttingDown{"collector supervisor is shutting down"};

class Control {
 public:
  virtual ~Control() = default;
  virtual bool IsRunning(const std::string& id) = 0;
  virtual Status Start(const std::string& id) = 0;
  virtual Status Stop(const std::string& id) = 0;
  virtual Status Restart(const std::string& id) = 0;
};

}  // namespace skerrywick::supervisor
