/*
 * Writes JSON values as indented text, formats 64-bit floats in their shortest form, parses text
 * under a depth bound and reads typed fields out of decoded objects. Encode drives the recursive
 * AppendIndented, which lays out containers with Indent and hands scalars to AppendNumber,
 * checking the byte cap after every value so an oversized answer stops early. AppendFloat64
 * reshapes std::to_chars scientific output into either exponent or plain decimal text. ParseInto
 * feeds the possibly repaired text to the nlohmann SAX parser through a TreeBuilder and turns
 * thrown errors and depth overruns into a failed status. The Read helpers share one rule: an
 * absent or null key leaves the output alone, and a value of another type is a TypeError naming
 * the key.
 */
#include "mcp/json_text.h"

#include <charconv>
#include <cmath>

#include "common/json_repair.h"
#include "common/json_writer.h"
#include "common/strings.h"

namespace skerrywick::mcp {
namespace {

// Starts a new line with two blanks per level, so depth 2 gives a line break followed by four
// spaces.
void Indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

template <typename J>
void AppendNumber(std::string& out, const J& v, bool as_float64) {
  // With as_float64 set, integers also go through AppendFloat64; this is how the Json overloads
  // write every number as a float. Unsigned is tested before signed so that values above INT64_MAX
  // print correctly.
  if (v.is_number_float() || as_float64) {
    AppendFloat64(out, v.template get<double>());
  } else if (v.is_number_unsigned()) {
    out.append(std::to_string(v.template get<uint64_t>()));
  } else {
    out.append(std::to_string(v.template get<int64_t>()));
  }
}

// Writes `v` indented; false as soon as `out` is longer than `max` (the text
// is then cut short). Depth is bounded by the parsers, so recursion is safe.
template <typename J>
bool AppendIndented(std::string& out, const J& v, int depth, bool as_float64, std::size_t max) {
  switch (v.type()) {
    case J::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        Indent(out, depth + 1);
        common::AppendJsonString(out, it.key());
        out.append(": ");
        // A false result from any child ends the whole walk at once, leaving `out` partly written.
        if (!AppendIndented(out, it.value(), depth + 1, as_float64, max)) return false;
      }
      Indent(out, depth);
      out.push_back('}');
      break;
    }
    case J::value_t::array: {
      if (v.empty()) {
        out.append("[]");
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        Indent(out, depth + 1);
        if (!AppendIndented(out, item, depth + 1, as_float64, max)) return false;
      }
      Indent(out, depth);
      out.push_back(']');
      break;
    }
    case J::value_t::string:
      common::AppendJsonString(out, v.template get_ref<const std::string&>());
      break;
    case J::value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      break;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      AppendNumber(out, v, as_float64);
      break;
    // Null, and any type not listed above, is written as null.
    default:
      out.append("null");
      break;
  }
  // The cap is checked only after a whole value has been appended, so `out` can pass `max` by that
  // value's text before false is returned. A cap of npos never fails.
  return out.size() <= max;
}

template <typename J>
std::optional<std::string> Encode(const J& value, bool as_float64, std::size_t max) {
  std::string out;
  // On overflow the partial text is thrown away, and the caller gets nothing.
  if (!AppendIndented(out, value, 0, as_float64, max)) return std::nullopt;
  return out;
}

std::string ExceptionText(const std::exception& e) { return std::string(common::WithoutLeadingTag(e.what())); }

// The message names the key, the type found (from DescribeType) and the type wanted.
common::Error TypeError(const char* key, const Json& v, std::string_view want) {
  return common::Error(common::Cat("value of ", common::Quote(key), " is ", DescribeType(v), ", not ", want));
}

}  // namespace

// With npos as the cap, AppendIndented never returns false, so the optional always holds a value.
std::string EncodeIndented(const Json& value) { return *Encode(value, true, std::string::npos); }
std::string EncodeIndented(const OrderedJson& value) { return *Encode(value, false, std::string::npos); }

std::optional<std::string> EncodeIndented(const Json& value, std::size_t max_bytes) {
  return Encode(value, true, max_bytes);
}
std::optional<std::string> EncodeIndented(const OrderedJson& value, std::size_t max_bytes) {
  return Encode(value, false, max_bytes);
}

void AppendFloat64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");  // cannot come out of a JSON parser
    return;
  }
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back as v; for example,
  // 1234.5 becomes "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+19"
  const double mag = std::fabs(v);
  // Zero is excluded here, so it takes the decimal path: "0e+00" gives digits "0" and point 1, and
  // the output is "0".
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    // Exponent form as is, but "e-07" shortened to "e-7".
    std::size_t e = sci.find('e');
    // Keeps the mantissa, the 'e' and the sign. For 1e-7, "1e-07" first yields "1e-", then the
    // exponent "07" loses its zero, giving "1e-7".
    out.append(sci.substr(0, e + 2));
    std::string_view exp = sci.substr(e + 2);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    if (sci[e + 1] == '+' && exp.size() < 2) out.push_back('0');
    out.append(exp);
    return;
  }
  // Plain decimal from the shortest digits and the exponent.
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  // For "1.2345e+03", this collects digits "12345"; the exponent is 3, so point is 4 and the
  // output is "1234.5".
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  int point = exponent + 1;  // digits before the decimal point
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // For 0.0015, "1.5e-03" gives digits "15" and point -2, so the output is "0." followed by two
  // zeros and "15".
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    out.append(digits).append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

common::Status ParseInto(std::string_view text, TreeBuilder& builder, bool first_only) {
  std::optional<std::string> repaired = common::RepairJsonText(text);
  // From here `text` may view `repaired`, which lives until the function returns.
  if (repaired) text = *repaired;
  try {
    // Non-strict mode lets the parser stop after the first value. Syntax errors arrive as
    // exceptions because the builder allows them, so a plain false return means a handler stopped
    // the parse.
    if (Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/!first_only)) return common::Ok();
  } catch (const std::exception& e) {
    return common::Fail(ExceptionText(e));
  }
  if (builder.too_deep()) return common::Fail(common::Cat("JSON nests deeper than ", kMaxJsonDepth, " levels"));
  return common::Fail("JSON could not be parsed");
}

common::Result<Json> ParseJson(std::string_view text) {
  Json value;
  TreeBuilder builder(value);
  if (auto parsed = ParseInto(text, builder); !parsed) return common::Fail(parsed.error());
  return value;
}

common::Result<Json> ParseFirstJson(std::string_view text) {
  Json value;
  TreeBuilder builder(value);
  if (auto parsed = ParseInto(text, builder, /*first_only=*/true); !parsed) return common::Fail(parsed.error());
  return value;
}

std::string_view DescribeType(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::null: return "null";
    case Json::value_t::number_float: return "a number with a fraction or exponent";
    default: return "a number";
  }
}

common::Status ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // An absent or null key leaves `out` unchanged, so callers preset defaults before reading.
  if (it == obj.end() || it->is_null()) return common::Ok();
  if (!it->is_string()) return common::Fail(TypeError(key, *it, "a string"));
  out = it->get<std::string>();
  return common::Ok();
}

common::Status ReadInt64(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return common::Ok();
  // nlohmann counts unsigned values as integers too, so they are excluded here and range-checked
  // below. For example, 2^63 fails, and so does 1.0, which is a float.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return common::Ok();
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t{INT64_MAX}) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return common::Ok();
  }
  return common::Fail(TypeError(key, *it, "a 64-bit integer"));
}

common::Status ReadBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return common::Ok();
  if (!it->is_boolean()) return common::Fail(TypeError(key, *it, "a boolean"));
  out = it->get<bool>();
  return common::Ok();
}

}  // namespace skerrywick::mcp
