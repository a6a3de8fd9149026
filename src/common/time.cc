/*
 * Converts Time, a 64-bit nanosecond count since the Unix epoch, to and from Unix micro and milli
 * counts, RFC 3339 texts and duration texts such as "1h30m". Conversions from counts clamp rather
 * than overflow. The parsers check the text field by field, range-check the result and return Fail
 * with the quoted input. The formatters drop trailing zeros from the fraction.
 */
#include "common/time.h"

#include <cstdio>

#include "common/strings.h"

namespace skerrywick::common {

namespace {

// The largest counts whose product with 1000 or 1000000 still fits in int64 nanoseconds, so the
// clamps below keep the multiplications from overflowing.
constexpr int64_t kMaxMicros = INT64_MAX / 1000;
constexpr int64_t kMaxMillis = INT64_MAX / 1000000;

}  // namespace

Time Now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

Time FromUnixMicros(int64_t us) {
  if (us > kMaxMicros) us = kMaxMicros;
  if (us < -kMaxMicros) us = -kMaxMicros;
  return Time(Duration(us * 1000));
}

Time FromUnixMillis(int64_t ms) {
  if (ms > kMaxMillis) ms = kMaxMillis;
  if (ms < -kMaxMillis) ms = -kMaxMillis;
  return Time(Duration(ms * 1000000));
}

Time TruncateToMicros(Time t) { return FromUnixMicros(UnixMicros(t)); }

std::string FormatRFC3339(Time t) {
  using namespace std::chrono;
  // floor, not truncation: one nanosecond before the epoch lands on the previous day and gives
  // 1969-12-31T23:59:59.999999999Z.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto rest = t - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  int64_t frac = rest.count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out(buf, n);
  // The nine-digit fraction loses its trailing zeros: 500000000 ns prints as .5, and a whole
  // second prints no point.
  if (frac > 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out.push_back('.');
    out.append(fs);
  }
  out.push_back('Z');
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail(Cat("parsing time ", Quote(s), " as RFC 3339: invalid format")); };
  auto digits = [&](std::size_t pos, std::size_t n, int& out) -> bool {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int year, mon, day, hh, mm, ss;
  // The fixed layout YYYY-MM-DDTHH:MM:SS is checked first. Requiring at least 20 characters makes
  // positions 4-19 indexable and leaves room for at least one zone character.
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, hh) || s[13] != ':' ||
      !digits(14, 2, mm) || s[16] != ':' || !digits(17, 2, ss)) {
    return bad();
  }
  // Second 60 is accepted and simply adds to the count, so 23:59:60Z equals the next day's
  // 00:00:00Z. ymd.ok() then rejects dates such as February 30.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(mon), std::chrono::day(day)};
  if (!ymd.ok()) return bad();
  std::size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int nd = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read and dropped, not rounded. Fewer than nine are scaled up,
      // so ".5" becomes 500000000 ns.
      if (nd < 9) {
        frac_ns = frac_ns * 10 + (s[pos] - '0');
        ++nd;
      }
      ++pos;
    }
    if (nd == 0) return bad();
    for (int i = nd; i < 9; ++i) frac_ns *= 10;
  }
  int64_t offset_s = 0;
  if (pos >= s.size()) return bad();
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return bad();
    // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00Z.
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss - offset_s;
  // Time holds nanoseconds in 64 bits: roughly the years 1678 to 2262.
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    return Fail(Cat("parsing time ", Quote(s), ": year out of range"));
  }
  return Time(std::chrono::seconds(secs) + Duration(frac_ns));
}

namespace {

// The digits of `s` from `i`; false on overflow of 63 bits.
bool LeadingInt(std::string_view s, std::size_t& i, uint64_t& v) {
  v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The limit is 2^63, one above INT64_MAX, so a negative duration can reach INT64_MIN. The
    // pre-check keeps v*10 from overflowing uint64.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  return true;
}

// The digits of a fraction from `i` as v / scale; digits beyond what fits
// are skipped.
void LeadingFraction(std::string_view s, std::size_t& i, uint64_t& v, double& scale) {
  v = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (v > (uint64_t{1} << 63) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > (uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    v = y;
    scale *= 10;
  }
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

// The fraction of v / 10^prec without trailing zeros (and without the point
// when it is zero) in front of `out`; v becomes the integer part.
void PrependFraction(std::string& out, uint64_t& v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  auto bad = [&] { return Fail(Cat("time: invalid duration ", Quote(s))); };
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // A bare "0", signed or not, is the only form accepted without a unit.
  if (s.substr(i) == "0") return Duration(0);
  if (i == s.size()) return bad();
  uint64_t total = 0;
  while (i < s.size()) {
    if (!(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) return bad();
    const std::size_t int_start = i;
    uint64_t v = 0;
    if (!LeadingInt(s, i, v)) return bad();
    const bool pre = i != int_start;
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      const std::size_t frac_start = ++i;
      LeadingFraction(s, i, f, scale);
      post = i != frac_start;
    }
    if (!pre && !post) return bad();
    const std::size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    const uint64_t unit = UnitNanos(s.substr(unit_start, i - unit_start));
    if (unit == 0) return bad();
    if (v > (uint64_t{1} << 63) / unit) return bad();
    v *= unit;
    if (f > 0) {
      // The fraction is added in double as f * unit / scale: "1.5h" has f=5 and scale=10, so it
      // adds 1800000000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (uint64_t{1} << 63)) return bad();
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return bad();
  }
  // A total of exactly 2^63 passes only when negative, where 0 - total wraps to INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > static_cast<uint64_t>(INT64_MAX)) return bad();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  // Negating as unsigned also covers INT64_MIN, whose magnitude has no int64 form.
  if (neg) u = 0 - u;
  std::string out;
  if (u == 0) return "0s";
  // Below a second, the unit is ns, micro or ms, with up to 0, 3 or 6 fraction digits. From a
  // second up, the value is in seconds with up to nine fraction digits, and minutes and hours are
  // prefixed only when they are nonzero: 3661 s gives "1h1m1s", and 60 s gives "1m0s".
  if (u < 1000000000) {
    int prec = 0;
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    PrependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    PrependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace skerrywick::common
