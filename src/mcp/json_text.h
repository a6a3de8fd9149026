// JSON as the bridge hands it to MCP clients.
//
// `EncodeIndented` writes a value with two blanks of indentation per level,
// ": " after each key, "{}" and "[]" for empty containers, `<`, `>`, `&`,
// U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd, and no final line
// break. Keys come in the container's order: sorted in byte order for
// `nlohmann::json`, insertion order for `nlohmann::ordered_json`.
//
// A backend answer passed through is decoded into a generic tree and every
// number in it is written as a 64-bit float in its shortest form (an integer
// beyond 2^53 may change), so the text does not depend on how the backend
// spelled its numbers. Typed answers built by the bridge keep their integers.
//
// Parsing is bounded: nesting deeper than `kMaxJsonDepth` is refused before
// any tree that deep exists (copies and walks of a tree recurse), and texts
// that real peers send with half a surrogate pair or bytes that are not UTF-8
// are read with U+FFFD in their place rather than refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerrywick::mcp {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects may nest this deep, and no deeper.
inline constexpr int kMaxJsonDepth = 256;

// Every number written as a 64-bit float.
std::string EncodeIndented(const Json& value);
// Integers as integers, floats as 64-bit floats.
std::string EncodeIndented(const OrderedJson& value);
// The same, but gives up (nothing) as soon as the text grows past
// `max_bytes`: indentation can make a small deep answer huge.
std::optional<std::string> EncodeIndented(const Json& value, std::size_t max_bytes);
std::optional<std::string> EncodeIndented(const OrderedJson& value, std::size_t max_bytes);

// The shortest text that reads back as `v`: plain decimal for magnitudes from
// 1e-6 up to below 1e21, exponent form ("1e+21", "1e-7") otherwise.
void AppendFloat64(std::string& out, double v);

// Builds a tree from parser events as `Json::parse` does, without recursion,
// and stops the parse when arrays and objects nest deeper than kMaxJsonDepth.
// A handler that wants more of the source text derives from it, overrides
// the events it watches and calls the base for them.
class TreeBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit TreeBuilder(Json& root) : json_sax_dom_parser(root, /*allow_exceptions=*/true) {}
  virtual ~TreeBuilder() = default;

  virtual bool start_object(std::size_t n) { return Enter() && json_sax_dom_parser::start_object(n); }
  virtual bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  virtual bool start_array(std::size_t n) { return Enter() && json_sax_dom_parser::start_array(n); }
  virtual bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  virtual bool key(std::string& k) { return json_sax_dom_parser::key(k); }
  virtual bool number_float(double v, const std::string& raw) { return json_sax_dom_parser::number_float(v, raw); }

  // Open arrays and objects around the current event.
  int depth() const { return depth_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool Enter() {
    if (depth_ >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  int depth_ = 0;
  bool too_deep_ = false;
};

// Parses `text` into `builder`: exactly one JSON value (white space around
// it allowed), or with `first_only` the first value, ignoring what follows.
// Lone surrogate escapes and invalid UTF-8 inside strings are read as
// U+FFFD. Errors: the parser's message, or "JSON nests deeper than 256
// levels".
common::Status ParseInto(std::string_view text, TreeBuilder& builder, bool first_only = false);

// Parses `text` as exactly one JSON value, as ParseInto does.
common::Result<Json> ParseJson(std::string_view text);
// Parses the first JSON value of `text`; whatever follows it is ignored.
common::Result<Json> ParseFirstJson(std::string_view text);

// Readers for decoding an object into typed fields: a key that is absent or
// null leaves `out` unchanged; a value of another JSON type is an error
// naming the key. Integers must be written as integers and fit in 64 bits.
common::Status ReadString(const Json& obj, const char* key, std::string& out);
common::Status ReadInt64(const Json& obj, const char* key, int64_t& out);
common::Status ReadBool(const Json& obj, const char* key, bool& out);
// The JSON type name used in error texts ("an array", "a string"...).
std::string_view DescribeType(const Json& v);

}  // namespace skerrywick::mcp
