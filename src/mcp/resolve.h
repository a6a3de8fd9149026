// Finding the backend: the base URL of its HTTP API.
//
// In order: the command-line value, SKERRYWICK_BACKEND_URL, the port files of
// the candidate folders (the first whose backend answers its health route),
// then the development default. Every step logs one line saying where the
// URL came from; user information and query parts of URLs are never logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "discovery/port_file.h"

namespace skerrywick::mcp {

// The last resort, also named in the command-line usage text.
inline constexpr const char* kDevDefaultURL = "http://localhost:9696";

struct ResolveOptions {
  std::string Flag;                                 // the --backend-url value; empty when not given
  discovery::LookupFunc Lookup;                     // the environment; absent finds nothing
  std::string Home;                                 // the home folder; empty when unknown
  std::function<bool(const std::string&)> Probe;    // absent: httpProbe
  std::function<void(std::string_view)> Logf;       // one diagnostic line; absent: the process log
};

// Never fails: without anything better it returns kDevDefaultURL.
std::string ResolveBackendURL(const ResolveOptions& opts);

// True when GET `baseURL`/api/health answers 200 within 2 seconds.
bool httpProbe(const std::string& baseURL);

}  // namespace skerrywick::mcp
