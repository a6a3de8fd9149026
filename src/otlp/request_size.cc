#include "otlp/request_size.h"

#include <string>

#include "otlp/translate.h"

namespace skerrywick::otlp {
namespace {

// What every record and entry takes beside its encoded bytes once decoded:
// the message objects, the record's id and times, the row on its way to the
// store.
constexpr int64_t kOverheadBytes = 128;
// What an attribute takes beside its encoded bytes: its message objects and
// its entry in the record's map of texts.
constexpr int64_t kAttributeOverheadBytes = 32;

// ---- reading the protobuf encoding

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

struct Field {
  uint32_t number = 0;
  uint32_t type = 0;
  std::string_view bytes;  // the content of a length-delimited field
};

bool readVarint(const char*& p, const char* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    const auto b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Calls fn(field) for each field of an encoded message, in order; false when
// the encoding is malformed or fn returns false.
template <typename Fn>
bool eachField(std::string_view msg, Fn&& fn) {
  const char* p = msg.data();
  const char* end = p + msg.size();
  while (p < end) {
    uint64_t tag = 0;
    if (!readVarint(p, end, tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1FFFFFFF) return false;
    Field f{static_cast<uint32_t>(tag >> 3), static_cast<uint32_t>(tag & 7), {}};
    uint64_t v = 0;
    switch (f.type) {
      case kVarint:
        if (!readVarint(p, end, v)) return false;
        break;
      case kFixed64:
        if (end - p < 8) return false;
        p += 8;
        break;
      case kLengthDelimited:
        if (!readVarint(p, end, v) || v > static_cast<uint64_t>(end - p)) return false;
        f.bytes = std::string_view(p, static_cast<size_t>(v));
        p += v;
        break;
      case kFixed32:
        if (end - p < 4) return false;
        p += 4;
        break;
      default:  // groups: not part of these messages
        return false;
    }
    if (!fn(f)) return false;
  }
  return true;
}

// Calls fn(content) for every length-delimited field `number` of `msg`. A
// field of that number with another wire type is skipped, as the decoder
// keeps it as an unknown field.
template <typename Fn>
bool eachMessage(std::string_view msg, uint32_t number, Fn&& fn) {
  return eachField(msg, [&](const Field& f) {
    if (f.number != number || f.type != kLengthDelimited) return true;
    return fn(f.bytes);
  });
}

// The number of fields `number` of `msg` (the attributes of a record).
bool countFields(std::string_view msg, uint32_t number, int64_t& n) {
  return eachMessage(msg, number, [&](std::string_view) {
    ++n;
    return true;
  });
}

// The string of an encoded AnyValue, or empty text for any other kind (the
// last kind in the encoding wins, as when decoding).
bool anyValueString(std::string_view value, std::string_view& out) {
  out = {};
  return eachField(value, [&](const Field& f) {
    if (f.number < 1 || f.number > 7) return true;
    out = f.number == 1 && f.type == kLengthDelimited ? f.bytes : std::string_view();
    return true;
  });
}

// ResourceCopyBytes of the encoded resource fields (field 1) of a resource entry.
bool resourceCopyBytes(std::string_view entry, int64_t& out) {
  std::optional<std::string_view> service, collector;
  bool ok = eachMessage(entry, 1, [&](std::string_view resource) {
    return eachMessage(resource, 1, [&](std::string_view kv) {
      std::string_view key, text;
      bool has_value = false;
      if (!eachField(kv, [&](const Field& f) {
            if (f.number == 1 && f.type == kLengthDelimited) key = f.bytes;
            if (f.number == 2 && f.type == kLengthDelimited) {
              has_value = true;
              return anyValueString(f.bytes, text);
            }
            return true;
          })) {
        return false;
      }
      if (!has_value) text = {};
      if (key == "service.name" && !service) service = text;
      if (key == kCollectorIDAttr && !collector) collector = text;
      return true;
    });
  });
  out = static_cast<int64_t>(service.value_or("").size() + collector.value_or("").size());
  return ok;
}

// A request of resource entries (field 1), each with its resource (field 1)
// and scope entries (field 2) whose records are field 2. `record` adds one
// record's size given its encoding and the entry's copy bytes.
template <typename Record>
std::optional<RequestSize> sizeFromWire(std::string_view wire, Record record) {
  RequestSize size;
  bool ok = eachMessage(wire, 1, [&](std::string_view entry) {
    size.bytes += kOverheadBytes;
    int64_t copied = 0;
    if (!resourceCopyBytes(entry, copied)) return false;
    return eachMessage(entry, 2, [&](std::string_view scope) {
      size.bytes += kOverheadBytes;
      return eachMessage(scope, 2, [&](std::string_view rec) { return record(rec, copied, size); });
    });
  });
  if (!ok) return std::nullopt;
  return size;
}

// One record whose attributes are field `attributes_field`.
auto simpleRecord(uint32_t attributes_field) {
  return [attributes_field](std::string_view rec, int64_t copied, RequestSize& size) {
    int64_t attrs = 0;
    if (!countFields(rec, attributes_field, attrs)) return false;
    size.records++;
    size.bytes += RecordSize(static_cast<int64_t>(rec.size()), attrs, copied);
    return true;
  };
}

// Adds each record of a list (log records, data points, spans).
template <typename Records>
void addRecords(const Records& records, int64_t copied, RequestSize& size) {
  for (const auto& r : records) {
    size.records++;
    size.bytes += RecordSize(static_cast<int64_t>(r.ByteSizeLong()), r.attributes_size(), copied);
  }
}

// The size of a decoded request's resource entries; `add_scope` adds what one
// scope entry holds, given the copy bytes of its resource.
template <typename Entries, typename ScopesOf, typename AddScope>
RequestSize decodedSize(const Entries& entries, ScopesOf scopes_of, AddScope add_scope) {
  RequestSize size;
  for (const auto& entry : entries) {
    size.bytes += kOverheadBytes;
    const int64_t copied = ResourceCopyBytes(entry.has_resource() ? &entry.resource() : nullptr);
    for (const auto& scope : scopes_of(entry)) {
      size.bytes += kOverheadBytes;
      add_scope(scope, copied, size);
    }
  }
  return size;
}

}  // namespace

int64_t RecordSize(int64_t encoded, int64_t attributes, int64_t copied) {
  return kOverheadBytes + encoded + attributes * kAttributeOverheadBytes + copied;
}

int64_t ResourceCopyBytes(const otlpresource::Resource* resource) {
  return static_cast<int64_t>(resourceAttr(resource, "service.name").size() +
                              collectorIDFromResource(resource).size());
}

RequestSize SizeOf(const ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest& req) {
  return decodedSize(
      req.resource_logs(), [](const auto& rl) -> const auto& { return rl.scope_logs(); },
      [](const auto& sl, int64_t copied, RequestSize& size) { addRecords(sl.log_records(), copied, size); });
}

RequestSize SizeOf(const ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& req) {
  return decodedSize(
      req.resource_metrics(), [](const auto& rm) -> const auto& { return rm.scope_metrics(); },
      [](const auto& sm, int64_t copied, RequestSize& size) {
        for (const auto& m : sm.metrics()) {
          size.bytes += kOverheadBytes;
          addRecords(numberDataPoints(m), copied + static_cast<int64_t>(m.name().size()), size);
        }
      });
}

RequestSize SizeOf(const ::opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& req) {
  return decodedSize(
      req.resource_spans(), [](const auto& rs) -> const auto& { return rs.scope_spans(); },
      [](const auto& ss, int64_t copied, RequestSize& size) { addRecords(ss.spans(), copied, size); });
}

std::optional<RequestSize> LogsSizeFromWire(std::string_view wire) {
  return sizeFromWire(wire, simpleRecord(6));  // LogRecord.attributes
}

std::optional<RequestSize> TracesSizeFromWire(std::string_view wire) {
  return sizeFromWire(wire, simpleRecord(9));  // Span.attributes
}

std::optional<RequestSize> MetricsSizeFromWire(std::string_view wire) {
  // A metric (field 2 of a scope entry): its name (1), and the data points
  // (field 1) of its gauge (5) or sum (7); attributes are field 7 of a point.
  return sizeFromWire(wire, [](std::string_view metric, int64_t copied, RequestSize& size) {
    size.bytes += kOverheadBytes;
    std::string_view name;
    if (!eachMessage(metric, 1, [&](std::string_view n) {
          name = n;
          return true;
        })) {
      return false;
    }
    const int64_t point_copied = copied + static_cast<int64_t>(name.size());
    return eachField(metric, [&](const Field& f) {
      if ((f.number != 5 && f.number != 7) || f.type != kLengthDelimited) return true;
      return eachMessage(f.bytes, 1, [&](std::string_view point) {
        int64_t attrs = 0;
        if (!countFields(point, 7, attrs)) return false;
        size.records++;
        size.bytes += RecordSize(static_cast<int64_t>(point.size()), attrs, point_copied);
        return true;
      });
    });
  });
}

}  // namespace skerrywick::otlp
