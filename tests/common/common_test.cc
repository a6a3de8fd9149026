/*
 * Table-driven unit tests for the shared helpers: JSON text repair, integer and duration parsing,
 * error kinds, quoting and cutting for logs, the JSON writer, RFC 3339 time, UUID v4 and v7, path
 * cleaning, and log-line escaping. Most tests walk an array of input and expected-output pairs and
 * name the failing input in the message. The v7 tests inject a millisecond clock into
 * UUIDv7Generator and decode each id with ParseV7 to check its time and sequence fields. The log
 * tests capture output either by pointing file descriptor 2 at a temporary file or by installing a
 * test sink.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <limits>
#include <tuple>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json_repair.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"
#include "common/time.h"
#include "common/uuid.h"

namespace skerrywick::common {
namespace {

// Two distinct kinds, so Is can be checked against a kind that was never attached.
inline constexpr ErrorCode kErrTest{"test kind"};
inline constexpr ErrorCode kErrOther{"other kind"};

TEST(JsonRepair, LoneSurrogatesAndInvalidBytesInsideStringsOnly) {
  // nullopt means RepairJsonText reports no change: well-formed escapes, surrogate pairs and valid
  // UTF-8 pass through. Lone, reversed or unpaired surrogates, and invalid bytes inside strings,
  // become replacement characters. A cut four-byte sequence yields one replacement per leftover
  // byte, three in all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"a":"plain \" \\ \n \u00e9"})", std::nullopt},
      {R"({"a":"pair \ud83d\ude00"})", std::nullopt},
      {"{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", std::nullopt},
      {R"({"a":"cut emoji \ud83d"})", R"({"a":"cut emoji \ufffd"})"},
      {R"({"a":"\uD83D\u0041"})", R"({"a":"\ufffd\u0041"})"},
      {R"({"a":"low first \udc00\ud83d"})", R"({"a":"low first \ufffd\ufffd"})"},
      {R"({"\ud800":"key too"})", R"({"\ufffd":"key too"})"},
      {"{\"a\":\"cut \xF0\x9F\x98\"}", "{\"a\":\"cut \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"{\"a\":\"\xFF\"}", "{\"a\":\"\xEF\xBF\xBD\"}"},
      // Outside strings nothing changes: malformed JSON stays malformed.
      {"{\"a\":1}\xFF", std::nullopt},
      {R"({"a":"\u12"})", std::nullopt},
      {R"({"a":"unterminated \ud83d)", R"({"a":"unterminated \ufffd)"},
  };
  // Comparing the optional directly checks both whether a repair was made and its exact text.
  for (const auto& [in, want] : cases) EXPECT_EQ(RepairJsonText(in), want) << in;
}

TEST(Strings, ParseInt64) {
  // Boundary table: the exact int64 limits are accepted, one past either limit gives kTooLarge or
  // kTooSmall, and an overlong digit run counts as too large, not invalid. Leading sign and zeros
  // are fine; whitespace, decimals and exponents are invalid.
  const std::tuple<const char*, ParsedInt::Kind, int64_t> cases[] = {
      {"0", ParsedInt::kOk, 0},
      {"+42", ParsedInt::kOk, 42},
      {"-42", ParsedInt::kOk, -42},
      {"007", ParsedInt::kOk, 7},
      {"9223372036854775807", ParsedInt::kOk, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", ParsedInt::kOk, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", ParsedInt::kTooLarge, 0},
      {"99999999999999999999", ParsedInt::kTooLarge, 0},
      {"-9223372036854775809", ParsedInt::kTooSmall, 0},
      {"", ParsedInt::kInvalid, 0},
      {"-", ParsedInt::kInvalid, 0},
      {"abc", ParsedInt::kInvalid, 0},
      {"1.5", ParsedInt::kInvalid, 0},
      {" 1", ParsedInt::kInvalid, 0},
      {"1e3", ParsedInt::kInvalid, 0},
  };
  for (const auto& [text, kind, value] : cases) {
    SCOPED_TRACE(text);
    ParsedInt p = ParseInt64(text);
    EXPECT_EQ(p.kind, kind);
    // The 0 in failing rows is a placeholder; p.value is compared only on success.
    if (kind == ParsedInt::kOk) {
      EXPECT_EQ(p.value, value);
    }
  }
}

TEST(Error, KindsSurviveWrapping) {
  // Each Wrap prefixes its text with ": ", so the message reads outermost first while the kind set
  // at construction is kept.
  Error e = Error(kErrTest).Wrap("inner").Wrap("outer");
  EXPECT_EQ(e.message(), "outer: inner: test kind");
  EXPECT_TRUE(e.Is(kErrTest));
  EXPECT_FALSE(e.Is(kErrOther));
  // Also attaches a second kind to the same error.
  EXPECT_TRUE(e.Also(kErrOther).Is(kErrOther));
  // An error built from plain text carries no kind.
  EXPECT_FALSE(Error("plain").Is(kErrTest));
}

TEST(Quote, EscapesLikeQuotedFormat) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Log lines show at most 256 bytes of a value, cut between characters, and
// then its length.
TEST(Quote, ValuesInLogLinesAreCut) {
  // Exactly 256 bytes are kept whole; at 257 the value is cut, "..." marks the cut, and the full
  // byte length follows. QuoteForLog puts the ellipsis inside the quotes and the length outside
  // them.
  const std::string a256(256, 'a');
  EXPECT_EQ(QuoteForLog(a256), "\"" + a256 + "\"");
  EXPECT_EQ(QuoteForLog(a256 + "b"), "\"" + a256 + "...\" (257 bytes)");
  EXPECT_EQ(CutForLog(a256), a256);
  EXPECT_EQ(CutForLog(a256 + "bc"), a256 + "... (258 bytes)");
  // A three-byte character across byte 256 is left out whole.
  const std::string euro = "\xe2\x82\xac";
  // The three-byte character spans bytes 256–258, so the cut falls back to 255; the total is 255 +
  // 3 + 1 = 259.
  EXPECT_EQ(QuoteForLog(std::string(255, 'a') + euro + "z"), "\"" + std::string(255, 'a') + "...\" (259 bytes)");
  // 253 + 3 = 256 fits exactly, so the character stays; the total is 253 + 3 + 2 = 258.
  EXPECT_EQ(CutForLog(std::string(253, 'a') + euro + "zz"), std::string(253, 'a') + euro + "... (258 bytes)");
  // Bytes that are not UTF-8 are cut where the limit falls.
  EXPECT_EQ(CutForLog(std::string(300, '\x80')), std::string(256, '\x80') + "... (300 bytes)");
}

TEST(JsonWriter, EscapesAndSortsMaps) {
  StringMap m{{"b", "<x>&"}, {"a", "line\xe2\x80\xa8sep"}, {"c", "bad\xff"}};
  EXPECT_EQ(EncodeStringMap(m), R"({"a":"line\u2028sep","b":"\u003cx\u003e\u0026","c":"bad\ufffd"})");
  // An empty map encodes as {}, but an absent optional encodes as null.
  EXPECT_EQ(EncodeStringMap(StringMap{}), "{}");
  EXPECT_EQ(EncodeStringMap(std::optional<StringMap>{}), "null");
}

TEST(JsonWriter, NumbersAndNesting) {
  // Doubles: 1e21 is written with an exponent as 1e+21, 1e-7 keeps its exponent, and NaN becomes
  // null because JSON has no NaN.
  JsonWriter w;
  w.BeginObject()
      .Key("i").Int(-3)
      .Key("d").Double(1.5)
      .Key("big").Double(1e21)
      .Key("small").Double(1e-7)
      .Key("nan").Double(std::nan(""))
      .Key("arr").BeginArray().Int(1).Bool(true).Null().EndArray()
      .Key("empty").BeginArray().EndArray()
      .EndObject();
  EXPECT_EQ(w.str(), R"({"i":-3,"d":1.5,"big":1e+21,"small":1e-7,"nan":null,"arr":[1,true,null],"empty":[]})");
}

TEST(Time, RFC3339RoundTrip) {
  // 1700000000123456000 ns is 22:13:20.123456Z; trailing zeros of the fraction are dropped, and a
  // zero fraction disappears entirely, as at the epoch.
  Time t = FromUnixNanos(1700000000123456000);
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(FormatRFC3339(FromUnixNanos(0)), "1970-01-01T00:00:00Z");
  // The +01:00 offset is converted, so 23:13:20+01:00 is the same instant as t.
  auto parsed = ParseRFC3339("2023-11-14T23:13:20.123456+01:00");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, t);
  EXPECT_FALSE(ParseRFC3339("2023-11-14 nonsense").has_value());
  // Outside what 64-bit nanoseconds hold: refused, not wrapped.
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").has_value());
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z").has_value());
}

TEST(Duration, ParseAndFormat) {
  using std::chrono::nanoseconds;
  // Accepted forms: a bare zero with or without a sign, chained units, fractions with a leading or
  // trailing dot, negatives, and both micro-sign encodings. 2000000h is 7.2e18 ns and fits;
  // fraction digits finer than a nanosecond are dropped.
  const std::pair<const char*, int64_t> ok[] = {
      {"0", 0},
      {"+0", 0},
      {"0s", 0},
      {"15m", 900'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"0.5h", 1'800'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"-1.5s", -1'500'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"2\xC2\xB5s", 2000},
      {"3\xCE\xBCs", 3000},
      {"2000000h", 7'200'000'000'000'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"1.00000000000000000000001s", 1'000'000'000},
  };
  for (const auto& [text, ns] : ok) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d) << text << ": " << d.error().message();
    EXPECT_EQ(d->count(), ns) << text;
  }
  // Refused: empty text, the unknown unit d, a bare non-zero number, a sign or dot with no digits,
  // spaces, one past INT64_MAX, 3000000h (1.08e19 ns, above about 9.22e18), and exponents.
  for (const char* text : {"", "7d", "1", "-", "h", ".s", "1x", "1h 30m", "9223372036854775808ns",
                           "99999999999999999999h", "3000000h", "1e3s"}) {
    EXPECT_FALSE(ParseDuration(text)) << text;
  }
  // The error quotes the whole input in this fixed format.
  EXPECT_EQ(ParseDuration("7d").error().message(), R"(time: invalid duration "7d")");

  // Under a microsecond the output is in ns, then µs, then ms, then s; from a minute up it uses h,
  // m and s with zero fields kept ("1h0m0s"). INT64_MIN formats without overflow.
  const std::pair<int64_t, const char*> texts[] = {
      {0, "0s"},           {1, "1ns"},          {1500, "1.5\xC2\xB5s"}, {500'000'000, "500ms"},
      {1'500'000'000, "1.5s"}, {30'000'000'000, "30s"}, {90'000'000'000, "1m30s"}, {3'600'000'000'000, "1h0m0s"},
      {-5'400'000'000'000, "-1h30m0s"}, {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : texts) EXPECT_EQ(FormatDuration(nanoseconds(ns)), text) << ns;
}

TEST(UUID, Version4Text) {
  std::set<std::string> seen;
  // 1000 ids: 36 characters each, version digit 4 at index 14, variant character 8–b at index 19,
  // and no repeats.
  for (int i = 0; i < 1000; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The parts of a version-7 id's text: its 48-bit milliseconds and its 12-bit
// sequence; fails the test when the text is not a well-formed v7 UUID.
struct V7Parts {
  // The -1 defaults remain when ParseV7 stops early because of a wrong length.
  int64_t ms = -1;
  int seq = -1;
};
V7Parts ParseV7(const std::string& u) {
  V7Parts p;
  EXPECT_EQ(u.size(), 36u) << u;
  if (u.size() != 36) return p;
  for (size_t i = 0; i < u.size(); ++i) {
    // Hyphens sit at 8, 13, 18 and 23; every other character must be lowercase hex.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(u[i], '-') << u;
    } else {
      EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
    }
  }
  EXPECT_EQ(u[14], '7') << u;                                                     // version
  EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b') << u;  // variant 10xx
  // The first 12 hex digits, skipping the hyphen at index 8, are the 48-bit millisecond field.
  p.ms = std::stoll(u.substr(0, 8) + u.substr(9, 4), nullptr, 16);
  // The three digits after the version digit at index 14 are the 12-bit sequence.
  p.seq = std::stoi(u.substr(15, 3), nullptr, 16);
  return p;
}

TEST(UUID, Version7FollowsTheClockAndOrdersEveryId) {
  // Captured by reference, so the test can move the clock between Next calls.
  int64_t clock = 1'700'000'000'123;
  UUIDv7Generator gen([&clock] { return clock; });

  // Within one millisecond: strictly increasing, the time field is the clock's.
  std::string prev = gen.Next();
  V7Parts first = ParseV7(prev);
  EXPECT_EQ(first.ms, clock);
  // 2048 is half of the 4096 values 12 bits can hold.
  EXPECT_LT(first.seq, 2048);  // a new millisecond leaves room to count up
  for (int i = 0; i < 1000; ++i) {
    std::string u = gen.Next();
    // Fixed-width lowercase hex compares as text in the same order as the numbers it encodes.
    ASSERT_LT(prev, u);
    EXPECT_EQ(ParseV7(u).ms, clock);
    prev = u;
  }

  // More ids in one millisecond than the sequence holds: still increasing,
  // borrowing the next millisecond or two.
  for (int i = 0; i < 5000; ++i) {
    std::string u = gen.Next();
    ASSERT_LT(prev, u);
    prev = u;
  }
  const int64_t borrowed = ParseV7(prev).ms;
  EXPECT_GT(borrowed, clock);
  EXPECT_LE(borrowed, clock + 3);

  // The clock goes back a second: ids keep increasing.
  clock -= 1000;
  for (int i = 0; i < 10; ++i) {
    std::string u = gen.Next();
    ASSERT_LT(prev, u);
    prev = u;
  }

  // Once the clock has passed the last id's time, ids carry the clock's time
  // again with a fresh sequence.
  clock = borrowed + 5;
  std::string u = gen.Next();
  EXPECT_LT(prev, u);
  EXPECT_EQ(ParseV7(u).ms, clock);
  EXPECT_LT(ParseV7(u).seq, 2048);
}

TEST(UUID, Version7RandomBitsDifferAtTheSameInstant) {
  // Two generators (two processes, say) at the same millisecond do not meet.
  UUIDv7Generator a([] { return int64_t{42}; });
  UUIDv7Generator b([] { return int64_t{42}; });
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    seen.insert(a.Next());
    seen.insert(b.Next());
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(UUID, Version7FromManyThreadsIsUniqueAndOrderedPerThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  // before and after bracket the real clock for the whole run.
  const int64_t before = UnixMillis(Now());
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own vector, which already exists, so no lock is needed.
    threads.emplace_back([&ids, t] {
      ids[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(NewUUIDv7());
    });
  }
  for (auto& th : threads) th.join();
  const int64_t after = UnixMillis(Now());

  std::set<std::string> all;
  for (const auto& list : ids) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        // Order is checked only within one thread; ids from different threads may interleave.
        ASSERT_LT(list[i - 1], list[i]);
      }
      all.insert(list[i]);
    }
    // 80k ids spread over at least a few milliseconds never run far ahead.
    const int64_t first_ms = ParseV7(list.front()).ms, last_ms = ParseV7(list.back()).ms;
    EXPECT_GE(first_ms, before);
    // Allowed lead: 80000 / 2048 = 39 (integer division) + 1, so last_ms may be at most after +
    // 40.
    EXPECT_LE(last_ms, after + kThreads * kPerThread / 2048 + 1);
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // The random source's v4 ids are unaffected.
  EXPECT_EQ(NewUUID()[14], '4');
}

TEST(Paths, CleanDirJoin) {
  // Empty becomes "."; doubled and trailing slashes go; "." and ".." are resolved by text alone.
  // ".." above the root is dropped for absolute paths but kept for relative ones.
  const std::map<std::string, std::string> clean = {
      {"", "."},         {"/", "/"},          {"a//b/", "a/b"},   {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},   {"../a/..", ".."},   {"./", "."},        {"a/b/../../..", ".."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  // A bare name's folder is ".", a root entry's is "/", and a trailing slash makes the whole path
  // the folder.
  const std::map<std::string, std::string> dirs = {
      {"skerrywick.db", "."}, {"/skerrywick.db", "/"}, {"/data//x/skerrywick.db", "/data/x"}, {"a/b/", "a/b"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(DirOf(in), want) << in;
  // Empty elements are skipped and the rest joined with single slashes; when every element is
  // empty the result is "".
  EXPECT_EQ(JoinPath({"/home/u/", "Library", "", "x"}), "/home/u/Library/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

// What `Log` writes to standard error for each line, read back from a file
// that stands in for it.
std::string StderrOf(const std::vector<std::string>& lines) {
  // mkstemp replaces the X's and creates the file, returning an open descriptor.
  char path[] = "/tmp/skw-log-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Flushing before the swap keeps earlier buffered output out of the file; flushing after Log
  // makes sure every line lands in it before fd 2 is restored.
  std::fflush(stderr);
  // The duplicate keeps the real stderr so it can be put back.
  const int saved = dup(2);
  dup2(fd, 2);
  for (const auto& l : lines) Log(l);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

// A text inside a line (a rule name, a message) cannot end the line or start
// a forged one: its control characters are written escaped.
TEST(Log, ControlCharactersAreEscapedInTheLineOnly) {
  const std::string forged = "rule\n2026/01/01 00:00:00 [AlertEngine] fake\r\t\x1b[31m\x7f\xc2\x9b|\xc2\xa0|\xe2\x82\xac";
  const std::string want = "rule\\n2026/01/01 00:00:00 [AlertEngine] fake\\r\\t\\x1b[31m\\x7f\\u009b|\xc2\xa0|\xe2\x82\xac";
  const std::string out = StderrOf({forged, "plain\n", "a\n\n"});
  std::vector<std::string> lines;
  std::stringstream ss(out);
  // Drops everything up to the second space, the prefix Log writes before the text; spaces inside
  // the text come later and are kept.
  for (std::string l; std::getline(ss, l);) lines.push_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], want);
  EXPECT_EQ(lines[1], "plain");  // one trailing newline ends the line
  // Only the final newline ends the line; the newline before it is escaped.
  EXPECT_EQ(lines[2], "a\\n");

  std::vector<std::string> captured;
  // The sink receives the escaped text without the prefix; passing {} removes it.
  SetLogSinkForTesting([&](std::string_view l) { captured.emplace_back(l); });
  Log(forged);
  SetLogSinkForTesting({});
  EXPECT_EQ(captured, std::vector<std::string>{want});
}

}  // namespace
}  // namespace skerrywick::common
