// Runs the real skerrywick-backend binary: start-up, orderly shutdown and the
// fatal start-up paths.
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "storage/duck.h"
#include "backend_env.h"
#include "support/process.h"
#include "support/raw_client.h"

namespace skerrywick {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

std::string Backend() { return testing::BackendBinary(); }
std::map<std::string, std::string> BaseEnv(const std::string& data_dir) { return testing::BackendEnv(data_dir); }

TEST(BackendProcess, StartsAndShutsDownOnSigterm) {
  TempDir tmp;
  std::string data = tmp.path() + "/data/nested";
  ChildProcess proc({Backend()}, BaseEnv(data), tmp.path());
  ASSERT_TRUE(proc.WaitForStderr("Retention enforcement loop started", 30s)) << proc.Stderr();
  proc.Signal(SIGTERM);
  auto status = proc.Wait(30s);
  ASSERT_TRUE(status.has_value()) << proc.Stderr();
  EXPECT_EQ(*status, 0) << proc.Stderr();
  std::string err = proc.Stderr();
  EXPECT_NE(err.find("[Telemetry] Disabled by configuration"), std::string::npos) << err;
  EXPECT_NE(err.find("Database initialized at: " + data + "/skerrywick.db"), std::string::npos) << err;
  EXPECT_NE(err.find("Shutting down..."), std::string::npos) << err;
  EXPECT_NE(err.find("[Telemetry] Shutdown complete"), std::string::npos) << err;

  // The file holds the whole migration history.
  auto db = storage::duck::Database::Open(data + "/skerrywick.db");
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto conn = storage::duck::Connection::Connect(*db);
  ASSERT_TRUE(conn.has_value());
  auto res = conn->Query("SELECT version FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  std::vector<int64_t> versions;
  while (res->Next()) versions.push_back(res->GetInt64(0));
  EXPECT_EQ(versions, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Without HTTP_API_PORT the API takes a free port; the port file names it
// while the backend runs and is gone after shutdown.
TEST(BackendProcess, PortFileAndHealth) {
  TempDir tmp;
  auto env = BaseEnv(tmp.path());
  env.erase("HTTP_API_PORT");
  ChildProcess proc({Backend()}, env, tmp.path());
  ASSERT_TRUE(proc.WaitForStderr("Retention enforcement loop started", 30s)) << proc.Stderr();
  std::string err = proc.Stderr();
  const std::string marker = "HTTP API server listening on :";
  auto at = err.find(marker);
  ASSERT_NE(at, std::string::npos) << err;
  int port = std::stoi(err.substr(at + marker.size()));
  ASSERT_GT(port, 0);
  std::string port_file = tmp.path() + "/api-port";
  EXPECT_EQ(testing::ReadFile(port_file), std::to_string(port) + "\n");
  EXPECT_EQ(std::filesystem::status(port_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto health = testing::RawClient(port).RoundTrip("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body.rfind("{\"healthy\":true,\"version\":\"0.2.0\"", 0), 0u) << health->body;
  EXPECT_NE(health->body.find(",\"commit\":\"v0.2.0\",\"buildDate\":\"2026-09-11\","), std::string::npos)
      << health->body;
  EXPECT_NE(health->body.find("\"databasePath\":\"" + tmp.path() + "/skerrywick.db\""), std::string::npos)
      << health->body;

  proc.Signal(SIGTERM);
  auto status = proc.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << proc.Stderr();
  EXPECT_FALSE(std::filesystem::exists(port_file));
}

// The API has no fallback: a busy port ends the start-up.
TEST(BackendProcess, BusyApiPortIsFatal) {
  TempDir tmp;
  auto env = BaseEnv(tmp.path());
  ChildProcess first({Backend()}, env, tmp.path());
  ASSERT_TRUE(first.WaitForStderr("Retention enforcement loop started", 30s)) << first.Stderr();
  TempDir other;
  env["DATA_DIR"] = other.path();
  ChildProcess second({Backend()}, env, other.path());
  auto status = second.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.Stderr().find("Failed to listen on HTTP API port: port " + env["HTTP_API_PORT"] +
                                 " is already in use"),
            std::string::npos)
      << second.Stderr();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30s).value_or(-1), 0);
}

// The second signal arrives while shutdown runs: a client that stops half-way
// through a request body holds the OTLP/HTTP receiver's stop until its
// deadline. The shutdown goes on to its end and exits with status 0.
TEST(BackendProcess, SecondSignalDuringShutdownIsIgnored) {
  TempDir tmp;
  auto env = BaseEnv(tmp.path());
  ChildProcess proc({Backend()}, env, tmp.path());
  ASSERT_TRUE(proc.WaitForStderr("Retention enforcement loop started", 30s)) << proc.Stderr();
  ASSERT_NE(proc.Stderr().find("OTLP HTTP receiver listening on 127.0.0.1:" + env["OTLP_HTTP_PORT"]),
            std::string::npos)
      << proc.Stderr();
  testing::RawClient stalled(std::stoi(env["OTLP_HTTP_PORT"]));
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(stalled.Send("POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n"));
  // The receiver has read the request's head and waits for its body.
  ASSERT_TRUE(stalled.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", 30s));
  ASSERT_TRUE(stalled.Send("{\"resourceLogs\""));

  proc.Signal(SIGINT);
  ASSERT_TRUE(proc.WaitForStderr("Shutting down...", 30s)) << proc.Stderr();
  ASSERT_FALSE(proc.Wait(0ms).has_value()) << "shutdown ended before the second signal: " << proc.Stderr();
  proc.Signal(SIGTERM);
  auto status = proc.Wait(60s);
  ASSERT_TRUE(status.has_value()) << proc.Stderr();
  EXPECT_EQ(*status, 0) << proc.Stderr();
  const std::string err = proc.Stderr();
  // The receiver's stop ran into its deadline after the second signal came, and
  // the later steps still ran, once.
  EXPECT_NE(err.find("Error stopping OTLP HTTP receiver: "), std::string::npos) << err;
  EXPECT_NE(err.find("[Telemetry] Shutdown complete"), std::string::npos) << err;
  EXPECT_EQ(err.find("Shutting down..."), err.rfind("Shutting down...")) << err;
}

TEST(BackendProcess, UncreatableDataFolderIsFatal) {
  TempDir tmp;
  std::string blocker = tmp.path() + "/file";
  std::ofstream(blocker) << "not a folder";
  ChildProcess proc({Backend()}, BaseEnv(blocker + "/data"), tmp.path());
  auto status = proc.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string err = proc.Stderr();
  EXPECT_NE(err.find("Failed to resolve database path: failed to create data directory \"" + blocker + "/data\": "),
            std::string::npos)
      << err;
}

#if defined(__linux__)
// With SKERRYWICK_EXIT_WITH_PARENT=1 the backend shuts down in order once its
// parent has exited. The test process becomes the orphan's new parent (a
// subreaper) so that it can collect the exit status.
TEST(BackendProcess, ExitsWithParent) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir tmp;
  auto env = BaseEnv(tmp.path());
  env["SKERRYWICK_EXIT_WITH_PARENT"] = "1";
  std::string err_path = tmp.path() + "/orphan.err";
  std::string pid_path = tmp.path() + "/orphan.pid";
  // The shell starts the backend in the background and exits once the
  // backend has logged its start-up.
  std::string script = "\"" + Backend() + "\" 2>\"" + err_path + "\" & echo $! > \"" + pid_path +
                       "\"; for i in $(seq 1 300); do grep -q 'Retention enforcement loop started' \"" + err_path +
                       "\" 2>/dev/null && exit 0; sleep 0.1; done; exit 1";
  ChildProcess shell({"/bin/sh", "-c", script}, env, tmp.path());
  auto shell_status = shell.Wait(60s);
  ASSERT_TRUE(shell_status.has_value());
  ASSERT_EQ(*shell_status, 0) << testing::ReadFile(err_path);
  pid_t backend = std::stoi(testing::ReadFile(pid_path));

  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 300 && got == 0; ++i) {
    got = waitpid(backend, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(100ms);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (got == 0) kill(backend, SIGKILL);
  ASSERT_EQ(got, backend) << testing::ReadFile(err_path);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string err = testing::ReadFile(err_path);
  EXPECT_NE(err.find("exited; shutting down"), std::string::npos) << err;
  EXPECT_NE(err.find("Shutting down..."), std::string::npos) << err;
}
#endif

}  // namespace
}  // namespace skerrywick
