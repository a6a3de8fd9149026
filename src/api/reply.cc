/*
 * Sends JSON replies: writeJSONText sets the content type and adds a newline, and writeError
 * encodes {"error": message} and sends it the same way.
 */
#include "api/reply.h"

namespace skerrywick::api {

void writeJSONText(netutil::ResponseWriter& w, int status, std::string json) {
  w.SetHeader("Content-Type", "application/json");
  json.push_back('\n');
  (void)w.Write(status, json);
}

void writeError(netutil::ResponseWriter& w, int status, std::string_view message) {
  common::JsonWriter j;
  j.BeginObject().Key("error").String(message).EndObject();
  writeJSONText(w, status, j.Take());
}

}  // namespace skerrywick::api
