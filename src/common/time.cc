#include "common/time.h"

#include <cstdio>

#include "common/strings.h"

namespace skerrywick::common {

namespace {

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
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, hh) || s[13] != ':' ||
      !digits(14, 2, mm) || s[16] != ':' || !digits(17, 2, ss)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(mon), std::chrono::day(day)};
  if (!ymd.ok()) return bad();
  std::size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int nd = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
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

}  // namespace skerrywick::common

namespace skerrywick::common {

Result<Duration> ParseDuration(std::string_view text) {
  auto bad = [&]() { return Fail(Cat("time: invalid duration ", Quote(text))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  // The magnitude may reach 2^63 for a negative span.
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  unsigned __int128 total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!is_digit(s.front()) && s.front() != '.') return bad();
    // Whole part; more digits than could ever fit are an overflow.
    unsigned __int128 whole = 0;
    std::size_t i = 0;
    bool any_digit = false;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > limit) return bad();
      any_digit = true;
    }
    // Fraction, kept to 18 digits (more cannot change a nanosecond count).
    uint64_t frac = 0;
    uint64_t scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && is_digit(s[i]); ++i) {
        any_digit = true;
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!any_digit) return bad();
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1'000;
    else if (unit_text == "ms") unit = 1'000'000;
    else if (unit_text == "s") unit = 1'000'000'000;
    else if (unit_text == "m") unit = 60'000'000'000ULL;
    else if (unit_text == "h") unit = 3'600'000'000'000ULL;
    else return bad();
    unsigned __int128 part = whole * unit;
    if (whole != 0 && part / unit != whole) return bad();
    part += static_cast<unsigned __int128>(frac) * unit / scale;
    total += part;
    if (part > limit || total > limit) return bad();
  }
  int64_t ns = negative ? static_cast<int64_t>(-static_cast<__int128>(total)) : static_cast<int64_t>(total);
  return Duration(ns);
}

}  // namespace skerrywick::common
