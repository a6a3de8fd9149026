#include "api/json_body.h"

#include <array>

#include "common/json_type.h"
#include "common/strings.h"

namespace skerrywick::api {

using common::Cat;

namespace {

constexpr std::string_view kInvalidJson = "invalid JSON: ";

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

}  // namespace

common::Result<Json> ParseJsonBody(std::string_view body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return common::Fail(Cat(kInvalidJson, WithoutQuotedInput(common::WithoutLeadingTag(e.what()))));
  }
}

common::Error WrongJsonType(const Json& v, std::string_view target) {
  return common::Error(Cat(kInvalidJson, "json: cannot unmarshal ", common::JsonTypeName(v), " into ", target));
}

common::Result<std::string> TextField(const Json& obj, std::string_view name, std::string_view record) {
  const Json* v = common::FindFieldFold(obj, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return common::Fail(WrongJsonType(*v, Cat(record, ".", name, " of type string")));
  return v->get<std::string>();
}

common::Result<std::map<std::string, std::string>> TextMap(const Json& obj, std::string_view value_target) {
  std::map<std::string, std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Json& v = it.value();
    if (v.is_null()) out[it.key()] = "";
    else if (v.is_string()) out[it.key()] = v.get<std::string>();
    else return common::Fail(WrongJsonType(v, value_target));
  }
  return out;
}

common::Status ExpectObject(const Json& doc, std::string_view record) {
  if (doc.is_object() || doc.is_null()) return {};
  return common::Fail(WrongJsonType(doc, Cat("value of type ", record)));
}

}  // namespace skerrywick::api
