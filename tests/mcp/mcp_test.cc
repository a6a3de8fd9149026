#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/command_line.h"
#include "mcp/http_client.h"
#include "mcp/improvements.h"
#include "mcp/json_text.h"
#include "mcp/protocol.h"
#include "mcp/request.h"
#include "mcp/resolve.h"
#include "mcp/rfc3339.h"
#include "mcp/server.h"
#include "common/posix.h"
#include "common/strings.h"
#include "support/process.h"

namespace skerrywick::mcp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Records every URL and answers with `respond`.
class FakeClient : public HttpClient {
 public:
  common::Result<HttpResponse> Get(const std::string& url, bool) override {
    std::lock_guard lock(mu);
    urls.push_back(url);
    return respond(url);
  }
  std::string Last() {
    std::lock_guard lock(mu);
    return urls.empty() ? "" : urls.back();
  }
  std::mutex mu;
  std::vector<std::string> urls;
  std::function<common::Result<HttpResponse>(const std::string&)> respond = [](const std::string&) {
    return HttpResponse{200, "{}"};
  };
};

struct Fixture {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::unique_ptr<Server> server = Server::NewWithClient("http://backend", client);
};

// `depth` arrays around `inner`.
std::string Nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(Request, QueryEncodingSortsAndEscapes) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"limit", "100"}, {"query", "a b&c=d/é"}, {"endTime", "5"}}),
            "endTime=5&limit=100&query=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(EscapeQueryComponent("-_.~AZaz09+%"), "-_.~AZaz09%2B%25");
}

TEST(Request, PathSegmentCannotChangeTheRoute) {
  const std::map<std::string, std::string> cases = {
      {"a/b", "a%2Fb"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"x..y", "x..y"},
      {"a b?c;d,e#f%", "a%20b%3Fc%3Bd%2Ce%23f%25"},
      {"$&+:=@-_.~", "$&+:=@-_.~"},
      {"4bf92f3577b34da6a3ce929d0e0e4736", "4bf92f3577b34da6a3ce929d0e0e4736"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePathSegment(in), want) << in;
}

TEST(Request, TruncationSaturatesAndNeverOverflows) {
  const std::vector<std::pair<double, int64_t>> cases = {
      {12.9, 12},
      {-12.9, -12},
      {0.0, 0},
      {kNaN, 0},
      {kInf, INT64_MAX},
      {-kInf, INT64_MIN},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {9223372036854774784.0, 9223372036854774784},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TruncateToInt64(in), want) << in;
}

TEST(Tools, LogsQueryTable) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "limit=100"},
      {"null", "limit=100"},
      {"[1,2]", "limit=100"},
      {R"({"limit":2500})", "limit=1000"},
      {R"({"limit":12.9})", "limit=12"},
      {R"({"limit":"50"})", "limit=100"},
      {R"({"limit":0})", "limit=1"},
      {R"({"limit":-7})", "limit=1"},
      {R"({"limit":1e300})", "limit=1000"},
      {R"({"limit":-1e300})", "limit=1"},
      {R"({"query":"a b","severity":"warning","start_time":"2024-01-15T09:00:00+02:00"})",
       "limit=100&query=a+b&severity=warning&startTime=1705302000000"},
      {R"({"query":"","severity":"","start_time":"not a date","end_time":"2024-01-15T17:00:00.9999Z"})",
       "endTime=1705338000999&limit=100"},
      {R"({"start_time":42,"end_time":""})", "limit=100"},
  };
  for (const auto& [args, query] : cases) {
    auto r = f.server->handleQueryLogs(Json::parse(args));
    EXPECT_FALSE(r.IsError) << args << ": " << r.Text;
    EXPECT_EQ(f.client->Last(), "http://backend/api/logs?" + query) << args;
  }
}

TEST(Tools, TracesQueryTable) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "limit=100"},
      {R"({"limit":5000})", "limit=5000"},
      {R"({"limit":-1e300})", "limit=-9223372036854775808"},
      {R"({"min_duration_ms":1.5})", "limit=100&minDuration=1500000"},
      {R"({"min_duration_ms":0})", "limit=100&minDuration=0"},
      {R"({"min_duration_ms":-2})", "limit=100&minDuration=-2000000"},
      {R"({"min_duration_ms":1e300})", "limit=100&minDuration=9223372036854775807"},
      {R"({"min_duration_ms":-1e300})", "limit=100&minDuration=-9223372036854775808"},
      {R"({"min_duration_ms":"5"})", "limit=100"},
      {R"({"service_name":"api","operation_name":"GET /x"})", "limit=100&operation=GET+%2Fx&service=api"},
  };
  for (const auto& [args, query] : cases) {
    f.server->handleQueryTraces(Json::parse(args));
    EXPECT_EQ(f.client->Last(), "http://backend/api/traces?" + query) << args;
  }
}

TEST(Tools, MetricsNeedBothTimes) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"{}", "start_time is required"},
      {R"({"start_time":5})", "start_time is required"},
      {R"({"start_time":"2024-01-15T09:00:00Z"})", "end_time is required"},
      {R"({"start_time":"2024-01-15T09:00:00Z","end_time":"x"})", "invalid end_time format: "},
      {R"({"start_time":""})", "invalid start_time format: "},
      {R"({"start_time":"9999-12-31T23:59:59Z","end_time":"2024-02-30T00:00:00Z"})", "invalid end_time format: "},
  };
  for (const auto& [args, prefix] : errors) {
    auto r = f.server->handleQueryMetrics(Json::parse(args));
    EXPECT_TRUE(r.IsError) << args;
    EXPECT_EQ(r.Text.rfind(prefix, 0), 0u) << args << ": " << r.Text;
  }
  EXPECT_TRUE(f.client->urls.empty()) << "no request may be sent when a check fails";
  f.server->handleQueryMetrics(
      Json::parse(R"({"name":"cpu","start_time":"9999-12-31T23:59:59Z","end_time":"1969-12-31T23:59:59.999Z"})"));
  EXPECT_EQ(f.client->Last(), "http://backend/api/metrics?endTime=-1&name=cpu&startTime=253402300799000");
}

TEST(Tools, GetTraceEncodesIdAndAddsIt) {
  Fixture f;
  f.client->respond = [](const std::string&) { return HttpResponse{200, R"({"spans":[],"trace_id":"other"})"}; };
  auto r = f.server->handleGetTrace(Json::parse(R"({"trace_id":"a/b"})"));
  EXPECT_EQ(f.client->Last(), "http://backend/api/traces/a%2Fb");
  EXPECT_EQ(r.Text, "{\n  \"spans\": [],\n  \"trace_id\": \"a/b\"\n}");

  f.client->respond = [](const std::string&) { return HttpResponse{200, "null"}; };
  r = f.server->handleGetTrace(Json::parse(R"({"trace_id":".."})"));
  EXPECT_EQ(f.client->Last(), "http://backend/api/traces/%2E%2E");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Text, "{\n  \"trace_id\": \"..\"\n}");

  for (const char* args : {"{}", R"({"trace_id":""})", R"({"trace_id":7})"}) {
    EXPECT_EQ(f.server->handleGetTrace(Json::parse(args)).Text, "trace_id is required");
  }
}

TEST(Tools, FailureResults) {
  Fixture f;
  f.client->respond = [](const std::string&) -> common::Result<HttpResponse> { return common::Fail("refused"); };
  EXPECT_EQ(f.server->handleQueryLogs(Json()).Text, "failed to query logs: refused");
  EXPECT_EQ(f.server->handleGetReceiverInfo(Json()).Text, "failed to get receiver info: refused");
  EXPECT_EQ(f.server->handleQueryImprovements(Json()).Text, "failed to query improvements: refused");
  auto stats = f.server->handleStatsResource();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "failed to get logs: refused");

  f.client->respond = [](const std::string&) -> common::Result<HttpResponse> {
    return common::Fail(common::Error(kErrReadBody, "cut short"));
  };
  EXPECT_EQ(f.server->handleQueryTraces(Json()).Text, "failed to read response: cut short");

  f.client->respond = [](const std::string&) { return HttpResponse{500, "{\"error\":\"boom\"}\n"}; };
  auto r = f.server->handleQueryMetrics(Json::parse(R"({"start_time":"2024-01-15T09:00:00Z","end_time":"2024-01-15T10:00:00Z"})"));
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Text, "backend error: {\"error\":\"boom\"}\n");

  for (const char* body : {"[1]", "\"x\"", "5", "true", "{", "{} x"}) {
    f.client->respond = [body](const std::string&) { return HttpResponse{200, body}; };
    r = f.server->handleQueryLogs(Json());
    EXPECT_TRUE(r.IsError) << body;
    EXPECT_EQ(r.Text.rfind("failed to parse response: ", 0), 0u) << body << ": " << r.Text;
  }
  f.client->respond = [](const std::string&) { return HttpResponse{200, "null"}; };
  EXPECT_EQ(f.server->handleQueryLogs(Json()).Text, "null");
}

TEST(Tools, DeepOrHugeAnswersBecomeErrorResults) {
  Fixture f;
  f.client->respond = [](const std::string&) { return HttpResponse{200, R"({"logs":)" + Nested(20000) + "}"}; };
  EXPECT_EQ(f.server->handleQueryLogs(Json()).Text, "failed to parse response: JSON nests deeper than 256 levels");
  EXPECT_EQ(f.server->handleQueryImprovements(Json()).Text,
            "failed to parse response: JSON nests deeper than 256 levels");
  auto stats = f.server->handleStatsResource();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "failed to parse logs response: JSON nests deeper than 256 levels");

  std::string wide = R"({"logs":)" + std::string(250, '[');
  for (int i = 0; i < 20000; ++i) wide += "0,";
  wide += "0" + std::string(250, ']') + "}";
  f.client->respond = [&wide](const std::string&) { return HttpResponse{200, wide}; };
  auto r = f.server->handleQueryLogs(Json());
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Text, "the answer is longer than 8388608 bytes once indented; ask for less (a smaller limit or a "
                    "shorter time range)");

  f.client->respond = [](const std::string&) { return HttpResponse{200, R"({"logs":[{"body":"cut \ud83d"}]})"}; };
  EXPECT_EQ(f.server->handleQueryLogs(Json()).Text,
            "{\n  \"logs\": [\n    {\n      \"body\": \"cut \xEF\xBF\xBD\"\n    }\n  ]\n}");
}

TEST(Tools, ReceiverInfoKeepsFieldOrder) {
  Fixture f;
  f.client->respond = [](const std::string&) {
    return HttpResponse{200, R"({"healthy":true,"otlpGrpcPort":0,"otlpHttpPort":14318,"otlpGrpcPortConflict":true})"};
  };
  EXPECT_EQ(f.server->handleGetReceiverInfo(Json()).Text,
            "{\n  \"otlpGrpcPort\": 0,\n  \"otlpHttpPort\": 14318,\n  \"otlpGrpcConfiguredPort\": 0,\n"
            "  \"otlpHttpConfiguredPort\": 0,\n  \"otlpGrpcPortConflict\": true,\n  \"otlpHttpPortConflict\": false,\n"
            "  \"grpcEndpoint\": \"http://127.0.0.1:0\",\n  \"httpEndpoint\": \"http://127.0.0.1:14318\"\n}");
  EXPECT_EQ(f.client->Last(), "http://backend/api/health");
  f.client->respond = [](const std::string&) { return HttpResponse{200, R"({"otlpGrpcPort":"x"})"}; };
  EXPECT_TRUE(f.server->handleGetReceiverInfo(Json()).IsError);
}

TEST(Tools, StatsIgnoreStatusAndCountLists) {
  Fixture f;
  f.client->respond = [](const std::string& url) {
    if (url.find("/api/logs?") != std::string::npos) return HttpResponse{200, R"({"logs":[],"totalCount":42} trailing)"};
    if (url.find("/api/traces?") != std::string::npos) return HttpResponse{200, R"({"traces":[{},{}]})"};
    return HttpResponse{500, R"({"error":"names failed"})"};
  };
  auto stats = f.server->handleStatsResource();
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->URI, "skerrywick://stats");
  EXPECT_EQ(stats->Text,
            "{\n  \"logs\": {\n    \"total_count\": 42\n  },\n  \"metrics\": {\n    \"unique_names\": 0\n  },\n"
            "  \"traces\": {\n    \"recent_count_24h\": 2\n  }\n}");
  ASSERT_EQ(f.client->urls.size(), 3u);
  EXPECT_EQ(f.client->urls[0], "http://backend/api/logs?limit=1");
  EXPECT_EQ(f.client->urls[2], "http://backend/api/metrics/names");
  // startTime is exactly one day before endTime, keys in this order.
  long long start = 0, end = 0;
  ASSERT_EQ(std::sscanf(f.client->urls[1].c_str(), "http://backend/api/traces?startTime=%lld&endTime=%lld&limit=1000",
                        &start, &end),
            2);
  EXPECT_EQ(end - start, 86400000);

  f.client->respond = [](const std::string& url) {
    if (url.find("/api/traces?") != std::string::npos) return HttpResponse{200, "not json"};
    return HttpResponse{200, "{}"};
  };
  stats = f.server->handleStatsResource();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message().rfind("failed to parse traces response: ", 0), 0u) << stats.error().message();
}

TEST(Rfc3339, ParseFormatAndMillis) {
  struct Case {
    const char* in;
    const char* formatted;
    int64_t millis;
  };
  const std::vector<Case> ok = {
      {"2024-01-15T09:00:00+02:00", "2024-01-15T09:00:00+02:00", 1705302000000},
      {"2024-01-15T07:00:00Z", "2024-01-15T07:00:00Z", 1705302000000},
      {"2024-01-15T07:00:00.500000000-00:00", "2024-01-15T07:00:00.5Z", 1705302000500},
      {"2026-09-11T10:00:00.123456789123+05:30", "2026-09-11T10:00:00.123456789+05:30", 1789101000123},
      {"1969-12-31T23:59:59.9999Z", "1969-12-31T23:59:59.9999Z", -1},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800000},
  };
  for (const auto& c : ok) {
    auto t = ParseRfc3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(FormatRfc3339(*t), c.formatted);
    EXPECT_EQ(t->UnixMillis(), c.millis) << c.in;
  }
  EXPECT_EQ(FormatRfc3339(Rfc3339Time{}), "0001-01-01T00:00:00Z");
  for (const char* bad : {"", "2024-01-15", "2024-01-15T09:00:00", "2024-01-15 09:00:00Z", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-01-15T24:00:00Z", "2024-01-15T09:00:60Z",
                          "2024-01-15T09:00:00.Z", "2024-01-15T09:00:00+2:00", "2024-01-15T09:00:00+24:00",
                          "2024-01-15T09:00:00Zx", "+2024-01-15T09:00:00Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

TEST(JsonText, ReencodingRules) {
  auto tree = Json::parse(
      R"({"b":[],"a":{},"html":"<b>&</b>","sep":"\u2028\u2029","n":[1,1.0,-0,1e21,1e20,1e-7,0.000001,12345678901234567890,0.1,-2.5e-10,123456789e300]})");
  EXPECT_EQ(EncodeIndented(tree),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"html\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\n"
            "  \"n\": [\n    1,\n    1,\n    0,\n    1e+21,\n    100000000000000000000,\n    1e-7,\n    0.000001,\n"
            "    12345678901234567000,\n    0.1,\n    -2.5e-10,\n    1.23456789e+308\n  ],\n"
            "  \"sep\": \"\\u2028\\u2029\"\n}");
  EXPECT_EQ(EncodeIndented(Json()), "null");
  std::string neg;
  AppendFloat64(neg, -0.0);
  EXPECT_EQ(neg, "-0");
  OrderedJson ordered;
  ordered["z"] = 9007199254740993LL;
  ordered["a"] = 1.5;
  EXPECT_EQ(EncodeIndented(ordered), "{\n  \"z\": 9007199254740993,\n  \"a\": 1.5\n}");
}

// Trees deeper than the limit never exist: every recursive walk (copies,
// re-encoding) would otherwise overflow the stack on hostile input.
TEST(JsonText, DepthIsBoundedWithoutRecursion) {
  ASSERT_TRUE(ParseJson(Nested(kMaxJsonDepth)));
  for (std::size_t depth : {std::size_t(kMaxJsonDepth) + 1, std::size_t{1} << 20}) {
    for (auto parse : {&ParseJson, &ParseFirstJson}) {
      auto deep = parse(Nested(depth));
      ASSERT_FALSE(deep) << depth;
      EXPECT_EQ(deep.error().message(), "JSON nests deeper than 256 levels");
    }
  }
  // Unclosed nesting is refused at the limit too, not at the end of input.
  auto open = ParseJson(R"({"a":)" + std::string(1 << 20, '['));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "JSON nests deeper than 256 levels");
}

// Half a surrogate pair (cut by a length limit) or a stray byte must not cost
// the whole message: it is read as U+FFFD.
TEST(JsonText, BrokenTextIsReadAsReplacementCharacter) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const std::map<std::string, std::string> cases = {
      {R"(["cut \ud83d"])", "cut " + kFffd},
      {R"(["\ude00 low"])", kFffd + " low"},
      {"[\"byte \xff\"]", "byte " + kFffd},
      {R"(["pair \ud83d\ude00"])", "pair \xF0\x9F\x98\x80"},
  };
  for (const auto& [text, want] : cases) {
    auto v = ParseJson(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    EXPECT_EQ((*v)[0].get<std::string>(), want) << text;
    auto first = ParseFirstJson(text + " trailing");
    ASSERT_TRUE(first) << text;
    EXPECT_EQ((*first)[0].get<std::string>(), want) << text;
  }
  EXPECT_FALSE(ParseJson("[\"x\"] \xff"));  // outside strings nothing is repaired
}

TEST(JsonText, IndentedTextStopsAtTheCap) {
  auto tree = Json::parse(R"({"a":[1,2],"b":"x"})");
  const std::string whole = EncodeIndented(tree);
  EXPECT_EQ(EncodeIndented(tree, whole.size()), whole);
  EXPECT_FALSE(EncodeIndented(tree, whole.size() - 1));
  EXPECT_FALSE(EncodeIndented(OrderedJson(tree), whole.size() - 1));
  // 250 levels of nesting turn each two-byte element into about 500 bytes.
  std::string wide = std::string(250, '[');
  for (int i = 0; i < 20000; ++i) wide += "0,";
  wide += "0" + std::string(250, ']');
  auto amplified = ParseJson(wide);
  ASSERT_TRUE(amplified);
  EXPECT_FALSE(EncodeIndented(*amplified, kMaxBodyBytes));
}

TEST(Improvements, FilterRecountsAndKeepsOrder) {
  auto report = DecodeImprovementsReport(R"({
    "generatedAt":"2026-09-11T10:00:00.250+02:00","windowSecs":3600,"extra":1,
    "findings":[
      {"id":"a","kind":"noisy_logs","impact":"high","source":"logs","meta":{"z":"1","a":"2"},"ai":false},
      {"id":"b","kind":"stale_metric","impact":"med","source":"metrics","meta":{}},
      {"id":"c","kind":"x","impact":"urgent","source":"logs"},
      {"id":"d","kind":"noisy_logs","impact":"high","source":"traces"}],
    "metricHealth":[{"metric":"m","state":"stale","points":0,"lastSeen":"2026-09-11T09:00:00Z"}],
    "counts":{"total":99,"high":99,"med":0,"low":0}})");
  ASSERT_TRUE(report) << report.error().message();

  auto all = filterImprovements(*report, {}, false);
  ASSERT_EQ(all.Findings.size(), 4u);
  EXPECT_EQ(all.Counts.Total, 4);
  EXPECT_EQ(all.Counts.High, 2);
  EXPECT_EQ(all.Counts.Med, 1);
  EXPECT_EQ(all.Counts.Low, 0);
  EXPECT_FALSE(all.MetricHealth);

  auto high_logs = filterImprovements(*report, {"high", "logs", ""}, true);
  ASSERT_EQ(high_logs.Findings.size(), 1u);
  EXPECT_EQ(EncodeIndented(ImprovementsResultJson(high_logs)),
            "{\n  \"generatedAt\": \"2026-09-11T10:00:00.25+02:00\",\n  \"windowSecs\": 3600,\n  \"findings\": [\n"
            "    {\n      \"id\": \"a\",\n      \"kind\": \"noisy_logs\",\n      \"impact\": \"high\",\n"
            "      \"title\": \"\",\n      \"description\": \"\",\n      \"source\": \"logs\",\n"
            "      \"meta\": {\n        \"a\": \"2\",\n        \"z\": \"1\"\n      },\n"
            "      \"recommendation\": \"\",\n      \"action\": \"\",\n      \"ai\": false\n    }\n  ],\n"
            "  \"counts\": {\n    \"total\": 1,\n    \"high\": 1,\n    \"med\": 0,\n    \"low\": 0\n  },\n"
            "  \"metricHealth\": [\n    {\n      \"metric\": \"m\",\n      \"state\": \"stale\",\n"
            "      \"points\": 0,\n      \"lastSeen\": \"2026-09-11T09:00:00Z\"\n    }\n  ]\n}");

  auto none = filterImprovements(*report, {"HIGH", "", ""}, false);
  EXPECT_EQ(none.Counts.Total, 0);
  auto empty = DecodeImprovementsReport(R"({"findings":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(EncodeIndented(ImprovementsResultJson(filterImprovements(*empty, {}, true))),
            "{\n  \"generatedAt\": \"0001-01-01T00:00:00Z\",\n  \"windowSecs\": 0,\n  \"findings\": [],\n"
            "  \"counts\": {\n    \"total\": 0,\n    \"high\": 0,\n    \"med\": 0,\n    \"low\": 0\n  },\n"
            "  \"metricHealth\": []\n}");

  for (const char* bad : {"[]", "\"x\"", "1", "true", R"({"windowSecs":"1"})", R"({"windowSecs":1.5})",
                          R"({"findings":{}})", R"({"findings":[{"ai":"yes"}]})", R"({"findings":[{"meta":{"a":1}}]})",
                          R"({"generatedAt":"yesterday"})", R"({"counts":[]})", R"({"metricHealth":[{"points":"1"}]})"}) {
    EXPECT_FALSE(DecodeImprovementsReport(bad)) << bad;
  }
}

TEST(CommandLine, FlagForms) {
  using O = CommandLine::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string url;
  };
  const std::vector<Case> cases = {
      {{}, O::kRun, ""},
      {{"--backend-url", "http://x"}, O::kRun, "http://x"},
      {{"-backend-url", "http://x"}, O::kRun, "http://x"},
      {{"--backend-url=http://x=y"}, O::kRun, "http://x=y"},
      {{"-backend-url="}, O::kRun, ""},
      {{"-backend-url", "a", "-backend-url", "b"}, O::kRun, "b"},
      {{"stray", "--nope"}, O::kRun, ""},
      {{"--", "--nope"}, O::kRun, ""},
      {{"-h"}, O::kHelp, ""},
      {{"--help"}, O::kHelp, ""},
      {{"--nope"}, O::kError, ""},
      {{"--backend-url"}, O::kError, ""},
      {{"---backend-url", "x"}, O::kError, ""},
      {{"-=x"}, O::kError, ""},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.outcome, c.outcome) << ::testing::PrintToString(c.args);
    if (c.outcome == O::kRun) {
      EXPECT_EQ(cl.backendURL, c.url) << ::testing::PrintToString(c.args);
    }
  }
  EXPECT_EQ(ParseCommandLine({"--nope"}).error, "flag provided but not defined: -nope");
  EXPECT_EQ(ParseCommandLine({"-backend-url"}).error, "flag needs an argument: -backend-url");
  EXPECT_NE(UsageText().find("then the backend's api-port file, then http://localhost:9696"), std::string::npos);
}

TEST(Resolve, OrderOfSourcesAndLogLines) {
  namespace fs = std::filesystem;
  skerrywick::testing::TempDir folder;
  const std::string root = folder.path();
  const std::string stale = root + "/stale", live = root + "/live";
  fs::create_directories(stale);
  fs::create_directories(live);
  std::ofstream(stale + "/api-port") << "40001\n";
  std::ofstream(live + "/api-port") << "40002\n";

  std::map<std::string, std::string> env;
  std::vector<std::string> lines, probed;
  ResolveOptions opts;
  opts.Lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  opts.Probe = [&](const std::string& url) {
    probed.push_back(url);
    return url == "http://127.0.0.1:40002";
  };
  opts.Logf = [&](std::string_view line) { lines.emplace_back(line); };
  auto reset = [&] {
    lines.clear();
    probed.clear();
  };

  env = {{"SKERRYWICK_BACKEND_URL", "http://env"}, {"DATA_DIR", live}};
  opts.Flag = "http://user:secret@flag:1/?token=t";
  EXPECT_EQ(ResolveBackendURL(opts), opts.Flag);
  EXPECT_EQ(lines, std::vector<std::string>{"Backend URL from --backend-url: http://flag:1/"});
  EXPECT_TRUE(probed.empty());

  reset();
  opts.Flag = "";
  EXPECT_EQ(ResolveBackendURL(opts), "http://env");
  EXPECT_EQ(lines, std::vector<std::string>{"Backend URL from SKERRYWICK_BACKEND_URL: http://env"});

  reset();
  env = {{"SKERRYWICK_BACKEND_URL", ""}, {"SKERRYWICK_DB_PATH", stale + "/skerrywick.db"}, {"DATA_DIR", live}};
  EXPECT_EQ(ResolveBackendURL(opts), "http://127.0.0.1:40002");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Port file in " + stale + " names http://127.0.0.1:40001, but no backend answered there",
                       "Backend URL from port file in " + live + ": http://127.0.0.1:40002"}));

  reset();
  env = {{"DATA_DIR", stale}};
  opts.Home = root + "/nohome";
  EXPECT_EQ(ResolveBackendURL(opts), "http://localhost:9696");
  EXPECT_EQ(lines.back(), "No port file found; using the dev default http://localhost:9696");
  EXPECT_EQ(probed, std::vector<std::string>{"http://127.0.0.1:40001"});
}

TEST(Redact, UserInfoQueryAndFragmentNeverShown) {
  const std::map<std::string, std::string> cases = {
      {"http://u:p@h:1/a?b=c#d", "http://h:1/a"},
      {"https://tok@h", "https://h"},
      {"u:p@h:9/x", "h:9/x"},
      {"http://h/p@q", "http://h/p@q"},
      {"http://127.0.0.1:9696", "http://127.0.0.1:9696"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

// The protocol layer over pipes: calls run at the same time, replies are
// whole lines, and a cancel lets the running call finish.
class Pipes {
 public:
  Pipes() {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    EXPECT_EQ(::pipe(cancel_), 0);
  }
  ~Pipes() {
    for (int fd : {in_[0], in_[1], out_[0], out_[1], cancel_[0], cancel_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Send(const std::string& line) { SendRaw(line + "\n"); }
  void SendRaw(const std::string& bytes) { ASSERT_TRUE(common::WriteAll(in_[1], bytes)); }
  void CloseInput() { ::close(in_[1]); in_[1] = -1; }
  void Cancel() { ASSERT_EQ(::write(cancel_[1], "x", 1), 1); }
  std::vector<std::string> ReadLines() {
    ::close(out_[1]);
    out_[1] = -1;
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_[0], buf, sizeof buf)) > 0;) all.append(buf, n);
    std::vector<std::string> lines;
    for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    return lines;
  }
  // The next reply line, waiting up to 30 seconds.
  std::string NextLine() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd fd{out_[0], POLLIN, 0};
      if (::poll(&fd, 1, 30000) != 1) return "<no reply>";
      char buf[4096];
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return "<no reply>";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  int in() const { return in_[0]; }
  int out() const { return out_[1]; }
  int cancel() const { return cancel_[0]; }

 private:
  int in_[2], out_[2], cancel_[2];
  std::string pending_;
};

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void Enter() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Protocol, ConcurrentCallsAndEndOfInput) {
  McpServer server("t", "1");
  Gate gate;
  server.AddTool({"wait", "waits", OrderedJson{{"type", "object"}}}, [&](const Json& args) {
    gate.Enter();
    return ToolResult{args.value("v", std::string("?"))};
  });
  std::atomic<int> stops{0};
  server.SetStopAtEndOfInput(std::chrono::seconds(60), [&] { ++stops; });
  Pipes p;
  std::thread serve([&] { EXPECT_TRUE(server.Serve(p.in(), p.out(), p.cancel())); });
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait","arguments":{"v":"one"}}})");
  p.Send(R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"wait","arguments":{"v":"two"}}})");
  gate.WaitEntered(2);  // both run at once
  p.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  p.CloseInput();
  gate.Open();
  serve.join();
  auto lines = p.ReadLines();
  ASSERT_EQ(lines.size(), 3u);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":"two","result":{"content":[{"type":"text","text":"two"}]}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"one"}]}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(stops, 0) << "calls that end within their grace are not stopped";
}

// A client that closes its input is going away: calls waiting for a worker
// are dropped, and calls still running after the grace are stopped, so the
// bridge ends at once even when the backend hangs.
TEST(Protocol, EndOfInputDropsWaitingCallsAndStopsRunningOnes) {
  McpServer server("t", "1");
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool stopped = false;
  server.AddTool({"hang", "hangs", OrderedJson{{"type", "object"}}}, [&](const Json&) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return stopped; });
    return ToolResult{"stopped", true};
  });
  int stops = 0;
  server.SetStopAtEndOfInput(std::chrono::milliseconds(20), [&] {
    std::lock_guard lock(mu);
    ++stops;
    stopped = true;
    cv.notify_all();
  });
  Pipes p;
  std::thread serve([&] { EXPECT_TRUE(server.Serve(p.in(), p.out(), p.cancel())); });
  for (int i = 0; i < 40; ++i) {
    p.Send(common::Cat(R"({"jsonrpc":"2.0","id":)", i, R"(,"method":"tools/call","params":{"name":"hang"}})"));
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 5; });
  }
  p.CloseInput();
  serve.join();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(started, 5) << "waiting calls must not start after the input ended";
  auto lines = p.ReadLines();
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_NE(line.find(R"("text":"stopped")"), std::string::npos) << line;
}

// A server with the tool "echo" (answers its argument "v") serving over pipes
// until Finish closes its input.
struct EchoSession {
  EchoSession() {
    server.AddTool({"echo", "echoes", OrderedJson{{"type", "object"}}},
                   [](const Json& args) { return ToolResult{args.value("v", std::string("?"))}; });
    serve = std::thread([this] { EXPECT_TRUE(server.Serve(p.in(), p.out(), p.cancel())); });
  }
  ~EchoSession() { Finish(); }
  void Finish() {
    if (!serve.joinable()) return;
    p.CloseInput();
    serve.join();
  }

  McpServer server{"t", "1"};
  Pipes p;
  std::thread serve;
};

// Input that would crash or stall a naive reader is answered with a parse
// error (id null), and the next line is served as usual.
TEST(Protocol, HostileLinesGetParseErrors) {
  EchoSession session;
  Pipes& p = session.p;
  auto parse_error = [](std::string_view message) {
    return common::Cat(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )", message, R"("}})");
  };

  // A million levels of nesting (the old reader overflowed its stack).
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":)" +
         std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}}");
  EXPECT_EQ(p.NextLine(), parse_error("JSON nests deeper than 256 levels"));

  // A line over the cap, complete in one write, and another that arrives in
  // pieces: each gets one parse error and its bytes are dropped.
  const std::string too_long = parse_error("the message is longer than 16777216 bytes");
  p.Send(std::string(kMaxLineBytes + 1, ' '));
  EXPECT_EQ(p.NextLine(), too_long);
  p.SendRaw(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")");
  for (int i = 0; i < 17; ++i) p.SendRaw(std::string(1 << 20, 'x'));
  EXPECT_EQ(p.NextLine(), too_long);
  p.SendRaw(std::string(1 << 20, 'x') + R"("}})" + "\n");
  // A line of exactly the cap is read.
  std::string at_cap = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  at_cap.resize(kMaxLineBytes, ' ');
  p.Send(at_cap);
  EXPECT_EQ(p.NextLine(), R"({"jsonrpc":"2.0","id":3,"result":{}})");

  // Half a surrogate pair and a stray byte in an argument: answered.
  p.Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"v":"cut \ud83d"}}})");
  const std::string kFffd = "\xEF\xBF\xBD";
  EXPECT_EQ(p.NextLine(), R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"cut )" + kFffd + R"("}]}})");
  p.Send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"v":"b)" "\xff"
         R"(c"}}})");
  EXPECT_EQ(p.NextLine(), R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"b)" + kFffd + R"(c"}]}})");
  session.Finish();
  EXPECT_TRUE(p.ReadLines().empty());
}

// Batches exist only in protocol version 2025-03-26: accepted once it was
// negotiated, refused before and under the other versions.
TEST(Protocol, BatchesOnlyUnder20250326) {
  EchoSession session;
  Pipes& p = session.p;
  auto initialize = [&](const char* version) {
    p.Send(common::Cat(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")", version,
                       R"("}})"));
    EXPECT_NE(p.NextLine().find(version), std::string::npos);
  };
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])";
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})";
  p.Send(batch);
  EXPECT_EQ(p.NextLine(), refused) << "no version negotiated yet";
  initialize("2025-06-18");
  p.Send(batch);
  EXPECT_EQ(p.NextLine(), refused);

  initialize("2025-03-26");
  p.Send(R"([{"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"echo","arguments":{"v":"x"}}},)"
         R"({"jsonrpc":"2.0","id":1.50,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
         R"(5,{"jsonrpc":"2.0","id":3,"method":"initialize","params":{}},{"jsonrpc":"2.0","id":4,"result":{}},)"
         R"({"jsonrpc":"2.0","id":2.0,"method":"nope"}])");
  std::string line = p.NextLine();
  auto reply = Json::parse(line);
  ASSERT_TRUE(reply.is_array()) << line;
  ASSERT_EQ(reply.size(), 5u) << line;
  std::map<std::string, Json> by_id;
  for (const auto& r : reply) by_id[r["id"].dump()] = r;
  EXPECT_EQ(by_id["\"t\""]["result"]["content"][0]["text"], "x");
  EXPECT_EQ(by_id["1.5"]["result"], Json::object());
  EXPECT_NE(line.find(R"("id":1.50,)"), std::string::npos) << "float ids of batch members are echoed as sent";
  EXPECT_NE(line.find(R"("id":2.0,)"), std::string::npos);
  EXPECT_EQ(by_id["2.0"]["error"]["code"], kMethodNotFound);
  EXPECT_EQ(by_id["null"]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(by_id["3"]["error"]["code"], kInvalidRequest) << "initialize cannot be batched";

  // Only notifications and responses: no reply at all.
  p.Send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":9,"result":{}}])");
  p.Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  EXPECT_EQ(p.NextLine(), R"({"jsonrpc":"2.0","id":"after","result":{}})");
  p.Send("[]");
  EXPECT_EQ(p.NextLine(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: an empty batch"}})");

  initialize("2025-11-25");
  p.Send(batch);
  EXPECT_EQ(p.NextLine(), refused);
}

TEST(Protocol, CancelLetsRunningCallFinish) {
  McpServer server("t", "1");
  Gate gate;
  server.AddTool({"wait", "waits", OrderedJson{{"type", "object"}}}, [&](const Json&) {
    gate.Enter();
    return ToolResult{"done"};
  });
  Pipes p;
  common::Status served;
  std::thread serve([&] { served = server.Serve(p.in(), p.out(), p.cancel()); });
  p.Send(R"({"jsonrpc":"2.0","id":1.50,"method":"tools/call","params":{"name":"wait"}})");
  gate.WaitEntered(1);
  p.Cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.Open();
  serve.join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(kErrCancelled));
  auto lines = p.ReadLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1.50,"result":{"content":[{"type":"text","text":"done"}]}})");
}

TEST(Protocol, OversizedResultBecomesErrorResult) {
  McpServer server("t", "1");
  server.AddTool({"big", "big", OrderedJson{{"type", "object"}}},
                 [](const Json&) { return ToolResult{std::string(kMaxMessageBytes, 'x')}; });
  Pipes p;
  std::thread serve([&] { EXPECT_TRUE(server.Serve(p.in(), p.out())); });
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"big"}})");
  p.CloseInput();
  serve.join();
  auto lines = p.ReadLines();
  ASSERT_EQ(lines.size(), 1u);
  auto reply = Json::parse(lines[0]);
  EXPECT_TRUE(reply["result"]["isError"].get<bool>());
  EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find("ask for less"), std::string::npos);
}

}  // namespace
}  // namespace skerrywick::mcp
