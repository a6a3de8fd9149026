// The OTLP/HTTP receiver's JSON model.
//
// JSON bodies are read into the OTLP request messages by this model rather
// than by the protobuf JSON mapping:
//   - keys match without regard to letter case; unknown keys are ignored; a
//     JSON null leaves a field absent;
//   - a log record's "observedTimeUnixNano" is read beside its "timeUnixNano"
//     (a record without a time takes its observed time);
//   - 64-bit times are strings of decimal digits (read up to the first other
//     character; no digits, a sign or overflow give 0) or whole JSON numbers;
//   - 64-bit integers are whole JSON numbers or strings of decimal digits with
//     an optional "-";
//   - ids are hexadecimal strings (`hexToBytes`);
//   - enumerations (severity number, span kind, status code) are numbers only.
// A value of another JSON type fails the whole body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "otlp/services.h"

namespace skerrywick::otlp {

common::Result<collogs::ExportLogsServiceRequest> parseJSONLogs(std::string_view body);
common::Result<colmetrics::ExportMetricsServiceRequest> parseJSONMetrics(std::string_view body);
common::Result<coltrace::ExportTraceServiceRequest> parseJSONTraces(std::string_view body);

// The string case of the 64-bit time form.
uint64_t parseUint64(std::string_view s);
// n characters give n/2 bytes; each pair may start with blanks, then one or two
// hexadecimal digits give the byte; a pair without a digit gives 0.
std::string hexToBytes(std::string_view s);

}  // namespace skerrywick::otlp
