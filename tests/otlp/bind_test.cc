/*
 * Tests the OTLP receivers' binding helpers. They cover startServingThread's ready, serve and
 * failed callback order, the bind addresses and auto-port switch read from environment variables,
 * bindIngestListener's busy-port message and fallback warning, and the insecure-exposure warnings.
 * Separate blocks give each group of environment settings its own scope. LogCapture collects
 * logged lines for exact comparison.
 */
#include "otlp/bind.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_store.h"
#include "support/scoped.h"

namespace skerrywick::otlp {
namespace {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
using skerrywick::testing::ScopedEnv;

// A serving function that fails at once: the receiver is shown ready before
// it runs, and its failure is the last word.
TEST(Bind, ServingFailureAfterReadyStands) {
  // The callbacks share this state with the test body under `mu`, and join() comes before any
  // check reads it.
  std::mutex mu;
  std::vector<std::string> events;
  bool ready = false;
  std::string error;
  std::thread t = startServingThread(
      [&] {
        std::lock_guard lock(mu);
        events.push_back("ready");
        ready = true;
      },
      [&]() -> common::Status {
        std::lock_guard lock(mu);
        events.push_back("serve");
        return common::Fail("accept: too many open files");
      },
      [&](const common::Error& err) {
        std::lock_guard lock(mu);
        events.push_back("failed");
        ready = false;
        error = err.message();
      });
  t.join();
  // Ready is reported before serve runs, and the failure callback comes last and clears `ready`
  // again.
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "serve", "failed"}));
  EXPECT_FALSE(ready);
  EXPECT_EQ(error, "accept: too many open files");

  // Serving that ends without an error reports nothing.
  bool failed = false;
  // The returned thread must be joined even when serving ends without error.
  startServingThread([] {}, [] { return common::Ok(); }, [&](const common::Error&) { failed = true; }).join();
  EXPECT_FALSE(failed);
}

TEST(Bind, Addresses) {
  {
    ScopedEnv host("SKERRYWICK_OTLP_BIND_HOST", std::nullopt);
    ScopedEnv grpc("OTLP_GRPC_PORT", std::nullopt);
    ScopedEnv http("OTLP_HTTP_PORT", "");
    EXPECT_EQ(otlpBindHost(), "127.0.0.1");
    EXPECT_EQ(getOtlpGrpcPort(), "127.0.0.1:14317");
    EXPECT_EQ(getOtlpHttpPort(), "127.0.0.1:14318");  // empty counts as unset
  }
  {
    ScopedEnv host("SKERRYWICK_OTLP_BIND_HOST", "0.0.0.0");
    ScopedEnv grpc("OTLP_GRPC_PORT", "4317");
    ScopedEnv http("OTLP_HTTP_PORT", "4318");
    EXPECT_EQ(getOtlpGrpcPort(), "0.0.0.0:4317");
    EXPECT_EQ(getOtlpHttpPort(), "0.0.0.0:4318");
  }
  ScopedEnv host("SKERRYWICK_OTLP_BIND_HOST", "::1");
  // An IPv6 host is bracketed when joined with the port. The earlier blocks' variables no longer
  // apply, so the default gRPC port returns.
  EXPECT_EQ(getOtlpGrpcPort(), "[::1]:14317");
}

TEST(Bind, AutoPortSwitch) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},    {"1", true},     {"on", true},   {"yes", true},
      {"true", true},        {"TRUE", true}, {"True", false}, {"ON", false},  {"Yes", false},
      {"0", false},          {" 1", false},
  };
  // Only "1", "on", "yes", "true" and "TRUE" switch it on; other capitalisations, a leading blank
  // and "0" do not.
  for (const auto& [value, want] : cases) {
    ScopedEnv env("SKERRYWICK_OTLP_AUTOPORT", value);
    EXPECT_EQ(otlpAutoPort(), want) << value.value_or("<unset>");
  }
}

TEST(Bind, BusyPortWithAndWithoutFallback) {
  auto first = netutil::Listen("127.0.0.1:0", false);
  ASSERT_TRUE(first.has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(first->port);
  {
    ScopedEnv env("SKERRYWICK_OTLP_AUTOPORT", std::nullopt);
    // With auto-port unset, a busy port fails with the netutil busy message followed by a hint
    // naming the variable.
    auto r = bindIngestListener("OTLP gRPC receiver", addr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("port " + std::to_string(first->port) + " is already in use"));
    EXPECT_TRUE(r.error().message().ends_with(
        ". Set SKERRYWICK_OTLP_AUTOPORT=true to bind a free port automatically, or change the configured port"));
  }
  {
    ScopedEnv env("SKERRYWICK_OTLP_AUTOPORT", "yes");
    // The capture must be live before the bind so that the fallback warning is caught.
    testing::LogCapture logs;
    auto r = bindIngestListener("OTLP HTTP receiver", addr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->fallback);
    EXPECT_NE(r->port, first->port);
    EXPECT_TRUE(logs.Has("WARNING: OTLP HTTP receiver preferred port was busy; bound free port " +
                         std::to_string(r->port) + " instead. Reconfigure producers to target it."));
  }
  // A port that cannot be parsed fails with a "failed to bind" prefix rather than the busy-port
  // text.
  auto bad = bindIngestListener("OTLP gRPC receiver", "127.0.0.1:notaport");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("failed to bind 127.0.0.1:notaport: "));
}

TEST(Bind, LoopbackHostsAndExposureWarnings) {
  const std::pair<const char*, bool> hosts[] = {
      {"", true},          {"localhost", true}, {"127.0.0.1", true},   {"127.0.0.5", true},  {"::1", true},
      {"LOCALHOST", false}, {"0.0.0.0", false}, {"::", false},         {"myhost", false},    {"192.168.1.2", false},
  };
  // Empty, lowercase localhost, 127.x and ::1 count as loopback; wildcards, uppercase names and
  // other hosts do not.
  for (auto [h, want] : hosts) EXPECT_EQ(isLoopbackBindHost(h), want) << h;

  const std::string no_auth =
      "WARNING: OTLP receiver is bound to a non-loopback interface (0.0.0.0) without ingestion auth. Remote "
      "collectors can push telemetry unauthenticated. Set ingest_require_auth=true + ingest_token (or "
      "SKERRYWICK_INGEST_REQUIRE_AUTH / SKERRYWICK_INGEST_TOKEN), or bind loopback-only via "
      "SKERRYWICK_OTLP_BIND_HOST=127.0.0.1.";
  const std::string no_tls =
      "WARNING: OTLP receiver is exposed on 0.0.0.0 without TLS. Bearer tokens and telemetry travel in cleartext. "
      "Configure ingest_tls_cert_file / ingest_tls_key_file (or SKERRYWICK_INGEST_TLS_CERT_FILE / "
      "SKERRYWICK_INGEST_TLS_KEY_FILE) for the receiver, or terminate TLS at a trusted proxy.";
  struct Case {
    const char* host;
    bool auth, tls;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"0.0.0.0", false, false, {no_auth, no_tls}},
      {"0.0.0.0", true, false, {no_tls}},
      {"0.0.0.0", false, true, {no_auth}},
      {"0.0.0.0", true, true, {}},
      {"127.0.0.1", false, false, {}},
      {"localhost", false, false, {}},
  };
  for (const auto& c : cases) {
    storage::IngestSecurity sec;
    sec.RequireAuth = c.auth;
    // Setting both files counts as TLS being configured; the path is never opened here.
    if (c.tls) sec.TLSCertFile = sec.TLSKeyFile = "/x.pem";
    testing::LogCapture logs;
    warnIfInsecureExposure(c.host, sec);
    // Each missing protection adds one warning line, auth before TLS. Loopback hosts produce no
    // warning even with neither protection set.
    EXPECT_EQ(logs.Lines(), c.want) << c.host << " auth=" << c.auth << " tls=" << c.tls;
  }
}

}  // namespace
}  // namespace skerrywick::otlp
