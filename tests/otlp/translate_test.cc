/*
 * Table-driven tests of the OTLP translation helpers: severity numbers, span kinds and status
 * codes to names, AnyValue and resource attributes to strings, data point values, and bytes to
 * hex. Each case pairs an input with the exact expected output, and each loop streams the input
 * into the failure message so a broken case names itself.
 */
#include "otlp/translate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace skerrywick::otlp {
namespace {

TEST(Translate, SeverityNumberRanges) {
  // The cases test both ends of each band of four, 1 to 4 through 21 to 24, and show that numbers
  // below 1 read as TRACE and numbers above 24 read as FATAL.
  const std::pair<int32_t, const char*> cases[] = {
      {-3, "TRACE"}, {0, "TRACE"},  {1, "TRACE"},  {4, "TRACE"},  {5, "DEBUG"},  {8, "DEBUG"},
      {9, "INFO"},   {12, "INFO"},  {13, "WARN"},  {16, "WARN"},  {17, "ERROR"}, {20, "ERROR"},
      {21, "FATAL"}, {24, "FATAL"}, {30, "FATAL"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(severityNumberToString(n), want) << n;
}

TEST(Translate, SpanKindAndStatus) {
  // Known kinds get names; any other number, negatives included, prints as its decimal value, so 7
  // gives "7".
  const std::pair<int32_t, const char*> kinds[] = {{0, "UNSPECIFIED"}, {1, "INTERNAL"}, {2, "SERVER"}, {3, "CLIENT"},
                                                   {4, "PRODUCER"},    {5, "CONSUMER"}, {7, "7"},      {-1, "-1"}};
  for (auto [k, want] : kinds) EXPECT_EQ(spanKindToString(k), want) << k;

  EXPECT_EQ(statusCodeToString(nullptr), "UNSET");
  // Codes outside 0 to 2 read as UNSET, as does a null status, and the message never changes the
  // result.
  const std::pair<int, const char*> codes[] = {{0, "UNSET"}, {1, "OK"}, {2, "ERROR"}, {3, "UNSET"}, {-1, "UNSET"}};
  for (auto [c, want] : codes) {
    otlptrace::Status st;
    st.set_code(static_cast<otlptrace::Status::StatusCode>(c));
    st.set_message("boom");
    EXPECT_EQ(statusCodeToString(&st), want) << c;
  }
}

TEST(Translate, AnyValueToString) {
  auto str = [](std::string s) {
    otlpcommon::AnyValue v;
    v.set_string_value(std::move(s));
    return v;
  };
  auto i64 = [](int64_t n) {
    otlpcommon::AnyValue v;
    v.set_int_value(n);
    return v;
  };
  auto dbl = [](double d) {
    otlpcommon::AnyValue v;
    v.set_double_value(d);
    return v;
  };
  auto boolean = [](bool b) {
    otlpcommon::AnyValue v;
    v.set_bool_value(b);
    return v;
  };
  otlpcommon::AnyValue array;
  array.mutable_array_value()->add_values()->set_string_value("x");
  otlpcommon::AnyValue kvlist;
  kvlist.mutable_kvlist_value()->add_values()->set_key("k");
  otlpcommon::AnyValue bytes;
  bytes.set_bytes_value("\x01\x02");

  // Zero, false, arrays, key-value lists, bytes and an unset value all give an empty string.
  // Doubles print in fixed notation with six decimals, so 2.5 gives "2.500000", and NaN and the
  // infinities get the spellings shown.
  const std::pair<otlpcommon::AnyValue, std::string> cases[] = {
      {str("hello"), "hello"},
      {str(""), ""},
      {i64(42), "42"},
      {i64(-7), "-7"},
      {i64(0), ""},
      {i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {dbl(2.5), "2.500000"},
      {dbl(1.5), "1.500000"},
      {dbl(1e20), "100000000000000000000.000000"},
      {dbl(-0.25), "-0.250000"},
      {dbl(0.0), ""},
      {dbl(-0.0), ""},
      {dbl(std::nan("")), "NaN"},
      {dbl(std::numeric_limits<double>::infinity()), "+Inf"},
      {dbl(-std::numeric_limits<double>::infinity()), "-Inf"},
      {boolean(true), "true"},
      {boolean(false), ""},
      {array, ""},
      {kvlist, ""},
      {bytes, ""},
      {otlpcommon::AnyValue(), ""},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(anyValueToString(&v), want) << v.ShortDebugString();
  EXPECT_EQ(anyValueToString(nullptr), "");
  // The largest double prints in full, without an exponent.
  otlpcommon::AnyValue big = dbl(std::numeric_limits<double>::max());
  std::string s = anyValueToString(&big);
  // Finding no 'e' confirms fixed notation, so the result runs to over three hundred digits before
  // the decimals.
  EXPECT_EQ(s.find('e'), std::string::npos);
  EXPECT_TRUE(s.ends_with(".000000"));
}

TEST(Translate, ResourceAttrTakesFirstMatchOnly) {
  otlpresource::Resource r;
  auto add = [&](const std::string& k) {
    auto* kv = r.add_attributes();
    kv->set_key(k);
    return kv->mutable_value();
  };
  add("service.name")->set_int_value(5);
  add("service.name")->set_string_value("later");
  add(std::string(kCollectorIDAttr))->set_string_value("col-1");
  add("empty")->set_string_value("");

  EXPECT_EQ(resourceAttr(&r, "service.name"), "");  // the first, an integer, decides
  EXPECT_EQ(collectorIDFromResource(&r), "col-1");
  // A key that differs only in case finds nothing, so lookups are case-sensitive.
  EXPECT_EQ(resourceAttr(&r, "SERVICE.NAME"), "");
  EXPECT_EQ(resourceAttr(&r, "empty"), "");
  EXPECT_EQ(resourceAttr(nullptr, "service.name"), "");
  EXPECT_EQ(collectorIDFromResource(nullptr), "");
}

TEST(Translate, DataPointValueAndHex) {
  otlpmetrics::NumberDataPoint p;
  // A point with neither value set reads as 0, and the last setter wins, so as_double replaces the
  // earlier integer.
  EXPECT_EQ(getDataPointValue(p), 0);
  p.set_as_int(7);
  EXPECT_EQ(getDataPointValue(p), 7);
  p.set_as_int(0);
  EXPECT_EQ(getDataPointValue(p), 0);
  p.set_as_double(2.25);
  EXPECT_EQ(getDataPointValue(p), 2.25);

  // Each byte becomes two lowercase hex digits with leading zeros kept, and the explicit lengths
  // keep the zero bytes in the input.
  EXPECT_EQ(bytesToHex(std::string("\x0a\xbc\x01", 3)), "0abc01");
  EXPECT_EQ(bytesToHex(""), "");
  EXPECT_EQ(bytesToHex(std::string("\xff\x00", 2)), "ff00");
}

}  // namespace
}  // namespace skerrywick::otlp
