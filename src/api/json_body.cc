#include "api/json_body.h"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_repair.h"
#include "common/json_type.h"
#include "common/strings.h"

namespace skerrywick::api {

using common::Cat;
using common::Fail;
// Ordered, so that of two keys differing only in case the later one wins.
using Json = nlohmann::ordered_json;

struct JsonBody::Doc {
  Json value;
  // The value of `key` (any letter case; the last match wins), or null when
  // absent or null.
  const Json* Field(std::string_view key) const {
    const Json* found = common::FindFieldFold(value, key);
    return found != nullptr && found->is_null() ? nullptr : found;
  }
};

namespace {

const char* TypeName(const Json& v) { return common::JsonTypeName(v); }

// The parser's message without the bytes it quotes. Its syntax errors read
// "... - <reason>; last read: '<bytes>'[; expected <token>]", where the
// expected token is one of a fixed set of names; the quoted bytes go, the
// reason, position and expected token stay.
std::string WithoutQuotedInput(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  auto at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, at));
  static constexpr std::array<std::string_view, 16> kTokens = {
      "<uninitialized>", "true literal", "false literal", "null literal", "string literal",
      "number literal",  "'['",          "'{'",           "']'",          "'}'",
      "':'",             "','",          "<parse error>", "end of input", "'[', '{', or a literal",
      "unknown token"};
  for (std::string_view token : kTokens) {
    std::string tail = Cat("'; expected ", token);
    if (what.size() - at > tail.size() && what.ends_with(tail)) {
      out += Cat("; expected ", token);
      break;
    }
  }
  return out;
}

// The members of an object as texts; a null value is the empty text.
common::Status ReadTexts(const Json& obj, std::string_view where, std::map<std::string, std::string>& out) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Json& v = it.value();
    if (v.is_null()) {
      out[it.key()] = "";
    } else if (v.is_string()) {
      out[it.key()] = v.get<std::string>();
    } else {
      return Fail(Cat(where, where.empty() ? "" : ".", it.key(), ": cannot decode ", TypeName(v), " as a string"));
    }
  }
  return {};
}

std::unexpected<common::Error> WrongType(std::string_view key, const Json& v, std::string_view want) {
  return Fail(Cat(key, ": cannot decode ", TypeName(v), " as ", want));
}

}  // namespace

JsonBody::JsonBody(std::unique_ptr<Doc> doc) : doc_(std::move(doc)) {}
JsonBody::JsonBody(JsonBody&&) noexcept = default;
JsonBody& JsonBody::operator=(JsonBody&&) noexcept = default;
JsonBody::~JsonBody() = default;

common::Result<JsonBody> JsonBody::Parse(std::string_view body) {
  auto doc = std::make_unique<Doc>();
  const std::optional<std::string> repaired = common::RepairJsonText(body);
  try {
    doc->value = Json::parse(repaired ? std::string_view(*repaired) : body);
  } catch (const Json::exception& e) {
    return Fail(WithoutQuotedInput(common::WithoutLeadingTag(e.what())));
  }
  if (doc->value.is_null()) doc->value = Json::object();
  if (!doc->value.is_object()) return Fail(Cat("cannot decode ", TypeName(doc->value), " as an object"));
  return JsonBody(std::move(doc));
}

common::Status JsonBody::Text(std::string_view key, std::string& out) const {
  const Json* v = doc_->Field(key);
  if (v == nullptr) return {};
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

common::Status JsonBody::TextMap(std::string_view key,
                                 std::optional<std::map<std::string, std::string>>& out) const {
  const Json* v = doc_->Field(key);
  if (v == nullptr) return {};
  if (!v->is_object()) return WrongType(key, *v, "an object");
  std::map<std::string, std::string> m;
  if (auto st = ReadTexts(*v, key, m); !st) return st;
  out = std::move(m);
  return {};
}

common::Status JsonBody::Texts(std::map<std::string, std::string>& out) const {
  return ReadTexts(doc_->value, "", out);
}

common::Status JsonBody::Object(std::string_view key, nlohmann::json& out) const {
  const Json* v = doc_->Field(key);
  if (v == nullptr) return {};
  if (!v->is_object()) return WrongType(key, *v, "an object");
  out = nlohmann::json(*v);
  return {};
}

}  // namespace skerrywick::api
