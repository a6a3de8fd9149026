// Configuration schemas: the fields that a collector kind's (or a pull-source
// type's) configuration may hold, with their types, defaults, required flags
// and checks, and the walk that turns a configuration received as decoded
// JSON into the normalised configuration that is stored.
//
// The machinery is shared: pull sources (pull_sources.h) pass their own table
// of types, their own error kind and the type name in place of the kind.
//
//   auto cfg = storage::validateCollectorConfig("scrape", body["config"]);
//   // cfg: {"autoStart":false,"job":"skerrywick-scrape","metricsPath":"/metrics",
//   //       "scrapeInterval":"15s","targets":["localhost:9100"]}
//   // or an error recognised as kErrInvalidCollector:
//   //   invalid collector: config field "targets" must list at least one target
//
// The tables are built once on first use and only read afterwards, so any
// number of threads may validate at once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/time.h"

namespace skerrywick::storage {

using common::Result;

// A configuration: an object from field name to decoded JSON value. Its keys
// are kept in ascending byte order, so its compact text is the stored form.
using ConfigMap = nlohmann::json;

// The stored form of a configuration: its compact JSON text, bytes that are
// not UTF-8 replaced. A failure reads "marshal <what>: <reason>".
Result<std::string> encodeConfig(const ConfigMap& config, std::string_view what);
// A configuration read back from its stored text: the text null reads as an
// empty object; none when the text is not JSON.
std::optional<ConfigMap> decodeConfig(std::string_view text);

enum class FieldType { kString = 0, kInt = 1, kBool = 2, kStringList = 3 };

// A check of one coerced value: the normalised value, or the reason it is
// refused ("must not be blank"), which the walk puts after the field's name.
using FieldValidator = std::function<Result<nlohmann::json>(const nlohmann::json&)>;

struct FieldSchema {
  bool required = false;
  FieldType typ = FieldType::kString;
  std::optional<nlohmann::json> def;  // stored as it is when the field is absent
  FieldValidator validate;            // may be empty
};
using KindSchema = std::map<std::string, FieldSchema, std::less<>>;
// The schemas of the kinds (or types) of one family, by name.
using SchemaTable = std::map<std::string, KindSchema, std::less<>>;

// The value in the schema type, or "config field %q must be a string" (and
// the like for the other types).
Result<nlohmann::json> coerceField(std::string_view name, FieldType typ, const nlohmann::json& value);

// Checks `config` (null counts as an empty object) against `schema` and
// returns a new object holding exactly the schema's fields that were given or
// have a default. Every refusal is of the kind `sentinel` and reads
// "<sentinel>: unknown config field %q for kind %q" (reported before any
// other fault), "<sentinel>: config field %q must be a string",
// "<sentinel>: config field %q <validator's reason>" or
// "<sentinel>: missing required config field %q for kind %q".
Result<ConfigMap> validateAgainstSchema(const KindSchema& schema, std::string_view kind_label, const ConfigMap& config,
                                        const common::ErrorCode& sentinel);

// The text of a string value, trimmed as the validators below trim it.
std::string trimmedText(const nlohmann::json& v);

// The validators. Trimming removes leading and trailing white space as
// Unicode defines it.
//   nonBlank: the trimmed text, refused when empty ("must not be blank").
//   anyString: the trimmed text.
//   nonEmptyEndpoint: the trimmed text, refused when empty or when it holds
//     white space or a control character ("must not contain whitespace: %q").
//   nonEmptyEndpoints: each element so (a list must have one; "targets must
//     not contain a blank entry", "target must not contain whitespace: %q").
//   leadingSlashPath: the trimmed text, which must begin with "/".
//   validDuration: the trimmed text itself, which must be a positive duration
//     of at most 64-bit nanoseconds ("must be a valid duration (e.g. 15s): %q",
//     "must be a positive duration: %q").
Result<nlohmann::json> nonBlank(const nlohmann::json& v);
Result<nlohmann::json> anyString(const nlohmann::json& v);
Result<nlohmann::json> nonEmptyEndpoint(const nlohmann::json& v);
Result<nlohmann::json> nonEmptyEndpoints(const nlohmann::json& v);
Result<nlohmann::json> leadingSlashPath(const nlohmann::json& v);
Result<nlohmann::json> validDuration(const nlohmann::json& v);

// Reading a stored configuration, as the pull runners and the collector
// supervisor do: a value of the wrong JSON type (or absent) gives the
// default, never an error.
//   configText: the value when it is non-empty text, else `def`.
//   configFlag: the value when it is a boolean, else `def`.
//   configTextList: the text items of a list value in order (other items
//     skipped); empty for anything else.
//   configDuration: the span of a duration text ("750ms", "1m30s") greater
//     than zero, else `def`.
std::string configText(const ConfigMap& config, std::string_view key, std::string_view def);
bool configFlag(const ConfigMap& config, std::string_view key, bool def);
std::vector<std::string> configTextList(const ConfigMap& config, std::string_view key);
common::Duration configDuration(const ConfigMap& config, std::string_view key, common::Duration def);

// The collector kinds: push, scrape, docker and remote.
const SchemaTable& collectorSchemas();
// The kind names in ascending byte order: docker, push, remote, scrape.
std::vector<std::string> KnownCollectorKinds();
// The normalised configuration of a collector of `kind` (compared exactly),
// or an error recognised as kErrInvalidCollector; an unknown kind reads
// `invalid collector: unknown kind "x" (known: docker, push, remote, scrape)`.
Result<ConfigMap> validateCollectorConfig(std::string_view kind, const ConfigMap& config);

// The names of a table in ascending byte order.
std::vector<std::string> schemaNames(const SchemaTable& table);
// `config` checked against the schema that `name` (compared exactly) has in
// `table`; an unknown name fails with
// "<sentinel>: unknown <noun> %q (known: <the names joined by ", ">)".
Result<ConfigMap> validateNamed(const SchemaTable& table, std::string_view noun, std::string_view name,
                                const ConfigMap& config, const common::ErrorCode& sentinel);

}  // namespace skerrywick::storage
