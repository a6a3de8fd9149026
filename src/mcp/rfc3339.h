// RFC 3339 date-times as the bridge reads and writes them.
//
// A time keeps the wall-clock fields and the offset it was written with, so it
// can be written back unchanged in meaning and offset:
// "2026-01-05T10:00:00.500000000+02:00" is written back as
// "2026-01-05T10:00:00.5+02:00"; a zero offset is written "Z".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerrywick::mcp {

struct Rfc3339Time {
  int Year = 1;  // 0 to 9999
  int Month = 1;
  int Day = 1;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int32_t Nanos = 0;      // 0 to 999999999
  int OffsetMinutes = 0;  // east of UTC

  // Milliseconds since the Unix epoch, rounded toward the past.
  int64_t UnixMillis() const;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; the fraction may have
// any number of digits (nanoseconds are kept). The error says what is wrong.
common::Result<Rfc3339Time> ParseRfc3339(std::string_view s);

// The time with as many fraction digits as needed (none for a whole second).
// The zero value gives "0001-01-01T00:00:00Z".
std::string FormatRfc3339(const Rfc3339Time& t);

}  // namespace skerrywick::mcp
