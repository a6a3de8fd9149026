// The settings routes and the AI key on the real server over a real store,
// and the retention window they give the retention loop.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/server.h"
#include "common/context.h"
#include "storage/retention_loop.h"
#include "store_api.h"
#include "support/scoped.h"

namespace skerrywick::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using skerrywick::testing::LogCapture;
using skerrywick::testing::ScopedEnv;
using testing::Reply;

// Call, db and server() come from StoreApiTest. The ScopedEnv members clear these variables for
// each test's life, so stored values and defaults decide the settings.
class SettingsRoutesTest : public testing::StoreApiTest {
 protected:
  // No setting comes from this process's environment.
  ScopedEnv no_retention{"SKERRYWICK_RETENTION_DAYS", std::nullopt};
  ScopedEnv no_theme{"SKERRYWICK_THEME", std::nullopt};
  ScopedEnv no_token{"SKERRYWICK_INGEST_TOKEN", std::nullopt};

  // The setting `key` of a list reply.
  static Json SettingOf(const Json& list, const std::string& key) {
    // Returns a null Json when no entry has this key, so a test on a missing setting fails its
    // comparison.
    for (const auto& s : list["settings"]) {
      if (s["key"] == key) return s;
    }
    return Json();
  }
};

TEST_F(SettingsRoutesTest, FreshStoreListsTheDefaults) {
  Reply r = Call("GET", "/api/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  Json j = r.json();
  std::vector<std::string> keys;
  // Every known key is listed in KnownSettingKeys order, with source "default" and no updatedAt
  // until it is stored.
  for (const auto& s : j["settings"]) {
    keys.push_back(s["key"]);
    EXPECT_EQ(s["source"], "default") << s.dump();
    EXPECT_FALSE(s.contains("updatedAt")) << s.dump();
  }
  EXPECT_EQ(keys, storage::KnownSettingKeys());
  EXPECT_EQ(keys.size(), 11u);
  // The default retention of 7 days gives 7 × 24 = 168 hours. An ingest_token that was never set
  // reads as empty, not masked.
  EXPECT_EQ(j["effectiveRetentionHours"], 168);
  EXPECT_EQ(SettingOf(j, "ingest_token")["value"], "");

  // A single setting comes back with key, value and source only.
  Reply one = Call("GET", "/api/settings/theme");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"key":"theme","value":"system","source":"default"})" "\n");
}

TEST_F(SettingsRoutesTest, UpdateAnswersAndErrors) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // the whole message, or its beginning when it ends in "..."
  };
  // Values must be JSON strings, and a decode error names the offending key. The body must be an
  // object. Trailing text after it is a parse error. {} and null both mean no settings. One
  // invalid value refuses the whole body, so a valid retention_days next to a bad theme is not
  // stored. A null value decodes as an empty string, which then fails validation.
  const Case cases[] = {
      {R"({"retention_days": 30})", 400, "invalid JSON: retention_days: cannot decode number as a string"},
      {R"({"theme": true})", 400, "invalid JSON: theme: cannot decode bool as a string"},
      {R"({"theme": ["dark"]})", 400, "invalid JSON: theme: cannot decode array as a string"},
      {R"(["theme"])", 400, "invalid JSON: cannot decode array as an object"},
      {R"("dark")", 400, "invalid JSON: cannot decode string as an object"},
      {"{", 400, "invalid JSON: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"},
      {R"({"theme":"dark"} x)", 400, "invalid JSON: ..."},
      {"{}", 400, "no settings provided"},
      {"null", 400, "no settings provided"},
      {R"({"colour":"red"})", 400, R"(unknown setting key: "colour")"},
      {R"({"theme":"blue","retention_days":"30"})", 400,
       R"(invalid value for "theme": theme must be one of system, light, dark, got "blue")"},
      {R"({"theme":null})", 400, R"(invalid value for "theme": theme must be one of system, light, dark, got "")"},
      {R"({"retention_days":"3651"})", 400, "invalid value for \"retention_days\": ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Call("PUT", "/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    // An expected message ending in "..." is matched as a prefix, for messages whose tail is the
    // parser's own text.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // None of the refused bodies changed anything.
  Reply list = Call("GET", "/api/settings");
  for (const auto& s : list.json()["settings"]) EXPECT_EQ(s["source"], "default") << s.dump();
}

TEST_F(SettingsRoutesTest, UpdateStoresCanonicalValues) {
  // Values are trimmed and lower-cased, and with duplicate keys the last one wins. The reply lists
  // all 11 settings. Thirty days gives 30 × 24 = 720 effective hours.
  Reply r = Call("PUT", "/api/settings", R"({"retention_days":"30","theme":"  Dark ","theme":"light "})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  EXPECT_EQ(j["settings"].size(), 11u);
  EXPECT_EQ(SettingOf(j, "retention_days")["value"], "30");
  EXPECT_EQ(SettingOf(j, "retention_days")["source"], "stored");
  EXPECT_TRUE(SettingOf(j, "retention_days").contains("updatedAt"));
  EXPECT_EQ(SettingOf(j, "theme")["value"], "light") << "the last of two equal keys counts";
  EXPECT_EQ(j["effectiveRetentionHours"], 720);
  EXPECT_EQ(server().EffectiveRetention().value_or(-1), 720);

  r = Call("PUT", "/api/settings", R"({"RETENTION_DAYS":"1"})");
  // Setting keys are case-sensitive here, unlike the field name on the AI key route.
  EXPECT_EQ(r.status, 400) << "keys are exact: " << r.body;

  // Zero days is accepted and gives a window of 0 hours.
  r = Call("PUT", "/api/settings", R"({"retention_days":"0"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["effectiveRetentionHours"], 0);
}

// The mask is not a value: a settings page that reads everything and writes
// it back keeps the token.
TEST_F(SettingsRoutesTest, SecretIsMaskedAndSurvivesARoundTrip) {
  ASSERT_EQ(Call("PUT", "/api/settings", R"({"ingest_token":"s3cr3t-token"})").status, 200);
  // Only a digest of the token is stored, so the stored value equals TokenDigest of the plain
  // text.
  const std::string digest = storage::TokenDigest("s3cr3t-token");
  ASSERT_EQ(db->GetIngestSecurity().Token, digest);

  Reply list = Call("GET", "/api/settings");
  ASSERT_EQ(list.status, 200);
  // Reads show eight asterisks. Neither the plain token nor its digest appears anywhere in the
  // body.
  EXPECT_EQ(SettingOf(list.json(), "ingest_token")["value"], "********");
  EXPECT_EQ(list.body.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(list.body.find(digest), std::string::npos) << "not even the digest";
  Reply one = Call("GET", "/api/settings/ingest_token");
  EXPECT_EQ(one.json()["value"], "********");

  // The write-back body is built from the listed values, so ingest_token carries the mask. The
  // mask is taken as "leave unchanged", which keeps the digest.
  Json back = Json::object();
  for (const auto& s : list.json()["settings"]) back[s["key"].get<std::string>()] = s["value"];
  back["theme"] = "dark";
  Reply put = Call("PUT", "/api/settings", back.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(SettingOf(put.json(), "theme")["value"], "dark");
  EXPECT_EQ(SettingOf(put.json(), "ingest_token")["value"], "********");
  EXPECT_EQ(db->GetIngestSecurity().Token, digest);

  // The mask alone changes nothing and is no error.
  EXPECT_EQ(Call("PUT", "/api/settings", R"({"ingest_token":"********"})").status, 200);
  EXPECT_EQ(db->GetIngestSecurity().Token, digest);
  // An empty token clears it, and shows as empty.
  put = Call("PUT", "/api/settings", R"({"ingest_token":""})");
  EXPECT_EQ(SettingOf(put.json(), "ingest_token")["value"], "");
  EXPECT_EQ(db->GetIngestSecurity().Token, "");
}

// Error replies never quote the body back: it may hold the token.
TEST_F(SettingsRoutesTest, DecodeErrorsDoNotEchoTheBody) {
  // The token is cut off, badly escaped, unquoted, holds a raw control byte, or is followed by
  // junk. Each fails as a parse error that gives only a position, never the text around it.
  const std::string bodies[] = {
      R"({"ingest_token":"s3cr3t-token)",
      R"({"ingest_token":"s3cr3t-token\q"})",
      R"({"ingest_token":s3cr3t-token})",
      "{\"ingest_token\":\"s3cr3t-token\x01\"}",
      R"({"ingest_token":"s3cr3t-token"'; expected end of input})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    Reply r = Call("PUT", "/api/settings", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.error().starts_with("invalid JSON: parse error at line 1, column ")) << r.error();
    EXPECT_EQ(r.body.find("s3cr3t"), std::string::npos) << r.body;
  }
  // The AI key route refuses a malformed body the same way, without quoting it.
  Reply ai = Call("PUT", "/api/settings/ai-key", R"({"key":"sk-s3cr3t)");
  EXPECT_EQ(ai.status, 400);
  EXPECT_EQ(ai.body.find("s3cr3t"), std::string::npos) << ai.body;
}

TEST_F(SettingsRoutesTest, BodyOverOneMebibyteIsRefused) {
  // The body is just over 1 MiB. It is refused with 413 and its own message rather than a JSON
  // error.
  std::string big = R"({"ai_model":")" + std::string((1 << 20), 'm') + R"("})";
  Reply r = Call("PUT", "/api/settings", big);
  EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
  EXPECT_EQ(r.error(), "request body too large");
}

TEST_F(SettingsRoutesTest, UnknownKeyAndStoreFailures) {
  Reply r = Call("GET", "/api/settings/colour");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), R"(unknown setting key: "colour")");
  // The path value is decoded before lookup, so "%2F" appears as '/' in the message.
  r = Call("GET", "/api/settings/a%2Fb");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), R"(unknown setting key: "a/b")");

  // With the store closed, every settings read and write answers 500 with the store's message.
  // EffectiveRetention then holds an error, so it converts to false.
  ASSERT_TRUE(db->Close());
  for (auto [method, path, body] : {std::tuple{"GET", "/api/settings", ""}, std::tuple{"GET", "/api/settings/theme", ""},
                                    std::tuple{"PUT", "/api/settings", R"({"theme":"dark"})"}}) {
    SCOPED_TRACE(path);
    Reply f = Call(method, path, body);
    EXPECT_EQ(f.status, 500);
    EXPECT_NE(f.error().find("store closed"), std::string::npos) << f.error();
  }
  EXPECT_FALSE(server().EffectiveRetention());
}

// A stored value that is no valid number of days (an older file may hold
// one) gives no window: no sweep runs on a guess.
TEST_F(SettingsRoutesTest, InvalidStoredRetentionGivesNoWindow) {
  // execWrite goes straight to the table and skips the value checks that PUT applies.
  // settingsChanged is called before the next read, as after each direct write here.
  ASSERT_TRUE(db->execWrite("INSERT INTO settings (key, value, updated_at) VALUES ('retention_days', 'abc', now())"));
  db->settingsChanged();
  auto hours = server().EffectiveRetention();
  ASSERT_FALSE(hours);
  EXPECT_EQ(hours.error().message(),
            R"(invalid value for "retention_days": retention_days must be an integer: "abc")");
  Reply r = Call("GET", "/api/settings");
  ASSERT_EQ(r.status, 200);
  // The list still answers 200, and the retention it cannot work out appears as null.
  EXPECT_TRUE(r.json()["effectiveRetentionHours"].is_null()) << r.body;

  // A record 1000 hours old is flushed first. Because the getter fails, the sweep only logs and
  // deletes nothing, so Total stays 1.
  ASSERT_TRUE(db->InsertLog(storage::LogEntry{.Timestamp = common::Now() - 1000h, .Body = "old"}));
  ASSERT_TRUE(db->FlushWrites(30s));
  LogCapture logs;
  storage::sweepRetention(*db, [this] { return server().EffectiveRetention(); });
  EXPECT_TRUE(logs.Has(R"(retention: sweep failed: invalid value for "retention_days": retention_days must be an integer: "abc")"));
  EXPECT_EQ(db->QueryLogs({}).value().Total, 1);

  // Environment values pass the same check; a refused one falls back to the
  // default, as every read of the setting does.
  ASSERT_TRUE(db->execWrite("DELETE FROM settings WHERE key = 'retention_days'"));
  db->settingsChanged();
  ScopedEnv env("SKERRYWICK_RETENTION_DAYS", "2");
  // With no stored row, the environment's 2 days gives 2 × 24 = 48 hours.
  EXPECT_EQ(server().EffectiveRetention().value_or(-1), 48);
}

// A changed retention_days applies at the next sweep of the running loop.
TEST_F(SettingsRoutesTest, RetentionLoopFollowsTheSetting) {
  // The record is 50 hours old. The default 168-hour window keeps it, but a 48-hour window does
  // not. Both waits share one 10-second deadline.
  ASSERT_TRUE(db->InsertLog(storage::LogEntry{.Timestamp = common::Now() - 50h, .Body = "two days old"}));
  ASSERT_TRUE(db->FlushWrites(30s));
  LogCapture logs;
  common::Context ctx;
  std::atomic<int> sweeps{0};
  std::thread loop = storage::startRetentionLoop(
      ctx, *db, [&] { ++sweeps; return server().EffectiveRetention(); }, {.initial_delay = 1ms, .interval = 5ms});
  auto total = [&] { return db->QueryLogs({}).value().Total; };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Seven days by default: the record stays through several sweeps.
  while (sweeps < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(sweeps, 3);
  EXPECT_EQ(total(), 1);
  EXPECT_EQ(Call("PUT", "/api/settings", R"({"retention_days":"2"})").status, 200);
  while (total() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Cancelling the context ends the loop, so the join returns.
  ctx.Cancel();
  loop.join();
  EXPECT_EQ(total(), 0);
  EXPECT_TRUE(logs.Has("retention: pruned 1 logs, 0 metrics, 0 spans (window=48 hours)"));
}

TEST_F(SettingsRoutesTest, AIKeyRoutes) {
  LogCapture logs;
  // Turns a reply into its "set" flag, "true" or "false", or into the error message when the
  // status is not 200.
  auto status = [&](const Reply& r) { return r.status == 200 ? r.json()["set"].dump() : r.error(); };
  EXPECT_EQ(status(Call("GET", "/api/settings/ai-key")), "false");

  struct Case {
    std::string body;
    std::string want;     // "true", "false" or the error message
    std::string key;      // what AIKey gives afterwards
  };
  const std::string long_key(513, 'k');
  // Keys are trimmed, and the 512-character limit applies after trimming. The field name matches
  // in any case, and other fields are ignored. CR, LF and DEL are refused. A well-formed body with
  // a 1100-character key still fails as invalid JSON, unlike the settings route's 413. An empty
  // key, {} and null each clear the key. A refused body keeps the previous key.
  const Case cases[] = {
      {R"({"key":"  sk-first \t"})", "true", "sk-first"},
      {R"({"key":")" + long_key + R"("})", "ai key too long", "sk-first"},
      {R"({"key":"  )" + std::string(512, 'k') + R"(  "})", "true", std::string(512, 'k')},
      {R"({"KEY":"sk-any-case","other":1})", "true", "sk-any-case"},
      {R"({"key":"sk-evil\r\nX-Injected: 1"})", "ai key contains control characters", "sk-any-case"},
      {R"({"key":"sk-evil\u007f"})", "ai key contains control characters", "sk-any-case"},
      {R"({"key":5})", "invalid JSON: key: cannot decode number as a string", "sk-any-case"},
      {R"([1])", "invalid JSON: cannot decode array as an object", "sk-any-case"},
      {R"({"key":")" + std::string(1100, 'k') + R"("})", "invalid JSON: ...", "sk-any-case"},
      {"", "invalid JSON: ...", "sk-any-case"},
      {R"({"key":""})", "false", ""},
      {R"({"key":"sk-again"})", "true", "sk-again"},
      {"{}", "false", ""},
      {R"({"key":"sk-third"})", "true", "sk-third"},
      {"null", "false", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    Reply r = Call("PUT", "/api/settings/ai-key", c.body);
    if (c.want.ends_with("...")) {
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(r.error().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(status(r), c.want);
    }
    EXPECT_EQ(server().AIKey(), c.key);
    EXPECT_EQ(status(Call("GET", "/api/settings/ai-key")), c.key.empty() ? "false" : "true");
  }

  ASSERT_EQ(status(Call("PUT", "/api/settings/ai-key", R"({"key":"sk-last"})")), "true");
  // DELETE clears the key and answers "false", even when no key is set.
  EXPECT_EQ(status(Call("DELETE", "/api/settings/ai-key")), "false");
  EXPECT_EQ(server().AIKey(), "");
  EXPECT_EQ(status(Call("DELETE", "/api/settings/ai-key")), "false") << "also when none is set";

  // The key is in no log line and no stored row.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
  auto all = db->AllSettings();
  ASSERT_TRUE(all);
  for (const auto& s : *all) EXPECT_EQ(s.Value.find("sk-"), std::string::npos) << s.Key;
}

}  // namespace
}  // namespace skerrywick::api
