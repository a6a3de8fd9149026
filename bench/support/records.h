// Telemetry records as the store benchmarks load them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/time.h"
#include "storage/records.h"

namespace skerrywick::bench {

// `digits` random lower-case hex digits.
inline std::string RandomHex(std::mt19937_64& rng, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(static_cast<size_t>(digits), '0');
  for (char& c : s) c = kDigits[rng() & 15];
  return s;
}

inline constexpr const char* kBenchServices[] = {"checkout", "payments", "inventory", "search", "gateway",
                                                 "auth",     "shipping", "catalog",   "email",  "reports"};

// Log record number `i` (without an id): a time within `spread` before
// `now` (by default the last 24 hours, as a store holds a day of logs), one
// of ten services, one body in fifty mentions a timeout. With `traced` it
// carries a random 32-hex trace id and 16-hex span id, as records of an
// instrumented program do.
inline storage::LogEntry BenchLog(int64_t i, common::Time now, std::mt19937_64& rng, bool traced = false,
                                  std::chrono::milliseconds spread = std::chrono::hours(24)) {
  static constexpr const char* kSeverities[] = {"DEBUG", "INFO", "INFO", "INFO", "WARN", "ERROR"};
  std::uniform_int_distribution<int64_t> age_ms(0, std::max<int64_t>(spread.count(), 1) - 1);
  storage::LogEntry e;
  e.Timestamp = now - std::chrono::milliseconds(age_ms(rng));
  e.Severity = kSeverities[i % std::size(kSeverities)];
  e.Body = (i % 50 == 0) ? "upstream timeout after 30s calling " + std::to_string(i % 997)
                         : "request " + std::to_string(i) + " handled in " + std::to_string(i % 250) + " ms";
  e.Attributes = common::StringMap{{"http.method", "GET"}, {"http.route", "/api/items/" + std::to_string(i % 100)}};
  e.ResourceName = kBenchServices[i % std::size(kBenchServices)];
  if (traced) {
    e.TraceID = RandomHex(rng, 32);
    e.SpanID = RandomHex(rng, 16);
  }
  return e;
}

// Trace number `t`: `n` spans, a server root and client children, with a
// random 32-hex trace id and random 16-hex span ids as OTLP exporters make
// them, starting within `spread` before `now`; every seventh trace has one
// failed child.
inline std::vector<storage::Span> BenchTrace(int64_t t, int64_t n, common::Time now, std::mt19937_64& rng,
                                             std::chrono::milliseconds spread = std::chrono::hours(24)) {
  std::uniform_int_distribution<int64_t> age_ms(0, std::max<int64_t>(spread.count(), 1) - 1);
  const std::string trace = RandomHex(rng, 32);
  const common::Time start = now - std::chrono::milliseconds(age_ms(rng));
  std::vector<storage::Span> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    storage::Span s;
    s.TraceID = trace;
    s.SpanID = RandomHex(rng, 16);
    s.ParentSpanID = k == 0 ? "" : out.front().SpanID;
    s.Name = k == 0 ? "GET /api/items" : "SELECT items";
    s.ServiceName = kBenchServices[(t + k) % std::size(kBenchServices)];
    s.StartTime = start + std::chrono::milliseconds(k);
    s.EndTime = s.StartTime + std::chrono::milliseconds(k == 0 ? 20 : 2);
    s.DurationNs = (s.EndTime - s.StartTime).count();
    s.Status = (k == 3 && t % 7 == 0) ? "ERROR" : "OK";
    s.Kind = k == 0 ? "SERVER" : "CLIENT";
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace skerrywick::bench
