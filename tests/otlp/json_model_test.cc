/*
 * Tests the OTLP JSON decoders parseJSONLogs, parseJSONMetrics and parseJSONTraces, and the
 * helpers hexToBytes and parseUint64. Each test feeds a small JSON body and reads back the
 * protobuf request that results. Most cases wrap a single field in logBody, so each check covers
 * one rule: how times, attribute values, hex ids and enums may be written, which keys and shapes
 * are accepted, and which inputs make the whole request fail. A parse result offers has_value and
 * error, and its message is printed whenever an expected success fails.
 */
#include "otlp/json_model.h"

#include <gtest/gtest.h>

#include "otlp/translate.h"

namespace skerrywick::otlp {
namespace {

// A logs body with one record whose fields are given as JSON text.
std::string logBody(const std::string& record) {
  // Wraps the record in the nested resourceLogs, scopeLogs and logRecords arrays, so the argument
  // must itself be a JSON object. For example, logBody("{}") decodes to a request with one empty
  // record.
  return R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[)" + record + "]}]}]}";
}

// Indexes position 0 at every level, so callers must first assert that parsing succeeded and
// produced a record.
const auto& firstRecord(const collogs::ExportLogsServiceRequest& r) {
  return r.resource_logs(0).scope_logs(0).log_records(0);
}

TEST(JsonModel, TimeForms) {
  // Each pair holds the JSON text placed after timeUnixNano and the expected time_unix_nano.
  // Quoted text is read leniently: leading spaces are skipped and digits end at the first
  // non-digit. Text with no leading digit, with a sign, or past the 64-bit maximum reads as 0
  // instead of failing.
  const std::pair<const char*, uint64_t> cases[] = {
      {R"("1700000000000000000")", 1700000000000000000ULL},
      {"1700000000000000000", 1700000000000000000ULL},
      {"1.7e18", 1700000000000000000ULL},
      {R"("abc")", 0},
      {R"("12abc")", 12},
      {R"("  34")", 34},
      {R"("-5")", 0},
      {R"("+5")", 0},
      {R"("")", 0},
      {R"("18446744073709551615")", 18446744073709551615ULL},
      {R"("18446744073709551616")", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"0", 0},
      {"null", 0},
  };
  // The pair is copied by the structured binding. Its form is spliced in unquoted, so "1.7e18"
  // yields {"timeUnixNano":1.7e18}.
  for (auto [form, want] : cases) {
    auto r = parseJSONLogs(logBody(std::string(R"({"timeUnixNano":)") + form + "}"));
    // ASSERT stops the iteration, because dereferencing a failed result on the next line would be
    // invalid.
    ASSERT_TRUE(r.has_value()) << form << ": " << r.error().message();
    EXPECT_EQ(firstRecord(*r).time_unix_nano(), want) << form;
  }
  // Unquoted forms that fail the whole request: a negative or fractional number, one past the
  // 64-bit maximum, and non-numeric JSON types. The same values quoted fall back to 0 above.
  for (const char* bad : {"-1", "1.5", "18446744073709551616", "true", "[]", "{}"}) {
    auto r = parseJSONLogs(logBody(std::string(R"({"timeUnixNano":)") + bad + "}"));
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST(JsonModel, ValueForms) {
  // One attribute value to decode, paired with its expected outcome.
  struct Case {
    const char* value;
    const char* want;  // AnyValue as debug text, or nullptr for a failed request
  };
  // Ints may be JSON numbers or digit strings within the signed 64-bit range, with no spaces or
  // trailing text. Doubles must be JSON numbers and booleans JSON booleans. When several value
  // keys appear, the first non-null one in text order is kept, so stringValue before intValue
  // gives the string. kvlistValue and arrayValue leave the value empty even when they hold
  // entries. Key case is ignored.
  const Case cases[] = {
      {R"({"intValue":42})", "int_value: 42"},
      {R"({"intValue":"42"})", "int_value: 42"},
      {R"({"intValue":"-9223372036854775808"})", "int_value: -9223372036854775808"},
      {R"({"intValue":"9223372036854775808"})", nullptr},
      {R"({"intValue":1.5})", nullptr},
      {R"({"intValue":" 42"})", nullptr},
      {R"({"intValue":"4x"})", nullptr},
      {R"({"doubleValue":2.5})", "double_value: 2.5"},
      {R"({"doubleValue":3})", "double_value: 3"},
      {R"({"doubleValue":"2.5"})", nullptr},
      {R"({"boolValue":true})", "bool_value: true"},
      {R"({"boolValue":"true"})", nullptr},
      {R"({"stringValue":"s","intValue":5})", "string_value: \"s\""},
      {R"({"intValue":5,"doubleValue":1.5})", "int_value: 5"},
      {R"({"stringValue":null,"boolValue":true})", "bool_value: true"},
      {R"({"kvlistValue":{"values":[]}})", ""},
      {R"({"arrayValue":{"values":[{"stringValue":"x"}]}})", ""},
      {R"({"STRINGVALUE":"upper"})", "string_value: \"upper\""},
      {R"({"stringValue":5})", nullptr},
      {R"("just text")", nullptr},
  };
  for (const auto& c : cases) {
    // Each value becomes the value of one attribute named k on the single record.
    auto r = parseJSONLogs(logBody(std::string(R"({"attributes":[{"key":"k","value":)") + c.value + "}]}"));
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.value;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error().message();
    const auto& kv = firstRecord(*r).attributes(0);
    EXPECT_EQ(kv.key(), "k");
    // ShortDebugString prints the set oneof member in protobuf text form, so "" means no member
    // was set.
    EXPECT_EQ(kv.value().ShortDebugString(), c.want) << c.value;
  }
}

TEST(JsonModel, HexIds) {
  // Each pair of characters becomes one byte, and a trailing odd character is dropped ("abc" gives
  // one byte). A pair that is not two hex digits still yields a byte instead of failing: "zz"
  // gives 0x00 and "1z" gives 0x01. An empty text gives empty bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"0AbC", std::string("\x0a\xbc", 2)},
      {"abc", std::string("\xab", 1)},
      {"zz11", std::string("\x00\x11", 2)},
      {" a1b", std::string("\x0a\x1b", 2)},
      {"1z", std::string("\x01", 1)},
      {"", ""},
  };
  // Checks that the helper and the JSON path agree, so traceId and spanId go through the same
  // conversion.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(hexToBytes(text), want) << text;
    auto r = parseJSONLogs(logBody(std::string(R"({"traceId":")") + text + R"(","spanId":")" + text + R"("})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(firstRecord(*r).trace_id(), want);
    EXPECT_EQ(firstRecord(*r).span_id(), want);
  }
  // A trace id must be a JSON string; a number fails the request.
  EXPECT_FALSE(parseJSONLogs(logBody(R"({"traceId":12})")).has_value());
}

// Enum fields accept only JSON integers that fit 32 bits. Quoted digits and enum names are
// refused, unlike the string forms that 64-bit times and intValue accept.
TEST(JsonModel, EnumsAreNumbersOnly) {
  auto ok = parseJSONLogs(logBody(R"({"severityNumber":9,"severityText":"INFO"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(firstRecord(*ok).severity_number(), 9);
  EXPECT_EQ(firstRecord(*ok).severity_text(), "INFO");

  auto r = parseJSONLogs(logBody(R"({"severityNumber":"9"})"));
  ASSERT_FALSE(r.has_value());
  // The message gives the JSON type found and the full path to the field, with array indexes, as
  // spelled in the JSON.
  EXPECT_EQ(r.error().message(),
            "cannot decode string into resourceLogs[0].scopeLogs[0].logRecords[0].severityNumber (want a 32-bit "
            "integer)");
  EXPECT_FALSE(parseJSONLogs(logBody(R"({"severityNumber":"SEVERITY_NUMBER_INFO"})")).has_value());
  // 4294967296 is one past the unsigned 32-bit maximum, so it cannot fit the field.
  EXPECT_FALSE(parseJSONLogs(logBody(R"({"severityNumber":4294967296})")).has_value());
  // Span kind and status code follow the same number-only rule in traces.
  EXPECT_FALSE(parseJSONTraces(R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"kind":"SPAN_KIND_SERVER"}]}]}]})")
                   .has_value());
  EXPECT_FALSE(
      parseJSONTraces(R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"status":{"code":"2"}}]}]}]})").has_value());
}

TEST(JsonModel, KeysAndShapes) {
  // Any letter case; unknown and snake_case keys are ignored.
  auto r = parseJSONLogs(
      R"({"ResourceLogs":[{"RESOURCE":{"attributes":[{"key":"service.name","value":{"stringValue":"svc"}}],
          "droppedAttributesCount":3},"scopeLogs":[{"scope":{"name":"lib","version":"1.2","attributes":[]},
          "logRecords":[{"TIMEUNIXNANO":"5","body":{"stringValue":"hi"},"observedTimeUnixNano":"9"}]}],
          "schemaUrl":"x"}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->resource_logs_size(), 1);
  EXPECT_EQ(r->resource_logs(0).resource().attributes(0).value().string_value(), "svc");
  EXPECT_EQ(r->resource_logs(0).scope_logs(0).scope().name(), "lib");
  EXPECT_EQ(r->resource_logs(0).scope_logs(0).scope().version(), "1.2");
  EXPECT_EQ(firstRecord(*r).time_unix_nano(), 5u);
  EXPECT_EQ(firstRecord(*r).body().string_value(), "hi");
  EXPECT_EQ(firstRecord(*r).observed_time_unix_nano(), 9u);

  // An empty object, surrounding whitespace, a snake_case key (ignored, so nothing is read), a
  // top-level null and a null array all decode to an empty request rather than an error.
  for (const char* empty : {"{}", " {} ", R"({"resource_logs":[{"scopeLogs":[]}]})", "null", R"({"resourceLogs":null})"}) {
    auto e = parseJSONLogs(empty);
    ASSERT_TRUE(e.has_value()) << empty;
    EXPECT_EQ(e->resource_logs_size(), 0) << empty;
  }
  // Null elements of an array are empty entries.
  auto with_null = parseJSONLogs(R"({"resourceLogs":[null]})");
  ASSERT_TRUE(with_null.has_value());
  EXPECT_EQ(with_null->resource_logs_size(), 1);

  // Refused: an empty body, a top-level array or string, trailing content, truncated text, an
  // object where an array belongs, and array elements that are neither objects nor null.
  for (const char* bad : {"", "[]", R"("text")", "{} {}", "{", R"({"resourceLogs":{}})",
                          R"({"resourceLogs":[5]})", R"({"resourceLogs":[{"resource":[]}]})"}) {
    EXPECT_FALSE(parseJSONLogs(bad).has_value()) << bad;
  }
  auto syntax = parseJSONLogs("{");
  ASSERT_FALSE(syntax.has_value());
  // Syntax errors get the decoder's own message instead of the JSON library's exception text, and
  // that message is never empty.
  EXPECT_FALSE(syntax.error().message().starts_with("[json.exception"));
  EXPECT_FALSE(syntax.error().message().empty());
}

TEST(JsonModel, Metrics) {
  // When both gauge and sum appear, the later sum is what remains. asInt takes a digit string or a
  // number. The histogram metric is parsed without error but keeps no data.
  auto r = parseJSONMetrics(R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[
      {"name":"both","unit":"1","gauge":{"dataPoints":[{"asDouble":1}]},"sum":{"dataPoints":[{"asInt":"2"},{"asInt":3}]}},
      {"name":"g","gauge":{"dataPoints":[{"asDouble":1.5,"asInt":9,"timeUnixNano":"7",
        "attributes":[{"key":"a","value":{"boolValue":true}}]},{}]}},
      {"name":"h","histogram":{"dataPoints":[{"count":"3"}]}}]}]}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& ms = r->resource_metrics(0).scope_metrics(0).metrics();
  ASSERT_EQ(ms.size(), 3);
  EXPECT_TRUE(ms[0].has_sum());
  EXPECT_EQ(ms[0].sum().data_points_size(), 2);
  EXPECT_EQ(ms[0].sum().data_points(0).as_int(), 2);
  EXPECT_EQ(ms[0].unit(), "1");
  ASSERT_TRUE(ms[1].has_gauge());
  // asDouble comes before asInt in the text, and it is the value kept.
  EXPECT_EQ(ms[1].gauge().data_points(0).as_double(), 1.5);
  EXPECT_EQ(ms[1].gauge().data_points(0).time_unix_nano(), 7u);
  EXPECT_EQ(ms[1].gauge().data_points(0).attributes(0).value().bool_value(), true);
  // An empty data point object still adds a point, with no value set.
  EXPECT_EQ(ms[1].gauge().data_points(1).value_case(), otlpmetrics::NumberDataPoint::VALUE_NOT_SET);
  EXPECT_EQ(ms[2].data_case(), otlpmetrics::Metric::DATA_NOT_SET);

  // asDouble given as a string, and gauge given as an array instead of an object, each fail the
  // whole request.
  EXPECT_FALSE(parseJSONMetrics(R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"gauge":{"dataPoints":[
      {"asDouble":"1"}]}}]}]}]})").has_value());
  EXPECT_FALSE(parseJSONMetrics(R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"gauge":[]}]}]}]})").has_value());
}

TEST(JsonModel, Spans) {
  // Ids decode from hex, kind and status code from integers, and start and end times from either
  // quoted or bare numbers.
  auto r = parseJSONTraces(R"({"resourceSpans":[{"scopeSpans":[{"spans":[
      {"traceId":"0102","spanId":"aa","parentSpanId":"bb","name":"op","kind":2,
       "startTimeUnixNano":"100","endTimeUnixNano":250,"status":{"code":2,"message":"bad"},
       "attributes":[{"key":"x","value":{"intValue":"1"}}]},
      {"name":"no status"}]}]}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& s = r->resource_spans(0).scope_spans(0).spans(0);
  EXPECT_EQ(s.trace_id(), std::string("\x01\x02", 2));
  EXPECT_EQ(s.span_id(), "\xaa");
  EXPECT_EQ(s.parent_span_id(), "\xbb");
  EXPECT_EQ(s.kind(), 2);
  EXPECT_EQ(s.start_time_unix_nano(), 100u);
  EXPECT_EQ(s.end_time_unix_nano(), 250u);
  EXPECT_TRUE(s.has_status());
  EXPECT_EQ(s.status().code(), 2);
  EXPECT_EQ(s.status().message(), "bad");
  // A span without a status object has no status message at all, not an empty one.
  EXPECT_FALSE(r->resource_spans(0).scope_spans(0).spans(1).has_status());
}

TEST(JsonModel, ParseUint64) {
  // Leading whitespace is skipped and parsing stops at the first non-digit. Text with no leading
  // digit, or a value past the 64-bit maximum, gives 0.
  EXPECT_EQ(parseUint64("123"), 123u);
  EXPECT_EQ(parseUint64("\t 9x"), 9u);
  EXPECT_EQ(parseUint64("x9"), 0u);
  EXPECT_EQ(parseUint64("99999999999999999999"), 0u);
}

}  // namespace
}  // namespace skerrywick::otlp
