// Configuration schemas of the collector kinds and pull-source types: the
// normalised configurations and every refusal's message; and the readers of
// a stored configuration.
#include <gtest/gtest.h>

#include <chrono>

#include "storage/config_schema.h"
#include "storage/pull_sources.h"
#include "storage/store.h"

namespace skerrywick::storage {
namespace {

using nlohmann::json;

// One validation case holds the kind or type name, the input config, and the expected normalised
// output or error.
struct Case {
  const char* kind;
  const char* config;  // JSON text; "" for an absent configuration
  const char* want;    // the normalised JSON text, or the error text
};

// Runs one case through the given validator. On success it compares the compact dump; on failure
// it compares the message and checks the error code.
void Check(const Case& c, Result<ConfigMap> (*validate)(std::string_view, const ConfigMap&),
           const common::ErrorCode& kind) {
  // Labels any failure with the case's kind and config.
  SCOPED_TRACE(std::string(c.kind) + " " + c.config);
  // A non-empty text is parsed, and an empty one becomes JSON null, so validators see an absent
  // config as null, not as an empty object.
  ConfigMap config = *c.config ? json::parse(c.config) : json();
  auto got = validate(c.kind, config);
  if (got) {
    // nlohmann::json dumps objects with sorted keys and no spaces, so the expected text fixes the
    // key order.
    EXPECT_EQ(got->dump(), c.want);
  } else {
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(kind));
  }
}

TEST(ConfigSchema, CollectorKinds) {
  // Absent and empty push configs normalise to the same defaults. Remote trims endpoint and token
  // and adds caFile and verifyTLS, and scrape trims targets but keeps duplicates. A missing
  // required field, a field unknown to the kind, and a wrong type each have their own message. An
  // unknown field is reported even when another field also has a wrong type.
  const Case cases[] = {
      {"push", "", R"({"autoStart":false,"grpcEndpoint":"localhost:4319","httpEndpoint":"localhost:4320"})"},
      {"push", "{}", R"({"autoStart":false,"grpcEndpoint":"localhost:4319","httpEndpoint":"localhost:4320"})"},
      {"remote", R"({"endpoint":" collector.lan:4317 ","token":" s3cret "})",
       R"({"caFile":"","endpoint":"collector.lan:4317","token":"s3cret","verifyTLS":true})"},
      {"remote", R"({"endpoint":"x:1"})", R"(invalid collector: missing required config field "token" for kind "remote")"},
      {"remote", R"({"endpoint":"x:1","token":"t","autoStart":true})",
       R"(invalid collector: unknown config field "autoStart" for kind "remote")"},
      {"scrape", R"({"targets":[" a:1 ","b:2 ","a:1"]})",
       R"({"autoStart":false,"job":"skerrywick-scrape","metricsPath":"/metrics","scrapeInterval":"15s","targets":["a:1","b:2","a:1"]})"},
      {"scrape", R"({"targets":[]})", R"(invalid collector: config field "targets" must list at least one target)"},
      {"scrape", R"({"targets":"a:1"})", R"(invalid collector: config field "targets" must be an array of strings)"},
      {"scrape", R"({"targets":["a:1",5]})", R"(invalid collector: config field "targets" must contain only strings)"},
      {"scrape", R"({"targets":["a:1"," "]})", R"(invalid collector: config field "targets" targets must not contain a blank entry)"},
      {"scrape", R"({"targets":[" a b "]})", R"(invalid collector: config field "targets" target must not contain whitespace: "a b")"},
      {"scrape", R"({"targets":["a:1"],"scrapeInterval":"0s"})",
       R"(invalid collector: config field "scrapeInterval" must be a positive duration: "0s")"},
      {"scrape", R"({"targets":["a:1"],"scrapeInterval":"-5s"})",
       R"(invalid collector: config field "scrapeInterval" must be a positive duration: "-5s")"},
      {"scrape", R"({"targets":["a:1"],"scrapeInterval":"soon"})",
       R"(invalid collector: config field "scrapeInterval" must be a valid duration (e.g. 15s): "soon")"},
      {"scrape", R"({"targets":["a:1"],"scrapeInterval":" 90s "})",
       R"({"autoStart":false,"job":"skerrywick-scrape","metricsPath":"/metrics","scrapeInterval":"90s","targets":["a:1"]})"},
      {"scrape", R"({"targets":["a:1"],"metricsPath":"metrics"})",
       R"(invalid collector: config field "metricsPath" must start with '/': "metrics")"},
      {"scrape", R"({"targets":["a:1"],"job":"  "})", R"(invalid collector: config field "job" must not be blank)"},
      {"push", R"({"autoStart":"true"})", R"(invalid collector: config field "autoStart" must be a boolean)"},
      {"push", R"({"grpcEndpoint":null})", R"(invalid collector: config field "grpcEndpoint" must be a string)"},
      {"push", R"({"foo":1,"autoStart":"x"})", R"(invalid collector: unknown config field "foo" for kind "push")"},
      {"docker", "{}", R"(invalid collector: missing required config field "socket" for kind "docker")"},
      {"docker", R"({"socket":"/var/run/docker.sock"})",
       R"({"autoStart":false,"logGlob":"/var/lib/docker/containers/*/*-json.log","socket":"/var/run/docker.sock","statsInterval":"10s"})"},
      {"Push", "{}", R"(invalid collector: unknown kind "Push" (known: docker, push, remote, scrape))"},
      {" push", "{}", R"(invalid collector: unknown kind " push" (known: docker, push, remote, scrape))"},
  };
  // Kind names match exactly, without trimming or case folding, and the refusal lists the known
  // kinds alphabetically.
  for (const auto& c : cases) Check(c, validateCollectorConfig, kErrInvalidCollector);
}

// Values that may hold no white space refuse every kind of it, and control
// characters; trimming takes Unicode white space; durations must fit 64-bit
// nanoseconds.
TEST(ConfigSchema, StrictValues) {
  // Carriage return, vertical tab, form feed, next line, the line and paragraph separators,
  // ideographic space and a control character are each refused with the whitespace message.
  for (const char* bad : {"a\rb", "a\vb", "a\fb", "a\u0085b", "a\u2028b", "a\u2029b", "a\u3000b", "a\u0001b"}) {
    json config = {{"grpcEndpoint", std::string(bad)}};
    auto got = validateCollectorConfig("push", config);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().message().find("must not contain whitespace"), std::string::npos) << got.error().message();
  }
  // The length 3 keeps the NUL inside the string; a NUL in an endpoint or a target is refused.
  json nul = {{"endpoint", std::string("a\0b", 3)}, {"token", "t"}};
  EXPECT_FALSE(validateCollectorConfig("remote", nul));
  json targets = {{"targets", {std::string("a\0b", 3)}}};
  EXPECT_FALSE(validateCollectorConfig("scrape", targets));

  // Leading no-break and em spaces and a trailing ideographic space are trimmed away.
  json nbsp = {{"grpcEndpoint", "\u00a0\u2003host:1\u3000"}};
  EXPECT_EQ(validateCollectorConfig("push", nbsp)->at("grpcEndpoint"), "host:1");

  // Each of these exceeds the largest signed 64-bit nanosecond count and gets the invalid-duration
  // message, not the positive-duration one.
  for (const char* d : {"2562048h", "9223372037s", "99999999999999999999ns"}) {
    json config = {{"targets", {"a:1"}}, {"scrapeInterval", d}};
    auto got = validateCollectorConfig("scrape", config);
    ASSERT_FALSE(got) << d;
    EXPECT_EQ(got.error().message(), std::string("invalid collector: config field \"scrapeInterval\" must be a valid "
                                                 "duration (e.g. 15s): \"") + d + "\"");
  }
  // 2562047h47m16.854775807s is exactly 9223372036854775807 ns, the signed 64-bit maximum, and is
  // accepted.
  json fits = {{"targets", {"a:1"}}, {"scrapeInterval", "2562047h47m16.854775807s"}};
  EXPECT_TRUE(validateCollectorConfig("scrape", fits));
}

TEST(ConfigSchema, CoerceInteger) {
  // A whole-valued double such as 5.0 is turned into the integer 5.
  EXPECT_EQ(*coerceField("n", FieldType::kInt, json(5)), json(5));
  EXPECT_EQ(*coerceField("n", FieldType::kInt, json(5.0)), json(5));
  // Refused are a fraction, a double far outside integer range, a numeric string, and
  // 18446744073709551615 (the unsigned 64-bit maximum); all share one message.
  for (const json& bad : {json(5.5), json(1e300), json("5"), json(18446744073709551615ULL)}) {
    auto got = coerceField("n", FieldType::kInt, bad);
    ASSERT_FALSE(got) << bad.dump();
    EXPECT_EQ(got.error().message(), "config field \"n\" must be an integer");
  }
}

TEST(ConfigSchema, PullSourceTypes) {
  // URLs are trimmed, and the scheme is lower-cased while the host keeps its case. Spaces in the
  // path and query become %20. A URL without a scheme or host, or with a bad escape or port, is
  // refused, the last two with the parser's detail.
  const Case cases[] = {
      {"prometheus", R"({"url":"  http://localhost:9090/metrics  "})",
       R"({"interval":"15s","job":"skerrywick-pull","timeout":"10s","url":"http://localhost:9090/metrics"})"},
      {"prometheus", R"({"url":"localhost:9090"})",
       R"(invalid pull source: config field "url" must be an absolute http:// or https:// URL (e.g. http://localhost:9090/metrics))"},
      {"prometheus", R"({"url":"ftp://host/metrics"})",
       R"(invalid pull source: config field "url" must be an absolute http:// or https:// URL (e.g. http://ftp://host/metrics/metrics))"},
      {"prometheus", R"({"url":"http:///metrics"})", R"(invalid pull source: config field "url" must include a host)"},
      {"prometheus", R"({"url":"   "})", R"(invalid pull source: config field "url" must not be blank)"},
      {"prometheus", R"({"url":"HTTP://Host:9090/metrics"})",
       R"({"interval":"15s","job":"skerrywick-pull","timeout":"10s","url":"http://Host:9090/metrics"})"},
      {"prometheus", R"({"url":"http://h:9/a b?x=1 2"})",
       R"({"interval":"15s","job":"skerrywick-pull","timeout":"10s","url":"http://h:9/a%20b?x=1%202"})"},
      {"prometheus", R"({"url":"http://h:9/%zz"})",
       R"(invalid pull source: config field "url" must be a valid URL: parse "http://h:9/%zz": invalid URL escape "%zz")"},
      {"prometheus", R"({"url":"http://h:x/m"})",
       R"(invalid pull source: config field "url" must be a valid URL: parse "http://h:x/m": invalid port ":x" after host)"},
      {"prometheus", "{}", R"(invalid pull source: missing required config field "url" for kind "prometheus")"},
      {"file", R"({"paths":[]})", R"(invalid pull source: config field "paths" must list at least one path)"},
      {"file", R"({"paths":["/a.log"," "]})", R"(invalid pull source: config field "paths" paths must not contain a blank entry)"},
      {"file", R"({"paths":"/a.log"})", R"(invalid pull source: config field "paths" must be an array of strings)"},
      {"file", R"({"paths":["  /var/log/*.log  "]})",
       R"({"paths":["/var/log/*.log"],"pollEvery":"2s","severity":"info","startAt":"end"})"},
      {"file", R"({"paths":["/a"],"startAt":"END "})",
       R"({"paths":["/a"],"pollEvery":"2s","severity":"info","startAt":"end"})"},
      {"file", R"({"paths":["/a"],"startAt":"Beginning"})",
       R"({"paths":["/a"],"pollEvery":"2s","severity":"info","startAt":"beginning"})"},
      {"file", R"({"paths":["/a"],"startAt":"start"})",
       R"(invalid pull source: config field "startAt" must be "end" or "beginning": "start")"},
      {"file", R"({"path":["/a"]})", R"(invalid pull source: unknown config field "path" for kind "file")"},
      {"docker", "", R"({"discoverEvery":"15s","nameFilter":"","severity":"info","socket":"unix:///var/run/docker.sock","stderr":true,"stdout":true})"},
      {"docker", R"({"stdout":"yes"})", R"(invalid pull source: config field "stdout" must be a boolean)"},
      {"Docker", "{}", R"(invalid pull source: unknown type "Docker" (known: docker, file, prometheus))"},
      {" docker", "{}", R"(invalid pull source: unknown type " docker" (known: docker, file, prometheus))"},
  };
  // File paths are trimmed, and startAt is trimmed and lower-cased before it must equal end or
  // beginning. An absent docker config takes every default, and type names match exactly. Every
  // refusal must carry kErrInvalidPullSource.
  for (const auto& c : cases) Check(c, validatePullSourceConfig, kErrInvalidPullSource);
}

TEST(ConfigSchema, ValidatedPullSource) {
  // A blank name becomes probe, and the result has an empty ID, is disabled and holds the
  // normalised config.
  auto s = ValidatedPullSource("  ", "file", json{{"paths", {"/a"}}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "probe");
  EXPECT_EQ(s->Type, "file");
  EXPECT_EQ(s->ID, "");
  EXPECT_FALSE(s->Enabled);
  EXPECT_EQ(s->Config.dump(), R"({"paths":["/a"],"pollEvery":"2s","severity":"info","startAt":"end"})");
  // An unknown type fails with the pull-source error code.
  EXPECT_TRUE(ValidatedPullSource("x", "syslog", json()).error().Is(kErrInvalidPullSource));
}

TEST(ConfigReaders, DefaultsForOtherTypes) {
  // The readers never fail: a value of the wrong type, an unusable value or an absent key yields
  // the default.
  json config = {{"d1", "750ms"}, {"d2", "1m30s"}, {"bad", "abc"}, {"zero", "0s"}, {"neg", "-5s"}, {"num", 5},
                 {"t", "x"}, {"empty", ""}, {"list", {"a", 1, "b", nullptr}}, {"b", true}};
  using std::chrono::seconds;
  // Durations parse with combined units, as in 1m30s = 90 s.
  EXPECT_EQ(configDuration(config, "d1", seconds(2)), std::chrono::milliseconds(750));
  EXPECT_EQ(configDuration(config, "d2", seconds(2)), seconds(90));
  // Unparsable, zero, negative, numeric and absent values all fall back to the 2 s default.
  for (const char* k : {"bad", "zero", "neg", "num", "absent"}) {
    EXPECT_EQ(configDuration(config, k, seconds(2)), seconds(2)) << k;
  }
  EXPECT_EQ(configText(config, "t", "d"), "x");
  // An empty string counts as unset and gives the default.
  EXPECT_EQ(configText(config, "empty", "d"), "d");
  EXPECT_EQ(configText(config, "num", "d"), "d");
  // The non-string entries 1 and null are dropped, and a non-array value gives an empty list.
  EXPECT_EQ(configTextList(config, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(configTextList(config, "t").empty());
  EXPECT_TRUE(configFlag(config, "b", false));
  // t holds a string, not a boolean, so the default true comes back.
  EXPECT_TRUE(configFlag(config, "t", true));
}

}  // namespace
}  // namespace skerrywick::storage
