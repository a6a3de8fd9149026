/*
 * Picks the backend base URL from a fixed order of sources and returns the first that applies. The
 * environment, probe and logging hooks of ResolveOptions each fall back to the process environment
 * lookup result, httpProbe or the process log when absent.
 */
#include "mcp/resolve.h"

#include "common/log.h"
#include "common/strings.h"
#include "mcp/http_client.h"

namespace skerrywick::mcp {

std::string ResolveBackendURL(const ResolveOptions& opts) {
  auto log = [&](const std::string& line) {
    if (opts.Logf) {
      opts.Logf(line);
    } else {
      common::Log(line);
    }
  };
  auto probe = [&](const std::string& url) { return opts.Probe ? opts.Probe(url) : httpProbe(url); };

  // The command-line value is returned without probing.
  if (!opts.Flag.empty()) {
    log("Backend URL from --backend-url: " + RedactURL(opts.Flag));
    return opts.Flag;
  }
  constexpr const char* kEnvName = "SKERRYWICK_BACKEND_URL";
  if (opts.Lookup) {
    // A set but empty variable counts as unset and falls through to the port files.
    if (auto v = opts.Lookup(kEnvName); v && !v->empty()) {
      log(common::Cat("Backend URL from ", kEnvName, ": ", RedactURL(*v)));
      return *v;
    }
  }
  // Candidates are probed in order; a silent one is logged and skipped, and the first that answers
  // wins.
  for (const auto& c : discovery::Candidates(discovery::CandidateDirs(opts.Lookup, opts.Home))) {
    if (probe(c.URL)) {
      log(common::Cat("Backend URL from port file in ", c.Dir, ": ", c.URL));
      return c.URL;
    }
    log(common::Cat("Port file in ", c.Dir, " names ", c.URL, ", but no backend answered there"));
  }
  log(common::Cat("No port file found; using the dev default ", kDevDefaultURL));
  return kDevDefaultURL;
}

bool httpProbe(const std::string& baseURL) {
  // A fresh client per probe with a 2-second timeout; the body is never read, and a transport
  // failure counts as no answer.
  CurlHttpClient client(std::chrono::seconds(2));
  auto r = client.Get(baseURL + "/api/health", /*read_body=*/false);
  return r && r->Status == 200;
}

}  // namespace skerrywick::mcp
