// Environment variables.
#pragma once

#include <optional>
#include <string>

namespace skerrywick::common {

// The variable's value when it is set (possibly to the empty text).
std::optional<std::string> LookupEnv(const char* name);
// The variable's value when it is set and not empty.
std::optional<std::string> NonEmptyEnv(const char* name);

}  // namespace skerrywick::common
