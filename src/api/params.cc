#include "api/params.h"

#include <limits>

namespace skerrywick::api {

ParsedInt ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {};
  // Accumulate towards the negative side, which holds one more value.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    int digit = c - '0';
    if (acc < (kMin + digit) / 10) overflow = true;
    if (!overflow) acc = acc * 10 - digit;
  }
  if (overflow) return {negative ? ParsedInt::kTooSmall : ParsedInt::kTooLarge, 0};
  if (!negative) {
    if (acc == kMin) return {ParsedInt::kTooLarge, 0};
    return {ParsedInt::kOk, -acc};
  }
  return {ParsedInt::kOk, acc};
}

int64_t IntParam(const Request& req, std::string_view name, int64_t absent, int64_t invalid) {
  std::string text = req.Query(name);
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
