// The budget's measure of a request: the same from the encoded bytes as from
// the decoded request.
#include "otlp/request_size.h"

#include <gtest/gtest.h>

#include <string>

namespace skerrywick::otlp {
namespace {

namespace collogs = ::opentelemetry::proto::collector::logs::v1;
namespace colmetrics = ::opentelemetry::proto::collector::metrics::v1;
namespace coltrace = ::opentelemetry::proto::collector::trace::v1;
namespace otlpcommon = ::opentelemetry::proto::common::v1;

// Appends a string-valued attribute. A repeated key becomes a separate entry, which the first test
// uses to give a resource two service names.
void addAttr(google::protobuf::RepeatedPtrField<otlpcommon::KeyValue>* attrs, const std::string& key,
             const std::string& value) {
  auto* kv = attrs->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// Measures one request twice: from the decoded message with SizeOf, and from its serialized bytes
// with the given wire reader. Both record counts and byte totals must match. The reader returns an
// empty optional for an encoding it refuses, which fails the assertion.
template <typename Req>
void expectSame(const Req& req, std::optional<RequestSize> (*from_wire)(std::string_view)) {
  const RequestSize decoded = SizeOf(req);
  auto wire = from_wire(req.SerializeAsString());
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->records, decoded.records);
  EXPECT_EQ(wire->bytes, decoded.bytes);
}

TEST(RequestSize, WireAndDecodedAgree) {
  collogs::ExportLogsServiceRequest logs;
  auto* rl = logs.add_resource_logs();
  addAttr(rl->mutable_resource()->mutable_attributes(), "host", "h1");
  addAttr(rl->mutable_resource()->mutable_attributes(), "service.name", std::string(1000, 's'));
  // The wire reader must settle on the same one of the two service names as SizeOf, or the byte
  // totals differ.
  addAttr(rl->mutable_resource()->mutable_attributes(), "service.name", "ignored: only the first counts");
  addAttr(rl->mutable_resource()->mutable_attributes(), "skerrywick.collector.id", "col-1");
  auto* sl = rl->add_scope_logs();
  for (int i = 0; i < 3; i++) {
    auto* lr = sl->add_log_records();
    lr->mutable_body()->set_string_value(std::string(static_cast<size_t>(i) * 10, 'b'));
    lr->set_trace_id(std::string(16, '\x01'));
    addAttr(lr->mutable_attributes(), "k", "v");
  }
  logs.add_resource_logs()->add_scope_logs()->add_log_records();  // no resource at all
  auto* int_service = logs.add_resource_logs()->mutable_resource()->add_attributes();
  int_service->set_key("service.name");
  int_service->mutable_value()->set_int_value(7);  // not a string: copies nothing
  expectSame(logs, LogsSizeFromWire);
  // Four records: three in the first resource and one in the resource-less entry. The last entry
  // has a resource but no records.
  EXPECT_EQ(SizeOf(logs).records, 4);

  colmetrics::ExportMetricsServiceRequest metrics;
  auto* sm = metrics.add_resource_metrics()->add_scope_metrics();
  auto* g = sm->add_metrics();
  g->set_name("temperature");
  addAttr(g->mutable_gauge()->add_data_points()->mutable_attributes(), "room", "kitchen");
  g->mutable_gauge()->add_data_points()->set_as_int(3);
  auto* s = sm->add_metrics();
  s->mutable_sum()->add_data_points()->set_as_double(1.5);
  s->set_name("requests");  // set after the points: encoded first all the same
  sm->add_metrics()->mutable_histogram()->add_data_points()->set_count(4);  // no records
  expectSame(metrics, MetricsSizeFromWire);
  // Three records: two gauge points and one sum point. The histogram point adds none.
  EXPECT_EQ(SizeOf(metrics).records, 3);

  coltrace::ExportTraceServiceRequest traces;
  auto* rs = traces.add_resource_spans();
  addAttr(rs->mutable_resource()->mutable_attributes(), "service.name", "web");
  auto* sp = rs->add_scope_spans()->add_spans();
  sp->set_name("GET /");
  sp->set_trace_id("\x01\x02");
  sp->set_span_id("\x03");
  addAttr(sp->mutable_attributes(), "http.route", "/");
  addAttr(sp->mutable_attributes(), "http.method", "GET");
  expectSame(traces, TracesSizeFromWire);
  // One span counts as one record, whatever its attributes.
  EXPECT_EQ(SizeOf(traces).records, 1);
}

// Each record counts the resource's service name again: a request of a few
// kilobytes can count for gigabytes.
TEST(RequestSize, ResourceTextsCountOncePerRecord) {
  collogs::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  addAttr(rl->mutable_resource()->mutable_attributes(), "service.name", std::string(1 << 20, 's'));
  auto* sl = rl->add_scope_logs();
  // Records with no fields of their own: almost all of the measured size comes from the repeated
  // service name.
  for (int i = 0; i < 200; i++) sl->add_log_records();
  // 200 records, each counting the 1 MiB name again, exceed 200 << 20 bytes (200 MiB), though the
  // encoded request is only about 1 MiB.
  EXPECT_GT(SizeOf(req).bytes, int64_t{200} << 20);
  // The wire measure reaches the same huge total without decoding the request.
  EXPECT_EQ(LogsSizeFromWire(req.SerializeAsString())->bytes, SizeOf(req).bytes);
}

TEST(RequestSize, MalformedEncodingsAreRefused) {
  EXPECT_TRUE(LogsSizeFromWire("").has_value());  // an empty request
  // A known field with another wire type is an unknown field to the decoder.
  EXPECT_EQ(LogsSizeFromWire(std::string("\x08\x01", 2))->records, 0);
  for (std::string bad : {std::string("\x0a\x05\x01", 3),       // length past the end
                          std::string("\x0a", 1),               // length missing
                          std::string("\x08\x80", 2),           // varint cut short
                          std::string("\x0b", 1),               // a group
                          std::string("\x09\x01\x02", 3),       // fixed64 cut short
                          std::string("\x0a\x02\x12\x00", 4) + std::string("\x0a\x03\x12\x01\x08", 5)}) {
    EXPECT_FALSE(LogsSizeFromWire(bad).has_value()) << testing::PrintToString(bad);
    // Checks that the measure is never stricter than the protobuf parser: for each encoding,
    // either the parser also rejects it or the measure accepts it.
    EXPECT_FALSE(collogs::ExportLogsServiceRequest().ParseFromString(bad) && !LogsSizeFromWire(bad))
        << "the decoder takes what the measure refuses: " << testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace skerrywick::otlp
