// A compact JSON writer.
//
// Output matches what web clients of this system expect from every reply:
// keys in the order written, no white space, `<`, `>` and `&` written as
// \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, bytes that are not
// valid UTF-8 written as \ufffd. Numbers that are not finite are written as
// null. Times are RFC 3339 texts in UTC with up to nine fraction digits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"

namespace skerrywick::common {

// Attributes and labels: text to text, kept sorted by key (byte order).
using StringMap = std::map<std::string, std::string>;

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  JsonWriter& TimeValue(Time t);
  // A text map as an object with sorted keys; an absent map as null.
  JsonWriter& Map(const std::optional<StringMap>& m);
  JsonWriter& Map(const StringMap& m);
  // Already-encoded JSON, inserted as one value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string with the escaping described above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a number the way the writer does: plain decimals that read back as
// the same number (a large integral value is written with all its digits),
// an exponent for magnitudes below 1e-6 or from 1e21, "null" when not finite.
void AppendJsonDouble(std::string& out, double v);

// The compact JSON object text of a map, as stored in the database:
// "{}" for an empty map, the text "null" for an absent one.
std::string EncodeStringMap(const StringMap& m);
std::string EncodeStringMap(const std::optional<StringMap>& m);

}  // namespace skerrywick::common
