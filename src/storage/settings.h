// The settings store's fixed table of keys and the free functions around it.
//
// Eleven settings, each with a default, an environment variable
// ("SKERRYWICK_" + the key in upper case) and a check that accepts a value and
// brings it into canonical form. The effective value of a key is resolved on
// every read: a stored row wins, then a valid environment value (a variable
// set to the empty text counts as set), then the default.
//
// Secret keys (`ingest_token`) are never stored in the clear: the table keeps
// the marked SHA-256 digest that `TokenDigest` makes, and the OTLP receivers
// compare the digest of a presented token against `IngestSecurity::Token`.
//
// The `DB` methods (db.h) build on these: GetSetting, AllSettings, SetSetting,
// SetSettings and the typed views RetentionDays, GetLocalReceiverSignals and
// GetIngestSecurity. The views never fail:
//   - RetentionDays: 7 when the value cannot be read or parsed;
//   - GetLocalReceiverSignals: a switch is off only when it reads "false";
//   - GetIngestSecurity: fails closed. When `ingest_require_auth` cannot be
//     read, RequireAuth is true (remote peers then need the token, loopback
//     peers still pass); files and token are empty when they cannot be read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "storage/records.h"

namespace skerrywick::storage {

// Every known key, sorted ascending by byte order.
const std::vector<std::string>& KnownSettingKeys();
bool IsKnownSettingKey(std::string_view key);
// Whether the key's value is secret (stored only as its digest).
bool IsSecretSettingKey(std::string_view key);

// The key's check: the canonical form of `value`, or an error. An unknown key
// fails with kErrUnknownSetting ("unknown setting key: \"key\""); a refused
// value with "invalid value for \"key\": <the check's message>".
common::Result<std::string> CheckSetting(std::string_view key, std::string_view value);

// A row of the settings table.
struct StoredSetting {
  std::string value;
  common::Time updated_at{};
};

// The effective setting of a known key given its stored row (null when it
// has none): stored → environment (read now, ignored when its check fails)
// → default.
Setting resolve(std::string_view key, const StoredSetting* stored);

// The marker in front of a stored digest.
inline constexpr std::string_view kTokenDigestPrefix = "sha256:";
// "sha256:" followed by the lower-case hexadecimal SHA-256 digest of `token`.
std::string TokenDigest(std::string_view token);
// Whether a stored value is a marked digest (and not a plain value).
bool IsTokenDigest(std::string_view value);

}  // namespace skerrywick::storage
