// What the tests of the real backend share: the program and its environment.
#pragma once

#include <map>
#include <string>

#include "support/process.h"

namespace skerrywick::testing {

inline std::string BackendBinary() { return BuildPath("apps/skerrywick-backend/skerrywick-backend"); }

// The data folder, and free ports for the API and both receivers.
inline std::map<std::string, std::string> BackendEnv(const std::string& data_dir) {
  return {{"DATA_DIR", data_dir},
          {"HTTP_API_PORT", std::to_string(FreePort())},
          {"OTLP_GRPC_PORT", std::to_string(FreePort())},
          {"OTLP_HTTP_PORT", std::to_string(FreePort())}};
}

}  // namespace skerrywick::testing
