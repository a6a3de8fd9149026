// The real backend keeps the settings across a restart and the AI key in
// memory only: gone after the restart, in no log line and in no file.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/raw_client.h"

namespace skerrywick {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

// A distinctive marker, so that any copy of the key in a response body, a log line or a file on
// disk shows up with a plain substring search.
constexpr const char* kKey = "sk-process-7f3a9c1e";

// Sends exactly one raw HTTP/1.1 request with an exact Content-Length and Connection: close, so
// the backend ends the exchange after a single response; the optional from RoundTrip is passed
// back unchanged.
std::optional<testing::RawResponse> Call(int port, const std::string& method, const std::string& path,
                                         const std::string& body = "") {
  return testing::RawClient(port).RoundTrip(method + " " + path +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Runs the backend over `data` until `fn` returns, then stops it; returns its
// standard error.
template <class F>
std::string RunBackend(const std::string& data, F fn) {
  // Fresh free ports on each run, so the restarted backend does not depend on the first run's
  // ports being released.
  int port = testing::FreePort();
  // The HTTP API and both OTLP receivers each get their own free port, and both runs point
  // DATA_DIR at the same folder.
  ChildProcess proc({testing::BuildPath("apps/skerrywick-backend/skerrywick-backend")},
                    {{"DATA_DIR", data},
                     {"HTTP_API_PORT", std::to_string(port)},
                     {"OTLP_GRPC_PORT", std::to_string(testing::FreePort())},
                     {"OTLP_HTTP_PORT", std::to_string(testing::FreePort())}},
                    data);
  // This stderr line is the readiness signal; on a timeout the test fails, but the callback still
  // runs, and the captured stderr is printed.
  EXPECT_TRUE(proc.WaitForStderr("Retention enforcement loop started", 30s)) << proc.Stderr();
  fn(port);
  // SIGTERM asks for a clean shutdown; value_or(-1) turns a wait that times out into a failed
  // exit-code check.
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(30s).value_or(-1), 0) << proc.Stderr();
  return proc.Stderr();
}

TEST(SettingsProcess, AIKeyLivesInMemoryOnly) {
  TempDir tmp;
  // First run: set the key, then save an ordinary setting that must outlive the restart.
  std::string first = RunBackend(tmp.path(), [](int port) {
    auto put = Call(port, "PUT", "/api/settings/ai-key", std::string(R"({"key":")") + kKey + R"("})");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body, "{\"set\":true}\n");
    auto settings = Call(port, "PUT", "/api/settings", R"({"retention_days":"30"})");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 200) << settings->body;
    // The settings response must not echo the in-memory key.
    EXPECT_EQ(settings->body.find(kKey), std::string::npos);
  });
  // Second run over the same data folder, which is a restart.
  std::string second = RunBackend(tmp.path(), [](int port) {
    auto status = Call(port, "GET", "/api/settings/ai-key");
    ASSERT_TRUE(status);
    // "set":false shows that the key was not persisted anywhere the backend reloads from.
    EXPECT_EQ(status->body, "{\"set\":false}\n");
    auto retention = Call(port, "GET", "/api/settings/retention_days");
    ASSERT_TRUE(retention);
    // "source":"stored" shows that the value came from storage and not from a default.
    EXPECT_NE(retention->body.find(R"("value":"30","source":"stored")"), std::string::npos) << retention->body;
  });
  // Neither run may print the key in any log line.
  EXPECT_EQ(first.find(kKey), std::string::npos) << first;
  EXPECT_EQ(second.find(kKey), std::string::npos) << second;
  // Scans every file the backend left under the data folder; entries that are not regular files,
  // such as folders, are skipped.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::ReadFile(entry.path().string()).find(kKey), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace skerrywick
