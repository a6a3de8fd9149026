/*
 * Serves the three OTLP collector services over gRPC on a listener the caller already bound, with
 * its own accept loop feeding connections to gRPC. Each call goes through ExportGrpc::Export in
 * order: token check, sizing from the still-encoded bytes, a budget reservation, protobuf
 * decoding, then the shared export service, whose outcome becomes a gRPC status. Receiver::Impl
 * keeps the server and services under mu_. StartWithListener builds them and blocks in acceptLoop
 * until Stop writes to the wake pipe. Stop waits for the loop to leave and shuts the server down
 * by the deadline; a helper thread sets cancel_ once the deadline passes, so running exports end
 * between records.
 */
#include "otlp/grpc_receiver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "common/log.h"
#include "common/strings.h"
#include "netutil/sys.h"
#include "otlp/auth.h"
#include "otlp/request_size.h"

namespace skerrywick::otlp {
namespace {

using common::Cat;

// Budget refusals are checked first. kBusy and kCancelled are retryable (UNAVAILABLE) and
// kTooLarge is not (RESOURCE_EXHAUSTED). Only when nothing was refused does the outcome's own
// unavailability choose between UNAVAILABLE and OK.
grpc::Status exportStatus(const ExportOutcome& out) {
  switch (out.refusal) {
    case Refusal::kBusy:
    case Refusal::kCancelled:
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, out.refusal_message);
    case Refusal::kTooLarge:
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, out.refusal_message);
    case Refusal::kNone:
      break;
  }
  if (out.Unavailable()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, out.UnavailableMessage());
  return grpc::Status::OK;
}

// One collector service, taking its request undecoded: the token check,
// the ingest budget taken from the encoded request (so that refused requests
// are never decoded), decoding, then the shared export service, which stops
// between records once `cancelled` says so.
template <typename Svc, typename Req, typename Resp>
class ExportGrpc final : public grpc::Service {
 public:
  // Per-signal constants: the full method path registered with gRPC, the noun and title passed
  // into the budget's messages, and the function that sizes a request from its wire bytes.
  struct Signal {
    const char* method;  // "/opentelemetry.proto.collector.logs.v1.LogsService/Export"
    std::string_view what, title;
    std::optional<RequestSize> (*size)(std::string_view wire);
  };
  ExportGrpc(const Signal& sig, Svc svc, IngestBudget* budget, CallAuthCheck auth, CancelFn cancelled)
      : sig_(sig), svc_(std::move(svc)), budget_(budget), auth_(std::move(auth)), cancelled_(std::move(cancelled)) {
    // Registered as a method on raw ByteBuffers rather than generated message types, so the
    // request reaches Export undecoded and can be refused before any parsing; the capture-less
    // lambda receives this service as `self`.
    AddMethod(new grpc::internal::RpcServiceMethod(
        sig_.method, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<ExportGrpc, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](ExportGrpc* self, grpc::ServerContext* ctx, const grpc::ByteBuffer* req, grpc::ByteBuffer* resp) {
              return self->Export(ctx, req, resp);
            },
            this)));
  }

  grpc::Status Export(grpc::ServerContext* ctx, const grpc::ByteBuffer* encoded, grpc::ByteBuffer* reply) {
    // The token check runs before the body is touched, so an unauthenticated call costs no copying
    // or sizing.
    if (grpc::Status st = auth_(ctx); !st.ok()) return st;
    grpc::Slice slice;
    // Joins a possibly fragmented buffer into one contiguous slice; `wire` views into it, so
    // `slice` must outlive every use of `wire`.
    if (!encoded->DumpToSingleSlice(&slice).ok()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "cannot read the request");
    }
    const std::string_view wire(reinterpret_cast<const char*>(slice.begin()), slice.size());
    const grpc::Status malformed(grpc::StatusCode::INVALID_ARGUMENT,
                                 std::string("cannot parse the request: ") + std::string(kInvalidWireFormat));
    // Sizing walks the wire bytes without building the message; a null result means they are not a
    // valid request and gets the same INVALID_ARGUMENT as a failed parse.
    auto size = sig_.size(wire);
    if (!size) return malformed;
    ExportOutcome refused;
    Reservation reservation;
    // Reserving before decoding means a refused request is never decoded; on refusal the message
    // filled in here becomes the status text.
    refused.refusal = ReserveBudget(budget_, *size, sig_.what, sig_.title, &reservation, &refused.refusal_message);
    if (refused.refusal != Refusal::kNone) return exportStatus(refused);
    Req req;
    // On a parse failure the early return destroys `reservation`, whose destructor gives back
    // everything it held.
    if (!req.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) return malformed;
    Resp resp;
    // The service releases the reservation as it queues records and checks cancelled_ between
    // them; whatever is left is released when `reservation` is destroyed on return.
    grpc::Status st = exportStatus(svc_.Export(req, &resp, ExportControl{cancelled_, &reservation}));
    if (!st.ok()) return st;
    grpc::Slice out(resp.SerializeAsString());
    *reply = grpc::ByteBuffer(&out, 1);
    return st;
  }

 private:
  Signal sig_;
  Svc svc_;
  IngestBudget* budget_;
  CallAuthCheck auth_;
  CancelFn cancelled_;
};

using LogsGrpc = ExportGrpc<LogsService, collogs::ExportLogsServiceRequest, collogs::ExportLogsServiceResponse>;
using MetricsGrpc =
    ExportGrpc<MetricsService, colmetrics::ExportMetricsServiceRequest, colmetrics::ExportMetricsServiceResponse>;
using TraceGrpc = ExportGrpc<TraceService, coltrace::ExportTraceServiceRequest, coltrace::ExportTraceServiceResponse>;

// gRPC routes calls by this exact string, so each path must match the OTLP service and method
// names.
const LogsGrpc::Signal kLogsSignal{"/opentelemetry.proto.collector.logs.v1.LogsService/Export", "log records", "Logs",
                                   LogsSizeFromWire};
const MetricsGrpc::Signal kMetricsSignal{"/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
                                         "data points", "Metrics", MetricsSizeFromWire};
const TraceGrpc::Signal kTraceSignal{"/opentelemetry.proto.collector.trace.v1.TraceService/Export", "spans", "Traces",
                                     TracesSizeFromWire};

// Turns %XX escapes with hex digits of either case into bytes and copies a '%' without two hex
// digits as it is; "%5B::1%5D:5" becomes "[::1]:5".
std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Connections handed to gRPC are made close-on-exec and non-blocking, and TCP_NODELAY stops
// Nagle's algorithm from holding back small replies.
void setConnectionOptions(int fd) {
  netutil::SetCloseOnExec(fd);
  netutil::SetNonBlocking(fd, true);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on non-TCP sockets
}

}  // namespace

// The closure owns its own copies of the provider and the override, so it stays valid after the
// caller's values are gone.
CallAuthCheck unaryAuthInterceptor(SecurityProvider provider, std::string peer_ip_override) {
  return [provider = std::move(provider), peer_ip_override = std::move(peer_ip_override)](grpc::ServerContext* ctx) {
    std::string peer = peerAddrFromContext(*ctx);
    // With an override, the peer's IP is replaced and its own port kept; when the peer has no
    // parsable host and port (a unix socket gives an empty string), port "0" is used.
    if (!peer_ip_override.empty()) {
      auto real = netutil::SplitHostPort(peer);
      peer = netutil::JoinHostPort(peer_ip_override, real ? real->port : "0");
    }
    // checkAuth sees the rewritten address, so with an override the token rule is judged against
    // the override IP.
    if (auto st = checkAuth(provider, peer, authHeaderFromMD(*ctx)); !st) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, st.error().message());
    }
    return grpc::Status::OK;
  };
}

std::string authHeaderFromMD(const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  // gRPC metadata keys are lowercase, so this exact lookup finds the header however the client
  // spelled it.
  auto it = md.find("authorization");
  if (it == md.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

std::string peerAddrFromContext(const grpc::ServerContext& ctx) {
  // gRPC names peers as "ipv4:1.2.3.4:5", "ipv6:[::1]:5" (possibly
  // percent-encoded), or "unix:/path".
  std::string peer = ctx.peer();
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (peer.starts_with(scheme)) return percentDecode(std::string_view(peer).substr(scheme.size()));
  }
  // A unix-socket peer has no IP, so it is reported as unknown (empty); any unrecognised form is
  // returned unchanged.
  if (peer.starts_with("unix:")) return "";
  return peer;
}

class Receiver::Impl {
 public:
  Impl(std::string addr, storage::TelemetrySink* db, storage::SettingsView* settings, LogBroadcaster lb,
       TraceBroadcaster tb, MetricsBroadcaster mb, ReceiverOptions options)
      : addr_(std::move(addr)), db_(db), settings_(settings), lb_(std::move(lb)), tb_(std::move(tb)),
        mb_(std::move(mb)), options_(std::move(options)) {
    // The pipe is how Stop wakes acceptLoop out of poll; if it cannot be made, both ends stay -1
    // and StartWithListener refuses to start.
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    for (int fd : wake_) {
      if (fd >= 0) netutil::SetCloseOnExec(fd);
    }
  }
  ~Impl() {
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  common::Status StartWithListener(netutil::Listener lis);
  void Stop(std::chrono::steady_clock::time_point deadline);

 private:
  common::Status acceptLoop(int lfd, grpc::experimental::ExternalConnectionAcceptor* acceptor);

  std::string addr_;
  storage::TelemetrySink* db_;
  storage::SettingsView* settings_;
  LogBroadcaster lb_;
  TraceBroadcaster tb_;
  MetricsBroadcaster mb_;
  ReceiverOptions options_;

  // Set when the stop's deadline has passed: running exports end between records.
  std::atomic<bool> cancel_{false};

  // mu_ guards stopped_, accepting_, server_ and the services; cv_ tells a waiting Stop that
  // accepting_ has dropped.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  // True only while StartWithListener is inside acceptLoop, so Stop can wait for connections to
  // stop flowing into the server before shutting it down.
  bool accepting_ = false;
  int wake_[2] = {-1, -1};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<LogsGrpc> logs_;
  std::unique_ptr<MetricsGrpc> metrics_;
  std::unique_ptr<TraceGrpc> traces_;
};

common::Status Receiver::Impl::StartWithListener(netutil::Listener lis) {
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  {
    std::lock_guard lock(mu_);
    // Starting after Stop, or a second time, does nothing and returns success.
    if (stopped_ || server_) return common::Ok();
    if (wake_[0] < 0) return common::Fail("gRPC receiver: cannot create its wake-up pipe");

    SecurityProvider provider = SecurityFrom(settings_);
    std::shared_ptr<grpc::ServerCredentials> creds;
    if (settings_ != nullptr) {
      auto tls = grpcServerTLSCredentials(settings_->GetIngestSecurity());
      if (!tls) return common::Fail(tls.error().Wrap("ingest TLS"));
      creds = *tls;
      if (creds) common::Log(Cat("[OTLP/gRPC] TLS enabled on ", addr_));
    }
    // When no TLS credentials were produced (no settings, or none configured), the server serves
    // plaintext.
    if (!creds) creds = grpc::InsecureServerCredentials();

    grpc::ServerBuilder builder;
    // Never share a port with another server: a busy port must fail to bind.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // FROM_FD lets this code accept connections itself and pass their descriptors in, so gRPC
    // binds no port of its own; like every builder option it must be set before BuildAndStart.
    acceptor = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);

    SignalsFn signals = SignalsFrom(settings_);
    CallAuthCheck auth = unaryAuthInterceptor(provider, options_.peer_ip_override);
    // All three services and their wrappers get the same budget, so reservations for logs, metrics
    // and traces count against one capacity.
    IngestBudget* budget = options_.budget != nullptr ? options_.budget : &ProcessIngestBudget();
    // A relaxed load suffices: the flag is only polled between records and orders no other data.
    CancelFn cancelled = [this] { return cancel_.load(std::memory_order_relaxed); };
    logs_ = std::make_unique<LogsGrpc>(kLogsSignal, LogsService(db_, lb_, signals, budget), budget, auth, cancelled);
    metrics_ = std::make_unique<MetricsGrpc>(kMetricsSignal, MetricsService(db_, mb_, signals, budget), budget, auth,
                                             cancelled);
    traces_ = std::make_unique<TraceGrpc>(kTraceSignal, TraceService(db_, tb_, signals, budget), budget, auth,
                                          cancelled);
    builder.RegisterService(logs_.get());
    builder.RegisterService(metrics_.get());
    builder.RegisterService(traces_.get());
    server_ = builder.BuildAndStart();
    if (!server_) return common::Fail("gRPC receiver: the server could not be started");
    // Set under the same lock as server_, so a Stop arriving after this point waits for the accept
    // loop to finish.
    accepting_ = true;
  }

  // Runs outside mu_ so that Stop can take the lock and write to the wake pipe.
  common::Status served = acceptLoop(lis.fd(), acceptor.get());
  lis.Close();
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
  }
  // Wakes a Stop that is waiting for accepting_ to drop.
  cv_.notify_all();
  // Serving failed on its own: stop the server here; after `Stop` this waits
  // for its shutdown to finish.
  if (!served) server_->Shutdown();
  // Returns once the server has shut down, whether Stop or the Shutdown just above started it.
  server_->Wait();
  return served;
}

common::Status Receiver::Impl::acceptLoop(int lfd, grpc::experimental::ExternalConnectionAcceptor* acceptor) {
  netutil::SetNonBlocking(lfd, true);
  for (;;) {
    // Waits on the listener and the wake pipe with no timeout, so a readable pipe is the only way
    // Stop ends the loop.
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(Cat("gRPC receiver: poll: ", std::strerror(errno)));
    }
    // The pipe is checked first, so a Stop wins even when a connection is also pending.
    if (fds[1].revents != 0) return common::Ok();  // Stop
    if (fds[0].revents & (POLLERR | POLLNVAL)) return common::Fail("gRPC receiver: the listener failed");
    // The listener is non-blocking, so a wakeup with no connection left shows as EAGAIN and loops
    // back to poll instead of blocking.
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
        // Failures tied to one connection skip that connection and keep serving.
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: back off instead of spinning.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        // Any other accept error ends serving and becomes StartWithListener's result.
        default:
          return common::Fail(Cat("gRPC receiver: accept: ", std::strerror(errno)));
      }
    }
    setConnectionOptions(fd);
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = lfd;
    params.fd = fd;  // gRPC owns the connection from here on
    acceptor->HandleNewConnection(&params);
  }
}

void Receiver::Impl::Stop(std::chrono::steady_clock::time_point deadline) {
  grpc::Server* server = nullptr;
  {
    std::unique_lock lock(mu_);
    // Only the first Stop writes the wake byte; later calls still wait and shut the server down.
    if (!stopped_) {
      stopped_ = true;
      if (wake_[1] >= 0) {
        char b = 1;
        // The byte is never read, so the pipe stays readable and any later poll also returns at
        // once.
        ssize_t ignored = write(wake_[1], &b, 1);
        (void)ignored;
      }
    }
    // Returns immediately when the loop never ran, and then server_ is null unless a start failed
    // after building it.
    cv_.wait(lock, [this] { return !accepting_; });
    server = server_.get();
  }
  if (server == nullptr) return;
  // Graceful until the deadline: refuses new calls and waits for the running
  // ones. Past it gRPC cancels the calls, and the exports still running stop
  // at their next record (what they queued is stored; the exporters retry
  // the calls that were not answered).
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  // The helper sleeps until the deadline and sets cancel_ only if Shutdown has not returned by
  // then; `done` under `m` lets it wake early instead.
  std::thread canceller([&] {
    std::unique_lock lock(m);
    if (!done_cv.wait_until(lock, deadline, [&] { return done; })) cancel_.store(true);
  });
  // Shutdown takes a system_clock deadline, so the remaining steady-clock time is added to the
  // current system time.
  server->Shutdown(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       deadline - std::chrono::steady_clock::now()));
  {
    std::lock_guard lock(m);
    done = true;
  }
  done_cv.notify_all();
  // Joined before returning because the thread refers to locals of this frame.
  canceller.join();
}

Receiver::~Receiver() = default;

common::Status Receiver::StartWithListener(netutil::Listener listener) {
  return impl_->StartWithListener(std::move(listener));
}

void Receiver::Stop(std::chrono::steady_clock::time_point deadline) { impl_->Stop(deadline); }

std::unique_ptr<Receiver> NewReceiver(std::string addr, storage::TelemetrySink* db, storage::SettingsView* settings,
                                      LogBroadcaster logBroadcaster, TraceBroadcaster traceBroadcaster,
                                      MetricsBroadcaster metricsBroadcaster, ReceiverOptions options) {
  // Receiver's constructor is private, so make_unique cannot reach it; this friend constructs it
  // directly.
  std::unique_ptr<Receiver> r(new Receiver());
  r->impl_ = std::make_unique<Receiver::Impl>(std::move(addr), db, settings, std::move(logBroadcaster),
                                              std::move(traceBroadcaster), std::move(metricsBroadcaster),
                                              std::move(options));
  return r;
}

}  // namespace skerrywick::otlp
