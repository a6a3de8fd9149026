// A collector process from a collector record: the command line, which names
// a configuration template (or, for a scrape collector with several targets,
// a configuration rendered from it), and the variables that carry the
// collector's configuration values.
//
//   auto spec = materialize("skerrywick-collector", "collector/configs", "127.0.0.1:14317",
//                           "/tmp/skerrywick-collector-configs", collector);
//   // spec->Args: {"--config", "collector/configs/local-otlp.yaml"}
//   // spec->Env:  {"SKERRYWICK_COLLECTOR_ID=<id>", "SKERRYWICK_OTLP_ENDPOINT=127.0.0.1:14317",
//   //              "SKERRYWICK_RECEIVER_GRPC_ENDPOINT=localhost:4319", ...}
//
// Rendered files go into a private folder: it is created with mode 0700 and
// refused when it is not a real folder, belongs to another user or can be
// written by others (a shared temporary folder is a place where anyone can
// prepare a folder or link of that name). Each file is written under a new
// name that cannot already exist and renamed into place, so no link and no
// half-written file is ever read as a configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "storage/collectors.h"
#include "supervisor/process.h"

namespace skerrywick::supervisor {

// The template file of a kind in the configuration folder; empty for a kind
// that has none (only push, scrape and docker have one).
std::string_view configTemplate(std::string_view kind);

// The process of a collector: `binary` with "--config" and the configuration
// path, and the variables SKERRYWICK_COLLECTOR_ID, SKERRYWICK_OTLP_ENDPOINT
// and those of `kindEnv`. A kind without a template fails with
// `no config template for collector kind "<kind>"`; a scrape collector with
// more than one target runs on a file rendered by
// `renderMultiTargetScrapeConfig` (its failure reads
// `render scrape config for "<id>": <cause>`).
Result<ProcessSpec> materialize(const std::string& binary, const std::string& config_dir,
                                const std::string& otlp_endpoint, const std::string& render_dir,
                                const storage::Collector& c);

// The kind's variables, one "NAME=value" per configuration value that is a
// non-empty text, in a fixed order; the value as it is stored.
std::vector<std::string> kindEnv(std::string_view kind, const nlohmann::json& config);

// Renders the template at `template_path` with `targets` into
// "scrape-<sanitizeID(id)>.yaml" in the private folder `render_dir`, and
// returns the file's path.
Result<std::string> renderMultiTargetScrapeConfig(const std::string& template_path, const std::string& render_dir,
                                                  const std::vector<std::string>& targets,
                                                  const storage::Collector& c);

// The template text with its first "- ${env:SKERRYWICK_PROM_TARGET..." line
// replaced by one list entry per target, each with that line's indentation
// (its leading spaces) and the target as a YAML double-quoted scalar, so that
// any text stays one list entry ("[::1]:9100", "#x" and "a: b" included).
Result<std::string> replaceScrapeTargets(std::string_view template_text, const std::vector<std::string>& targets);

// A YAML double-quoted scalar holding `s` exactly: quote and backslash
// escaped, line breaks, control and other non-printing characters escaped,
// invalid UTF-8 as U+FFFD.
std::string YamlQuote(std::string_view s);

// The id with every character outside A-Z, a-z, 0-9, ".", "_" and "-"
// replaced by "_": one per character, and one per byte of a sequence that is
// not valid UTF-8.
std::string sanitizeID(std::string_view id);

// Creates `dir` (missing parents with mode 0755, the folder itself 0700) and
// checks that it is a private folder of this user; see the top of this file.
// On success returns an open descriptor of the folder, which the caller
// closes.
Result<int> openPrivateDir(const std::string& dir);

}  // namespace skerrywick::supervisor
