// The pull sources of the built-in collector ("local") as the API shows
// them: the pull-source routes and the collectors' views use these.
#pragma once

#include <string>
#include <vector>

#include "common/json_writer.h"
#include "pull/controller.h"
#include "storage/pull_sources.h"

namespace skerrywick::api {

// One pull source as the API shows it: exactly the keys of the record
// (`lastError` and `lastPoll` left out when empty).
struct PullSourceView : storage::PullSource {
  PullSourceView() = default;
  explicit PullSourceView(storage::PullSource s) : storage::PullSource(std::move(s)) {}
};

// The reply of GET /api/collectors/local/sources.
struct PullSourcesResponse {
  std::vector<PullSourceView> Sources;  // [] when empty
  std::vector<std::string> Types;       // the known types, ascending
};

void WriteJson(common::JsonWriter& j, const PullSourceView& v);
// The reply of a probe.
struct ProbeResponse {
  pull::ProbeResult result;
};
void WriteJson(common::JsonWriter& j, const ProbeResponse& v);
void WriteJson(common::JsonWriter& j, const PullSourcesResponse& v);

}  // namespace skerrywick::api
