/*
 * Trims the ends of log lines and pulls the body and severity out of JSON lines. A line that fails
 * to parse as an object keeps the defaults set at the start.
 */
#include "pull/lines.h"

#include <nlohmann/json.hpp>

#include "common/json_repair.h"
#include "common/strings.h"

namespace skerrywick::pull {

// For example, "a\r\n\r" becomes "a".
std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

StructuredLine decodeStructuredLine(std::string_view line, std::string_view default_severity) {
  StructuredLine out{std::string(line), std::string(default_severity)};
  if (!common::TrimSpace(line).starts_with("{")) return out;
  auto repaired = common::RepairJsonText(line);
  auto j = nlohmann::json::parse(repaired ? std::string_view(*repaired) : line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  // Tries the keys in order and skips any value that is missing, not a string, or empty.
  // "log.level" is matched as a literal key, not as a nested path.
  auto first_text = [&j](std::initializer_list<const char*> keys) -> const std::string* {
    for (const char* key : keys) {
      auto it = j.find(key);
      if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return &it->get_ref<const std::string&>();
      }
    }
    return nullptr;
  };
  if (const auto* body = first_text({"message", "msg", "body", "log"})) out.body = *body;
  if (const auto* level = first_text({"level", "severity", "levelname", "log.level"})) {
    out.severity = common::AsciiLower(*level);
  }
  return out;
}

}  // namespace skerrywick::pull
