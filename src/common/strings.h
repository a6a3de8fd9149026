// Small text helpers shared by every module.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace skerrywick::common {

// A text in double quotes with backslash escapes: quote and backslash escaped,
// control characters as \n, \t, ... or \xHH, invalid UTF-8 bytes as \xHH,
// non-printing code points as \uHHHH. This is the "%q" of the log and error texts.
std::string Quote(std::string_view s);

// Values in log lines: a value of more than kMaxLoggedValueBytes shows only its
// first bytes (cut at a character boundary) and "...", followed by its whole
// length, so that one huge value cannot flood the log:
//   QuoteForLog(name) -> "checkout" or "aaaa...aaa..." (8388608 bytes)
//   CutForLog(hex)    -> 0af7 or 0af7...0a1b... (4096 bytes)
inline constexpr std::size_t kMaxLoggedValueBytes = 256;
std::string QuoteForLog(std::string_view s);
std::string CutForLog(std::string_view s);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Decodes one UTF-8 code point at s[i]. Returns the code point and its length,
// or {-1, 1} for an invalid byte.
struct DecodedRune {
  int32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s, std::size_t i);
void AppendRune(std::string& out, uint32_t rune);

// Concatenates texts and numbers: Cat("port ", 8080, " busy").
namespace internal {
inline void AppendOne(std::string& out, std::string_view s) { out.append(s); }
inline void AppendOne(std::string& out, const char* s) { out.append(s); }
inline void AppendOne(std::string& out, const std::string& s) { out.append(s); }
inline void AppendOne(std::string& out, char c) { out.push_back(c); }
template <typename T>
  requires(std::integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>)
void AppendOne(std::string& out, T v) { out.append(std::to_string(v)); }
}  // namespace internal

template <typename... Args>
std::string Cat(const Args&... args) {
  std::string out;
  (internal::AppendOne(out, args), ...);
  return out;
}

// The parts with `sep` between each two: Join({"a", "b"}, ", ") is "a, b".
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Appends each byte as two lower-case hex digits.
void AppendLowerHex(std::string& out, std::string_view bytes);

// Decimal with at least `width` digits, leading zeros ("%04d").
std::string ZeroPad(int64_t v, int width);

// Lower-case ASCII copy; trimmed copy (ASCII white space).
std::string AsciiLower(std::string_view s);
// A base-10 signed 64-bit integer with an optional sign and nothing else
// around it.
struct ParsedInt {
  enum Kind { kOk, kInvalid, kTooLarge, kTooSmall } kind = kInvalid;
  int64_t value = 0;
};
ParsedInt ParseInt64(std::string_view s);

// White space as Unicode defines it (tab, line feed, VT, FF, CR, space, NEL,
// NBSP and the space separators).
bool IsUnicodeSpace(int32_t rune);
// Trimmed of Unicode white space at both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

// Equal but for the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);

// An exception text without its leading "[tag] " (the JSON library writes
// "[json.exception.parse_error.101] parse error at ..."); other texts as they are.
std::string_view WithoutLeadingTag(std::string_view what);

}  // namespace skerrywick::common
