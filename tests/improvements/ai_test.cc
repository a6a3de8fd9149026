// The AI analysis against a stand-in provider over HTTPS on loopback, and
// the analyzer's own rules: prompt, answer parsing, enabling, messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "improvements/ai/analyzer.h"
#include "improvements/ai/anthropic.h"
#include "fake_provider.h"
#include "support/scoped.h"

namespace skerrywick::improvements::ai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using improvements::testing::ErrorReply;
using improvements::testing::FakeProvider;
using improvements::testing::MessagesReply;
using improvements::testing::Scripted;

constexpr const char* kKey = "sk-ant-test-5c1f0e";
const Cancelled kNever = [] { return false; };

const char* kMessageRejected = "AI analysis unavailable: the configured AI key was rejected. Check the key in Settings.";
const char* kMessageNetwork = "AI analysis unavailable: could not reach the AI provider.";
const char* kMessageRateLimit = "AI analysis unavailable: the AI provider is rate-limiting requests. Try again shortly.";
const char* kMessageProvider = "AI analysis unavailable: the AI provider returned an error.";

Report SampleReport() {
  Report r{.WindowSecs = 3600};
  r.Findings = {Finding{.ID = "noisy_logs:1", .Kind = "noisy_logs", .Impact = "med", .Title = "Noisy",
                        .Description = "A single log line accounts for 40% of log volume (40 of 100 lines): \"x\"",
                        .Source = "logs", .Meta = StringMap{{"body", "x"}}}};
  r.computeCounts();
  return r;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(improvements::testing::SharedTestCA().ok()) << "openssl could not make the test CA";
    provider = std::make_unique<FakeProvider>();
    ASSERT_TRUE(provider->ok()) << provider->error();
  }

  AnthropicOptions Options() const {
    AnthropicOptions o = provider->Options();
    o.timeout = 10s;
    return o;
  }

  Result Analyze(const std::string& key = kKey, AnthropicOptions opts = {}, const Cancelled& cancelled = kNever) {
    if (opts.endpoint == kAnthropicEndpoint) opts = Options();
    auto client = NewAnthropicClient(key, opts);
    Analyzer analyzer(client.get());
    auto res = analyzer.AnalyzeReport(cancelled, {.Report = SampleReport(), .Provider = "anthropic", .Key = key});
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : Result{};
  }

  std::unique_ptr<FakeProvider> provider;
  skerrywick::testing::LogCapture logs;
};

TEST_F(ProviderTest, SendsOneMessagesCall) {
  provider->Script({.body = MessagesReply(R"({"findings":[{"title":"Fix the noisy poller","description":" d ",)"
                                          R"("impact":"HIGH","source":"metric","recommendation":" r "}]})")});
  Result r = Analyze();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Model, "claude-sonnet-4-6");
  EXPECT_EQ(r.Message, "");
  ASSERT_EQ(r.Findings.size(), 1u);
  const Finding& f = r.Findings[0];
  EXPECT_EQ(f.ID, "ai_insight:" + hashTitle("fix the noisy poller"));
  EXPECT_EQ(f.Kind, "ai_insight");
  EXPECT_EQ(f.Impact, "high");
  EXPECT_EQ(f.Source, "metrics");
  EXPECT_EQ(f.Description, "d");
  EXPECT_EQ(f.Recommendation, "r");
  EXPECT_EQ(f.Action, "review");
  EXPECT_TRUE(f.AI);

  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.Header("x-api-key"), kKey);
  EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  Json body = Json::parse(req.body);
  EXPECT_EQ(body["model"], "claude-sonnet-4-6");
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_TRUE(body["system"].get<std::string>().find("\"findings\"") != std::string::npos);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  std::string user = body["messages"][0]["content"];
  Json payload = Json::parse(user.substr(user.find("\n\n") + 2));
  EXPECT_EQ(payload["windowSecs"], 3600);
  EXPECT_EQ(payload["counts"]["total"], 1);
  EXPECT_EQ(payload["findings"][0]["kind"], "noisy_logs");
  EXPECT_FALSE(payload.contains("metricHealth"));
}

// Each scripted answer and the outcome it gives.
TEST_F(ProviderTest, AnswersAndFailures) {
  FakeProvider second;
  ASSERT_TRUE(second.ok());
  const std::string finding = R"({"title":"T","impact":"low"})";
  struct Case {
    const char* name;
    Scripted answer;
    std::string status;
    std::string message;
    size_t findings = 0;
  };
  const Case cases[] = {
      {"plain JSON", {.body = MessagesReply(R"({"findings":[)" + finding + "]}")}, "ok", "", 1},
      {"fenced JSON", {.body = MessagesReply("```json\n{\"findings\":[" + finding + "]}\n```")}, "ok", "", 1},
      {"prose around the object", {.body = MessagesReply("Sure! {\"findings\":[" + finding + "]} Hope it helps.")},
       "ok", "", 1},
      {"nothing to add", {.body = MessagesReply(R"({"findings":[]})")}, "ok", "", 0},
      {"prose only", {.body = MessagesReply("I could not find anything.")}, "unavailable", kMessageProvider},
      {"truncated", {.body = MessagesReply(R"({"findings":[{"title":"T","descr)")}, "unavailable",
       kMessageProvider},
      {"findings of the wrong type", {.body = MessagesReply(R"({"findings":"none"})")}, "unavailable",
       kMessageProvider},
      {"an error object in a 200", {.body = ErrorReply("overloaded_error")}, "unavailable", kMessageProvider},
      {"not JSON", {.body = "<html>"}, "unavailable", kMessageProvider},
      {"401", {.status = 401, .body = ErrorReply("authentication_error")}, "unavailable", kMessageRejected},
      {"403", {.status = 403, .body = ErrorReply("permission_error")}, "unavailable", kMessageRejected},
      {"429", {.status = 429, .body = ErrorReply("rate_limit_error")}, "unavailable", kMessageRateLimit},
      {"500", {.status = 500, .body = "oops"}, "unavailable", kMessageProvider},
      {"529", {.status = 529, .body = ErrorReply("overloaded_error")}, "unavailable", kMessageProvider},
      {"a redirect is not followed",
       {.status = 307, .body = "", .headers = {{"Location", second.url()}}}, "unavailable", kMessageProvider},
      {"over 1 MiB", {.body = MessagesReply(R"({"findings":[)" + finding + "]}" + std::string(2 << 20, ' '))},
       "unavailable", kMessageProvider},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider->Script(c.answer);
    Result r = Analyze();
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Findings.size(), c.findings);
    EXPECT_EQ(r.Model, "claude-sonnet-4-6");
  }
  EXPECT_TRUE(second.requests().empty()) << "the redirect was followed";
}

TEST_F(ProviderTest, ErrorsCarryTheirKind) {
  AnthropicClient client(kKey, Options());
  provider->Script({.status = 401, .body = ErrorReply("authentication_error")});
  auto res = client.Complete(kNever, {.Model = "m", .User = "u"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kErrProvider));
  EXPECT_TRUE(res.error().Is(kErrProviderAuth));
  EXPECT_EQ(res.error().message(), "ai provider error (auth): anthropic returned 401 (authentication_error)");
  EXPECT_EQ(provider->requests().back().body.find("\"system\""), std::string::npos) << "an empty system is left out";

  provider->Script({.body = MessagesReply("a") });
  provider->Script({.body = R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","text":"x"},)"
                            R"({"type":"text","text":"b"}]})"});
  EXPECT_EQ(client.Complete(kNever, {.Model = "m", .User = "u"}).value_or("<error>"), "a");
  EXPECT_EQ(client.Complete(kNever, {.Model = "m", .User = "u"}).value_or("<error>"), "ab");
}

// A provider that does not answer: the call ends at its time-out, or at once
// when its caller goes away.
TEST_F(ProviderTest, NoAnswerEndsAtTheTimeOutOrTheCancel) {
  provider->Script({.hang = true});
  AnthropicOptions opts = Options();
  opts.timeout = 300ms;
  Result r = Analyze(kKey, opts);
  EXPECT_EQ(r.Status, "unavailable");
  EXPECT_EQ(r.Message, kMessageNetwork);

  provider->Script({.hang = true});
  std::atomic<bool> gone{false};
  std::thread leave([&] {
    while (provider->hanging() == 0) std::this_thread::sleep_for(5ms);
    gone = true;
  });
  r = Analyze(kKey, Options(), [&] { return gone.load(); });
  leave.join();
  EXPECT_EQ(r.Status, "unavailable");
  EXPECT_EQ(r.Message, kMessageNetwork);
}

TEST_F(ProviderTest, TheProvidersCertificateIsChecked) {
  provider->Script({.body = MessagesReply(R"({"findings":[]})")});
  AnthropicOptions opts = Options();
  opts.ca_file.clear();  // the system's trust store does not know the test CA
  Result r = Analyze(kKey, opts);
  EXPECT_EQ(r.Status, "unavailable");
  EXPECT_EQ(r.Message, kMessageNetwork);
}

// A key that would not make a clean header line is refused before anything
// is sent, and no key shows up in a result, an error or a log line.
TEST_F(ProviderTest, KeysThatCannotBeSent) {
  for (std::string key : {"sk ant", "sk-\x7f", "sk-\xc3\xa9", "sk-ant\r\nX-Evil: 1", "sk-\t"}) {
    Result r = Analyze(key);
    EXPECT_EQ(r.Status, "unavailable");
    EXPECT_EQ(r.Message, kMessageRejected);
    AnthropicClient client(key, Options());
    auto res = client.Complete(kNever, {.Model = "m", .User = "u"});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message().find(key), std::string::npos);
  }
  EXPECT_TRUE(provider->requests().empty());
  provider->Script({.status = 401, .body = ErrorReply("authentication_error")});
  Result r = Analyze();
  EXPECT_EQ(r.Message.find(kKey), std::string::npos);
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
}

// ---- the analyzer without a provider ----

// A client that records the request and answers with a fixed text.
class ScriptedClient final : public Client {
 public:
  explicit ScriptedClient(common::Result<std::string> answer) : answer_(std::move(answer)) {}
  common::Result<std::string> Complete(const Cancelled&, const CompletionRequest& req) override {
    last = req;
    ++calls;
    return answer_;
  }
  CompletionRequest last;
  int calls = 0;

 private:
  common::Result<std::string> answer_;
};

TEST(Analyzer, EnablingRules) {
  ScriptedClient client(std::string(R"({"findings":[]})"));
  Analyzer analyzer(&client);
  struct Case {
    std::string key, provider, model;
    std::string status, message, asked;
  };
  const Case cases[] = {
      {"", "anthropic", "", "disabled", "Add an AI key in Settings to unlock AI-powered analysis.", ""},
      {"   ", "anthropic", "", "disabled", "Add an AI key in Settings to unlock AI-powered analysis.", ""},
      {"k", "openai", "", "disabled", R"(AI analysis supports the "anthropic" provider; "openai" is not supported yet.)",
       ""},
      {"k", "none", "", "disabled", R"(AI analysis supports the "anthropic" provider; "none" is not supported yet.)",
       ""},
      {"k", "  AnThRoPiC ", "", "ok", "", "claude-sonnet-4-6"},
      {"k", "", "  claude-x  ", "ok", "", "claude-x"},
      {"k", "", "   ", "ok", "", "claude-sonnet-4-6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.model);
    client.calls = 0;
    auto r = analyzer.AnalyzeReport(kNever, {.Report = SampleReport(), .Provider = c.provider, .Model = c.model,
                                             .Key = c.key});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(r->Model, c.asked);
    EXPECT_EQ(client.calls, c.asked.empty() ? 0 : 1);
    if (!c.asked.empty()) { EXPECT_EQ(client.last.Model, c.asked); }
  }
  auto none = Analyzer(nullptr).AnalyzeReport(kNever, {.Provider = "anthropic", .Key = "k"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ai analyzer has no client configured");

  ScriptedClient failing(common::Fail("boom"));
  auto r = Analyzer(&failing).AnalyzeReport(kNever, {.Key = "k"});
  EXPECT_EQ(r->Status, "unavailable");
  EXPECT_EQ(r->Message, "AI analysis is temporarily unavailable.");
}

TEST(Analyzer, ParsesTheModelsFindings) {
  auto got = parseFindings(R"({"findings":[
      {"title":"  One  ","impact":"critical","source":"span"},
      {"title":"   ","impact":"high"},
      {"title":"one","impact":" Low ","source":"SPANS"},
      {"title":"Three","source":"trace"},
      {"title":"Four","source":"metric"},
      {"title":"Five"},
      {"title":"Six","impact":"high","source":"logs"}]})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 6u) << "no limit on the count; a blank title is dropped";
  EXPECT_EQ((*got)[0].Title, "One");
  EXPECT_EQ((*got)[0].Impact, "med");
  EXPECT_EQ((*got)[0].Source, "logs");
  EXPECT_EQ((*got)[1].Impact, "low");
  EXPECT_EQ((*got)[1].Source, "traces");
  EXPECT_EQ((*got)[0].ID, (*got)[1].ID) << "titles differing in case and blanks share an id";
  EXPECT_EQ((*got)[2].Source, "traces");
  EXPECT_EQ((*got)[3].Source, "metrics");
  EXPECT_FALSE((*got)[0].Meta);

  EXPECT_EQ(extractJSON("```json\n{\"a\":1}\n```"), "{\"a\":1}");
  EXPECT_EQ(extractJSON("```{\"a\":1}```"), "{\"a\":1}");
  EXPECT_EQ(extractJSON("x } then {"), "");
  EXPECT_EQ(extractJSON("no braces"), "");
  EXPECT_FALSE(parseFindings("no braces"));
  EXPECT_FALSE(parseFindings("{not json}"));
  EXPECT_FALSE(parseFindings(R"({"findings":[1]})"));
  EXPECT_EQ(parseFindings(R"({"other":1})").value().size(), 0u);
}

TEST(Analyzer, PromptIsBoundedAndMasksSensitiveExcerpts) {
  Report r{.WindowSecs = 3600};
  for (int i = 0; i < 60; ++i) {
    r.Findings.push_back(Finding{.ID = "x:" + std::to_string(i), .Kind = "stale_metric", .Impact = "med",
                                 .Title = "t", .Description = "d" + std::to_string(i), .Source = "metrics"});
  }
  const std::string secret_body = "login ok password=hunter2 for bob";
  r.Findings[0] = Finding{.ID = "noisy_logs:1", .Kind = "noisy_logs", .Impact = "med", .Title = "Noisy",
                          .Description = "A single log line accounts for 40% of log volume (40 of 100 lines): " +
                                         common::Quote(secret_body),
                          .Source = "logs", .Meta = StringMap{{"body", secret_body}}};
  r.Findings[1] = Finding{.ID = "noisy_logs:2", .Kind = "noisy_logs", .Impact = "med", .Title = "Noisy",
                          .Description = "... (30 of 100 lines): \"cache miss\"", .Source = "logs",
                          .Meta = StringMap{{"body", "cache miss"}}};
  for (int i = 0; i < 70; ++i) {
    r.MetricHealth.push_back(MetricHealth{.Metric = "m" + std::to_string(i), .State = i % 2 ? "stale" : "ok"});
  }
  r.computeCounts();
  auto [system, user] = buildPrompt(r);
  EXPECT_TRUE(system.find("at most 5 findings") != std::string::npos);
  EXPECT_EQ(user.find("hunter2"), std::string::npos);
  Json payload = Json::parse(user.substr(user.find("\n\n") + 2));
  EXPECT_EQ(payload["counts"]["total"], 60);
  ASSERT_EQ(payload["findings"].size(), 50u);
  EXPECT_EQ(payload["findings"][0]["description"],
            "A single log line accounts for 40% of log volume (40 of 100 lines): [redacted log line]");
  EXPECT_EQ(payload["findings"][1]["description"], "... (30 of 100 lines): \"cache miss\"");
  EXPECT_EQ(payload["findings"][49]["description"], "d49");
  EXPECT_EQ(payload["findings"][0].size(), 5u);
  ASSERT_EQ(payload["metricHealth"].size(), 35u);
  EXPECT_EQ(payload["metricHealth"][0], (Json{{"metric", "m1"}, {"state", "stale"}}));
  for (int i = 0; i < 60; ++i) r.MetricHealth.push_back(MetricHealth{.Metric = "b", .State = "broken"});
  EXPECT_EQ(Json::parse(buildPrompt(r).second.substr(user.find("\n\n") + 2))["metricHealth"].size(), 50u);
}

TEST(Analyzer, ILikeMatching) {
  EXPECT_TRUE(matchesILike("x API-KEY y", "%api_key%"));
  EXPECT_FALSE(matchesILike("x api-key y", "%apikey%"));
  EXPECT_TRUE(matchesILike("a@b.c", "%@%.%"));
  EXPECT_FALSE(matchesILike("a@bc", "%@%.%"));
  EXPECT_TRUE(matchesILike("Bearer eyJhb", "%eyj%"));
  EXPECT_TRUE(matchesILike("-----BEGIN EC PRIVATE KEY", "%-----begin%private%"));
  EXPECT_TRUE(matchesILike("\xC3\xA9", "_"));
  EXPECT_FALSE(matchesILike("ab", "_"));
  EXPECT_TRUE(matchesILike("", "%"));
}

TEST(Analyzer, ResultJson) {
  common::JsonWriter j;
  WriteJson(j, Result{.Status = "disabled", .Message = "m"});
  EXPECT_EQ(j.Take(), R"({"status":"disabled","findings":[],"message":"m"})");
}

}  // namespace
}  // namespace skerrywick::improvements::ai
