/*
 * Checks that Init with the second config field set to false leaves the tracer, meter, logger and
 * every instrument accessor null, that later logging calls write nothing, and that the capture
 * then holds only the disabled and shutdown lines.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "fake_store.h"

namespace skerrywick::telemetry {
namespace {

TEST(Telemetry, SwitchedOffLeavesEveryHookUnset) {
  otlp::testing::LogCapture logs;
  ASSERT_TRUE(Init(Config{"127.0.0.1:14317", false}).has_value());
  EXPECT_EQ(Tracer(), nullptr);
  EXPECT_EQ(Meter(), nullptr);
  EXPECT_EQ(Logger(), nullptr);
  EXPECT_EQ(HTTPRequestsTotal(), nullptr);
  EXPECT_EQ(HTTPRequestDuration(), nullptr);
  EXPECT_EQ(OTLPLogsReceived(), nullptr);
  EXPECT_EQ(OTLPMetricsReceived(), nullptr);
  EXPECT_EQ(OTLPSpansReceived(), nullptr);
  EXPECT_EQ(DBOperationDuration(), nullptr);
  LogInfo("ignored", {{"k", "v"}});
  Log(Severity::kError, "ignored too");
  // Shutdown still succeeds when nothing was started.
  ASSERT_TRUE(Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)).has_value());
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"[Telemetry] Disabled by configuration", "[Telemetry] Shutdown complete"}));
}

}  // namespace
}  // namespace skerrywick::telemetry
