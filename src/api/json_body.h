// Decoding the JSON bodies of API requests.
//
// Every decoding failure reads "invalid JSON: " followed by the reason, and the
// reason never repeats the bytes of the body: request bodies carry secrets
// (the ingestion token, the AI key), and error replies must not echo them.
// Parse errors give the parser's reason and position only; type errors name
// the JSON type found and the field that wanted another.
//
// Object keys match field names without regard to ASCII case; when several
// keys match, the last one in the body wins. Unknown keys are ignored.
//
//   auto doc = ParseJsonBody(req.body);
//   if (!doc) return writeError(w, 400, doc.error().message());
//   auto key = TextField(*doc, "key", "aiKeyRequest");
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerrywick::api {

// Keeps the body's key order, so that "last key wins" holds.
using Json = nlohmann::ordered_json;

// The one JSON value of `body`, or "invalid JSON: <reason>".
common::Result<Json> ParseJsonBody(std::string_view body);

// "invalid JSON: json: cannot unmarshal <type of v> into <target>".
common::Error WrongJsonType(const Json& v, std::string_view target);

// The text of the member `name` of the object `obj` ("" when absent or null),
// or a type error naming `record.name` when it is not a string.
common::Result<std::string> TextField(const Json& obj, std::string_view name, std::string_view record);

// An object of texts as a map (a null value counts as the empty text), or a
// type error naming `value_target` for a value of another type. `obj` must
// be an object.
common::Result<std::map<std::string, std::string>> TextMap(const Json& obj, std::string_view value_target);

// Checks that a decoded body is an object (or null, which decodes into an
// empty record); a type error naming `record` otherwise.
common::Status ExpectObject(const Json& doc, std::string_view record);

}  // namespace skerrywick::api
