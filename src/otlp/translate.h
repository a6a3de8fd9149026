// How OTLP values become the texts of the store's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"

namespace skerrywick::otlp {

namespace otlpcommon = ::opentelemetry::proto::common::v1;
namespace otlpresource = ::opentelemetry::proto::resource::v1;
namespace otlpmetrics = ::opentelemetry::proto::metrics::v1;
namespace otlptrace = ::opentelemetry::proto::trace::v1;

// The resource attribute that names the collector a record came through.
inline constexpr std::string_view kCollectorIDAttr = "skerrywick.collector.id";

// Flattens an attribute or label value to text: a non-empty string as is, a
// non-zero integer in decimal, a non-zero double with six decimals ("NaN",
// "+Inf", "-Inf"), true as "true"; everything else (absent, empty string, 0,
// false, arrays, key-value lists, bytes, no content) as empty text.
std::string anyValueToString(const otlpcommon::AnyValue* v);

// The string value of the first resource attribute named exactly `key`;
// empty when that attribute holds no string or there is none.
std::string resourceAttr(const otlpresource::Resource* resource, std::string_view key);
std::string collectorIDFromResource(const otlpresource::Resource* resource);

// OTLP severity ranges: 21+ FATAL, 17-20 ERROR, 13-16 WARN, 9-12 INFO,
// 5-8 DEBUG, anything lower TRACE.
std::string severityNumberToString(int32_t n);
// "UNSPECIFIED", "INTERNAL", "SERVER", "CLIENT", "PRODUCER", "CONSUMER";
// the decimal number outside the enumeration.
std::string spanKindToString(int32_t kind);
// Absent status or code 0 (or unknown): "UNSET"; 1 "OK"; 2 "ERROR".
std::string statusCodeToString(const otlptrace::Status* status);
// A non-zero as_int as a double, else as_double, else 0.
double getDataPointValue(const otlpmetrics::NumberDataPoint& p);
// The number data points of a gauge or sum; none for every other kind.
const google::protobuf::RepeatedPtrField<otlpmetrics::NumberDataPoint>& numberDataPoints(const otlpmetrics::Metric& m);

// Bytes as lower-case hexadecimal, two characters per byte.
std::string bytesToHex(std::string_view bytes);

}  // namespace skerrywick::otlp
