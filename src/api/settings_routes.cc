// The settings routes and the in-memory AI key.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/json_body.h"
#include "api/reply.h"
#include "api/server.h"
#include "common/strings.h"
#include "storage/settings.h"

namespace skerrywick::api {

namespace {

using common::Cat;

constexpr std::string_view kRetentionKey = "retention_days";
constexpr std::string_view kInvalidJson = "invalid JSON: ";

// PUT /api/settings reads at most this much.
constexpr std::size_t kMaxSettingsBody = 1 << 20;
// PUT /api/settings/ai-key reads at most this much; a longer body is cut.
constexpr std::size_t kMaxAIKeyBody = 1024;
constexpr std::size_t kMaxAIKeyBytes = 512;

// The reply of the two list routes. `EffectiveRetentionHours` is absent (null)
// when the stored retention value is not a valid number of days; retention
// sweeps are skipped then.
struct SettingsResponse {
  std::vector<storage::Setting> Settings;
  std::optional<int64_t> EffectiveRetentionHours;
};

struct AIKeyStatus {
  bool Set = false;
};

void WriteSetting(common::JsonWriter& j, const storage::Setting& s) {
  j.BeginObject();
  j.Key("key").String(s.Key);
  j.Key("value").String(s.Value);
  j.Key("source").String(s.Source);
  if (s.UpdatedAt) j.Key("updatedAt").TimeValue(*s.UpdatedAt);
  j.EndObject();
}

void WriteJson(common::JsonWriter& j, const SettingsResponse& v) {
  j.BeginObject();
  j.Key("settings").BeginArray();
  for (const auto& s : v.Settings) WriteSetting(j, s);
  j.EndArray();
  j.Key("effectiveRetentionHours");
  if (v.EffectiveRetentionHours) j.Int(*v.EffectiveRetentionHours);
  else j.Null();
  j.EndObject();
}

void WriteJson(common::JsonWriter& j, const AIKeyStatus& v) {
  j.BeginObject().Key("set").Bool(v.Set).EndObject();
}

// A secret that is set is shown as the mask; an empty one stays empty, so a
// client sees whether it is set.
storage::Setting Redacted(storage::Setting s) {
  if (storage::IsSecretSettingKey(s.Key) && !s.Value.empty()) s.Value = std::string(kMaskedSecret);
  return s;
}

// The window in hours of a resolved `retention_days`, checked as a written
// value would be (a stored row is not checked when it is read back).
common::Result<int64_t> RetentionHoursOf(const storage::Setting& s) {
  auto days = storage::CheckSetting(kRetentionKey, s.Value);
  if (!days) return common::Fail(days.error());
  return common::ParseInt64(*days).value * 24;
}

SettingsResponse ToSettingsResponse(std::vector<storage::Setting> all) {
  SettingsResponse out;
  for (auto& s : all) {
    if (s.Key == kRetentionKey) {
      if (auto hours = RetentionHoursOf(s)) out.EffectiveRetentionHours = *hours;
    }
    out.Settings.push_back(Redacted(std::move(s)));
  }
  return out;
}

// The body of PUT /api/settings: an object of texts (null counts as the empty
// text), or the literal null.
common::Result<std::map<std::string, std::string>> DecodeSettingsBody(std::string_view body) {
  auto doc = JsonBody::Parse(body);
  if (!doc) return common::Fail(Cat(kInvalidJson, doc.error().message()));
  std::map<std::string, std::string> out;
  if (auto st = doc->Texts(out); !st) return common::Fail(Cat(kInvalidJson, st.error().message()));
  return out;
}

// A byte that would end or split an HTTP header line.
bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

common::Result<int64_t> Server::EffectiveRetention() {
  if (stores_.settings_store == nullptr) return common::Fail("settings store unavailable");
  auto s = stores_.settings_store->GetSetting(std::string(kRetentionKey));
  if (!s) return common::Fail(s.error());
  return RetentionHoursOf(*s);
}

void Server::handleGetSettings(const Request&, netutil::ResponseWriter& w) {
  if (stores_.settings_store == nullptr) return writeError(w, 500, "settings store unavailable");
  auto all = stores_.settings_store->AllSettings();
  if (!all) return writeError(w, 500, all.error().message());
  writeJSON(w, ToSettingsResponse(std::move(*all)));
}

void Server::handleUpdateSettings(const Request& req, netutil::ResponseWriter& w) {
  if (req.Body().size() > kMaxSettingsBody) return writeError(w, 413, "request body too large");
  auto values = DecodeSettingsBody(req.Body());
  if (!values) return writeError(w, 400, values.error().message());
  if (values->empty()) return writeError(w, 400, "no settings provided");
  if (stores_.settings_store == nullptr) return writeError(w, 500, "settings store unavailable");

  // A client that read the settings and writes them back sends the mask for
  // a secret; that keeps the stored secret rather than replacing it.
  std::erase_if(*values, [](const auto& kv) {
    return storage::IsSecretSettingKey(kv.first) && kv.second == kMaskedSecret;
  });
  if (!values->empty()) {
    auto written = stores_.settings_store->SetSettings(*values);
    if (!written) {
      const common::Error& err = written.error();
      bool invalid = err.Is(storage::kErrUnknownSetting) || err.message().starts_with("invalid value");
      return writeError(w, invalid ? 400 : 500, err.message());
    }
  }
  auto all = stores_.settings_store->AllSettings();
  if (!all) return writeError(w, 500, all.error().message());
  writeJSON(w, ToSettingsResponse(std::move(*all)));
}

void Server::handleGetSetting(const Request& req, netutil::ResponseWriter& w) {
  if (stores_.settings_store == nullptr) return writeError(w, 500, "settings store unavailable");
  auto s = stores_.settings_store->GetSetting(req.PathValue("key"));
  if (!s) return writeError(w, s.error().Is(storage::kErrUnknownSetting) ? 404 : 500, s.error().message());
  common::JsonWriter j;
  WriteSetting(j, Redacted(std::move(*s)));
  writeJSONText(w, 200, j.Take());
}

void Server::handleGetAIKeyStatus(const Request&, netutil::ResponseWriter& w) {
  writeJSON(w, AIKeyStatus{.Set = ai_key_.IsSet()});
}

void Server::handleSetAIKey(const Request& req, netutil::ResponseWriter& w) {
  std::string_view body = req.Body();
  auto doc = JsonBody::Parse(body.substr(0, kMaxAIKeyBody));
  if (!doc) return writeError(w, 400, Cat(kInvalidJson, doc.error().message()));
  std::string key;
  if (auto st = doc->Text("key", key); !st) return writeError(w, 400, Cat(kInvalidJson, st.error().message()));
  std::string_view trimmed = common::TrimSpace(key);
  if (trimmed.size() > kMaxAIKeyBytes) return writeError(w, 400, "ai key too long");
  // The key travels in a request header to the provider.
  if (HasControlByte(trimmed)) return writeError(w, 400, "ai key contains control characters");
  ai_key_.Set(trimmed);
  writeJSON(w, AIKeyStatus{.Set = ai_key_.IsSet()});
}

void Server::handleDeleteAIKey(const Request&, netutil::ResponseWriter& w) {
  ai_key_.Clear();
  writeJSON(w, AIKeyStatus{.Set = false});
}

}  // namespace skerrywick::api
