/*
 * Text helpers built on one UTF-8 decoder. DecodeRune classifies each sequence, and the validity
 * checks, Quote, trimming and log cutting walk a string rune by rune through it, treating each
 * invalid byte as a one-byte unit. The other helpers work on bytes: joining, padding, ASCII case
 * folding, integer parsing and hex output. No function keeps state between calls.
 */
#include "common/strings.h"

#include <limits>

#include <cstdio>

namespace skerrywick::common {

// Lead bytes 0x80-0xC1 and 0xF5 and above fall through to {-1, 1}. For three and four bytes the
// decoded value also rejects overlong forms and surrogates. A bad sequence consumes one byte, so
// callers resume at the next byte.
DecodedRune DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // The low six bits of the k-th byte after i, or -1 when that byte is past the end or is not of
  // the form 10xxxxxx.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Picks one to four bytes by the value's range; e.g. 0xFFFD, being below 0x10000, gives the three
// bytes EF BF BD.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  // Valid input is copied once, without the rune-by-rune rebuild.
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Each invalid byte becomes its own U+FFFD, so two stray bytes give two replacement
    // characters.
    if (r < 0) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// Besides C0, DEL and C1 controls, the code points U+00AD, U+2028, U+2029 and U+FEFF and the range
// E000-F8FF count as non-printing, so Quote escapes them.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out.append(prefix).append(buf);
}

}  // namespace

namespace {
// The first kMaxLoggedValueBytes of `s`, not splitting a character.
std::string_view logPrefix(std::string_view s) {
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // Back up (at most three bytes) to the start of the character that would be cut.
  std::size_t end = kMaxLoggedValueBytes;
  // Example: if byte 256 is the second byte of a two-byte character, end moves back once to 255,
  // its lead byte, and the prefix stops just before that character.
  for (int back = 0; back < 3 && continuation(end); ++back) --end;
  if (continuation(end)) end = kMaxLoggedValueBytes;  // no character starts there: not UTF-8 anyway
  return s.substr(0, end);
}
}  // namespace

std::string QuoteForLog(std::string_view s) {
  if (s.size() <= kMaxLoggedValueBytes) return Quote(s);
  std::string out = Quote(logPrefix(s));
  // The "..." goes inside the closing quote, before the length note.
  out.insert(out.size() - 1, "...");
  out.append(" (").append(std::to_string(s.size())).append(" bytes)");
  return out;
}

std::string CutForLog(std::string_view s) {
  if (s.size() <= kMaxLoggedValueBytes) return std::string(s);
  std::string out(logPrefix(s));
  out.append("... (").append(std::to_string(s.size())).append(" bytes)");
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, static_cast<uint32_t>(r));
    } else if (r < 0x80) {
      AppendHex(out, "\\x", static_cast<uint32_t>(r), 2);
    } else if (r < 0x10000) {
      AppendHex(out, "\\u", static_cast<uint32_t>(r), 4);
    } else {
      AppendHex(out, "\\U", static_cast<uint32_t>(r), 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ZeroPad(int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  return buf;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The first loop stops at the first rune that is not space; an invalid byte decodes to -1, which
// is not space. The second loop records the end just after the last rune that is not space, so
// trailing space is dropped in one scan.
std::string_view TrimUnicodeSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s, start);
    if (!IsUnicodeSpace(r)) break;
    start += n;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    i += n;
    if (!IsUnicodeSpace(r)) end = i;
  }
  return s.substr(start, end - start);
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

ParsedInt ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign or empty text returns the default kind, kInvalid.
  if (s.empty()) return {};
  // Accumulate towards the negative side, which holds one more value.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    int digit = c - '0';
    // Tests that acc*10 - digit stays at or above INT64_MIN before computing it. After overflow
    // the remaining characters are still checked, so a later non-digit gives kInvalid.
    if (acc < (kMin + digit) / 10) overflow = true;
    if (!overflow) acc = acc * 10 - digit;
  }
  if (overflow) return {negative ? ParsedInt::kTooSmall : ParsedInt::kTooLarge, 0};
  if (!negative) {
    // Only "9223372036854775808" without a minus reaches INT64_MIN without overflowing, and its
    // positive has no int64 form.
    if (acc == kMin) return {ParsedInt::kTooLarge, 0};
    return {ParsedInt::kOk, -acc};
  }
  return {ParsedInt::kOk, acc};
}

void AppendLowerHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view WithoutLeadingTag(std::string_view what) {
  // The text must start with '[' and contain "] ". The cut is at the first "] ", so "[a] b" gives
  // "b".
  if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
    what.remove_prefix(end + 2);
  }
  return what;
}

}  // namespace skerrywick::common
