// OTLP export requests built for tests and benchmarks (header only: the
// target that includes it links the OTLP messages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace skerrywick::testing {

// `n` log records from the service `service`, each with its own time and a
// body of `body_bytes` letters (a to z by record); with `body_bytes` 0 the
// records are empty (two bytes each once encoded).
inline ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest LogsRequest(const std::string& service,
                                                                                        int n, size_t body_bytes) {
  ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* kv = rl->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value(service);
  auto* sl = rl->add_scope_logs();
  for (int i = 0; i < n; i++) {
    auto* lr = sl->add_log_records();
    if (body_bytes == 0) continue;
    lr->set_time_unix_nano(1'700'000'000'000'000'000ULL + static_cast<uint64_t>(i));
    lr->mutable_body()->set_string_value(std::string(body_bytes, static_cast<char>('a' + i % 26)));
  }
  return req;
}

}  // namespace skerrywick::testing
