// The name of a parsed JSON value's type, as decoding errors give it.
#pragma once

namespace skerrywick::common {

// "null", "object", "array", "string", "bool" or "number" for any nlohmann
// JSON type (the header does not depend on the library).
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

}  // namespace skerrywick::common
