// The alert routes over a real store: rules with their checks, fired alerts,
// acknowledgement, and the live alert stream.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "netutil/http_test_util.h"
#include "real_store.h"
#include "support/scoped.h"

namespace skerrywick::api {
namespace {

using nlohmann::json;
using testing::FakeStore;
using testing::MakeRequest;
using testing::RecordingWriter;
using namespace std::chrono_literals;

// An engine switch that only remembers its state.
class FakeController : public alerts::AlertController {
 public:
  // These tests run the alert routes through ServeHTTP with a RecordingWriter, over a real store
  // that RealStoreTest provides as db. They cover listing, creating, updating, fetching and
  // deleting rules, listing and acknowledging fired alerts, and the server-sent event stream.
  // Rules and alerts are put straight into db, and the JSON answers are checked against what the
  // store then holds. FakeController stands in for the alert engine and just remembers the state
  // it is given, so alertsActive can be checked both with and without an engine attached. Closing
  // db turns every alert route into a 500.
  bool active = false;
  bool Active() const override { return active; }
  void SetActive(bool a) override { active = a; }
};

class AlertRoutesTest : public testing::RealStoreTest {
 protected:
  // Captures log output so the stream test can check the client connect and disconnect lines.
  skerrywick::testing::LogCapture logs;

  // Calls ServeHTTP directly with no socket and returns the writer, so the test can read the
  // status, headers and body of one request.
  std::unique_ptr<RecordingWriter> Do(const char* method, const std::string& target, const std::string& body = "") {
    auto req = MakeRequest(method, target);
    req.body = body;
    auto w = std::make_unique<RecordingWriter>();
    server->ServeHTTP(req, *w);
    return w;
  }
  // json::parse throws on a body that is not JSON, which fails the test at that call.
  static json Body(const RecordingWriter& w) { return json::parse(w.body()); }
  static std::string Error(const RecordingWriter& w) { return Body(w).value("error", "<none>"); }
  // Gives -1 when the store read fails, so a broken store cannot pass for a count of zero.
  int64_t RuleCount() {
    auto rules = db->GetAlertRules(false);
    return rules ? static_cast<int64_t>(rules->size()) : -1;
  }
  // Every fired alert gets RuleID "r", RuleName "rule" and Message "m " plus its id; the listing
  // test checks these values.
  void Fire(const std::string& id, common::Time at, const char* severity = "warning") {
    ASSERT_TRUE(db->InsertFiredAlert({.ID = id, .RuleID = "r", .RuleName = "rule", .Message = "m " + id,
                                      .Severity = severity, .FiredAt = at,
                                      .Metadata = common::StringMap{{"source", "log"}, {"windowSeconds", "60"}}}));
  }
};

// Lists keys in the object's iteration order. That order is sorted for json and insertion order
// for ordered_json, so the same helper checks either the sorted view or the order written on the
// wire.
template <typename Json>
std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(AlertRoutesTest, RulesListWithTheEngineState) {
  ASSERT_TRUE(db->SeedDefaultRules());
  auto w = Do("GET", "/api/alerts/rules");
  ASSERT_EQ(w->status(), 200);
  EXPECT_EQ(w->header("Content-Type"), "application/json");
  json body = Body(*w);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"alertsActive", "rules"}));  // nlohmann sorts
  EXPECT_TRUE(body["alertsActive"]);  // no engine attached yet
  ASSERT_EQ(body["rules"].size(), 4u);
  EXPECT_EQ(body["rules"][0]["name"], "Error Rate Spike");
  EXPECT_EQ(body["rules"][3]["name"], "Memory Pressure");
  // The raw text starts with "rules", so the server writes keys in its own order even though the
  // parsed view above sorts them.
  EXPECT_EQ(w->body().substr(0, 10), "{\"rules\":[");

  // Keys in order; empty texts and a zero threshold left out.
  const std::string text = w->body();
  // Cuts out the first rule object, from the first '{' after the outer one to the first '}'. With
  // text starting {"rules":[{ the cut begins at index 10. This works only because the first rule
  // has no nested object.
  const std::string first = text.substr(text.find('{', 1), text.find('}') - text.find('{', 1) + 1);
  EXPECT_EQ(Keys(nlohmann::ordered_json::parse(first)),
            (std::vector<std::string>{"id", "name", "enabled", "source", "severityFilter", "windowSeconds",
                                      "thresholdCount", "cooldownSeconds", "isDefault", "createdAt", "updatedAt"}));
  // The third seeded rule is a metric rule, and its threshold and operator appear because they are
  // set; other rules leave them out.
  EXPECT_EQ(body["rules"][2]["metricThreshold"], 2);
  EXPECT_EQ(body["rules"][2]["metricOperator"], ">");

  FakeController engine;
  // Once an engine is attached, alertsActive follows its Active() instead of defaulting to true.
  server->SetAlertEngine(&engine);
  EXPECT_FALSE(Body(*Do("GET", "/api/alerts/rules"))["alertsActive"]);
  engine.active = true;
  EXPECT_TRUE(Body(*Do("GET", "/api/alerts/rules"))["alertsActive"]);
  // Detaches the stack-allocated controller so the server holds no pointer to it after the test
  // returns.
  server->SetAlertEngine(nullptr);
}

// Keys are matched without regard to case, unknown keys and a null value are ignored, and
// isDefault is taken from the body; the createdAt in the body is replaced by the time of creation.
TEST_F(AlertRoutesTest, CreateTakesKeysInAnyCase) {
  const common::Time before = common::TruncateToMicros(common::Now());
  auto w = Do("POST", "/api/alerts/rules", R"({"Name": "x", "SOURCE": "log", "unknown": [1], "isDefault": true,
                                              "createdAt": "2001-01-01T00:00:00Z", "keywordFilter": null})");
  ASSERT_EQ(w->status(), 201) << w->body();
  EXPECT_EQ(w->header("Content-Type"), "application/json");
  json rule = Body(*w);
  EXPECT_EQ(rule["name"], "x");
  EXPECT_EQ(rule["source"], "log");
  // With no id in the body, the server generates a 36-character one.
  EXPECT_EQ(rule["id"].get<std::string>().size(), 36u);
  // Fields missing from the body come back as zero or false, not as errors.
  EXPECT_EQ(rule["windowSeconds"], 0);
  EXPECT_EQ(rule["thresholdCount"], 0);
  EXPECT_EQ(rule["cooldownSeconds"], 0);
  EXPECT_EQ(rule["enabled"], false);
  EXPECT_EQ(rule["isDefault"], true);
  EXPECT_EQ(rule["createdAt"], rule["updatedAt"]);
  auto created = common::ParseRFC3339(rule["createdAt"].get<std::string>());
  ASSERT_TRUE(created);
  // The creation time is at least the time taken before the call, which shows the body's createdAt
  // was not used.
  EXPECT_GE(*created, before);

  auto stored = db->GetAlertRule(rule["id"]);
  ASSERT_TRUE(stored);
  // The stored time equals the one parsed from the answer, so the time survives the trip through
  // its RFC 3339 text exactly.
  EXPECT_EQ(stored->CreatedAt, *created);

  // The last of two keys that differ only in case counts; a given id is kept.
  w = Do("POST", "/api/alerts/rules", R"({"id": "mine", "name": "a", "NAME": "b", "source": "metric",
                                         "windowSeconds": 60.0, "metricThreshold": -1.5,
                                         "cooldownSeconds": 2147483647, "thresholdCount": -2147483648})");
  // "name" then "NAME" leaves "b", 60.0 is accepted as an integer, and both 32-bit limits are
  // accepted at their exact edges.
  ASSERT_EQ(w->status(), 201) << w->body();
  rule = Body(*w);
  EXPECT_EQ(rule["id"], "mine");
  EXPECT_EQ(rule["name"], "b");
  EXPECT_EQ(rule["windowSeconds"], 60);
  EXPECT_EQ(rule["metricThreshold"], -1.5);
  EXPECT_EQ(db->GetAlertRule("mine").value().CooldownSeconds, 2147483647);
  EXPECT_EQ(db->GetAlertRule("mine").value().ThresholdCount, -2147483648LL);
}

// Both routes check a body the same way, and neither stores anything when a
// check fails.
TEST_F(AlertRoutesTest, BodyChecksOfCreateAndUpdate) {
  // The rule r1 is the PUT target, and its stored values are checked at the end to show that no
  // failed update changed it.
  ASSERT_TRUE(db->InsertAlertRule({.ID = "r1", .Name = "keep", .Source = "log", .WindowSeconds = 60}));
  struct Case {
    std::string body;
    std::string error;  // whole message, or its start when it ends with "..."
  };
  const Case cases[] = {
      {R"({"name": "x"})", "name and source are required"},
      {R"({"source": "log", "name": ""})", "name and source are required"},
      {"null", "name and source are required"},
      {"{}", "name and source are required"},
      {"", "invalid JSON: ..."},
      {"{", "invalid JSON: ..."},
      {"[1]", "invalid JSON: cannot decode array as an object"},
      {R"({"name": "x", "source": "log", "windowSeconds": "60"})",
       "invalid JSON: windowSeconds: cannot decode string as an integer"},
      {R"({"name": "x", "source": "log", "windowSeconds": 1.5})",
       "invalid JSON: windowSeconds: number 1.5 is not an integer"},
      {R"({"name": "x", "source": "log", "cooldownSeconds": 2147483648})",
       "invalid JSON: cooldownSeconds: number 2147483648 is out of range (-2147483648 to 2147483647)"},
      {R"({"name": "x", "source": "log", "thresholdCount": -2147483649})",
       "invalid JSON: thresholdCount: number -2147483649 is out of range (-2147483648 to 2147483647)"},
      {R"({"name": "x", "source": "log", "windowSeconds": 1e300})", "invalid JSON: windowSeconds: number ..."},
      {R"({"name": "x", "source": "log", "metricThreshold": "2"})",
       "invalid JSON: metricThreshold: cannot decode string as a number"},
      {R"({"name": "x", "source": "log", "enabled": "true"})",
       "invalid JSON: enabled: cannot decode string as a boolean"},
      {R"({"name": 1, "source": "log"})", "invalid JSON: name: cannot decode number as a string"},
      {R"({"name": "x", "source": "log", "createdAt": "yesterday"})", "invalid JSON: createdAt: parsing time ..."},
  };
  for (const Case& c : cases) {
    // Each body goes to both create and update, so the two routes must give the same status and
    // error for the same fault.
    for (const auto& [method, target] : {std::pair{"POST", "/api/alerts/rules"}, {"PUT", "/api/alerts/rules/r1"}}) {
      SCOPED_TRACE(std::string(method) + " " + c.body);
      auto w = Do(method, target, c.body);
      EXPECT_EQ(w->status(), 400);
      // A trailing "..." means only the start is fixed; the three dots are cut off and the rest is
      // matched as a prefix, since parser messages vary after it.
      if (c.error.ends_with("...")) {
        EXPECT_TRUE(Error(*w).starts_with(c.error.substr(0, c.error.size() - 3))) << Error(*w);
      } else {
        EXPECT_EQ(Error(*w), c.error);
      }
    }
  }
  // After 32 rejected requests there is still exactly one rule, so neither route stored anything
  // on a failed check.
  EXPECT_EQ(RuleCount(), 1);
  auto kept = db->GetAlertRule("r1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Name, "keep");
  EXPECT_EQ(kept->WindowSeconds, 60);
}

// An update replaces the whole rule. The id comes from the path, fields left out reset to their
// defaults, and isDefault and createdAt are kept from the stored rule.
TEST_F(AlertRoutesTest, UpdateAnswersTheStoredRule) {
  auto first = db->InsertAlertRule({.ID = "r1", .Name = "a", .Enabled = true, .Source = "log",
                                    .SeverityFilter = "ERROR", .WindowSeconds = 60, .IsDefault = true});
  ASSERT_TRUE(first);
  auto w = Do("PUT", "/api/alerts/rules/r1",
              R"({"id": "other", "name": "b", "source": "metric", "metricName": "m", "metricOperator": ">",
                  "metricThreshold": 3, "isDefault": false, "createdAt": "2001-01-01T00:00:00Z"})");
  ASSERT_EQ(w->status(), 200) << w->body();
  json rule = Body(*w);
  EXPECT_EQ(rule["id"], "r1");
  EXPECT_EQ(rule["name"], "b");
  EXPECT_EQ(rule["enabled"], false);  // left out of the body
  EXPECT_FALSE(rule.contains("severityFilter"));
  EXPECT_EQ(rule["windowSeconds"], 0);
  EXPECT_EQ(rule["metricThreshold"], 3);
  // What the store kept, not what the body said.
  EXPECT_EQ(rule["isDefault"], true);
  EXPECT_EQ(rule["createdAt"], common::FormatRFC3339(first->CreatedAt));
  auto updated = common::ParseRFC3339(rule["updatedAt"].get<std::string>());
  ASSERT_TRUE(updated);
  EXPECT_GE(*updated, first->UpdatedAt);
  EXPECT_EQ(db->GetAlertRule("r1").value().Name, "b");
  // The id in the body did not create or rename a rule.
  EXPECT_FALSE(db->GetAlertRule("other"));

  // Updating an unknown id answers 404 and does not insert a rule, as the count of one shows.
  w = Do("PUT", "/api/alerts/rules/nope", R"({"name": "x", "source": "log"})");
  EXPECT_EQ(w->status(), 404);
  EXPECT_EQ(Error(*w), "alert rule not found");
  EXPECT_EQ(RuleCount(), 1);
}

TEST_F(AlertRoutesTest, GetAndDeleteOneRule) {
  ASSERT_TRUE(db->InsertAlertRule({.ID = "a/b", .Name = "slash", .Source = "log"}));
  // The %2F is decoded only after routing, so an id holding a slash is still one path segment.
  auto w = Do("GET", "/api/alerts/rules/a%2Fb");
  ASSERT_EQ(w->status(), 200);
  EXPECT_EQ(Body(*w)["name"], "slash");

  w = Do("GET", "/api/alerts/rules/nope");
  EXPECT_EQ(w->status(), 404);
  EXPECT_EQ(Error(*w), "alert rule not found");
  // Deleting an unknown id still answers 204.
  EXPECT_EQ(Do("DELETE", "/api/alerts/rules/nope")->status(), 204);

  Fire("f1", common::Now());
  w = Do("DELETE", "/api/alerts/rules/a%2Fb");
  EXPECT_EQ(w->status(), 204);
  EXPECT_EQ(w->body(), "");
  EXPECT_EQ(Do("GET", "/api/alerts/rules/a%2Fb")->status(), 404);
  // The fired alert is still listed after the rule is deleted.
  EXPECT_EQ(Body(*Do("GET", "/api/alerts"))["totalCount"], 1);  // its alerts stay
}

// A store that fails is a failure (500 with its text), not a missing rule.
TEST_F(AlertRoutesTest, StoreFailuresAnswer500) {
  ASSERT_TRUE(db->InsertAlertRule({.ID = "r1", .Name = "a", .Source = "log"}));
  (void)db->Close();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/alerts/rules"},          {"GET", "/api/alerts/rules/r1"},
      {"PUT", "/api/alerts/rules/r1"},       {"DELETE", "/api/alerts/rules/r1"},
      {"POST", "/api/alerts/rules"},         {"GET", "/api/alerts"},
      {"POST", "/api/alerts/x/acknowledge"}, {"POST", "/api/alerts/acknowledge-all"},
      {"GET", "/api/alerts/unacknowledged/count"},
  };
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(target);
    // The same body goes to every route; methods that read no body ignore it.
    auto w = Do(method, target, R"({"name": "a", "source": "log"})");
    EXPECT_EQ(w->status(), 500);
    EXPECT_NE(Error(*w).find("store closed"), std::string::npos) << Error(*w);
  }

  // Without an alert store at all (the server of other routes' tests).
  auto bare = NewServer(":0", Stores{.telemetry = fake, .settings = fake});
  RecordingWriter w;
  bare->ServeHTTP(MakeRequest("GET", "/api/alerts/rules"), w);
  EXPECT_EQ(w.status(), 500);
}

TEST_F(AlertRoutesTest, FiredAlertsFiltersAndPages) {
  const common::Time t0 = common::FromUnixMillis(1700000000000);
  // This fires a0 to a11 one second apart; a0 and a1 are critical, and only a0 is acknowledged
  // below.
  for (int i = 0; i < 12; ++i) Fire("a" + std::to_string(i), t0 + std::chrono::seconds(i), i < 2 ? "critical" : "warning");
  ASSERT_TRUE(db->AcknowledgeAlert("a0"));

  auto ids = [](const json& body) {
    std::vector<std::string> out;
    for (const auto& a : body["alerts"]) out.push_back(a["id"]);
    return out;
  };
  struct Case {
    const char* query;
    int64_t total;
    std::vector<std::string> ids;  // empty: only the count is checked
    size_t count;
  };
  // Alerts come newest first. So limit=5&offset=5 skips a11 to a7 and gives a6 to a2, while
  // totalCount stays 12. A non-true acknowledged value means unacknowledged, an empty one means no
  // filter, severity matching is case-sensitive, and bad or negative paging values are ignored.
  const Case cases[] = {
      {"", 12, {}, 12},
      {"?acknowledged=true", 1, {"a0"}, 1},
      {"?acknowledged=false", 11, {}, 11},
      {"?acknowledged=no", 11, {}, 11},
      {"?acknowledged=", 12, {}, 12},
      {"?severity=critical", 2, {"a1", "a0"}, 2},
      {"?severity=CRITICAL", 0, {}, 0},
      {"?limit=abc", 12, {}, 12},
      {"?limit=5&offset=5", 12, {"a6", "a5", "a4", "a3", "a2"}, 5},
      {"?limit=-1&offset=-3", 12, {}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = Do("GET", std::string("/api/alerts") + c.query);
    ASSERT_EQ(w->status(), 200);
    json body = Body(*w);
    EXPECT_EQ(body["totalCount"], c.total);
    EXPECT_EQ(body["alerts"].size(), c.count);
    if (!c.ids.empty()) { EXPECT_EQ(ids(body), c.ids); }
  }

  auto w = Do("GET", "/api/alerts?acknowledged=true");
  EXPECT_EQ(w->body().substr(0, 11), "{\"alerts\":[");
  const json a = Body(*w)["alerts"][0];
  EXPECT_EQ(a["ruleId"], "r");
  EXPECT_EQ(a["ruleName"], "rule");
  EXPECT_EQ(a["message"], "m a0");
  EXPECT_EQ(a["severity"], "critical");
  // A whole-second firing time is written with no fractional part.
  EXPECT_EQ(a["firedAt"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(a["acknowledged"], true);
  EXPECT_TRUE(a.contains("acknowledgedAt"));
  EXPECT_EQ(a["metadata"], (json{{"source", "log"}, {"windowSeconds", "60"}}));
  // An empty result is written as [] rather than null.
  EXPECT_EQ(Do("GET", "/api/alerts?severity=none")->body(), "{\"alerts\":[],\"totalCount\":0}\n");
}

TEST_F(AlertRoutesTest, Acknowledging) {
  const common::Time t0 = common::Now();
  for (const char* id : {"a", "b", "c"}) Fire(id, t0);
  EXPECT_EQ(Do("GET", "/api/alerts/unacknowledged/count")->body(), "{\"count\":3}\n");

  auto w = Do("POST", "/api/alerts/a/acknowledge");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), "{\"status\":\"acknowledged\"}\n");
  // Acknowledging an alert a second time still answers 200 and is not an error.
  EXPECT_EQ(Do("POST", "/api/alerts/a/acknowledge")->status(), 200);  // again: a new time
  w = Do("POST", "/api/alerts/nope/acknowledge");
  EXPECT_EQ(w->status(), 404);
  EXPECT_EQ(Error(*w), "alert not found");
  EXPECT_EQ(Do("GET", "/api/alerts/unacknowledged/count")->body(), "{\"count\":2}\n");

  w = Do("POST", "/api/alerts/acknowledge-all");
  EXPECT_EQ(w->status(), 200);
  // acknowledge-all reports how many alerts it changed: 2 here, since a was already acknowledged,
  // and 0 on the second call.
  EXPECT_EQ(w->body(), "{\"acknowledged\":2}\n");
  EXPECT_EQ(Do("POST", "/api/alerts/acknowledge-all")->body(), "{\"acknowledged\":0}\n");
  EXPECT_EQ(Do("GET", "/api/alerts/unacknowledged/count")->body(), "{\"count\":0}\n");
}

TEST_F(AlertRoutesTest, StreamCarriesAlertsPublishedWhileConnected) {
  // Published before any client connects, so it must not appear in the stream.
  server->PublishAlert({.ID = "before", .RuleID = "r", .RuleName = "n", .Message = "m", .Severity = "warning"});
  RecordingWriter w;
  // ServeHTTP blocks for as long as the stream stays open, so it runs on its own thread.
  std::thread t([&] { server->ServeHTTP(MakeRequest("GET", "/api/alerts/stream"), w); });
  // This waits until the client is registered before publishing, because an alert published
  // earlier would not reach it.
  ASSERT_TRUE(netutil::testing::Eventually([&] { return server->alertHub()->ClientCount() == 1; }));
  EXPECT_TRUE(logs.Has("[SSE] Alert client connected, total clients: 1"));

  server->PublishAlert({.ID = "id1", .RuleID = "r1", .RuleName = "Fatal", .Message = "Fatal: 1",
                        .Severity = "critical", .FiredAt = common::FromUnixNanos(1700000000123456789),
                        .Metadata = common::StringMap{{"windowSeconds", "60"}, {"source", "log"}}});
  // One event is an event line, a data line of JSON and a blank line. Metadata keys come out
  // sorted whatever their insertion order, and firedAt keeps all nine fraction digits.
  const std::string event =
      "event: alert\ndata: {\"id\":\"id1\",\"ruleId\":\"r1\",\"ruleName\":\"Fatal\",\"message\":\"Fatal: 1\","
      "\"severity\":\"critical\",\"firedAt\":\"2023-11-14T22:13:20.123456789Z\",\"acknowledged\":false,"
      "\"metadata\":{\"source\":\"log\",\"windowSeconds\":\"60\"}}\n\n";
  ASSERT_TRUE(w.WaitForBody(event));
  EXPECT_EQ(w.body(), event);
  EXPECT_EQ(w.header("Content-Type"), "text/event-stream");

  // Marks the writer as disconnected so the stream handler returns and join() does not hang; the
  // hub must then drop the client.
  w.set_gone();
  t.join();
  EXPECT_TRUE(logs.Has("[SSE] Alert client disconnected, remaining clients: 0"));
  EXPECT_EQ(server->alertHub()->ClientCount(), 0u);
}

}  // namespace
}  // namespace skerrywick::api
