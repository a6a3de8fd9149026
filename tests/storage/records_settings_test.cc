// Settings (checks, resolution, secrets, typed views) and collector sightings.
#include <string_view>

#include "common/log.h"
#include "records_fixture.h"
#include "storage/settings.h"

namespace skerrywick::storage {
namespace {

using testutil::At;
using testutil::ScopedEnv;
using testutil::StoreTest;

using SettingsTest = StoreTest;

TEST(SettingChecks, CanonicalFormsAndMessages) {
  struct Case {
    const char* key;
    std::string value;
    std::string want;  // the canonical value, or the whole error message
    bool ok;
  };
  // Values are trimmed and put in canonical form: theme and provider are lowercased, integers lose
  // their sign and leading zeros, and booleans become true or false. retention_days must lie in
  // 0..3650, and a number too large for an integer is reported as not an integer. Length limits
  // count bytes after trimming: 200 three-byte sequences make 600, while 256 letters padded with
  // whitespace pass.
  const Case cases[] = {
      {"theme", " Dark ", "dark", true},
      {"theme", "blue", R"(invalid value for "theme": theme must be one of system, light, dark, got "blue")", false},
      {"ai_provider", "Ollama", "ollama", true},
      {"ai_provider", "gpt", R"(invalid value for "ai_provider": ai_provider must be one of none, openai, anthropic, ollama, got "gpt")", false},
      {"retention_days", "007", "7", true},
      {"retention_days", "+5", "5", true},
      {"retention_days", " 0 ", "0", true},
      {"retention_days", "3650", "3650", true},
      {"retention_days", "-1", R"(invalid value for "retention_days": retention_days must be >= 0, got -1)", false},
      {"retention_days", "3651", R"(invalid value for "retention_days": retention_days must be <= 3650, got 3651)", false},
      {"retention_days", " abc", R"(invalid value for "retention_days": retention_days must be an integer: " abc")", false},
      {"retention_days", "+-5", R"(invalid value for "retention_days": retention_days must be an integer: "+-5")", false},
      {"retention_days", "99999999999999999999", R"(invalid value for "retention_days": retention_days must be an integer: "99999999999999999999")", false},
      {"ingest_require_auth", "YES", "true", true},
      {"local_receiver_logs_enabled", "On", "true", true},
      {"local_receiver_logs_enabled", "0", "false", true},
      {"ingest_require_auth", "maybe", R"(invalid value for "ingest_require_auth": ingest_require_auth must be a boolean (true/false), got "maybe")", false},
      {"ai_model", std::string(257, 'm'), R"(invalid value for "ai_model": ai_model must be <= 256 chars, got 257)", false},
      {"ai_model", "  " + std::string(256, 'm') + "\t", std::string(256, 'm'), true},
      {"ai_model", [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xE2\x82\xAC"; return s; }(),
       R"(invalid value for "ai_model": ai_model must be <= 256 chars, got 600)", false},
      {"ingest_token", std::string(513, 's'), R"(invalid value for "ingest_token": ingest_token must be <= 512 chars, got 513)", false},
      {"ingest_tls_cert_file", std::string(4097, 'p'), R"(invalid value for "ingest_tls_cert_file": ingest_tls_cert_file must be <= 4096 chars, got 4097)", false},
      {"ingest_tls_key_file", " /etc/key.pem ", "/etc/key.pem", true},
  };
  for (const auto& c : cases) {
    auto got = CheckSetting(c.key, c.value);
    if (c.ok) {
      ASSERT_TRUE(got) << c.key << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.key;
      // A canonical value must check back to itself, so re-checking a stored value never changes
      // it.
      EXPECT_EQ(CheckSetting(c.key, *got).value_or("<error>"), *got) << "idempotent: " << c.key;
    } else {
      ASSERT_FALSE(got) << c.key << " accepted " << c.value;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }

  auto unknown = CheckSetting("colour", "x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrUnknownSetting));
  EXPECT_EQ(unknown.error().message(), R"(unknown setting key: "colour")");

  // Keys come back sorted by name, eleven in all.
  EXPECT_EQ(KnownSettingKeys(),
            (std::vector<std::string>{"ai_model", "ai_provider", "ingest_require_auth", "ingest_tls_cert_file",
                                      "ingest_tls_key_file", "ingest_token", "local_receiver_logs_enabled",
                                      "local_receiver_metrics_enabled", "local_receiver_traces_enabled",
                                      "retention_days", "theme"}));
}

TEST_F(SettingsTest, ResolvesStoredThenEnvironmentThenDefault) {
  struct Case {
    const char* key;
    const char* env_name;
    std::optional<std::string> env;
    std::string value, source;
  };
  // A stored value beats the environment, which beats the default. The variable is SKERRYWICK_
  // plus the key in capitals, and its value is checked like any other; an invalid one is ignored
  // as if unset. An empty value counts as set for ai_model, but for retention_days "" is not an
  // integer and falls to the default of 7.
  const Case cases[] = {
      {"theme", "SKERRYWICK_THEME", std::nullopt, "system", "default"},
      {"theme", "SKERRYWICK_THEME", "LIGHT", "light", "env"},
      {"theme", "SKERRYWICK_THEME", "blue", "system", "default"},  // invalid: ignored
      {"ai_model", "SKERRYWICK_AI_MODEL", "", "", "env"},          // empty counts as set
      {"retention_days", "SKERRYWICK_RETENTION_DAYS", "", "7", "default"},
      {"retention_days", "SKERRYWICK_RETENTION_DAYS", "030", "30", "env"},
      {"local_receiver_traces_enabled", "SKERRYWICK_LOCAL_RECEIVER_TRACES_ENABLED", "off", "false", "env"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env_name, c.env);
    auto s = db().GetSetting(c.key);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Value, c.value) << c.key << " env=" << c.env.value_or("<unset>");
    EXPECT_EQ(s->Source, c.source) << c.key << " env=" << c.env.value_or("<unset>");
    // Only stored values carry an update time.
    EXPECT_FALSE(s->UpdatedAt);
  }

  ScopedEnv env("SKERRYWICK_THEME", "light");
  // The variable still says light, yet the stored value wins and is canonicalised to "dark".
  auto stored = db().SetSetting("theme", "Dark ");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Value, "dark");
  EXPECT_EQ(stored->Source, "stored");
  ASSERT_TRUE(stored->UpdatedAt);
  auto s = db().GetSetting("theme");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Value, "dark");
  EXPECT_EQ(s->Source, "stored");
  EXPECT_EQ(s->UpdatedAt, stored->UpdatedAt);

  auto unknown = db().GetSetting("colour");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrUnknownSetting));
}

TEST_F(SettingsTest, AllSettingsListsEveryKnownKeyOnly) {
  ScopedEnv env("SKERRYWICK_AI_PROVIDER", std::nullopt);
  // A stored row under an unknown key must not appear in AllSettings.
  Exec("INSERT INTO settings (key, value, updated_at) VALUES ('legacy_key', 'x', now())");
  ASSERT_TRUE(db().SetSetting("ai_provider", "anthropic"));
  auto all = db().AllSettings();
  ASSERT_TRUE(all) << all.error().message();
  // There is one entry per known key, in KnownSettingKeys order, so index 1 is ai_provider.
  ASSERT_EQ(all->size(), KnownSettingKeys().size());
  for (size_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i].Key, KnownSettingKeys()[i]);
  EXPECT_EQ((*all)[1].Value, "anthropic");
  EXPECT_EQ((*all)[1].Source, "stored");
}

TEST_F(SettingsTest, SetSettingsChecksEverythingBeforeWriting) {
  // Both refused batches contain a valid theme, and the count of 0 below shows that it was not
  // written either.
  auto bad_key = db().SetSettings({{"theme", "dark"}, {"colour", "red"}});
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().Is(kErrUnknownSetting));
  auto bad_value = db().SetSettings({{"theme", "dark"}, {"retention_days", "-3"}});
  ASSERT_FALSE(bad_value);
  EXPECT_TRUE(bad_value.error().message().starts_with(R"(invalid value for "retention_days": )"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM settings"), 0);

  // The result comes back sorted by key, with values canonicalised.
  auto ok = db().SetSettings({{"theme", "LIGHT"}, {"ai_model", " m "}, {"retention_days", "14"}});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].Key, "ai_model");
  EXPECT_EQ((*ok)[0].Value, "m");
  EXPECT_EQ((*ok)[1].Key, "retention_days");
  EXPECT_EQ((*ok)[2].Value, "light");
  EXPECT_EQ(db().RetentionDays(), 14);
}

TEST_F(SettingsTest, TheTokenIsStoredOnlyAsItsDigest) {
  ScopedEnv env("SKERRYWICK_INGEST_TOKEN", std::nullopt);
  skerrywick::testing::LogCapture log;

  // The token is trimmed and then digested; only the digest reaches the table or the returned
  // value.
  auto s = db().SetSetting("ingest_token", "  s3cret-token ");
  ASSERT_TRUE(s) << s.error().message();
  const std::string digest = TokenDigest("s3cret-token");
  EXPECT_TRUE(IsTokenDigest(digest));
  EXPECT_EQ(s->Value, digest);
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'ingest_token'"), digest);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM settings WHERE value LIKE '%s3cret%'"), 0);
  EXPECT_EQ(db().GetIngestSecurity().Token, digest);

  // The same token from the environment gives the same digest.
  Exec("DELETE FROM settings");
  db().settingsChanged();  // written behind the store's back
  {
    // A token from the environment is digested the same way. Once the variable is gone nothing
    // supplies a token, so Token is empty.
    ScopedEnv token("SKERRYWICK_INGEST_TOKEN", "s3cret-token");
    EXPECT_EQ(db().GetIngestSecurity().Token, digest);
  }
  EXPECT_EQ(db().GetIngestSecurity().Token, "");

  // An empty token is stored empty (nothing to protect).
  ASSERT_TRUE(db().SetSetting("ingest_token", ""));
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'ingest_token'"), "");
  EXPECT_EQ(db().GetIngestSecurity().Token, "");

  // A plain token left by an older build is rewritten as its digest.
  Exec("UPDATE settings SET value = 'old-plain' WHERE key = 'ingest_token'");
  // The reader digests a plain stored token on the fly, and digestStoredSecrets then rewrites the
  // row itself.
  db().settingsChanged();
  EXPECT_EQ(db().GetIngestSecurity().Token, TokenDigest("old-plain"));
  ASSERT_TRUE(db().digestStoredSecrets());
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'ingest_token'"), TokenDigest("old-plain"));
  ASSERT_TRUE(db().digestStoredSecrets());  // a digest is left as it is
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'ingest_token'"), TokenDigest("old-plain"));

  // No captured log line may contain any part of the secret.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(SettingsTest, TypedViewsReadTheSettings) {
  for (const char* name : {"SKERRYWICK_RETENTION_DAYS", "SKERRYWICK_INGEST_REQUIRE_AUTH",
                           "SKERRYWICK_INGEST_TLS_CERT_FILE", "SKERRYWICK_INGEST_TLS_KEY_FILE",
                           "SKERRYWICK_LOCAL_RECEIVER_METRICS_ENABLED"}) {
    // Clears the variables these views read so that only defaults and stored values decide.
    unsetenv(name);
  }
  // The defaults are 7 days, no auth and no TLS.
  EXPECT_EQ(db().RetentionDays(), 7);
  IngestSecurity sec = db().GetIngestSecurity();
  EXPECT_FALSE(sec.RequireAuth);
  EXPECT_FALSE(sec.TLSEnabled());

  ASSERT_TRUE(db().SetSettings({{"ingest_require_auth", "yes"},
                                {"ingest_tls_cert_file", "/c.pem"},
                                {"local_receiver_metrics_enabled", "off"}}));
  sec = db().GetIngestSecurity();
  EXPECT_TRUE(sec.RequireAuth);
  EXPECT_EQ(sec.TLSCertFile, "/c.pem");
  EXPECT_FALSE(sec.TLSEnabled());  // only one of the two files
  ASSERT_TRUE(db().SetSetting("ingest_tls_key_file", "/k.pem"));
  EXPECT_TRUE(db().GetIngestSecurity().TLSEnabled());

  // Receivers default to on; only metrics was turned off above.
  LocalReceiverSignals sig = db().GetLocalReceiverSignals();
  EXPECT_TRUE(sig.Logs);
  EXPECT_FALSE(sig.Metrics);
  EXPECT_TRUE(sig.Traces);

  // Bypasses the checks to store an invalid value. GetSetting returns it as stored, while
  // RetentionDays falls back to 7.
  Exec("INSERT INTO settings VALUES ('retention_days', 'abc', now())");
  db().settingsChanged();
  EXPECT_EQ(db().GetSetting("retention_days")->Value, "abc");
  EXPECT_EQ(db().RetentionDays(), 7);
}

// When the settings cannot be read the views fall back; the token check fails
// closed rather than open.
TEST_F(SettingsTest, ViewsFallBackWhenTheStoreCannotBeRead) {
  // Once the store is closed, the stored 30 and false below are not seen and the views fall back
  // to defaults. RequireAuth becomes true even though its default is false.
  ASSERT_TRUE(db().SetSettings({{"retention_days", "30"}, {"local_receiver_logs_enabled", "false"}}));
  ASSERT_TRUE(db().Close());
  auto s = db().GetSetting("theme");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrStoreClosed));
  EXPECT_EQ(db().RetentionDays(), 7);
  LocalReceiverSignals sig = db().GetLocalReceiverSignals();
  EXPECT_TRUE(sig.Logs && sig.Metrics && sig.Traces);
  IngestSecurity sec = db().GetIngestSecurity();
  EXPECT_TRUE(sec.RequireAuth);
  EXPECT_EQ(sec.Token, "");
  EXPECT_FALSE(sec.TLSEnabled());
}

// ---- collector sightings ----

using SightingsTest = StoreTest;

TEST_F(SightingsTest, RecordsFromACollectorRegisterItOnce) {
  const auto heartbeat = [&](const char* id) {
    return Text("SELECT CAST(last_heartbeat AS VARCHAR) FROM collector_registrations WHERE collector_id = ?",
                {std::string(id)});
  };
  // Blank ids and the local id, even padded, register nothing.
  for (const char* id : {"", "   ", "local", " local "}) {
    ASSERT_TRUE(db().InsertLog(LogEntry{.Body = "x", .CollectorID = id}));
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM collector_registrations"), 0);

  // The id is trimmed, and a new row takes the id as its name, kind "branch" and an empty
  // endpoint.
  ASSERT_TRUE(db().InsertLog(LogEntry{.Body = "x", .CollectorID = " edge-1 "}));
  EXPECT_EQ(Text("SELECT name || '/' || kind || '/' || endpoint FROM collector_registrations "
                 "WHERE collector_id = 'edge-1'"),
            "edge-1/branch/");

  // Within the interval further records write nothing.
  Exec("UPDATE collector_registrations SET last_heartbeat = TIMESTAMP '2020-01-01 00:00:00'");
  // The heartbeat was pushed back to 2020, yet these records leave it there, so the skip does not
  // depend on the stored heartbeat.
  ASSERT_TRUE(db().InsertMetric(MetricPoint{.Name = "m", .CollectorID = "edge-1"}));
  ASSERT_TRUE(db().InsertSpan(Span{.TraceID = "t", .SpanID = "s", .CollectorID = "edge-1"}));
  EXPECT_EQ(heartbeat("edge-1"), "2020-01-01 00:00:00");

  // Forgetting the id makes the next record sight it at once.
  db().forgetCollector("edge-1");
  ASSERT_TRUE(db().InsertLog(LogEntry{.Body = "y", .CollectorID = "edge-1"}));
  EXPECT_NE(heartbeat("edge-1"), "2020-01-01 00:00:00");
  // The new sighting updated the existing row rather than adding one.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM collector_registrations"), 1);
}

TEST_F(SightingsTest, ASightingOnlyMovesTheHeartbeatForward) {
  Exec("INSERT INTO collector_registrations VALUES ('c1', 'Edge', 'push', 'http://h:1', "
       "TIMESTAMP '2026-01-01 00:00:00', TIMESTAMP '2026-03-01 10:00:00')");
  const auto row = [&] {
    return Text("SELECT name || '/' || kind || '/' || endpoint || '/' || CAST(registered_at AS VARCHAR) || '/' || "
                "CAST(last_heartbeat AS VARCHAR) FROM collector_registrations WHERE collector_id = 'c1'");
  };
  // A sighting earlier than the stored heartbeat leaves it alone, and a later one with a padded id
  // moves it forward. Name, kind, endpoint and registered_at never change.
  ASSERT_TRUE(db().SightCollector("c1", At("2026-03-01T09:00:00Z")));
  EXPECT_EQ(row(), "Edge/push/http://h:1/2026-01-01 00:00:00/2026-03-01 10:00:00");
  ASSERT_TRUE(db().SightCollector(" c1 ", At("2026-03-01T11:00:00Z")));
  EXPECT_EQ(row(), "Edge/push/http://h:1/2026-01-01 00:00:00/2026-03-01 11:00:00");

  // A blank id is refused with the invalid-collector kind.
  auto blank = db().SightCollector("  ", At("2026-03-01T11:00:00Z"));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(kErrInvalidCollector));
  EXPECT_EQ(blank.error().message(), "invalid collector: sighting collector id must not be blank");
}

}  // namespace
}  // namespace skerrywick::storage
