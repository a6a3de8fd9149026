// The reply conventions of every API handler.
#pragma once

#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "netutil/http_server.h"

namespace skerrywick::api {

// Sends `json` (one encoded value) with Content-Type "application/json" and a
// trailing newline.
void writeJSONText(netutil::ResponseWriter& w, int status, std::string json);

// Sends the JSON of `value` (any record with a `WriteJson` overload). The
// writer cannot fail: numbers that are not finite come out as null, so a
// reply is never an empty 200.
template <typename T>
void writeJSON(netutil::ResponseWriter& w, const T& value, int status = 200) {
  common::JsonWriter j;
  WriteJson(j, value);
  writeJSONText(w, status, j.Take());
}

// How a secret that is set (a setting, a collector's token) is shown in a
// reply. Sent back unchanged in a write, it keeps the stored value.
inline constexpr std::string_view kMaskedSecret = "********";

// Sends {"error": message} with the status.
void writeError(netutil::ResponseWriter& w, int status, std::string_view message);

// `store`, or none after answering 500 (a server built without that store).
template <typename Store>
Store* storeOr500(Store* store, netutil::ResponseWriter& w) {
  if (store == nullptr) writeError(w, 500, "store unavailable");
  return store;
}

}  // namespace skerrywick::api
