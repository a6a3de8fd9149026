/*
 * Reads, writes and converts RFC 3339 timestamps kept as separate wall-clock fields plus the
 * offset they were written with. ParseRfc3339 checks the fixed 19-character date and time by
 * position, checks the ranges with std::chrono, then reads an optional fraction and a required
 * zone. FormatRfc3339 writes the same fields back, trimming the fraction's trailing zeros.
 * UnixMillis removes the offset to get UTC.
 */
#include "mcp/rfc3339.h"

#include <chrono>
#include <cstdio>

#include "common/strings.h"

namespace skerrywick::mcp {

int64_t Rfc3339Time::UnixMillis() const {
  // Four-digit years keep every intermediate value far inside 64 bits.
  const std::chrono::year_month_day ymd{std::chrono::year(Year), std::chrono::month(static_cast<unsigned>(Month)),
                                        std::chrono::day(static_cast<unsigned>(Day))};
  // Days since 1970-01-01, negative for earlier dates.
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Subtracting the offset turns local time into UTC: 10:00:00+02:00 gives the seconds of
  // 08:00:00Z.
  int64_t secs = days * 86400 + Hour * 3600 + Minute * 60 + Second - int64_t{OffsetMinutes} * 60;
  // Nanos is never negative, so adding its whole milliseconds keeps the result floored even before
  // 1970: 500000000 ns adds 500.
  return secs * 1000 + Nanos / 1000000;
}

common::Result<Rfc3339Time> ParseRfc3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return common::Fail(common::Cat("parsing time ", common::Quote(s), " as RFC 3339: ", why));
  };
  // Reads exactly `n` digits, with no sign or blank; bounds are checked before any byte is read.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  Rfc3339Time t;
  // The size test follows the year's own bounds check and comes before s[4] is read. The shortest
  // valid text, "2006-01-02T15:04:05Z", is 20 bytes, which makes s[19] safe to read below.
  if (!digits(0, 4, t.Year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, t.Month) || s[7] != '-' ||
      !digits(8, 2, t.Day) || s[10] != 'T' || !digits(11, 2, t.Hour) || s[13] != ':' || !digits(14, 2, t.Minute) ||
      s[16] != ':' || !digits(17, 2, t.Second)) {
    return fail("want the form 2006-01-02T15:04:05Z07:00");
  }
  if (t.Month < 1 || t.Month > 12) return fail("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year(t.Year), std::chrono::month(static_cast<unsigned>(t.Month)),
                                  std::chrono::day(static_cast<unsigned>(t.Day))};
  // ok() rejects days that the month lacks, such as February 30, or February 29 in a year that is
  // not a leap year; the month was checked first to give its own message.
  if (t.Day < 1 || !ymd.ok()) return fail("day out of range");
  if (t.Hour > 23) return fail("hour out of range");
  if (t.Minute > 59) return fail("minute out of range");
  // A leap second "60" is rejected.
  if (t.Second > 59) return fail("second out of range");
  std::size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    // The first fraction digit is worth 10^8 ns, so ".5" gives 500000000. After nine digits the
    // scale reaches 0, so later digits are read but add nothing.
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      t.Nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return fail("missing fraction digits");
  }
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // The offset must be exactly "+hh:mm". The size test comes before s[pos + 3] is read.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return fail("bad zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // "-05:30" gives -330.
    t.OffsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing zone offset (Z or +hh:mm)");
  }
  // Anything after the zone fails the parse.
  if (pos != s.size()) return fail(common::Cat("extra text ", common::Quote(s.substr(pos))));
  return t;
}

std::string FormatRfc3339(const Rfc3339Time& t) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                        t.Second);
  // `n` is the length of the formatted text, which always fits in the buffer.
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.Nanos > 0) {
    // Zero-padded to nine digits before the zeros are stripped. 1500 ns gives "000001500" and then
    // "0000015". Nanos > 0 keeps at least one digit that is not zero.
    std::snprintf(buf, sizeof buf, "%09d", static_cast<int>(t.Nanos));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out.append(".").append(frac);
  }
  if (t.OffsetMinutes == 0) {
    out.push_back('Z');
  } else {
    // An offset of -330 is written "-05:30".
    int off = t.OffsetMinutes < 0 ? -t.OffsetMinutes : t.OffsetMinutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.OffsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
    out.append(buf);
  }
  return out;
}

}  // namespace skerrywick::mcp
