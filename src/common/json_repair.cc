#include "common/json_repair.h"

#include <cstdint>

#include "common/strings.h"

namespace skerrywick::common {
namespace {

// The value of four hex digits at s[i], or -1.
int32_t Hex4(std::string_view s, std::size_t i) {
  // A run cut short by the end of the text counts as malformed, like a non-hex digit.
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsHigh(int32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(int32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Builds the repaired copy only once the first repair is needed.
class Repairer {
 public:
  explicit Repairer(std::string_view s) : s_(s) {}

  void Replace(std::size_t at, std::size_t len, std::string_view with) {
    // Copies the unchanged text between the last repair and this one before writing the
    // replacement.
    out_.append(s_.substr(copied_, at - copied_));
    out_.append(with);
    copied_ = at + len;
    changed_ = true;
  }

  std::optional<std::string> Finish() {
    if (!changed_) return std::nullopt;
    out_.append(s_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view s_;
  std::string out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

}  // namespace

std::optional<std::string> RepairJsonText(std::string_view s) {
  Repairer r(s);
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!in_string) {
      // Outside a string, only an opening quote matters; escapes and bytes there are never
      // touched.
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] == 'u') {
        int32_t u = Hex4(s, i + 2);
        // A high half followed directly by a low-half escape is a valid pair, so all 12 bytes are
        // kept.
        if (IsHigh(u) && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && IsLow(Hex4(s, i + 8))) {
          i += 12;  // a whole pair
        } else if (IsHigh(u) || IsLow(u)) {
          r.Replace(i, 6, "\\ufffd");
          i += 6;
        } else {
          i += 2;  // a plain escape, or a malformed one left for the parser
        }
      } else {
        i += 2;
      }
    } else if (c < 0x80) {
      ++i;
    } else {
      auto [rune, n] = DecodeRune(s, i);
      // Only the first byte of an invalid sequence is replaced, then the scan resumes after n
      // bytes.
      if (rune < 0) r.Replace(i, 1, "\xEF\xBF\xBD");
      i += n;
    }
  }
  return r.Finish();
}

}  // namespace skerrywick::common
