/*
 * Validates collector configurations against per-kind schemas and reads stored configurations back
 * leniently. validateNamed finds a schema by name in a table, and validateAgainstSchema then
 * refuses unknown keys, coerces each given field to its declared type with coerceField, runs the
 * field's optional validator and fills in defaults, building a fresh object. encodeConfig and
 * decodeConfig convert between that object and its stored text. configText, configFlag,
 * configTextList and configDuration read stored values and fall back to a default on any mismatch.
 * collectorSchemas builds the collector table on first use and returns the same table afterwards.
 */
#include "storage/config_schema.h"

#include <cmath>
#include <limits>

#include "common/strings.h"
#include "common/time.h"
#include "storage/store.h"

namespace skerrywick::storage {

using common::Cat;
using common::Error;
using common::Fail;
using common::Quote;
using nlohmann::json;

namespace {

// Counts C0 controls (below 0x20) and DEL plus the C1 controls (0x7F through 0x9F); negative runes
// are not counted.
bool IsControl(int32_t r) { return (r >= 0 && r < 0x20) || (r >= 0x7F && r < 0xA0); }

// True when the text holds white space or a control character anywhere.
bool HasSpaceOrControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Advances by each decoded rune's byte length, so a multibyte character is tested as one code
    // point.
    auto [r, n] = common::DecodeRune(s, i);
    if (common::IsUnicodeSpace(r) || IsControl(r)) return true;
    i += static_cast<std::size_t>(n);
  }
  return false;
}

}  // namespace

Result<std::string> encodeConfig(const ConfigMap& config, std::string_view what) {
  try {
    // Indent -1 gives compact single-line text, and the replace handler substitutes invalid UTF-8
    // instead of throwing, so the catch only sees other failures of dump.
    return config.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(Cat("marshal ", what, ": ", common::WithoutLeadingTag(e.what())));
  }
}

std::optional<ConfigMap> decodeConfig(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value rather than a throw, which is how
  // non-JSON text becomes nullopt.
  auto config = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded()) return std::nullopt;
  if (config.is_null()) return json::object();
  return config;
}

Result<json> coerceField(std::string_view name, FieldType typ, const json& value) {
  switch (typ) {
    case FieldType::kString:
      if (value.is_string()) return value;
      return Fail(Cat("config field ", Quote(name), " must be a string"));
    case FieldType::kInt: {
      auto refuse = [&] { return Fail(Cat("config field ", Quote(name), " must be an integer")); };
      // nlohmann keeps non-negative parsed integers as unsigned, so a value such as
      // 9223372036854775808 is refused here rather than wrapped to a negative int64.
      if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return refuse();
        return json(static_cast<int64_t>(value.get<uint64_t>()));
      }
      if (value.is_number_integer()) return json(value.get<int64_t>());
      // A float is accepted only when whole, so 3.0 becomes 3 while 3.5, NaN or infinity is
      // refused; 2^63 is excluded because converting it to int64_t would overflow.
      if (value.is_number_float()) {
        double d = value.get<double>();
        // Whole and inside [-2^63, 2^63).
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
          return refuse();
        }
        return json(static_cast<int64_t>(d));
      }
      return refuse();
    }
    case FieldType::kBool:
      if (value.is_boolean()) return value;
      return Fail(Cat("config field ", Quote(name), " must be a boolean"));
    case FieldType::kStringList:
      if (!value.is_array()) return Fail(Cat("config field ", Quote(name), " must be an array of strings"));
      for (const auto& item : value) {
        if (!item.is_string()) return Fail(Cat("config field ", Quote(name), " must contain only strings"));
      }
      return value;
  }
  // Reached only for a FieldType value outside the four enumerators.
  return Fail(Cat("config field ", Quote(name), " has an unsupported schema type"));
}

Result<ConfigMap> validateAgainstSchema(const KindSchema& schema, std::string_view kind_label, const ConfigMap& config,
                                        const common::ErrorCode& sentinel) {
  // Each refusal carries the sentinel's code and starts with its text, so callers can recognise
  // the error kind.
  auto refuse = [&](const std::string& what) { return Fail(Error(sentinel, Cat(sentinel.text, ": ", what))); };
  // A static empty object lets a null config be referred to without building a copy on each call.
  static const json kEmpty = json::object();
  const json& given = config.is_null() ? kEmpty : config;
  if (!given.is_object()) return refuse("config must be an object");
  // This full pass runs before any field is coerced, so an unknown key is reported even when a
  // required field is also missing.
  for (const auto& [key, value] : given.items()) {
    if (!schema.contains(key)) {
      return refuse(Cat("unknown config field ", Quote(key), " for kind ", Quote(kind_label)));
    }
  }
  json out = json::object();
  // The schema is a std::map, so fields are checked in ascending name order; for scrape with a bad
  // scrapeInterval and no targets, the scrapeInterval fault is reported first.
  for (const auto& [name, field] : schema) {
    auto it = given.find(name);
    if (it == given.end()) {
      if (field.required) {
        return refuse(Cat("missing required config field ", Quote(name), " for kind ", Quote(kind_label)));
      }
      // The default is stored as given and never passes through the validator.
      if (field.def) out[name] = *field.def;
      continue;
    }
    auto coerced = coerceField(name, field.typ, *it);
    // coerceField's message already names the field, so it is used whole after the sentinel
    // prefix.
    if (!coerced) return refuse(coerced.error().message());
    if (!field.validate) {
      out[name] = std::move(*coerced);
      continue;
    }
    auto checked = field.validate(*coerced);
    // Validator reasons lack the field name, so it is inserted, giving for example `config field
    // "job" must not be blank`.
    if (!checked) return refuse(Cat("config field ", Quote(name), " ", checked.error().message()));
    out[name] = std::move(*checked);
  }
  return out;
}

// get_ref requires `v` to hold a string, which the validators can rely on because they run only
// after coercion.
std::string trimmedText(const json& v) { return std::string(common::TrimUnicodeSpace(v.get_ref<const std::string&>())); }

Result<json> nonBlank(const json& v) {
  std::string t = trimmedText(v);
  if (t.empty()) return Fail("must not be blank");
  return json(std::move(t));
}

Result<json> anyString(const json& v) { return json(trimmedText(v)); }

Result<json> nonEmptyEndpoint(const json& v) {
  std::string t = trimmedText(v);
  if (t.empty()) return Fail("must not be blank");
  if (HasSpaceOrControl(t)) return Fail(Cat("must not contain whitespace: ", Quote(t)));
  return json(std::move(t));
}

Result<json> nonEmptyEndpoints(const json& v) {
  // An empty array is refused before any item is looked at; the result is rebuilt from the trimmed
  // items.
  if (v.empty()) return Fail("must list at least one target");
  json out = json::array();
  for (const auto& item : v) {
    std::string t = trimmedText(item);
    if (t.empty()) return Fail("targets must not contain a blank entry");
    if (HasSpaceOrControl(t)) return Fail(Cat("target must not contain whitespace: ", Quote(t)));
    out.push_back(std::move(t));
  }
  return out;
}

Result<json> leadingSlashPath(const json& v) {
  std::string t = trimmedText(v);
  // The check follows trimming, so " /metrics" is accepted and stored as "/metrics".
  if (!t.starts_with("/")) return Fail(Cat("must start with '/': ", Quote(t)));
  return json(std::move(t));
}

Result<json> validDuration(const json& v) {
  std::string t = trimmedText(v);
  // The trimmed text is stored rather than the parsed span, so "15s" stays "15s"; "0s" parses but
  // is refused as not positive.
  auto d = common::ParseDuration(t);
  if (!d) return Fail(Cat("must be a valid duration (e.g. 15s): ", Quote(t)));
  if (d->count() <= 0) return Fail(Cat("must be a positive duration: ", Quote(t)));
  return json(std::move(t));
}

namespace {

// Returns null for a non-object config or an absent key, so the readers below accept any stored
// value.
const json* FindField(const ConfigMap& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

}  // namespace

std::string configText(const ConfigMap& config, std::string_view key, std::string_view def) {
  const auto* v = FindField(config, key);
  // An empty string counts as absent and yields `def`.
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return std::string(def);
}

bool configFlag(const ConfigMap& config, std::string_view key, bool def) {
  const auto* v = FindField(config, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

std::vector<std::string> configTextList(const ConfigMap& config, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = FindField(config, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

common::Duration configDuration(const ConfigMap& config, std::string_view key, common::Duration def) {
  const auto* v = FindField(config, key);
  if (!v || !v->is_string()) return def;
  auto d = common::ParseDuration(v->get_ref<const std::string&>());
  // Text that does not parse, or parses to zero or less, yields `def`.
  return d && d->count() > 0 ? *d : def;
}

std::vector<std::string> schemaNames(const SchemaTable& table) {
  std::vector<std::string> out;
  // std::map iteration makes the names come out in ascending byte order.
  for (const auto& [name, schema] : table) out.push_back(name);
  return out;
}

Result<ConfigMap> validateNamed(const SchemaTable& table, std::string_view noun, std::string_view name,
                                const ConfigMap& config, const common::ErrorCode& sentinel) {
  auto it = table.find(name);
  if (it == table.end()) {
    // Known names are listed, for example `(known: docker, push, remote, scrape)`.
    return Fail(Error(sentinel, Cat(sentinel.text, ": unknown ", noun, " ", Quote(name), " (known: ",
                                    common::Join(schemaNames(table), ", "), ")")));
  }
  return validateAgainstSchema(it->second, name, config, sentinel);
}

const SchemaTable& collectorSchemas() {
  // Each field entry is required flag, type, default and validator; the table is built once under
  // thread-safe static initialisation and is never destroyed, so it stays valid through program
  // shutdown.
  static const auto* schemas = new SchemaTable{
      {"push",
       {
           {"grpcEndpoint", {false, FieldType::kString, json("localhost:4319"), nonEmptyEndpoint}},
           {"httpEndpoint", {false, FieldType::kString, json("localhost:4320"), nonEmptyEndpoint}},
           {"autoStart", {false, FieldType::kBool, json(false), nullptr}},
       }},
      {"scrape",
       {
           {"targets", {true, FieldType::kStringList, std::nullopt, nonEmptyEndpoints}},
           {"scrapeInterval", {false, FieldType::kString, json("15s"), validDuration}},
           {"metricsPath", {false, FieldType::kString, json("/metrics"), leadingSlashPath}},
           {"job", {false, FieldType::kString, json("skerrywick-scrape"), nonBlank}},
           {"autoStart", {false, FieldType::kBool, json(false), nullptr}},
       }},
      {"docker",
       {
           {"socket", {true, FieldType::kString, std::nullopt, nonBlank}},
           {"statsInterval", {false, FieldType::kString, json("10s"), validDuration}},
           {"logGlob", {false, FieldType::kString, json("/var/lib/docker/containers/*/*-json.log"), nonBlank}},
           {"autoStart", {false, FieldType::kBool, json(false), nullptr}},
       }},
      {"remote",
       {
           {"endpoint", {true, FieldType::kString, std::nullopt, nonEmptyEndpoint}},
           {"token", {true, FieldType::kString, std::nullopt, nonBlank}},
           {"verifyTLS", {false, FieldType::kBool, json(true), nullptr}},
           {"caFile", {false, FieldType::kString, json(""), anyString}},
       }},
  };
  return *schemas;
}

std::vector<std::string> KnownCollectorKinds() { return schemaNames(collectorSchemas()); }

Result<ConfigMap> validateCollectorConfig(std::string_view kind, const ConfigMap& config) {
  // Passes "kind" as the noun, so an unknown kind reads `invalid collector: unknown kind "x"
  // (known: ...)`.
  return validateNamed(collectorSchemas(), "kind", kind, config, kErrInvalidCollector);
}

}  // namespace skerrywick::storage
