// Points in time.
//
// `Time` is a UTC instant with nanosecond resolution (the OTLP unit). The store
// keeps microseconds; the API writes RFC 3339 texts and takes Unix milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerrywick::common {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

Time Now();
inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline int64_t UnixMicros(Time t) { return UnixNanos(t) / 1000 - (UnixNanos(t) % 1000 < 0 ? 1 : 0); }
inline int64_t UnixMillis(Time t) { return UnixNanos(t) / 1000000 - (UnixNanos(t) % 1000000 < 0 ? 1 : 0); }
inline Time FromUnixNanos(int64_t ns) { return Time(Duration(ns)); }
Time FromUnixMicros(int64_t us);
Time FromUnixMillis(int64_t ms);
// Cut to the microsecond (towards the past), as the store keeps it.
Time TruncateToMicros(Time t);

// RFC 3339 in UTC with the fraction's trailing zeros removed:
// "2026-12-16T22:50:01.123456Z", "2026-12-16T22:50:01Z".
std::string FormatRFC3339(Time t);
// Accepts "Z" or a numeric offset and an optional fraction of up to nine digits.
Result<Time> ParseRFC3339(std::string_view s);

// A duration text: an optional sign, then one or more decimal numbers, each
// with an optional fraction and a unit ("ns", "us" or "µs", "ms", "s", "m",
// "h"), as in "15m", "1h30m", "0.5h", "-1.5s"; "0" alone is zero. Fails on
// anything else and on durations beyond 64 bits of nanoseconds.
Result<Duration> ParseDuration(std::string_view s);
// The reverse: "30s", "1h0m0s", "1m30s", "1.5s", "500ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace skerrywick::common
