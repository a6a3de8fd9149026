/*
 * Runs the OTLP gRPC receiver against real gRPC clients over loopback and checks what reaches a
 * FakeStore. Most tests start it through startGrpc, which serves on a Serving thread, and send
 * exports through logsStub and exportLogs. The store's refuse, closed, before_insert and security
 * settings steer the receiver into partial success, unavailability, token refusal and cut-short
 * exports. Store contents are read through Copy because inserts happen on the receiver's threads.
 * TLS cases pair a MakeTestCert certificate with gRPC SSL credentials and a raw OpenSSL handshake
 * that probes which protocol versions are accepted.
 */
#include "otlp/grpc_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "fake_store.h"
#include "netutil/listener.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "storage/settings.h"

namespace skerrywick::otlp {
namespace {

using testing::FakeStore;

// Listening on port 0 lets the system pick a free port, which Serving keeps in port and the tests
// dial; the address given to NewReceiver shows up in log text instead, as in the Tls test's
// expected line.
std::unique_ptr<testing::Serving<Receiver>> startGrpc(FakeStore* store, const std::string& host = "127.0.0.1",
                                                      LogBroadcaster logs = {}, ReceiverOptions options = {}) {
  auto lis = netutil::Listen(host + ":0", false);
  EXPECT_TRUE(lis.has_value());
  return std::make_unique<testing::Serving<Receiver>>(
      NewReceiver(host + ":14317", store, store, std::move(logs), {}, {}, std::move(options)), std::move(*lis));
}

// Five minutes is far longer than any test call, so a Stop given this deadline waits for running
// calls instead of cancelling them.
std::chrono::steady_clock::time_point farDeadline() { return std::chrono::steady_clock::now() + std::chrono::minutes(5); }

// One resource named grpc-test holds one scope of n WARN records. Record i's body is body_size
// copies of 'a' + i % 26, so default bodies run "aaaaa", "bbbbb", "ccccc", and record 27 is
// "bbbbb" again.
collogs::ExportLogsServiceRequest logsRequest(int n, size_t body_size = 5) {
  collogs::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* kv = rl->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("grpc-test");
  auto* sl = rl->add_scope_logs();
  for (int i = 0; i < n; i++) {
    auto* lr = sl->add_log_records();
    lr->set_severity_number(::opentelemetry::proto::logs::v1::SEVERITY_NUMBER_WARN);
    lr->mutable_body()->set_string_value(std::string(body_size, 'a' + i % 26));
  }
  return req;
}

std::unique_ptr<collogs::LogsService::Stub> logsStub(const std::string& target,
                                                    std::shared_ptr<grpc::ChannelCredentials> creds = nullptr) {
  grpc::ChannelArguments args;
  // 64 << 20 is 64 MiB, well above the roughly 5 MiB request in MessageSizeLimit, so a refusal
  // there comes from the receiver and not from this client.
  args.SetMaxSendMessageSize(64 << 20);
  return collogs::LogsService::NewStub(
      grpc::CreateCustomChannel(target, creds ? creds : grpc::InsecureChannelCredentials(), args));
}

// The 20-second deadline turns a stuck receiver into a failed call rather than a hung test. The
// authorization value is sent exactly as given, so tests can try tokens with or without the Bearer
// prefix; an empty auth sends none.
grpc::Status exportLogs(collogs::LogsService::Stub& stub, const collogs::ExportLogsServiceRequest& req,
                        collogs::ExportLogsServiceResponse* resp = nullptr, bool gzip = false,
                        const std::string& auth = "") {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  if (gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  if (!auth.empty()) ctx.AddMetadata("authorization", auth);
  collogs::ExportLogsServiceResponse local;
  return stub.Export(&ctx, req, resp ? resp : &local);
}

TEST(GrpcReceiver, StoresLogsMetricsAndSpansPlainAndGzip) {
  FakeStore store;
  auto r = startGrpc(&store);
  const std::string target = "127.0.0.1:" + std::to_string(r->port);
  auto stub = logsStub(target);
  // Two plain and three gzip-compressed records make five; the first record takes its resource
  // name from service.name and its severity text from SEVERITY_NUMBER_WARN.
  ASSERT_TRUE(exportLogs(*stub, logsRequest(2)).ok());
  ASSERT_TRUE(exportLogs(*stub, logsRequest(3), nullptr, /*gzip=*/true).ok());
  auto logs = store.Copy(store.logs);
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0].ResourceName, "grpc-test");
  EXPECT_EQ(logs[0].Severity, "WARN");

  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  {
    colmetrics::ExportMetricsServiceRequest req;
    auto* m = req.add_resource_metrics()->add_scope_metrics()->add_metrics();
    m->set_name("queue.depth");
    m->mutable_sum()->add_data_points()->set_as_int(4);
    grpc::ClientContext ctx;
    colmetrics::ExportMetricsServiceResponse resp;
    ASSERT_TRUE(colmetrics::MetricsService::NewStub(channel)->Export(&ctx, req, &resp).ok());
  }
  {
    coltrace::ExportTraceServiceRequest req;
    auto* s = req.add_resource_spans()->add_scope_spans()->add_spans();
    s->set_name("op");
    // The final check expects these raw id bytes back as hex text.
    s->set_trace_id("\x01\x02");
    s->set_span_id("\x03\x04");
    grpc::ClientContext ctx;
    coltrace::ExportTraceServiceResponse resp;
    ASSERT_TRUE(coltrace::TraceService::NewStub(channel)->Export(&ctx, req, &resp).ok());
  }
  EXPECT_EQ(store.Copy(store.metrics).size(), 1u);
  ASSERT_EQ(store.Copy(store.spans).size(), 1u);
  EXPECT_EQ(store.Copy(store.spans)[0].TraceID, "0102");
}

TEST(GrpcReceiver, MessageSizeLimit) {
  FakeStore store;
  auto r = startGrpc(&store);
  auto stub = logsStub("127.0.0.1:" + std::to_string(r->port));
  // Five records of 1 MiB each are refused whole, with nothing stored, while three pass, so the
  // receiver's message limit lies between about 3 and 5 MiB.
  EXPECT_EQ(exportLogs(*stub, logsRequest(5, 1 << 20)).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(store.Copy(store.logs).empty());
  EXPECT_TRUE(exportLogs(*stub, logsRequest(3, 1 << 20)).ok());
  EXPECT_EQ(store.Copy(store.logs).size(), 3u);
}

TEST(GrpcReceiver, RefusedRecordsAndSwitchedOffSignals) {
  FakeStore store;
  auto r = startGrpc(&store);
  auto stub = logsStub("127.0.0.1:" + std::to_string(r->port));

  // Only insert number 0 is refused, so one of the three records is rejected and the call still
  // succeeds, reporting that record in partial_success.
  store.refuse = [](int64_t n) { return n == 0; };
  collogs::ExportLogsServiceResponse resp;
  ASSERT_TRUE(exportLogs(*stub, logsRequest(3), &resp).ok());
  EXPECT_EQ(resp.partial_success().rejected_log_records(), 1);
  EXPECT_FALSE(resp.partial_success().error_message().empty());

  // A closing store fails every insert, which becomes retryable UNAVAILABLE; the message counts
  // the records sent and ends with the store's own error text.
  store.closed = true;
  grpc::Status st = exportLogs(*stub, logsRequest(2));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "none of 2 log records could be stored, retry later: store closed");

  // Switched off: OK, nothing stored, even from a closing store.
  store.SetSignals({false, true, true});
  resp.Clear();
  EXPECT_TRUE(exportLogs(*stub, logsRequest(2), &resp).ok());
  EXPECT_FALSE(resp.has_partial_success());
  EXPECT_EQ(store.Copy(store.logs).size(), 2u);
}

// The ingest budget over gRPC: busy is UNAVAILABLE (retryable), a request
// larger than the whole budget RESOURCE_EXHAUSTED.
TEST(GrpcReceiver, IngestBudget) {
  FakeStore store;
  IngestBudget budget(SizeOf(logsRequest(5)).bytes);  // five records fit, six never
  auto r = startGrpc(&store, "127.0.0.1", {}, ReceiverOptions{.budget = &budget});
  auto stub = logsStub("127.0.0.1:" + std::to_string(r->port));
  EXPECT_TRUE(exportLogs(*stub, logsRequest(5)).ok());
  // Holding all but one byte of the budget leaves room for no request, so even a single record is
  // turned away as busy.
  ASSERT_TRUE(budget.TryReserve(budget.capacity() - 1));
  grpc::Status busy = exportLogs(*stub, logsRequest(1));
  EXPECT_EQ(busy.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(busy.error_message().starts_with("ingest budget exhausted: ")) << busy.error_message();
  budget.Release(budget.capacity() - 1);
  // Now the budget is empty, yet six records exceed its whole capacity and can never fit, so the
  // code is not a retryable one.
  grpc::Status large = exportLogs(*stub, logsRequest(6));
  EXPECT_EQ(large.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(store.Copy(store.logs).size(), 5u);
}

// The remote peer is made through the receiver's peer seam: the calls travel
// over loopback, and the token check sees them coming from 192.0.2.10.
TEST(GrpcReceiver, TokenCheckForRemotePeers) {
  FakeStore store;
  storage::IngestSecurity sec;
  sec.RequireAuth = true;
  // The settings keep a digest of the token, while callers send the token itself.
  sec.Token = storage::TokenDigest("tok-123");
  store.SetSecurity(sec);
  // Both receivers share the store: one sees every caller at the overridden remote address, the
  // other sees real loopback peers.
  auto remote_receiver = startGrpc(&store, "127.0.0.1", {}, ReceiverOptions{.peer_ip_override = "192.0.2.10"});
  auto local_receiver = startGrpc(&store);

  auto remote = logsStub("127.0.0.1:" + std::to_string(remote_receiver->port));
  grpc::Status st = exportLogs(*remote, logsRequest(1));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "missing or invalid ingestion token");
  EXPECT_EQ(exportLogs(*remote, logsRequest(1), nullptr, false, "Bearer wrong").error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(store.Copy(store.logs).empty());
  EXPECT_TRUE(exportLogs(*remote, logsRequest(1), nullptr, false, "Bearer tok-123").ok());
  EXPECT_TRUE(exportLogs(*remote, logsRequest(1), nullptr, false, "tok-123").ok());

  // Loopback peers need no token.
  auto local = logsStub("127.0.0.1:" + std::to_string(local_receiver->port));
  EXPECT_TRUE(exportLogs(*local, logsRequest(1)).ok());
  // Three: the two accepted remote calls and the loopback one; the refused calls stored nothing.
  EXPECT_EQ(store.Copy(store.logs).size(), 3u);

  // A change of the setting applies to the next call.
  sec.RequireAuth = false;
  store.SetSecurity(sec);
  EXPECT_TRUE(exportLogs(*remote, logsRequest(1)).ok());
  sec.RequireAuth = true;
  store.SetSecurity(sec);
  EXPECT_EQ(exportLogs(*remote, logsRequest(1)).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(store.Copy(store.logs).size(), 4u);
}

// Opens a TLS connection to the port allowing at most `max_version`.
bool tlsHandshake(int port, int max_version) {
  // Minimum version 0, security level 0 and every cipher let the client offer old protocol
  // versions, so a failed handshake reflects the server's limit; the certificate is not verified
  // since only the version matters. Returns true only when SSL_connect completes, and false if the
  // TCP connect fails.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, 0);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

TEST(GrpcReceiver, Tls) {
  testing::TestCert cert = testing::MakeTestCert();
  FakeStore store;
  store.SetTLSFiles(cert.cert_file, cert.key_file);
  testing::LogCapture logs;
  auto r = startGrpc(&store);
  const std::string port = std::to_string(r->port);

  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = cert.cert_pem;
  // Dialling localhost with the test certificate as the sole root makes the name match the
  // certificate; gzip shows compression works inside TLS too.
  auto secure = logsStub("localhost:" + port, grpc::SslCredentials(opts));
  EXPECT_TRUE(exportLogs(*secure, logsRequest(2), nullptr, /*gzip=*/true).ok());
  EXPECT_EQ(store.Copy(store.logs).size(), 2u);

  auto plain = logsStub("127.0.0.1:" + port);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  collogs::ExportLogsServiceResponse resp;
  // A plaintext client against the TLS port fails within its 5-second deadline and stores nothing.
  EXPECT_FALSE(plain->Export(&ctx, logsRequest(1), &resp).ok());
  EXPECT_EQ(store.Copy(store.logs).size(), 2u);

  // A client capped at TLS 1.2 connects and one capped at 1.1 does not, so the server's floor is
  // 1.2.
  EXPECT_TRUE(tlsHandshake(r->port, TLS1_2_VERSION));
  EXPECT_FALSE(tlsHandshake(r->port, TLS1_1_VERSION));
  EXPECT_TRUE(logs.Has("[OTLP/gRPC] TLS enabled on 127.0.0.1:14317"));
}

TEST(GrpcReceiver, TlsSetupErrorServesNothing) {
  FakeStore store;
  store.SetTLSFiles("/nonexistent/cert.pem", "/nonexistent/key.pem");
  auto lis = netutil::Listen("127.0.0.1:0", false);
  ASSERT_TRUE(lis.has_value());
  // Construction succeeds despite unreadable TLS files; the load error comes back from
  // StartWithListener at once instead of serving.
  auto receiver = NewReceiver("127.0.0.1:1", &store, &store, {}, {}, {});
  auto st = receiver->StartWithListener(std::move(lis->listener));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "ingest TLS: load ingest TLS keypair: open /nonexistent/cert.pem: No such file or directory");
  receiver->Stop(farDeadline());  // nothing to stop
}

TEST(GrpcReceiver, StopWaitsForRunningCallsAndEndsServing) {
  FakeStore store;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Passed as the receiver's LogBroadcaster, this callback signals entered when the export reaches
  // it, then blocks until release, holding that call open inside the receiver.
  auto blocking = [&](const storage::LogEntry&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto r = startGrpc(&store, "127.0.0.1", blocking);
  auto stub = logsStub("127.0.0.1:" + std::to_string(r->port));
  auto call = std::async(std::launch::async, [&] { return exportLogs(*stub, logsRequest(1)); });
  {
    std::unique_lock lock(mu);
    // The predicate guards against spurious wakeups and a notify sent before the wait began; 20
    // seconds bounds a receiver that never calls back.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  auto stopped = std::async(std::launch::async, [&] { r->receiver->Stop(farDeadline()); });
  // 300 ms later Stop must still be waiting on the held call.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(call.get().ok());
  stopped.get();
  EXPECT_EQ(store.Copy(store.logs).size(), 1u);
  ASSERT_EQ(r->result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(r->result.get().has_value());

  // The port is closed once serving ended.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  collogs::ExportLogsServiceResponse resp;
  EXPECT_FALSE(logsStub("127.0.0.1:" + std::to_string(r->port))->Export(&ctx, logsRequest(1), &resp).ok());
  // Destroying Serving stops the receiver a second time through StopReceiver and joins the
  // finished serving thread.
  r.reset();
}

// Past the stop's deadline the calls still running are cancelled and their
// exports stop at the next record; what was answered before is stored.
TEST(GrpcReceiver, StopCancelsWhatIsLeftAtItsDeadline) {
  FakeStore store;
  auto r = startGrpc(&store);
  auto stub = logsStub("127.0.0.1:" + std::to_string(r->port));
  ASSERT_TRUE(exportLogs(*stub, logsRequest(3)).ok());  // answered: must be stored

  // A slow store: the large export would take minutes.
  store.before_insert = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  // At 2 ms per record, 100000 records would need about 200 seconds.
  auto large = std::async(std::launch::async, [&] { return exportLogs(*stub, logsRequest(100000)); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // At least five stored means the three earlier records plus at least two from the large export,
  // so it is known to be running.
  while (store.Copy(store.logs).size() < 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(store.Copy(store.logs).size(), 5u) << "the large export never started";

  testing::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  r->receiver->Stop(started + std::chrono::milliseconds(200));
  // Well before the large export could end by itself (100000 records, 2 ms each).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_FALSE(large.get().ok());
  const size_t stored = store.Copy(store.logs).size();
  EXPECT_LT(stored, 3u + 100000u);
  // The logged count is what the large export managed to queue: everything stored minus the three
  // from the first export.
  EXPECT_TRUE(logs.Has("[OTLP/gRPC] ERROR: Logs export cut short: receiver stopping: the export was cut short after " +
                       std::to_string(stored - 3) + " queued log records"));
  EXPECT_EQ(store.Copy(store.logs)[0].Body, "aaaaa");  // the answered export is stored whole
  EXPECT_EQ(store.Copy(store.logs)[2].Body, "ccccc");
}

TEST(GrpcReceiver, StoppedBeforeStartNeverServes) {
  FakeStore store;
  auto lis = netutil::Listen("127.0.0.1:0", false);
  ASSERT_TRUE(lis.has_value());
  auto receiver = NewReceiver("127.0.0.1:1", &store, nullptr, {}, {}, {});
  // Stop on a receiver that never started must return, and a later StartWithListener returns a
  // success value at once instead of serving.
  receiver->Stop(farDeadline());
  EXPECT_TRUE(receiver->StartWithListener(std::move(lis->listener)).has_value());
}

}  // namespace
}  // namespace skerrywick::otlp
