/*
 * Turns OTLP protobuf values into the plain strings and numbers stored in records. Attribute
 * values, severity numbers, span kinds and status codes map to fixed texts. Zero, false, absent or
 * unsupported values mostly collapse to empty text or a default label. Resource attributes are
 * searched in order by exact key, and the collector id is one such lookup. The metric helpers pick
 * the number data points of gauges and sums and read each point as a double.
 */
#include "otlp/translate.h"

#include <cmath>
#include <cstdio>

#include "common/strings.h"

namespace skerrywick::otlp {

std::string anyValueToString(const otlpcommon::AnyValue* v) {
  if (v == nullptr) return "";
  switch (v->value_case()) {
    case otlpcommon::AnyValue::kStringValue:
      return v->string_value();
    case otlpcommon::AnyValue::kIntValue:
      // Zero gives empty text, the same as no value.
      return v->int_value() != 0 ? std::to_string(v->int_value()) : "";
    case otlpcommon::AnyValue::kDoubleValue: {
      double d = v->double_value();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      if (d == 0) return "";
      // Fixed notation may need ~310 digits for the largest doubles.
      char buf[400];
      // Six fixed decimals: 1.5 becomes "1.500000"; values near 1e308 need the large buffer.
      std::snprintf(buf, sizeof buf, "%.6f", d);
      return buf;
    }
    case otlpcommon::AnyValue::kBoolValue:
      return v->bool_value() ? "true" : "";
    default:
      return "";
  }
}

std::string resourceAttr(const otlpresource::Resource* resource, std::string_view key) {
  if (resource == nullptr) return "";
  for (const auto& kv : resource->attributes()) {
    // Only the first attribute with the key counts, because a non-string first match returns empty
    // without looking further.
    if (kv.key() != key) continue;
    if (kv.has_value() && kv.value().value_case() == otlpcommon::AnyValue::kStringValue) {
      return kv.value().string_value();
    }
    return "";
  }
  return "";
}

std::string collectorIDFromResource(const otlpresource::Resource* resource) {
  return resourceAttr(resource, kCollectorIDAttr);
}

std::string severityNumberToString(int32_t n) {
  // Thresholds are checked from the top, so 10 passes 21, 17 and 13 and returns INFO; zero and
  // negatives give TRACE.
  if (n >= 21) return "FATAL";
  if (n >= 17) return "ERROR";
  if (n >= 13) return "WARN";
  if (n >= 9) return "INFO";
  if (n >= 5) return "DEBUG";
  return "TRACE";
}

std::string spanKindToString(int32_t kind) {
  switch (kind) {
    case 0: return "UNSPECIFIED";
    case 1: return "INTERNAL";
    case 2: return "SERVER";
    case 3: return "CLIENT";
    case 4: return "PRODUCER";
    case 5: return "CONSUMER";
    default: return std::to_string(kind);
  }
}

std::string statusCodeToString(const otlptrace::Status* status) {
  if (status == nullptr) return "UNSET";
  switch (static_cast<int>(status->code())) {
    case 1: return "OK";
    case 2: return "ERROR";
    default: return "UNSET";
  }
}

const google::protobuf::RepeatedPtrField<otlpmetrics::NumberDataPoint>& numberDataPoints(const otlpmetrics::Metric& m) {
  // Static so that a reference can be returned for histograms and other kinds.
  static const google::protobuf::RepeatedPtrField<otlpmetrics::NumberDataPoint> kNone;
  if (m.data_case() == otlpmetrics::Metric::kGauge) return m.gauge().data_points();
  if (m.data_case() == otlpmetrics::Metric::kSum) return m.sum().data_points();
  return kNone;
}

double getDataPointValue(const otlpmetrics::NumberDataPoint& p) {
  // An as_int of zero falls through and ends at the final 0.
  if (p.value_case() == otlpmetrics::NumberDataPoint::kAsInt && p.as_int() != 0) {
    return static_cast<double>(p.as_int());
  }
  if (p.value_case() == otlpmetrics::NumberDataPoint::kAsDouble) return p.as_double();
  return 0;
}

std::string bytesToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  common::AppendLowerHex(out, bytes);
  return out;
}

}  // namespace skerrywick::otlp
