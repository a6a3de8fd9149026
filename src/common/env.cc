/*
 * Reads environment variables with getenv and copies each value into a std::string.
 */
#include "common/env.h"

#include <cstdlib>

namespace skerrywick::common {

std::optional<std::string> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> NonEmptyEnv(const char* name) {
  auto v = LookupEnv(name);
  // An empty value counts the same as an unset one.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace skerrywick::common
