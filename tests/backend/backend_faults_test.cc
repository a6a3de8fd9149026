// The real skerrywick-backend under faults: its data folder's disk fills up,
// and it is told to stop while large gRPC exports are in flight.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "storage/duck.h"
#include "backend_env.h"
#include "support/otlp_requests.h"
#include "support/process.h"
#include "support/raw_client.h"

namespace skerrywick {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;
namespace collogs = ::opentelemetry::proto::collector::logs::v1;

std::string Backend() { return testing::BackendBinary(); }
std::map<std::string, std::string> BaseEnv(const std::string& data_dir) { return testing::BackendEnv(data_dir); }

using testing::LogsRequest;

std::optional<testing::RawResponse> Post(int port, const std::string& body) {
  return testing::RawClient(port).RoundTrip("POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                            "Content-Type: application/x-protobuf\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string Health(int api_port) {
  auto r = testing::RawClient(api_port).RoundTrip(
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return r && r->status == 200 ? r->body : "";
}

// The command that runs the backend with a small tmpfs mounted on its data
// folder, in a mount namespace of its own (so the mount is gone with it);
// empty where this machine allows no such mount.
std::vector<std::string> OnSmallTmpfs(const std::string& data_dir, const std::string& log_dir) {
  std::string tool;
  for (const char* path : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (access(path, X_OK) == 0) tool = path;
  }
  if (tool.empty()) return {};
  const std::string mount = "mount -t tmpfs -o size=4m skerrywick-test \"$DATA_DIR\"";
  // As root a mount namespace is enough; otherwise try a user namespace.
  for (std::vector<std::string> unshare : {std::vector<std::string>{tool, "-m"},
                                           std::vector<std::string>{tool, "-Urm"}}) {
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"/bin/sh", "-c", mount});
    ChildProcess p(probe, {{"DATA_DIR", data_dir}}, log_dir);
    if (p.Wait(30s).value_or(-1) == 0) {
      unshare.insert(unshare.end(), {"/bin/sh", "-c", mount + " && exec \"$0\"", Backend()});
      return unshare;
    }
  }
  return {};
}

// A full disk under the store: the writer fails, and from then on the
// receivers answer 503 / UNAVAILABLE instead of success, health reports the
// store failed, and the failure is logged once.
TEST(BackendFaults, FullDiskFailsTheStoreVisibly) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  std::filesystem::create_directory(data);
  auto argv = OnSmallTmpfs(data, tmp.path());
  if (argv.empty()) GTEST_SKIP() << "this machine allows no tmpfs mount in a namespace of the test";
  auto env = BaseEnv(data);
  ChildProcess proc(argv, env, tmp.path());
  ASSERT_TRUE(proc.WaitForStderr("Retention enforcement loop started", 30s)) << proc.Stderr();
  const int http_port = std::stoi(env["OTLP_HTTP_PORT"]);
  const int api_port = std::stoi(env["HTTP_API_PORT"]);
  ASSERT_EQ(Health(api_port).rfind("{\"healthy\":true,", 0), 0u);

  // 800 KB a request: the 4 MiB disk is full after a few.
  const std::string body = LogsRequest("filler", 200, 4000).SerializeAsString();
  std::optional<testing::RawResponse> refused;
  int accepted = 0;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    auto r = Post(http_port, body);
    ASSERT_TRUE(r.has_value());
    if (r->status == 503) {
      refused = r;
      break;
    }
    ASSERT_EQ(r->status, 200) << r->body;
    accepted++;
  }
  ASSERT_TRUE(refused.has_value()) << "the store never failed; " << accepted << " requests accepted";
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(refused->headers["retry-after"], "1");
  EXPECT_NE(refused->body.find("store failed: "), std::string::npos) << refused->body;

  // Every later request is refused too, over both transports.
  auto again = Post(http_port, body);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 503);
  auto stub = collogs::LogsService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + env["OTLP_GRPC_PORT"], grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  collogs::ExportLogsServiceResponse resp;
  grpc::Status st = stub->Export(&ctx, LogsRequest("grpc", 3, 10), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(st.error_message().find("store failed: "), std::string::npos) << st.error_message();

  // Health: not healthy, answered 200 with the receivers as they are.
  const std::string health = Health(api_port);
  EXPECT_EQ(health.rfind("{\"healthy\":false,\"version\":\"0.2.0\",", 0), 0u) << health;
  EXPECT_NE(health.find("\"grpcReady\":true,\"httpReady\":true"), std::string::npos) << health;

  const std::string err = proc.Stderr();
  const std::string line = "[storage] store failed: the database can no longer be written";
  EXPECT_NE(err.find(line), std::string::npos) << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  EXPECT_EQ(err.find(line), err.rfind(line));

  proc.Signal(SIGTERM);
  auto status = proc.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// SIGTERM while large gRPC exports are in flight: the backend ends within
// the shutdown deadline, cutting those exports short (not after they have
// run their course), and every record of every answered export is in the file.
TEST(BackendFaults, SigtermDuringLargeGrpcExportsEndsAndKeepsAnsweredRecords) {
  TempDir tmp;
  auto env = BaseEnv(tmp.path());
  ChildProcess proc({Backend()}, env, tmp.path());
  ASSERT_TRUE(proc.WaitForStderr("Retention enforcement loop started", 30s)) << proc.Stderr();

  // Client 0 sends small exports and notes those answered; clients 1 to 4
  // send exports of 200,000 records (about what fits the 4 MiB message
  // limit), together far more than the backend stores in the 5 seconds of
  // the deadline. Each export has a service name of its own.
  constexpr int kSmall = 1'000, kLarge = 200'000;
  std::mutex mu;
  std::vector<std::string> answered;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 5; c++) {
    clients.emplace_back([&, c] {
      grpc::ChannelArguments args;
      args.SetMaxSendMessageSize(64 << 20);
      auto stub = collogs::LogsService::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + env["OTLP_GRPC_PORT"], grpc::InsecureChannelCredentials(), args));
      for (int n = 0; !stop.load(); n++) {
        const std::string service = "c" + std::to_string(c) + "-" + std::to_string(n);
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 120s);
        collogs::ExportLogsServiceResponse resp;
        grpc::Status st = stub->Export(&ctx, LogsRequest(service, c == 0 ? kSmall : kLarge, 1), &resp);
        if (!st.ok()) return;  // the backend is going away
        if (!resp.has_partial_success()) {
          std::lock_guard lock(mu);
          answered.push_back(service);
        }
      }
    });
  }
  auto answers = [&] {
    std::lock_guard lock(mu);
    return answered.size();
  };
  for (auto until = std::chrono::steady_clock::now() + 60s; answers() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(answers(), 0u);
  ASSERT_TRUE(proc.WaitForStderr("[OTLP/gRPC] Received 200000 log record(s)", 60s));

  const auto signalled = std::chrono::steady_clock::now();
  proc.Signal(SIGTERM);
  auto status = proc.Wait(120s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(status.has_value()) << "still running 120 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  // The 5-second deadline, then what was queued drains and the store closes.
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(proc.WaitForStderr("[OTLP/gRPC] ERROR: Logs export cut short: receiver stopping", 1s));

  auto db = storage::duck::Database::Open(tmp.path() + "/skerrywick.db");
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto conn = storage::duck::Connection::Connect(*db);
  ASSERT_TRUE(conn.has_value());
  for (const std::string& service : answered) {
    auto res = conn->Query("SELECT count(*) FROM logs WHERE resource_name = ?", {service});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    ASSERT_TRUE(res->Next());
    EXPECT_EQ(res->GetInt64(0), service.starts_with("c0-") ? kSmall : kLarge) << service;
  }
}

}  // namespace
}  // namespace skerrywick
