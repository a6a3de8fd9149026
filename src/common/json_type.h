// Helpers over parsed JSON values (any nlohmann JSON type; the header does
// not depend on the library).
#pragma once

#include <string_view>

#include "common/strings.h"

namespace skerrywick::common {

// "null", "object", "array", "string", "bool" or "number": the name of a
// value's type, as decoding errors give it.
template <typename Json>
const char* JsonTypeName(const Json& v) {
  using T = typename Json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::object: return "object";
    case T::array: return "array";
    case T::string: return "string";
    case T::boolean: return "bool";
    case T::binary: return "binary";
    case T::discarded: return "value";
    default: return "number";
  }
}

// The member `name` of the object `obj`, matched like a record's field name:
// without regard to ASCII case, the last matching key winning. Null when
// absent.
template <typename Json>
const Json* FindFieldFold(const Json& obj, std::string_view name) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), name)) found = &it.value();
  }
  return found;
}

}  // namespace skerrywick::common
