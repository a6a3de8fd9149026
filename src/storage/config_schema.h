// A stand-in for the collector kinds' configuration schemas, which are built
// on another branch together with the pull sources' (the same header name and
// the same function). It knows the four kinds and fills the defaults that the
// supervisor reads, and checks nothing else. The real module replaces this
// file whole when it lands.
#pragma once
#include <string_view>
#include <nlohmann/json.hpp>
#include "common/error.h"
#include "common/strings.h"
#include "storage/store.h"
namespace skerrywick::storage {
using ConfigMap = nlohmann::json;
inline common::Result<ConfigMap> validateCollectorConfig(std::string_view kind, const ConfigMap& config) {
  if (kind != "push" && kind != "scrape" && kind != "docker" && kind != "remote")
    return common::Fail(common::Error(kErrInvalidCollector, common::Cat("invalid collector: unknown kind ", common::Quote(kind), " (known: docker, push, remote, scrape)")));
  ConfigMap out = config.is_null() ? ConfigMap::object() : config;
  if (!out.is_object()) return common::Fail(common::Error(kErrInvalidCollector, "invalid collector: config"));
  if (kind != "remote" && !out.contains("autoStart")) out["autoStart"] = false;
  if (kind == "push") { if (!out.contains("grpcEndpoint")) out["grpcEndpoint"] = "localhost:4319"; if (!out.contains("httpEndpoint")) out["httpEndpoint"] = "localhost:4320"; }
  if (kind == "scrape") { if (!out.contains("targets")) return common::Fail(common::Error(kErrInvalidCollector, "invalid collector: missing required config field \"targets\" for kind \"scrape\"")); if (!out.contains("scrapeInterval")) out["scrapeInterval"]="15s"; if (!out.contains("metricsPath")) out["metricsPath"]="/metrics"; if (!out.contains("job")) out["job"]="skerrywick-scrape"; }
  if (kind == "docker") { if (!out.contains("socket")) return common::Fail(common::Error(kErrInvalidCollector, "invalid collector: missing required config field \"socket\" for kind \"docker\"")); if (!out.contains("statsInterval")) out["statsInterval"]="10s"; if (!out.contains("logGlob")) out["logGlob"]="/var/lib/docker/containers/*/*-json.log"; }
  if (kind == "remote") { if (!out.contains("verifyTLS")) out["verifyTLS"] = true; if (!out.contains("caFile")) out["caFile"] = ""; }
  return out;
}
}  // namespace skerrywick::storage
