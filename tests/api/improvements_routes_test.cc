// The improvements routes on the real server over a real store and engine,
// with the AI provider played by a stand-in over HTTPS on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <thread>

#include "common/json_writer.h"
#include "improvements/ai/anthropic.h"
#include "improvements/engine.h"
#include "improvements/fake_provider.h"
#include "store_api.h"
#include "support/scoped.h"

namespace skerrywick::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using improvements::testing::FakeProvider;
using improvements::testing::MessagesReply;
using improvements::testing::Scripted;
using testing::Reply;

// A fixed instant given to the engine's clock, so generatedAt and lastSeen in replies are
// deterministic. Test rows are placed at offsets before it.
const common::Time kNow = common::FromUnixMillis(1772362800000);  // 2026-03-01T11:00:00Z

// This is the exact body expected while no engine is attached: a zero time, empty lists and all
// counts zero. It ends with the newline the server's JSON replies carry.
const char* kEmptyReport =
    R"({"generatedAt":"0001-01-01T00:00:00Z","windowSecs":0,"findings":[],"metricHealth":[],)"
    R"("counts":{"total":0,"high":0,"med":0,"low":0}})"
    "\n";

// The fixture runs against the db, server(), api and Call provided by StoreApiTest, and adds the
// AI provider and an engine.
class ImprovementsRoutesTest : public testing::StoreApiTest {
 protected:
  // The base SetUp runs first so the server exists. The test CA must be ready before the provider
  // is built, because the provider is checked with ok() right after.
  void SetUp() override {
    StoreApiTest::SetUp();
    ASSERT_TRUE(improvements::testing::SharedTestCA().ok()) << "openssl could not make the test CA";
    provider = std::make_unique<FakeProvider>();
    ASSERT_TRUE(provider->ok()) << provider->error();
    // Every AI client the server builds for a key is given the provider's options. The lambda
    // captures `this`, so the provider must outlive any request that builds a client.
    server().SetAIClientFactory(
        [this](const std::string& key) { return improvements::ai::NewAnthropicClient(key, provider->Options()); });
  }
  void TearDown() override {
    // The server stops before the engine is destroyed. Otherwise the pointer handed over by
    // SetImprovements could be read after the engine is freed.
    StoreApiTest::TearDown();  // no request may still read the engine
    engine.reset();
  }

  // An engine over the store whose first run found a noisy log line and
  // error logs without trace context; attached to the server.
  void AttachEngine() {
    // A hundred ERROR logs with one identical body and no trace ids, plus a single point of
    // queue.depth five minutes before kNow.
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(db->InsertLog(storage::LogEntry{.Timestamp = kNow - 10min, .Severity = "ERROR", .Body = "boom"}));
    }
    ASSERT_TRUE(db->InsertMetric(storage::MetricPoint{.Name = "queue.depth", .Timestamp = kNow - 5min}));
    // Writes are flushed before the engine is made, so its single Evaluate sees every row.
    ASSERT_TRUE(db->FlushWrites(30s));
    engine = improvements::NewEngine(*db);
    // The clock is set before Evaluate so the report's generatedAt is kNow.
    engine->SetClock([] { return kNow; });
    engine->Evaluate();
    // The engine is attached only after its first run, so requests never see it without a report.
    server().SetImprovements(engine.get());
  }

  // This serialises the engine's latest report as the server does, plus the trailing newline,
  // giving the exact text the report route must return. It dereferences Latest(), so AttachEngine
  // must have run first.
  std::string ReportJson() {
    common::JsonWriter j;
    WriteJson(j, *engine->Latest());
    return j.Take() + "\n";
  }

  std::unique_ptr<FakeProvider> provider;
  std::unique_ptr<improvements::Engine> engine;
};

TEST_F(ImprovementsRoutesTest, ReportAndHealthBeforeAndAfterTheEngine) {
  // Without an engine both routes still answer 200: the empty report for any query string, and an
  // empty metric-health list.
  Reply r = Call("GET", "/api/improvements?impact=high");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, kEmptyReport);
  EXPECT_EQ(Call("GET", "/api/improvements/metric-health").body, "[]\n");

  AttachEngine();
  r = Call("GET", "/api/improvements");
  EXPECT_EQ(r.body, ReportJson());
  Json j = r.json();
  EXPECT_EQ(j["generatedAt"], "2026-03-01T11:00:00Z");
  std::vector<std::string> kinds;
  for (const auto& f : j["findings"]) kinds.push_back(f["kind"]);
  // The report's own order is fixed exactly here, so any change to how findings are ordered breaks
  // this line.
  EXPECT_EQ(kinds, (std::vector<std::string>{"missing_trace_context", "broken_metric", "noisy_logs"}));
  // One point makes queue.depth count as broken. lastSeen is that point's timestamp, five minutes
  // before kNow.
  EXPECT_EQ(Call("GET", "/api/improvements/metric-health").body,
            R"([{"metric":"queue.depth","state":"broken","points":1,"lastSeen":"2026-03-01T10:55:00Z"}])" "\n");
}

TEST_F(ImprovementsRoutesTest, AIAnalysisIsMergedIntoTheAnswerOnly) {
  AttachEngine();
  // The engine's total is read once, so later checks show that provider findings are added only to
  // the reply.
  const int64_t total = engine->Latest()->Counts.Total;

  // No key: disabled, nothing called.
  Reply r = Call("POST", "/api/improvements/ai");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["ai"], Json::parse(R"({"status":"disabled","findings":[],)"
                                        R"("message":"Add an AI key in Settings to unlock AI-powered analysis."})"));
  EXPECT_EQ(r.json()["report"]["counts"]["total"], total);

  // Storing a key is not enough on its own: the provider setting is still at its default, so no
  // request reaches the provider.
  ASSERT_EQ(Call("PUT", "/api/settings/ai-key", R"({"key":"sk-route-test"})").status, 200);
  // The default provider is "none".
  r = Call("POST", "/api/improvements/ai");
  EXPECT_EQ(r.json()["ai"]["message"], R"(AI analysis supports the "anthropic" provider; "none" is not supported yet.)");
  EXPECT_TRUE(provider->requests().empty());

  ASSERT_EQ(Call("PUT", "/api/settings", R"({"ai_provider":"anthropic","ai_model":"claude-test"})").status, 200);
  // One reply with two findings is queued, so the merged reply's total should be the engine's
  // total plus 2.
  provider->Script({.body = MessagesReply(R"({"findings":[{"title":"Errors come from one loop","impact":"high",)"
                                          R"("source":"logs"},{"title":"Queue depth wiring","impact":"low",)"
                                          R"("source":"metrics"}]})")});
  // A body that is not JSON still succeeds, showing that the route does not read its request body.
  r = Call("POST", "/api/improvements/ai", "ignored body");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["ai"]["status"], "ok");
  EXPECT_EQ(j["ai"]["model"], "claude-test");
  EXPECT_FALSE(j["ai"].contains("message"));
  EXPECT_EQ(j["ai"]["findings"].size(), 2u);
  EXPECT_EQ(j["report"]["counts"]["total"], total + 2);
  EXPECT_EQ(j["report"]["findings"][0]["title"], "Errors come from one loop") << "sorted in by impact and kind";
  EXPECT_EQ(j["report"]["findings"][0]["ai"], true);
  ASSERT_EQ(provider->requests().size(), 1u);
  // The key stored through the settings route is the one sent to the provider in the x-api-key
  // header.
  EXPECT_EQ(provider->requests()[0].Header("x-api-key"), "sk-route-test");

  // The engine's report is not changed.
  EXPECT_EQ(Call("GET", "/api/improvements").body, ReportJson());
  EXPECT_EQ(engine->Latest()->Counts.Total, total);

  // A failing provider leaves the report unmerged.
  provider->Script({.status = 429, .body = "{}"});
  j = Call("POST", "/api/improvements/ai").json();
  EXPECT_EQ(j["ai"]["status"], "unavailable");
  EXPECT_EQ(j["ai"]["message"], "AI analysis unavailable: the AI provider is rate-limiting requests. Try again shortly.");
  EXPECT_EQ(j["report"]["counts"]["total"], total);
}

// When the provider setting cannot be read, nothing is called.
TEST_F(ImprovementsRoutesTest, NoCallOnAFailedSettingsLookup) {
  AttachEngine();
  ASSERT_EQ(Call("PUT", "/api/settings/ai-key", R"({"key":"sk-route-test"})").status, 200);
  // Closing the store makes the provider-setting lookup fail. The route still answers 200 with the
  // engine's report and a generic message.
  ASSERT_TRUE(db->Close());
  Reply r = Call("POST", "/api/improvements/ai");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ai"], Json::parse(R"({"status":"unavailable","findings":[],)"
                                        R"("message":"AI analysis is temporarily unavailable."})"));
  EXPECT_EQ(r.json()["report"]["counts"]["total"], engine->Latest()->Counts.Total);
  EXPECT_TRUE(provider->requests().empty());
}

// A provider call in flight ends when its client goes away, and when the
// server stops, so that shutdown keeps its deadline.
TEST_F(ImprovementsRoutesTest, ProviderCallsEndWithTheirCaller) {
  ASSERT_EQ(Call("PUT", "/api/settings", R"({"ai_provider":"anthropic"})").status, 200);
  ASSERT_EQ(Call("PUT", "/api/settings/ai-key", R"({"key":"sk-route-test"})").status, 200);
  // This polls every 5 ms for up to 10 s and returns the condition's final value, so a condition
  // that becomes true at the deadline still passes.
  auto wait_for = [](auto cond) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return cond();
  };

  // With hang set, the provider holds each request open, and hanging() counts the requests it is
  // holding.
  provider->Script({.hang = true});
  {
    // Destroying the client at the end of this scope closes its socket. The provider call must
    // then end, bringing hanging() back to 0.
    skerrywick::testing::RawClient c(api->port());
    ASSERT_TRUE(c.Send("POST /api/improvements/ai HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(wait_for([&] { return provider->hanging() == 1; }));
  }  // the client goes away
  EXPECT_TRUE(wait_for([&] { return provider->hanging() == 0; })) << "the provider call went on";

  // In the second case the client stays connected, so only the server's Stop can end the held
  // call, and Stop must still succeed before its 5 s deadline.
  provider->Script({.hang = true});
  skerrywick::testing::RawClient c(api->port());
  ASSERT_TRUE(c.Send("POST /api/improvements/ai HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(wait_for([&] { return provider->hanging() == 1; }));
  auto st = api->Stop(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(wait_for([&] { return provider->hanging() == 0; }));
}

// The table shows several rules. Key names match without regard to case ("ACTION"), but action
// values do not ("Create_Alert" is unknown). An empty object or null counts as an advisory action.
// Type errors name the path of the field that failed.
TEST_F(ImprovementsRoutesTest, Actions) {
  struct Case {
    std::string body;
    int status;
    std::string want;  // the whole JSON answer, or the error message (ending in "..." for a prefix)
  };
  // This is the whole answer expected for the three processing-rule actions, compared byte for
  // byte.
  const std::string coming_soon =
      R"({"status":"coming_soon","implemented":false,"message":"The ingest processing-rules pipeline )"
      R"((drop / sample / redact) is not implemented yet.","futureTicket":"TAV-463"})";
  const std::string advisory = "finding action is advisory only and has no executable remediation";
  const Case cases[] = {
      {R"({"action":"redact","findingId":"sensitive_data:1","meta":{"a":"b"}})", 501, coming_soon},
      {R"({"action":"add_sampling"})", 501, coming_soon},
      {R"({"ACTION":"add_drop_rule"})", 501, coming_soon},
      {R"({"action":"review"})", 400, advisory},
      {R"({"action":"add_trace_context"})", 400, advisory},
      {"{}", 400, advisory},
      {"null", 400, advisory},
      {R"({"action":"Create_Alert"})", 400, "unknown action: Create_Alert"},
      {R"({"action":"delete_everything"})", 400, "unknown action: delete_everything"},
      {"", 400, "invalid JSON: ..."},
      {R"({"action":5})", 400,
       "invalid JSON: action: cannot decode number as a string"},
      {R"({"action":"review","meta":{"a":1}})", 400,
       "invalid JSON: meta.a: cannot decode number as a string"},
      {R"(["create_alert"])", 400,
       "invalid JSON: cannot decode array as an object"},
  };
  // SCOPED_TRACE labels every failure with the body that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Call("POST", "/api/improvements/actions", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    // 501 answers are compared as a whole. Every other case compares only the error field that
    // r.error() extracts.
    if (c.status == 501) {
      EXPECT_EQ(r.body, c.want + "\n");
    } else if (c.want.ends_with("...")) {
      // Dropping the three dots turns "invalid JSON: ..." into the prefix "invalid JSON: ", since
      // the parser's own wording follows it.
      EXPECT_TRUE(r.error().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

// create_alert: an enabled log rule on ERROR covers errors; otherwise one is
// made, once however many requests arrive together.
TEST_F(ImprovementsRoutesTest, CreateAlert) {
  // The seeded rules include an enabled ERROR log rule, so this first request finds it and answers
  // 200 "exists" without creating anything or using the given title.
  ASSERT_TRUE(db->SeedDefaultRules());
  Reply r = Call("POST", "/api/improvements/actions", R"({"action":"create_alert","title":"mine"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["status"], "exists");
  EXPECT_EQ(j["implemented"], true);
  EXPECT_EQ(j["message"], "An enabled alert rule already covers error conditions.");
  EXPECT_EQ(j["rule"]["name"], "Error Rate Spike");
  EXPECT_FALSE(j.contains("futureTicket"));

  // Without it only rules that do not cover errors are left: the fatal one,
  // one on "error" in lower case (the engine compares exactly), a disabled
  // one and a metric rule.
  ASSERT_TRUE(db->DeleteAlertRule(j["rule"]["id"].get<std::string>()));
  for (auto [source, severity, enabled] : {std::tuple{"log", "error", true}, std::tuple{"log", "ERROR", false},
                                           std::tuple{"metric", "ERROR", true}}) {
    ASSERT_TRUE(db->InsertAlertRule(storage::AlertRule{.Name = "other", .Enabled = enabled, .Source = source,
                                                       .SeverityFilter = severity, .MetricName = "m"}));
  }
  // The rule count is taken before the concurrent requests, so the final check can show that
  // exactly one rule was added.
  const int64_t before = db->GetAlertRules(false).value().size();

  // Two at once: one creates, the other finds that rule.
  Reply a, b;
  // Two requests race. The statuses are sorted so the test does not depend on which one wins;
  // exactly one must create (201) and the other must report that same rule (200).
  std::thread other([&] { b = Call("POST", "/api/improvements/actions", R"({"action":"create_alert"})"); });
  a = Call("POST", "/api/improvements/actions", R"({"action":"create_alert"})");
  other.join();
  std::vector<int> statuses = {a.status, b.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 201})) << a.body << b.body;
  const Reply& created = a.status == 201 ? a : b;
  const Reply& found = a.status == 201 ? b : a;
  Json rule = created.json()["rule"];
  EXPECT_EQ(created.json()["status"], "created");
  EXPECT_EQ(created.json()["message"], "Created an alert rule on ERROR severity from the finding.");
  EXPECT_EQ(rule["name"], "Error Rate Alert");
  EXPECT_EQ(rule["enabled"], true);
  EXPECT_EQ(rule["source"], "log");
  EXPECT_EQ(rule["severityFilter"], "ERROR");
  EXPECT_EQ(rule["windowSeconds"], 60);
  EXPECT_EQ(rule["thresholdCount"], 10);
  EXPECT_EQ(rule["cooldownSeconds"], 300);
  EXPECT_EQ(rule["isDefault"], false);
  EXPECT_EQ(rule["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(found.json()["status"], "exists");
  EXPECT_EQ(found.json()["rule"]["id"], rule["id"]);
  EXPECT_EQ(db->GetAlertRules(false).value().size(), static_cast<size_t>(before + 1));

  // A title is used as given, blanks included.
  ASSERT_TRUE(db->DeleteAlertRule(rule["id"].get<std::string>()));
  r = Call("POST", "/api/improvements/actions", R"({"action":"create_alert","title":"   "})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.json()["rule"]["name"], "   ");

  // With the store closed, create_alert answers 500 with an error that mentions the closed store.
  ASSERT_TRUE(db->Close());
  r = Call("POST", "/api/improvements/actions", R"({"action":"create_alert"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.error().find("store closed"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace skerrywick::api
