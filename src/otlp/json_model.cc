/*
 * Reads OTLP JSON request bodies into the protobuf export request messages by walking a parsed
 * nlohmann ordered_json tree. Each parseJSON* entry point hands a filling lambda to decodeRequest,
 * which repairs and parses the text, then nested eachElement calls walk resource entries, scope
 * entries and records, filling the message through the field and get* helpers. Every helper
 * matches keys case-insensitively, treats null as absent and throws DecodeError with a dotted path
 * such as "resourceLogs[0].scopeLogs[1].logRecords[2].timeUnixNano" on a wrongly typed value.
 * decodeRequest turns that throw into a failed Result, so one bad value fails the whole body.
 */
#include "otlp/json_model.h"

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/json_repair.h"
#include "common/strings.h"
#include "otlp/translate.h"

namespace skerrywick::otlp {
namespace {

using common::Cat;
// Ordered, so that of two keys differing only in case the later one wins.
using Json = nlohmann::ordered_json;

namespace otlplogs = ::opentelemetry::proto::logs::v1;

// Thrown by the helpers below and caught only in decodeRequest, whose failed Result carries the
// message unchanged.
struct DecodeError {
  std::string message;
};

// Only for error messages: every integer and float kind falls into the default branch and reads
// "number".
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "value";
    default: return "number";
  }
}

// For 1.5 at "a.b" wanting a string the message reads "cannot decode number 1.5 into a.b (want a
// string)"; non-numbers omit the dumped value: "cannot decode string into a.b (want ...)".
[[noreturn]] void wrongType(const Json& v, const std::string& path, std::string_view want) {
  throw DecodeError{Cat("cannot decode ", typeName(v), " ", v.is_number() ? v.dump() : std::string(),
                        v.is_number() ? " " : "", "into ", path, " (want ", want, ")")};
}

// The value of `key` in `obj` (any letter case; the last match wins), or null
// when absent or null. `obj` may be null (an absent object).
const Json* field(const Json* obj, std::string_view key) {
  // A null object yields null, so lookups chain through absent parent objects without checks.
  if (obj == nullptr) return nullptr;
  const Json* found = nullptr;
  // Every member is scanned instead of using find, so the match ignores case and the last match
  // wins.
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    if (common::EqualsIgnoreCase(it.key(), key)) found = &it.value();
  }
  // The null test applies to the last match, so {"Name":"x","name":null} reads as absent.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

// Top-level keys get no leading dot: sub("", "resourceLogs") is "resourceLogs".
std::string sub(const std::string& path, std::string_view key) { return path.empty() ? std::string(key) : Cat(path, ".", key); }

// Checks that `v` (present) is an object.
const Json* object(const Json* v, const std::string& path) {
  // An absent value passes through as null; only a present non-object fails.
  if (v != nullptr && !v->is_object()) wrongType(*v, path, "an object");
  return v;
}

// Calls fn(element or null, element path) for every element of an array.
template <typename Fn>
void eachElement(const Json* obj, std::string_view key, const std::string& path, Fn fn) {
  const Json* arr = field(obj, key);
  if (arr == nullptr) return;
  const std::string p = sub(path, key);
  if (!arr->is_array()) wrongType(*arr, p, "an array");
  int i = 0;
  for (const auto& el : *arr) {
    // The index is added to the path, giving element paths such as "resourceSpans[0]".
    std::string ep = Cat(p, "[", i++, "]");
    // A null element is passed on as null, so the callback still adds an empty message for it; any
    // other non-object element fails.
    fn(object(el.is_null() ? nullptr : &el, ep), ep);
  }
}

bool getString(const Json* obj, std::string_view key, const std::string& path, std::string* out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return false;
  // No conversion: a number where a string is wanted fails.
  if (!v->is_string()) wrongType(*v, sub(path, key), "a string");
  *out = v->get<std::string>();
  return true;
}

// A whole number within [lo, hi] given as a JSON number.
bool wholeNumber(const Json& v, double lo, double hi) {
  // Only floats are tested here because callers handle integer kinds first; 3.0 passes, 3.5, NaN
  // and infinity do not.
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d && d >= lo && d <= hi;
  }
  return false;
}

bool getInt32(const Json* obj, std::string_view key, const std::string& path, int32_t* out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return false;
  constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  // nlohmann reports unsigned numbers as integers too, so the signed branch must exclude them.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    int64_t n = v->get<int64_t>();
    if (n >= lo && n <= hi) return *out = static_cast<int32_t>(n), true;
  } else if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    if (n <= static_cast<uint64_t>(hi)) return *out = static_cast<int32_t>(n), true;
  } else if (wholeNumber(*v, lo, hi)) {
    return *out = static_cast<int32_t>(v->get<double>()), true;
  }
  // Out-of-range integers and floats fall through to here, for example 2147483648 read as
  // unsigned.
  wrongType(*v, sub(path, key), "a 32-bit integer");
}

// The 64-bit time form: decimal digits in a string, or a whole JSON number.
uint64_t getTime(const Json* obj, std::string_view key, const std::string& path) {
  const Json* v = field(obj, key);
  if (v == nullptr) return 0;
  // A string never fails: parseUint64 turns a malformed or overflowing string into 0.
  if (v->is_string()) return parseUint64(v->get<std::string>());
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A negative integer skips this branch and, not being a float, also fails wholeNumber, so -1 is
  // rejected.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  // 2^64 itself is not representable as uint64; the bound is exclusive.
  if (wholeNumber(*v, 0, 18446744073709551615.0) && v->get<double>() < 18446744073709551616.0) {
    return static_cast<uint64_t>(v->get<double>());
  }
  wrongType(*v, sub(path, key), "a time in Unix nanoseconds");
}

// The 64-bit integer form: a whole JSON number or a decimal string.
bool getInt64(const Json* obj, std::string_view key, const std::string& path, int64_t* out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return false;
  // An unsigned value above the int64 maximum takes this branch, skips the others and fails.
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return *out = static_cast<int64_t>(n), true;
  } else if (v->is_number_integer()) {
    return *out = v->get<int64_t>(), true;
  } else if (wholeNumber(*v, -9223372036854775808.0, 9223372036854775807.0) &&
             v->get<double>() < 9223372036854775808.0) {
    return *out = static_cast<int64_t>(v->get<double>()), true;
  } else if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    std::string_view digits = s;
    bool neg = digits.starts_with('-');
    if (neg) digits.remove_prefix(1);
    bool ok = !digits.empty();
    uint64_t mag = 0;
    for (char c : digits) {
      // Stops before mag * 10 + 9 could wrap; every value within int64 range lies far below this
      // limit, so none is lost.
      if (c < '0' || c > '9' || mag > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
        ok = false;
        break;
      }
      mag = mag * 10 + static_cast<uint64_t>(c - '0');
    }
    // The negative side admits a magnitude of 2^63, so "-9223372036854775808" is accepted.
    const uint64_t max = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (ok && mag <= max) {
      *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
      return true;
    }
  }
  // An empty string, a lone "-", any non-digit and overflow all end here.
  wrongType(*v, sub(path, key), "a 64-bit integer");
}

bool getDouble(const Json* obj, std::string_view key, const std::string& path, double* out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return false;
  // Any JSON number is accepted, integers included; strings such as "NaN" are not.
  if (!v->is_number()) wrongType(*v, sub(path, key), "a number");
  *out = v->get<double>();
  return true;
}

bool getBool(const Json* obj, std::string_view key, const std::string& path, bool* out) {
  const Json* v = field(obj, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) wrongType(*v, sub(path, key), "true or false");
  *out = v->get<bool>();
  return true;
}

// An absent id gives empty bytes; the string is not checked for hex, hexToBytes reads it as it
// can.
std::string getHex(const Json* obj, std::string_view key, const std::string& path) {
  std::string s;
  if (!getString(obj, key, path, &s)) return "";
  return hexToBytes(s);
}

// A value object: every present field is checked, then the first present of
// string, int, double, bool decides the kind.
void decodeValue(const Json* v, const std::string& path, otlpcommon::AnyValue* out) {
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  const bool has_s = getString(v, "stringValue", path, &s);
  const bool has_i = getInt64(v, "intValue", path, &i);
  const bool has_d = getDouble(v, "doubleValue", path, &d);
  const bool has_b = getBool(v, "boolValue", path, &b);
  // With {"intValue":"5","stringValue":"x"} the result is the string "x"; with no content field
  // the AnyValue is left empty, as it is when v is null.
  if (has_s) {
    out->set_string_value(std::move(s));
  } else if (has_i) {
    out->set_int_value(i);
  } else if (has_d) {
    out->set_double_value(d);
  } else if (has_b) {
    out->set_bool_value(b);
  }
}

void decodeAttributes(const Json* obj, const std::string& path,
                      google::protobuf::RepeatedPtrField<otlpcommon::KeyValue>* out) {
  // An attribute is added for every element, a null one or one without "key" giving an empty key.
  eachElement(obj, "attributes", path, [&](const Json* kv, const std::string& p) {
    auto* attr = out->Add();
    std::string key;
    getString(kv, "key", p, &key);
    attr->set_key(std::move(key));
    // An absent value gives null, which decodeValue accepts, setting nothing.
    const Json* value = object(field(kv, "value"), sub(p, "value"));
    // A value object is always present in the message, possibly without content.
    decodeValue(value, sub(p, "value"), attr->mutable_value());
  });
}

void decodeResource(const Json* entry, const std::string& path, otlpresource::Resource* out) {
  const std::string p = sub(path, "resource");
  const Json* res = object(field(entry, "resource"), p);
  // An absent resource leaves the message empty; only its attributes are read.
  if (res == nullptr) return;
  decodeAttributes(res, p, out->mutable_attributes());
}

void decodeScope(const Json* entry, const std::string& path, otlpcommon::InstrumentationScope* out) {
  const std::string p = sub(path, "scope");
  const Json* scope = object(field(entry, "scope"), p);
  if (scope == nullptr) return;
  std::string s;
  // Only name and version of the scope are read.
  if (getString(scope, "name", p, &s)) out->set_name(s);
  if (getString(scope, "version", p, &s)) out->set_version(s);
}

// Parses the body into one JSON value and checks that it is an object (or null).
// Lone surrogate escapes and bytes that are not UTF-8 inside strings (texts
// that exporters cut at a length limit) are read as U+FFFD rather than failing
// the whole request.
Json parseBody(std::string_view body) {
  Json doc;
  // The view is re-pointed at the repaired copy, which lives until parsing has finished within
  // this call.
  std::optional<std::string> repaired = common::RepairJsonText(body);
  if (repaired) body = *repaired;
  try {
    doc = Json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError{std::string(common::WithoutLeadingTag(e.what()))};
  }
  // A body of JSON null is accepted and yields an empty request; an empty body is a parse error.
  if (!doc.is_null() && !doc.is_object()) wrongType(doc, "request", "an object");
  return doc;
}

template <typename Req, typename Fill>
common::Result<Req> decodeRequest(std::string_view body, Fill fill) {
  try {
    Json doc = parseBody(body);
    Req req;
    // A null document is passed as null, so every lookup comes back absent and the request stays
    // empty.
    fill(doc.is_null() ? nullptr : &doc, req);
    return req;
  } catch (const DecodeError& e) {
    return common::Fail(e.message);
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
}

}  // namespace

// Leading blanks are skipped and digits read up to the first other character: "12abc" gives 12;
// "", "+5", "-5" and "18446744073709551616" give 0.
uint64_t parseUint64(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) {
    i++;
  }
  if (i == s.size() || s[i] < '0' || s[i] > '9') return 0;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Exact overflow test: it holds only when v * 10 + d would exceed the uint64 maximum.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::string hexToBytes(std::string_view s) {
  auto hexVal = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::string out;
  out.reserve(s.size() / 2);
  // Pairs are read independently and an odd final character is dropped: "0a1" gives one byte 0x0a,
  // " f" gives 0x0f, "a?" gives 0x0a, "zz" gives 0.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    std::string_view pair = s.substr(i, 2);
    size_t j = 0;
    while (j < pair.size() && blank(pair[j])) j++;
    int v = 0;
    int digits = 0;
    for (; j < pair.size(); j++) {
      int h = hexVal(pair[j]);
      if (h < 0) break;
      v = v * 16 + h;
      digits++;
    }
    // At most two digits are read per pair, so v never exceeds 0xff.
    out.push_back(static_cast<char>(digits > 0 ? v : 0));
  }
  return out;
}

// Resource entries, scope entries and records are added in body order; each record's times,
// severity, body, attributes and ids are read from its own object.
common::Result<collogs::ExportLogsServiceRequest> parseJSONLogs(std::string_view body) {
  return decodeRequest<collogs::ExportLogsServiceRequest>(body, [](const Json* doc, auto& req) {
    eachElement(doc, "resourceLogs", "", [&](const Json* rl, const std::string& rp) {
      auto* out_rl = req.add_resource_logs();
      decodeResource(rl, rp, out_rl->mutable_resource());
      eachElement(rl, "scopeLogs", rp, [&](const Json* sl, const std::string& sp) {
        auto* out_sl = out_rl->add_scope_logs();
        decodeScope(sl, sp, out_sl->mutable_scope());
        eachElement(sl, "logRecords", sp, [&](const Json* lr, const std::string& lp) {
          auto* rec = out_sl->add_log_records();
          rec->set_time_unix_nano(getTime(lr, "timeUnixNano", lp));
          // Read so that a record without its own time can take it.
          rec->set_observed_time_unix_nano(getTime(lr, "observedTimeUnixNano", lp));
          int32_t sev = 0;
          if (getInt32(lr, "severityNumber", lp, &sev)) rec->set_severity_number(static_cast<otlplogs::SeverityNumber>(sev));
          std::string text;
          if (getString(lr, "severityText", lp, &text)) rec->set_severity_text(text);
          // The body is only touched when present, so a record without one keeps no body message.
          if (const Json* body_v = object(field(lr, "body"), sub(lp, "body"))) {
            decodeValue(body_v, sub(lp, "body"), rec->mutable_body());
          }
          decodeAttributes(lr, lp, rec->mutable_attributes());
          rec->set_trace_id(getHex(lr, "traceId", lp));
          rec->set_span_id(getHex(lr, "spanId", lp));
        });
      });
    });
  });
}

// Each metric keeps its name, description and unit, plus the data points of one gauge or sum.
common::Result<colmetrics::ExportMetricsServiceRequest> parseJSONMetrics(std::string_view body) {
  return decodeRequest<colmetrics::ExportMetricsServiceRequest>(body, [](const Json* doc, auto& req) {
    eachElement(doc, "resourceMetrics", "", [&](const Json* rm, const std::string& rp) {
      auto* out_rm = req.add_resource_metrics();
      decodeResource(rm, rp, out_rm->mutable_resource());
      eachElement(rm, "scopeMetrics", rp, [&](const Json* sm, const std::string& sp) {
        auto* out_sm = out_rm->add_scope_metrics();
        decodeScope(sm, sp, out_sm->mutable_scope());
        eachElement(sm, "metrics", sp, [&](const Json* m, const std::string& mp) {
          auto* metric = out_sm->add_metrics();
          std::string s;
          if (getString(m, "name", mp, &s)) metric->set_name(s);
          if (getString(m, "description", mp, &s)) metric->set_description(s);
          if (getString(m, "unit", mp, &s)) metric->set_unit(s);
          // Shared by gauge and sum; each point gets its attributes, time and one numeric value.
          auto decodePoints = [&](const Json* data, const std::string& dp_path, auto* points) {
            eachElement(data, "dataPoints", dp_path, [&](const Json* dp, const std::string& pp) {
              auto* point = points->Add();
              decodeAttributes(dp, pp, point->mutable_attributes());
              point->set_time_unix_nano(getTime(dp, "timeUnixNano", pp));
              double d = 0;
              int64_t i = 0;
              const bool has_d = getDouble(dp, "asDouble", pp, &d);
              const bool has_i = getInt64(dp, "asInt", pp, &i);
              // When both "asDouble" and "asInt" are present the double is kept, yet both are
              // checked first.
              if (has_d) {
                point->set_as_double(d);
              } else if (has_i) {
                point->set_as_int(i);
              }
            });
          };
          const Json* gauge = object(field(m, "gauge"), sub(mp, "gauge"));
          const Json* sum = object(field(m, "sum"), sub(mp, "sum"));
          // Both are decoded (and checked); the sum wins when both are given.
          otlpmetrics::Gauge g;
          otlpmetrics::Sum su;
          if (gauge != nullptr) decodePoints(gauge, sub(mp, "gauge"), g.mutable_data_points());
          if (sum != nullptr) decodePoints(sum, sub(mp, "sum"), su.mutable_data_points());
          // The sum is moved into the metric when present; otherwise the gauge is, if present.
          if (sum != nullptr) {
            *metric->mutable_sum() = std::move(su);
          } else if (gauge != nullptr) {
            *metric->mutable_gauge() = std::move(g);
          }
        });
      });
    });
  });
}

// Each span keeps its ids, name, kind, times, attributes and, when given, its status.
common::Result<coltrace::ExportTraceServiceRequest> parseJSONTraces(std::string_view body) {
  return decodeRequest<coltrace::ExportTraceServiceRequest>(body, [](const Json* doc, auto& req) {
    eachElement(doc, "resourceSpans", "", [&](const Json* rs, const std::string& rp) {
      auto* out_rs = req.add_resource_spans();
      decodeResource(rs, rp, out_rs->mutable_resource());
      eachElement(rs, "scopeSpans", rp, [&](const Json* ss, const std::string& sp) {
        auto* out_ss = out_rs->add_scope_spans();
        decodeScope(ss, sp, out_ss->mutable_scope());
        eachElement(ss, "spans", sp, [&](const Json* s, const std::string& p) {
          auto* span = out_ss->add_spans();
          span->set_trace_id(getHex(s, "traceId", p));
          span->set_span_id(getHex(s, "spanId", p));
          // An absent parent id leaves empty bytes, as for a root span.
          span->set_parent_span_id(getHex(s, "parentSpanId", p));
          std::string name;
          if (getString(s, "name", p, &name)) span->set_name(name);
          int32_t kind = 0;
          if (getInt32(s, "kind", p, &kind)) span->set_kind(static_cast<otlptrace::Span::SpanKind>(kind));
          span->set_start_time_unix_nano(getTime(s, "startTimeUnixNano", p));
          span->set_end_time_unix_nano(getTime(s, "endTimeUnixNano", p));
          decodeAttributes(s, p, span->mutable_attributes());
          const std::string stp = sub(p, "status");
          // The status message is created only when a status object is present.
          if (const Json* st = object(field(s, "status"), stp)) {
            auto* status = span->mutable_status();
            int32_t code = 0;
            if (getInt32(st, "code", stp, &code)) status->set_code(static_cast<otlptrace::Status::StatusCode>(code));
            std::string msg;
            if (getString(st, "message", stp, &msg)) status->set_message(msg);
          }
        });
      });
    });
  });
}

}  // namespace skerrywick::otlp
