// What the API needs of the pull manager: resynchronisation after a change,
// stopping one source, and one-shot probes of unsaved definitions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "storage/pull_sources.h"

namespace skerrywick::pull {

// The answer of a probe. A target that cannot be reached is `ok` false with
// the reason as `summary`, not an error.
struct ProbeResult {
  bool ok = false;
  std::string summary;
  std::vector<std::string> detail;    // left out of the JSON when empty
  std::vector<std::string> warnings;  // left out of the JSON when empty
};

class Controller {
 public:
  virtual ~Controller() = default;
  // Reconciles the running runners with the stored records; fails only when
  // the records cannot be listed.
  virtual common::Status Sync() = 0;
  // Stops the source's runner if it runs (waiting for it to end) and writes
  // its status "idle".
  virtual void Stop(const std::string& id) = 0;
  // Tries an unsaved definition once: stores nothing, starts nothing. Ends
  // early when `ctx` is cancelled or at `deadline`. Fails only for an
  // unknown type.
  virtual common::Result<ProbeResult> Probe(const common::Context& ctx, std::chrono::steady_clock::time_point deadline,
                                            const storage::PullSource& source) = 0;
};

}  // namespace skerrywick::pull
