// The settings store: checks, resolution, the stored rows and the typed views.
#include "storage/settings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <map>

#include "common/env.h"
#include "common/strings.h"
#include "storage/db.h"

namespace skerrywick::storage {

using common::Cat;
using common::Error;
using common::Quote;

namespace {

// A check: the canonical text, or the check's own message.
using Validator = std::function<Result<std::string>(std::string_view)>;

struct SettingSpec {
  std::string def;
  std::string env;
  Validator validate;
};

// A decimal integer: an optional sign, then digits, within 64 bits.
Result<int64_t> ParseDecimal(std::string_view s) {
  common::ParsedInt p = common::ParseInt64(s);
  if (p.kind != common::ParsedInt::kOk) return common::Fail("not an integer");
  return p.value;
}

Result<std::string> CheckRetentionDays(std::string_view raw) {
  auto n = ParseDecimal(common::TrimSpace(raw));
  if (!n) return common::Fail(Cat("retention_days must be an integer: ", Quote(raw)));
  if (*n < 0) return common::Fail(Cat("retention_days must be >= 0, got ", *n));
  if (*n > 3650) return common::Fail(Cat("retention_days must be <= 3650, got ", *n));
  return std::to_string(*n);
}

Validator EnumValidator(std::string key, std::vector<std::string> allowed) {
  return [key = std::move(key), allowed = std::move(allowed)](std::string_view raw) -> Result<std::string> {
    std::string v = common::AsciiLower(common::TrimSpace(raw));
    for (const auto& a : allowed) {
      if (v == a) return a;
    }
    std::string list;
    for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
    return common::Fail(Cat(key, " must be one of ", list, ", got ", Quote(raw)));
  };
}

Validator BoolValidator(std::string key) {
  return [key = std::move(key)](std::string_view raw) -> Result<std::string> {
    std::string v = common::AsciiLower(common::TrimSpace(raw));
    if (v == "1" || v == "on" || v == "yes" || v == "true") return std::string("true");
    if (v == "0" || v == "no" || v == "off" || v == "false") return std::string("false");
    return common::Fail(Cat(key, " must be a boolean (true/false), got ", Quote(raw)));
  };
}

// Free text of at most `max` bytes once trimmed. The message shows only the
// length, never the value (it may be a secret).
Validator LengthValidator(std::string key, size_t max) {
  return [key = std::move(key), max](std::string_view raw) -> Result<std::string> {
    std::string_view v = common::TrimSpace(raw);
    if (v.size() > max) return common::Fail(Cat(key, " must be <= ", max, " chars, got ", v.size()));
    return std::string(v);
  };
}

const std::map<std::string, SettingSpec, std::less<>>& Specs() {
  static const auto* specs = [] {
    auto* m = new std::map<std::string, SettingSpec, std::less<>>;
    auto add = [m](const std::string& key, std::string def, Validator v) {
      std::string env = "SKERRYWICK_";
      for (char c : key) env.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      (*m)[key] = SettingSpec{std::move(def), std::move(env), std::move(v)};
    };
    add("retention_days", "7", CheckRetentionDays);
    add("theme", "system", EnumValidator("theme", {"system", "light", "dark"}));
    add("ai_provider", "none", EnumValidator("ai_provider", {"none", "openai", "anthropic", "ollama"}));
    add("ai_model", "", LengthValidator("ai_model", 256));
    add("local_receiver_logs_enabled", "true", BoolValidator("local_receiver_logs_enabled"));
    add("local_receiver_metrics_enabled", "true", BoolValidator("local_receiver_metrics_enabled"));
    add("local_receiver_traces_enabled", "true", BoolValidator("local_receiver_traces_enabled"));
    add("ingest_require_auth", "false", BoolValidator("ingest_require_auth"));
    add("ingest_token", "", LengthValidator("ingest_token", 512));
    add("ingest_tls_cert_file", "", LengthValidator("ingest_tls_cert_file", 4096));
    add("ingest_tls_key_file", "", LengthValidator("ingest_tls_key_file", 4096));
    return m;
  }();
  return *specs;
}

Error UnknownKey(std::string_view key) {
  return Error(kErrUnknownSetting, Cat(kErrUnknownSetting.text, ": ", Quote(key)));
}

// The value to store for a checked, canonical value.
std::string StoredForm(std::string_view key, const std::string& canonical) {
  if (IsSecretSettingKey(key) && !canonical.empty()) return TokenDigest(canonical);
  return canonical;
}

// Writes one checked, canonical value (the upsert through the writer).
Result<Setting> Persist(DB& db, const std::string& key, const std::string& canonical) {
  std::string value = StoredForm(key, canonical);
  Time now = common::TruncateToMicros(common::Now());
  auto res = db.execWrite(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value, now});
  db.settingsChanged();  // also after a failure: the write may have landed
  if (!res) return common::Fail(res.error().Wrap(Cat("failed to persist setting ", Quote(key))));
  return Setting{.Key = key, .Value = std::move(value), .Source = "stored", .UpdatedAt = now};
}

}  // namespace

const std::vector<std::string>& KnownSettingKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& [key, spec] : Specs()) k.push_back(key);
    return k;  // the map keeps byte order
  }();
  return keys;
}

bool IsKnownSettingKey(std::string_view key) { return Specs().contains(key); }

bool IsSecretSettingKey(std::string_view key) { return key == "ingest_token"; }

Result<std::string> CheckSetting(std::string_view key, std::string_view value) {
  auto it = Specs().find(key);
  if (it == Specs().end()) return common::Fail(UnknownKey(key));
  auto canonical = it->second.validate(value);
  if (!canonical) return common::Fail(canonical.error().Wrap(Cat("invalid value for ", Quote(key))));
  return canonical;
}

Setting resolve(std::string_view key, const StoredSetting* stored) {
  Setting s;
  s.Key = std::string(key);
  if (stored) {
    s.Value = stored->value;
    s.Source = "stored";
    s.UpdatedAt = stored->updated_at;
    return s;
  }
  auto it = Specs().find(key);
  if (it == Specs().end()) return s;
  if (auto env = common::LookupEnv(it->second.env.c_str())) {
    if (auto canonical = it->second.validate(*env)) {
      s.Value = std::move(*canonical);
      s.Source = "env";
      return s;
    }
  }
  s.Value = it->second.def;
  s.Source = "default";
  return s;
}

std::string TokenDigest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  std::string out(kTokenDigestPrefix);
  common::AppendLowerHex(out, std::string_view(reinterpret_cast<const char*>(md), len));
  return out;
}

bool IsTokenDigest(std::string_view value) {
  if (!value.starts_with(kTokenDigestPrefix)) return false;
  std::string_view hex = value.substr(kTokenDigestPrefix.size());
  return hex.size() == 64 &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- DB methods ----

// The stored rows of the settings table, read once and kept until a write of
// this store changes them. The file is this process's alone (the database
// lock), and every write to the table goes through Persist or
// digestStoredSecrets, which drop the copy; so the copy is what a read would
// return, and the views that ingestion consults on every request cost no
// query. A read racing a write keeps its rows only if no write happened
// since it began.
Result<DB::StoredSettings> DB::storedSettings() {
  uint64_t generation = 0;
  {
    std::lock_guard lk(settings_mu_);
    if (closed()) return common::Fail(Error(kErrStoreClosed));
    if (settings_cache_) return settings_cache_;
    generation = settings_generation_;
  }
  auto rows = std::make_shared<std::map<std::string, StoredSetting, std::less<>>>();
  auto st = withRead([&](duck::Connection& c) -> Status {
    auto res = c.Query("SELECT key, value, updated_at FROM settings");
    if (!res) return common::Fail(res.error().Wrap("failed to query settings"));
    while (res->Next()) (*rows)[res->GetString(0)] = StoredSetting{res->GetString(1), res->GetTime(2)};
    return {};
  });
  if (!st) return common::Fail(st.error());
  std::lock_guard lk(settings_mu_);
  if (settings_generation_ == generation) settings_cache_ = rows;
  return rows;
}

void DB::settingsChanged() {
  std::lock_guard lk(settings_mu_);
  settings_cache_.reset();
  ++settings_generation_;
}

namespace {

// The resolved value of `key` over one read of the stored rows.
Setting ResolveIn(const DB::StoredSettings& rows, std::string_view key) {
  auto it = rows->find(key);
  return resolve(key, it == rows->end() ? nullptr : &it->second);
}

}  // namespace

Result<Setting> DB::GetSetting(const std::string& key) {
  if (!IsKnownSettingKey(key)) return common::Fail(UnknownKey(key));
  auto rows = storedSettings();
  if (!rows) return common::Fail(rows.error().Wrap(Cat("failed to query setting ", Quote(key))));
  return ResolveIn(*rows, key);
}

Result<std::vector<Setting>> DB::AllSettings() {
  auto rows = storedSettings();
  if (!rows) return common::Fail(rows.error());
  std::vector<Setting> out;
  for (const auto& key : KnownSettingKeys()) out.push_back(ResolveIn(*rows, key));
  return out;
}

Result<Setting> DB::SetSetting(const std::string& key, const std::string& value) {
  auto canonical = CheckSetting(key, value);
  if (!canonical) return common::Fail(canonical.error());
  return Persist(*this, key, *canonical);
}

Result<std::vector<Setting>> DB::SetSettings(const std::map<std::string, std::string>& values) {
  // Everything is checked before anything is written.
  std::map<std::string, std::string> canonical;
  for (const auto& [key, value] : values) {
    auto c = CheckSetting(key, value);
    if (!c) return common::Fail(c.error());
    canonical[key] = std::move(*c);
  }
  std::vector<Setting> out;
  for (const auto& [key, value] : canonical) {
    auto s = Persist(*this, key, value);
    if (!s) return common::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

int64_t DB::RetentionDays() {
  if (auto s = GetSetting("retention_days")) {
    if (auto n = ParseDecimal(s->Value)) return *n;
  }
  return *ParseDecimal(Specs().find("retention_days")->second.def);
}

LocalReceiverSignals DB::GetLocalReceiverSignals() {
  auto rows = storedSettings();
  auto on = [&](std::string_view key) { return !(rows && ResolveIn(*rows, key).Value == "false"); };
  return LocalReceiverSignals{
      .Logs = on("local_receiver_logs_enabled"),
      .Metrics = on("local_receiver_metrics_enabled"),
      .Traces = on("local_receiver_traces_enabled"),
  };
}

IngestSecurity DB::GetIngestSecurity() {
  IngestSecurity sec;
  auto rows = storedSettings();
  // Fails closed: a requirement that cannot be read is taken as on.
  sec.RequireAuth = !rows || ResolveIn(*rows, "ingest_require_auth").Value == "true";
  if (!rows) return sec;
  sec.TLSCertFile = ResolveIn(*rows, "ingest_tls_cert_file").Value;
  sec.TLSKeyFile = ResolveIn(*rows, "ingest_tls_key_file").Value;
  if (Setting s = ResolveIn(*rows, "ingest_token"); !s.Value.empty()) {
    // A stored digest is used as it is; a value from the environment, or a
    // plain token left by an older build, is digested here.
    sec.Token = (s.Source == "stored" && IsTokenDigest(s.Value)) ? s.Value : TokenDigest(s.Value);
  }
  return sec;
}

Status DB::digestStoredSecrets() {
  for (const auto& key : KnownSettingKeys()) {
    if (!IsSecretSettingKey(key)) continue;
    std::optional<std::string> plain;
    auto st = withRead([&](duck::Connection& c) -> Status {
      auto res = c.Query("SELECT value FROM settings WHERE key = ?", {key});
      if (!res) return common::Fail(res.error());
      if (res->Next() && !res->IsNull(0)) plain = res->GetString(0);
      return {};
    });
    if (!st) return common::Fail(st.error().Wrap(Cat("failed to query setting ", Quote(key))));
    if (!plain || plain->empty() || IsTokenDigest(*plain)) continue;
    // The stored text is the old canonical (trimmed) form; only its value
    // changes, the time of the user's last write stays.
    auto res = execWrite("UPDATE settings SET value = ? WHERE key = ? AND value = ?",
                         {TokenDigest(*plain), key, *plain});
    settingsChanged();
    if (!res) return common::Fail(res.error().Wrap(Cat("failed to digest stored setting ", Quote(key))));
  }
  return {};
}

}  // namespace skerrywick::storage
