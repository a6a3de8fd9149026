// Reading a pull source's stored configuration, as the runners do: a value of
// the wrong JSON type (or absent) gives the default, never an error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "storage/config_schema.h"

namespace skerrywick::pull {

// The value when it is non-empty text, else `def`.
std::string text(const storage::ConfigMap& config, std::string_view key, std::string_view def);
// The value when it is a boolean, else `def`.
bool flag(const storage::ConfigMap& config, std::string_view key, bool def);
// The text items of a list value in order (other items skipped); empty for
// anything else.
std::vector<std::string> textList(const storage::ConfigMap& config, std::string_view key);
// The span of a duration text ("750ms", "1m30s") greater than zero, else `def`.
common::Duration duration(const storage::ConfigMap& config, std::string_view key, common::Duration def);

}  // namespace skerrywick::pull
