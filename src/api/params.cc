/*
 * Turns query parameters into integers and millisecond times, mapping a missing or empty parameter
 * and an unparseable one to separate fallbacks chosen by the caller.
 */
#include "api/params.h"

#include <limits>

namespace skerrywick::api {

int64_t IntParam(const Request& req, std::string_view name, int64_t absent, int64_t invalid) {
  std::string text = req.Query(name);
  // An empty value such as ?limit= counts as absent, not invalid.
  if (text.empty()) return absent;
  ParsedInt p = ParseInt64(text);
  return p.kind == ParsedInt::kOk ? p.value : invalid;
}

std::optional<common::Time> MillisParam(const Request& req, std::string_view name,
                                        std::optional<common::Time> absent,
                                        std::optional<common::Time> invalid) {
  std::string text = req.Query(name);
  if (text.empty()) return absent;
  ParsedInt p = ParseInt64(text);
  if (p.kind != ParsedInt::kOk) return invalid;
  return common::FromUnixMillis(p.value);
}

}  // namespace skerrywick::api
