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
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerrywick::mcp {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Every number written as a 64-bit float.
std::string EncodeIndented(const Json& value);
// Integers as integers, floats as 64-bit floats.
std::string EncodeIndented(const OrderedJson& value);

// The shortest text that reads back as `v`: plain decimal for magnitudes from
// 1e-6 up to below 1e21, exponent form ("1e+21", "1e-7") otherwise.
void AppendFloat64(std::string& out, double v);

// Parses `text` as exactly one JSON value (white space around it allowed).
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
