// Pull sources: targets that the backend's built-in collector ("local")
// fetches by itself: a Prometheus endpoint to scrape ("prometheus"), log files
// to tail ("file") or the Docker daemon whose container logs it follows
// ("docker").
//
// This header holds the record, the three types' configuration schemas and
// the checks of an unsaved definition. The records' store operations are the
// `PullSourceStore` interface (store.h), which `DB` implements.
//
// Configuration fields by type (all optional unless marked; defaults in
// brackets):
//   prometheus: url (required, an absolute http:// or https:// URL, stored
//     normalised), interval ["15s"], timeout ["10s"], job ["skerrywick-pull"]
//   file: paths (required, a non-empty list of path patterns), severity
//     ["info"], startAt ("end" or "beginning") ["end"], pollEvery ["2s"]
//   docker: socket ["unix:///var/run/docker.sock"], nameFilter [""],
//     severity ["info"], stdout [true], stderr [true], discoverEvery ["15s"]
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "storage/config_schema.h"

namespace skerrywick::storage {

using common::Time;

struct PullSource {
  std::string ID;    // random UUID, fixed at creation
  std::string Name;  // trimmed, never empty in a stored record
  std::string Type;  // "prometheus", "file" or "docker"; fixed at creation
  ConfigMap Config = ConfigMap::object();
  bool Enabled = false;
  std::string Status;     // "idle", "running" or "errored"
  std::string LastError;  // empty when the last status write carried none
  std::optional<Time> LastPoll;
  Time CreatedAt{};
  // Creation time, then the time of the last update; status writes never
  // change it, so it serves as the record's revision.
  Time UpdatedAt{};
};

// The pull-source types by name.
const SchemaTable& pullSourceSchemas();
// "docker", "file", "prometheus".
std::vector<std::string> KnownPullSourceTypes();

// The normalised configuration of a source of `type` (compared exactly), or
// an error recognised as kErrInvalidPullSource, e.g.
// `invalid pull source: unknown type "Docker" (known: docker, file, prometheus)`.
Result<ConfigMap> validatePullSourceConfig(std::string_view type, const ConfigMap& config);

// An unsaved definition checked as creation would check it: a record holding
// only the trimmed name ("probe" when blank), the type and the normalised
// configuration. Nothing is stored.
Result<PullSource> ValidatedPullSource(std::string_view name, std::string_view type, const ConfigMap& config);

// The validators of the pull-source fields (see config_schema.h for the
// shared ones).
//   httpURL: the trimmed text parsed as a URL reference, which must be an
//     absolute http or https URL with a host; returns it written again with
//     the scheme in lower case and unsafe characters percent-encoded.
//   nonEmptyPaths: each element trimmed; none may be blank, one is required.
//   startPosition: the trimmed, lower-cased text: "end" or "beginning".
Result<nlohmann::json> httpURL(const nlohmann::json& v);
Result<nlohmann::json> nonEmptyPaths(const nlohmann::json& v);
Result<nlohmann::json> startPosition(const nlohmann::json& v);

}  // namespace skerrywick::storage
