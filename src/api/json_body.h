// Reading JSON request bodies as every route of the API does.
//
// The body is one JSON object (or the literal null, which reads as an empty
// object). Keys are matched without regard to letter case, the last match
// winning; unknown keys are ignored; an absent key or a null value leaves
// the field as it was. A value of the wrong type, a fraction or a number out
// of range for an integer field, or a text that is not an RFC 3339 time for
// a time field, is an error whose message names the key. Messages are the
// decoder's, without the bytes it read (a body may carry a secret); routes
// answer 400 "invalid JSON: " followed by them.
//
//   auto body = JsonBody::Parse(req.Body());
//   if (!body) return writeError(w, 400, "invalid JSON: " + body.error().message());
//   Status st;
//   (st = body->Text("name", rule.Name)) && (st = body->Int32("windowSeconds", rule.WindowSeconds));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/time.h"

namespace skerrywick::api {

class JsonBody {
 public:
  static common::Result<JsonBody> Parse(std::string_view body);
  JsonBody(JsonBody&&) noexcept;
  JsonBody& operator=(JsonBody&&) noexcept;
  ~JsonBody();

  common::Status Text(std::string_view key, std::string& out) const;
  common::Status Bool(std::string_view key, bool& out) const;
  // A whole number within [INT32_MIN, INT32_MAX] (a number like 60.0 counts).
  common::Status Int32(std::string_view key, int64_t& out) const;
  // A finite number.
  common::Status Double(std::string_view key, double& out) const;
  common::Status TimeValue(std::string_view key, common::Time& out) const;
  // A JSON object, its values as decoded.
  common::Status Object(std::string_view key, nlohmann::json& out) const;

 private:
  struct Doc;
  explicit JsonBody(std::unique_ptr<Doc> doc);
  std::unique_ptr<Doc> doc_;
};

}  // namespace skerrywick::api
