/*
 * Serializes JSON into a growing string. The Append functions format strings and numbers, and
 * JsonWriter keeps a stack of first-element flags so that commas go between siblings but never
 * after a key. The caller must balance the calls: each Begin needs its End, and each Key must be
 * followed by exactly one value. Map and EncodeStringMap write a string map as an object, or as
 * null for an absent optional.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/strings.h"

namespace skerrywick::common {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Besides the quote and the backslash, <, > and & are escaped too, as are all bytes below
      // 0x20.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      // Bytes that need no escape are copied in runs from start, not one at a time.
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      i += 1;
      start = i;
      continue;
    }
    // These two characters are legal in JSON strings but end lines in JavaScript, so they are
    // escaped.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double v) {
  // NaN and infinities have no JSON form, so they are written as null.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result res;
  // Magnitudes below 1e-6, or from 1e21 up, use scientific form; zero and all other values use
  // fixed notation.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Shorten a two-digit negative exponent "e-07" to "e-7".
    std::string_view text(buf, res.ptr - buf);
    auto e = text.find('e');
    std::string fixed(text.substr(0, e + 1));
    std::string_view exp = text.substr(e + 1);
    // The exponent sign is kept as it is, so 1e+21 stays 1e+21 and only its leading zeros would be
    // trimmed.
    char sign = exp[0];
    exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    fixed.push_back(sign);
    fixed.append(exp);
    out.append(fixed);
    return;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr - buf);
}

void JsonWriter::BeforeValue() {
  // A value right after a key writes no comma, because the key has already done the comma
  // bookkeeping.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level, where the stack is empty, no comma is ever written; inside a container, each
  // element after the first is preceded by one.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // Must match an earlier BeginObject, since the flag that call pushed is dropped here without a
  // check.
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  // The key, not its value, counts as the object member for comma placement.
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  // std::to_string prints the full 64-bit range exactly.
  out_.append(std::to_string(v));
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_.append(std::to_string(v));
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  AppendJsonDouble(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

// Times are written as RFC 3339 strings.
JsonWriter& JsonWriter::TimeValue(Time t) { return String(FormatRFC3339(t)); }

JsonWriter& JsonWriter::Map(const StringMap& m) {
  BeginObject();
  for (const auto& [k, v] : m) Key(k).String(v);
  return EndObject();
}

JsonWriter& JsonWriter::Map(const std::optional<StringMap>& m) {
  if (!m) return Null();
  return Map(*m);
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // The text is appended unchecked, so it must already be exactly one JSON value.
  out_.append(json);
  return *this;
}

std::string EncodeStringMap(const StringMap& m) {
  JsonWriter w;
  w.Map(m);
  return w.Take();
}

std::string EncodeStringMap(const std::optional<StringMap>& m) {
  // An absent map encodes as null, not as an empty object.
  if (!m) return "null";
  return EncodeStringMap(*m);
}

}  // namespace skerrywick::common
