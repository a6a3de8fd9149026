// Cutting streams into lines, structured log lines and the Docker stream
// formats.
#include <gtest/gtest.h>

#include "pull/docker.h"
#include "pull/lines.h"

namespace skerrywick::pull {
namespace {

using nlohmann::json;

// Lines keep their line feed and can be assembled across Feed calls ("b" then "c\n"). A line
// longer than kMaxLineBytes is cut to that length, but consumed counts every byte through its line
// feed: 3,000,001 here. The unterminated "tail" stays partial with 4 bytes consumed.
TEST(LineAssembler, LimitsAndPartialLines) {
  LineAssembler a;
  std::vector<std::string> lines;
  std::vector<std::size_t> consumed;
  auto collect = [&](const LineAssembler::Line& l) {
    lines.emplace_back(l.text);
    consumed.push_back(l.consumed);
    return true;
  };
  std::string huge(3'000'000, 'x');
  for (std::string_view piece : {std::string_view("a\nb"), std::string_view("c\n"), std::string_view(huge),
                                 std::string_view("\nnext\ntail")}) {
    a.Feed(piece, collect);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a\n");
  EXPECT_EQ(lines[1], "bc\n");
  EXPECT_EQ(lines[2], std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(consumed[2], huge.size() + 1);
  EXPECT_EQ(lines[3], "next\n");
  EXPECT_EQ(a.partial(), "tail");
  EXPECT_EQ(a.partial_consumed(), 4u);
}

TEST(StructuredLine, Decode) {
  struct Case {
    const char* line;
    const char* body;
    const char* severity;
  };
  // Each case gives the line, the expected body and the expected severity, with "notice" as the
  // default. Severity names are lowercased, and the numeric 30 falls back to the default. Empty
  // body keys are passed over ("msg" wins over an empty "message"), and "body" wins over "log".
  // Anything that is not a whole JSON object keeps the line and the default.
  const Case cases[] = {
      {R"({"level":"ERROR","msg":"boom","message":""})", "boom", "error"},
      {R"({"level":30,"msg":"x"})", "x", "notice"},
      {"plain text", "plain text", "notice"},
      {"{not json", "{not json", "notice"},
      {R"(  {"severity":"Warn","log":"l","body":"b"} )", "b", "warn"},
      {R"({"log.level":"DEBUG","message":"m"})", "m", "debug"},
      {R"({"levelname":"","level":"","severity":"INFO"})", R"({"levelname":"","level":"","severity":"INFO"})", "info"},
      {R"({"a":1} trailing)", R"({"a":1} trailing)", "notice"},
      {"[1,2]", "[1,2]", "notice"},
      // Invalid UTF-8 inside a JSON string does not stop the line from being read.
      {"{\"msg\":\"caf\xC3\",\"level\":\"warn\"}", "caf\xEF\xBF\xBD", "warn"},
  };
  for (const auto& c : cases) {
    auto d = decodeStructuredLine(c.line, "notice");
    EXPECT_EQ(d.body, c.body) << c.line;
    EXPECT_EQ(d.severity, c.severity) << c.line;
  }
}

// Builds the same 8-byte multiplexed header as the fake daemon: stream in byte 0, big-endian
// length in bytes 4 to 7.
std::string Frame(int stream, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  auto n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + std::string(payload);
}

struct Got {
  std::string stream, line;
  common::Time ts;
};

// Runs a DockerStreamDecoder over the pieces, expecting every Feed to succeed, and collects each
// reported stream, line and time. Finish's status is handed back through finish when one is given.
std::vector<Got> Decode(const std::vector<std::string>& pieces, common::Status* finish = nullptr) {
  std::vector<Got> out;
  DockerStreamDecoder d([&](std::string_view s, std::string_view l, common::Time ts) -> common::Status {
    out.push_back({std::string(s), std::string(l), ts});
    return {};
  });
  for (const auto& p : pieces) EXPECT_TRUE(d.Feed(p));
  auto st = d.Finish();
  if (finish) *finish = st;
  return out;
}

TEST(DockerStream, MultiplexedFrames) {
  std::string big(2'000'000, 'z');
  // Four lines are expected. The stderr frame "a\n\nb\n" yields a and b, with its empty line
  // dropped. The empty frame and the 2,000,000-byte frame yield nothing. The timestamped frame
  // yields its JSON, with the CR and time removed and the time parsed. Then comes "no-time here".
  std::string all = Frame(2, "a\n\nb\n") + Frame(1, "") + Frame(1, big) +
                    Frame(1, "2024-05-01T10:00:00.123456789Z {\"level\":\"WARN\",\"msg\":\"disk low\"}\r\n") +
                    Frame(1, "no-time here\n") + Frame(1, "cut");
  all.resize(all.size() - 1);  // the last frame ends early: dropped
  // Byte by byte and in one piece alike.
  std::vector<std::string> bytes;
  for (char c : all) bytes.emplace_back(1, c);
  // Feeding the stream in one piece and one byte per call must give the same four lines.
  for (const auto& pieces : {std::vector<std::string>{all}, bytes}) {
    auto got = Decode(pieces);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].stream, "stderr");
    EXPECT_EQ(got[0].line, "a");
    EXPECT_EQ(got[1].line, "b");
    EXPECT_EQ(got[2].stream, "stdout");
    EXPECT_EQ(got[2].line, "{\"level\":\"WARN\",\"msg\":\"disk low\"}");
    EXPECT_EQ(got[2].ts, *common::ParseRFC3339("2024-05-01T10:00:00.123456789Z"));
    EXPECT_EQ(got[3].line, "no-time here");
  }
  common::Status st;
  // An oversized frame that stops early makes Finish fail with the skip error, after "x" has been
  // delivered.
  Decode({Frame(1, "x\n") + Frame(1, big).substr(0, 100)}, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "skip oversized frame: unexpected EOF");
}

TEST(DockerStream, TerminalStream) {
  // Bytes with no frame header are read as a terminal stream on stdout. CRLF and a leading
  // timestamp are removed, and the unterminated "partial" is never reported, even by Finish.
  auto got = Decode({"{\"msg\":\"tty\"}\r\n2024-05-01T10:00:00Z ", "second\npartial"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].stream, "stdout");
  EXPECT_EQ(got[0].line, "{\"msg\":\"tty\"}");
  EXPECT_EQ(got[1].line, "second");
  EXPECT_TRUE(Decode({}).empty());
}

// The callback's first error is returned from Feed and stops the rest of the frame: "b" is never
// delivered.
TEST(DockerStream, CallbackErrorStops) {
  int calls = 0;
  DockerStreamDecoder d([&](std::string_view, std::string_view, common::Time) -> common::Status {
    ++calls;
    return common::Fail("refused");
  });
  auto st = d.Feed(Frame(1, "a\nb\n"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused");
  EXPECT_EQ(calls, 1);
}

// A version of "1.47" is kept. A version above kNewestDockerAPI gives kNewestDockerAPI, unless the
// second value is higher, in which case that value is used. An empty or unparsable first value
// gives "1.41".
TEST(DockerVersion, Negotiation) {
  EXPECT_EQ(negotiateDockerAPI("1.47", "1.24"), "1.47");
  EXPECT_EQ(negotiateDockerAPI("1.99", "1.44"), std::string(kNewestDockerAPI));
  EXPECT_EQ(negotiateDockerAPI("1.99", "1.60"), "1.60");
  EXPECT_EQ(negotiateDockerAPI("1.30", ""), "1.30");
  EXPECT_EQ(negotiateDockerAPI("", ""), "1.41");
  EXPECT_EQ(negotiateDockerAPI("garbage", "1.24"), "1.41");
}

TEST(DockerContainers, DisplayName) {
  // The first name is used with its slash removed. Without names, the id is cut to 12 characters,
  // and shorter ids are kept whole.
  EXPECT_EQ(displayName(DockerContainer{.Id = "abc", .Names = {"/shop-web-1", "/alias"}}), "shop-web-1");
  EXPECT_EQ(displayName(DockerContainer{.Id = "0123456789abcdef"}), "0123456789ab");
  EXPECT_EQ(displayName(DockerContainer{.Id = "short"}), "short");
}

}  // namespace
}  // namespace skerrywick::pull
