/*
 * Parses a request body into an ordered JSON object held in a private Doc, then reads typed fields
 * from it by key. Parse parses the text that RepairJsonText returns, or the original text when it
 * returns none. It then turns a literal null into an empty object and rejects any other
 * non-object. Each reader finds its key through Doc::Field: an absent or null key succeeds and
 * leaves `out` untouched, a wrong type fails with a message led by the key, and anything else
 * writes `out`. Readers only read the document, so they may be called in any order.
 */
#include "api/json_body.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_repair.h"
#include "common/strings.h"

namespace skerrywick::api {

using common::Cat;
using common::Fail;
// Ordered, so that of two keys differing only in case the later one wins.
using Json = nlohmann::ordered_json;

// Holds an object whenever Parse has returned a JsonBody.
struct JsonBody::Doc {
  Json value;
  // The value of `key` (any letter case; the last match wins), or null when
  // absent or null.
  const Json* Field(std::string_view key) const {
    const Json* found = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Every member is compared, so with {"Name":"a","name":"b"} found ends on "b".
      if (common::EqualsIgnoreCase(it.key(), key)) found = &it.value();
    }
    // A later null hides an earlier value: {"name":"a","NAME":null} reads as absent.
    return found != nullptr && found->is_null() ? nullptr : found;
  }
};

namespace {

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::null: return "null";
    // Signed, unsigned and floating numbers all land here and are reported as number.
    default: return "number";
  }
}

std::unexpected<common::Error> WrongType(std::string_view key, const Json& v, std::string_view want) {
  // For example "limit: cannot decode string as an integer".
  return Fail(Cat(key, ": cannot decode ", TypeName(v), " as ", want));
}

}  // namespace

JsonBody::JsonBody(std::unique_ptr<Doc> doc) : doc_(std::move(doc)) {}
// Defaulted here, where Doc is complete, since unique_ptr<Doc> needs the full type to destroy it.
JsonBody::JsonBody(JsonBody&&) noexcept = default;
JsonBody& JsonBody::operator=(JsonBody&&) noexcept = default;
JsonBody::~JsonBody() = default;

common::Result<JsonBody> JsonBody::Parse(std::string_view body) {
  auto doc = std::make_unique<Doc>();
  const std::optional<std::string> repaired = common::RepairJsonText(body);
  try {
    doc->value = Json::parse(repaired ? std::string_view(*repaired) : body);
  } catch (const Json::exception& e) {
    // The parser quotes what it last read; that stays out of the reply.
    std::string_view what = common::WithoutLeadingTag(e.what());
    // When the marker is absent, find gives npos and the whole message is kept.
    return Fail(std::string(what.substr(0, what.find("; last read:"))));
  }
  // A body of null thus behaves like {}.
  if (doc->value.is_null()) doc->value = Json::object();
  // For example [1] fails with "cannot decode array as an object".
  if (!doc->value.is_object()) return Fail(Cat("cannot decode ", TypeName(doc->value), " as an object"));
  return JsonBody(std::move(doc));
}

common::Status JsonBody::Text(std::string_view key, std::string& out) const {
  const Json* v = doc_->Field(key);
  if (v == nullptr) return {};
  // There is no conversion: 5 or true is rejected for a string field.
  if (!v->is_string()) return WrongType(key, *v, "a string");
  out = v->get<std::string>();
  return {};
}

common::Status JsonBody::Bool(std::string_view key, bool& out) const {
  const Json* v = doc_->Field(key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return WrongType(key, *v, "a boolean");
  out = v->get<bool>();
  return {};
}

common::Status JsonBody::Int32(std::string_view key, int64_t& out) const {
  const Json* v = doc_->Field(key);
  if (v == nullptr) return {};
  if (!v->is_number()) return WrongType(key, *v, "an integer");
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  auto out_of_range = [&] {
    return Fail(Cat(key, ": number ", v->dump(), " is out of range (", kMin, " to ", kMax, ")"));
  };
  // The parser stores non-negative integer literals as unsigned, so 3000000000 arrives here and
  // fails as above kMax.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(kMax)) return out_of_range();
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    if (n < kMin || n > kMax) return out_of_range();
    out = n;
    return {};
  }
  // Only literals with a fraction or exponent reach this point: 60.0 passes as 60, 1.5 fails as
  // not an integer, and 1e10 fails as out of range.
  const double d = v->get<double>();
  if (std::trunc(d) != d) return Fail(Cat(key, ": number ", v->dump(), " is not an integer"));
  if (d < static_cast<double>(kMin) || d > static_cast<double>(kMax)) return out_of_range();
  out = static_cast<int64_t>(d);
  return {};
}

common::Status JsonBody::Double(std::string_view key, double& out) const {
  const Json* v = doc_->Field(key);
  if (v == nullptr) return {};
  if (!v->is_number()) return WrongType(key, *v, "a number");
  const double d = v->get<double>();
  if (!std::isfinite(d)) return Fail(Cat(key, ": number is out of range"));
  out = d;
  return {};
}

common::Status JsonBody::TimeValue(std::string_view key, common::Time& out) const {
  const Json* v = doc_->Field(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongType(key, *v, "an RFC 3339 time");
  auto t = common::ParseRFC3339(v->get<std::string>());
  if (!t) return Fail(t.error().Wrap(key));
  out = *t;
  return {};
}

common::Status JsonBody::Object(std::string_view key, nlohmann::json& out) const {
  const Json* v = doc_->Field(key);
  if (v == nullptr) return {};
  if (!v->is_object()) return WrongType(key, *v, "an object");
  // Converting to nlohmann::json sorts the members by key, and nested keys keep their case; only
  // top-level lookups ignore it.
  out = nlohmann::json(*v);
  return {};
}

}  // namespace skerrywick::api
