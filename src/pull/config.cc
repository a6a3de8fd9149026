/*
 * Reads typed values out of a pull source's JSON configuration. The caller's default comes back
 * whenever the key is missing, the configuration is not an object or the value has another type.
 */
#include "pull/config.h"

namespace skerrywick::pull {

namespace {

const nlohmann::json* Find(const storage::ConfigMap& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

}  // namespace

std::string text(const storage::ConfigMap& config, std::string_view key, std::string_view def) {
  const auto* v = Find(config, key);
  // Empty text counts as absent and yields def.
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return std::string(def);
}

bool flag(const storage::ConfigMap& config, std::string_view key, bool def) {
  const auto* v = Find(config, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

std::vector<std::string> textList(const storage::ConfigMap& config, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = Find(config, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    // Non-string items are skipped, so ["a", 1, "b"] gives "a" and "b".
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

common::Duration duration(const storage::ConfigMap& config, std::string_view key, common::Duration def) {
  const auto* v = Find(config, key);
  if (!v || !v->is_string()) return def;
  auto d = common::ParseDuration(v->get_ref<const std::string&>());
  // An unparsable text or a zero or negative span such as "0s" gives def.
  return d && d->count() > 0 ? *d : def;
}

}  // namespace skerrywick::pull
