// What a request counts against the ingest budget (budget.h): an estimate of
// the memory its records take once decoded and while they wait to be queued.
//
// Every record (log record, number data point of a gauge or sum, span)
// counts a fixed overhead, its encoded size, a little per attribute, and its
// copies of the resource's service name and collector id (and, for a data
// point, of its metric's name). Every resource, scope and metric entry counts
// the fixed overhead too, records or not.
//
// The same measure is read from a decoded request, and from the encoded bytes
// without decoding them, so that the budget is taken before the decoded
// request takes memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace skerrywick::otlp {

struct RequestSize {
  int64_t records = 0;  // log records, number data points or spans
  int64_t bytes = 0;    // what the budget counts
};

RequestSize SizeOf(const ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest& req);
RequestSize SizeOf(const ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& req);
RequestSize SizeOf(const ::opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& req);

// The same from the protobuf encoding; none when the bytes are not a
// well-formed encoding.
std::optional<RequestSize> LogsSizeFromWire(std::string_view wire);
std::optional<RequestSize> MetricsSizeFromWire(std::string_view wire);
std::optional<RequestSize> TracesSizeFromWire(std::string_view wire);

// What one record counts. `encoded` is its encoded size, `attributes` its
// number of attributes, `copied` the bytes of resource texts (and metric
// name) that the record copies.
int64_t RecordSize(int64_t encoded, int64_t attributes, int64_t copied);
// The texts that every record of a resource copies: its service name and
// collector id.
int64_t ResourceCopyBytes(const ::opentelemetry::proto::resource::v1::Resource* resource);

}  // namespace skerrywick::otlp
