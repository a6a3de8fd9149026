// The pull-source types' schemas and the checks of their configurations.
#include "common/strings.h"
#include "common/url.h"
#include "storage/pull_sources.h"
#include "storage/store.h"

namespace skerrywick::storage {

using common::Cat;
using common::Error;
using common::Fail;
using common::Quote;
using nlohmann::json;

Result<json> httpURL(const json& v) {
  std::string t = trimmedText(v);
  if (t.empty()) return Fail("must not be blank");
  auto u = common::ParseURL(t);
  if (!u) return Fail(Cat("must be a valid URL: ", u.error().message()));
  std::string scheme = common::AsciiLower(u->scheme);
  if (scheme != "http" && scheme != "https") {
    return Fail(Cat("must be an absolute http:// or https:// URL (e.g. http://", t, "/metrics)"));
  }
  // A reference whose parsed host is empty is rejected here, even after its scheme passed.
  if (u->host.empty()) return Fail("must include a host");
  return json(u->String());
}

Result<json> nonEmptyPaths(const json& v) {
  json out = json::array();
  // The check stops at the first blank element, so ["a", " "] fails; each kept element is the
  // trimmed text.
  for (const auto& item : v) {
    std::string t = trimmedText(item);
    if (t.empty()) return Fail("paths must not contain a blank entry");
    out.push_back(std::move(t));
  }
  // An empty list passes the loop untouched and fails only here.
  if (out.empty()) return Fail("must list at least one path");
  return out;
}

Result<json> startPosition(const json& v) {
  std::string t = common::AsciiLower(trimmedText(v));
  // The message quotes the trimmed, lower-cased text, not the raw input: " Start " is reported as
  // "start".
  if (t != "end" && t != "beginning") return Fail(Cat("must be \"end\" or \"beginning\": ", Quote(t)));
  return json(std::move(t));
}

const SchemaTable& pullSourceSchemas() {
  // Built once on first use and never freed, so the returned reference stays valid for the whole
  // run. Each field entry reads as required flag, type, default and validator: the required url
  // and paths carry no default, and the docker booleans have no validator.
  static const auto* schemas = new SchemaTable{
      {"prometheus",
       {
           {"url", {true, FieldType::kString, std::nullopt, httpURL}},
           {"interval", {false, FieldType::kString, json("15s"), validDuration}},
           {"timeout", {false, FieldType::kString, json("10s"), validDuration}},
           {"job", {false, FieldType::kString, json("skerrywick-pull"), nonBlank}},
       }},
      {"file",
       {
           {"paths", {true, FieldType::kStringList, std::nullopt, nonEmptyPaths}},
           {"severity", {false, FieldType::kString, json("info"), nonBlank}},
           {"startAt", {false, FieldType::kString, json("end"), startPosition}},
           {"pollEvery", {false, FieldType::kString, json("2s"), validDuration}},
       }},
      {"docker",
       {
           {"socket", {false, FieldType::kString, json("unix:///var/run/docker.sock"), nonBlank}},
           {"nameFilter", {false, FieldType::kString, json(""), anyString}},
           {"severity", {false, FieldType::kString, json("info"), nonBlank}},
           {"stdout", {false, FieldType::kBool, json(true), nullptr}},
           {"stderr", {false, FieldType::kBool, json(true), nullptr}},
           {"discoverEvery", {false, FieldType::kString, json("15s"), validDuration}},
       }},
  };
  return *schemas;
}

std::vector<std::string> KnownPullSourceTypes() { return schemaNames(pullSourceSchemas()); }

Result<ConfigMap> validatePullSourceConfig(std::string_view type, const ConfigMap& config) {
  return validateNamed(pullSourceSchemas(), "type", type, config, kErrInvalidPullSource);
}

Result<PullSource> ValidatedPullSource(std::string_view name, std::string_view type, const ConfigMap& config) {
  std::string trimmed(common::TrimUnicodeSpace(name));
  // DB::CreatePullSource rejects a blank name, but this check falls back to "probe" so that a
  // nameless draft can still be validated.
  if (trimmed.empty()) trimmed = "probe";
  auto cfg = validatePullSourceConfig(type, config);
  if (!cfg) return Fail(cfg.error());
  PullSource s;
  s.Name = std::move(trimmed);
  s.Type = std::string(type);
  s.Config = std::move(*cfg);
  return s;
}

}  // namespace skerrywick::storage
