/*
 * Implements the API server's lifecycle and health reporting. The constructor fills the router
 * with every route, each a lambda that calls a member handler on this object. A request goes from
 * the HTTP server's callback into ServeHTTP, then tracingMiddleware, accessMiddleware,
 * corsMiddleware and finally the router. StartWithListener and Stop coordinate through serve_mu_
 * and the stopped_ flag, so a Stop that comes first makes a later start fail at once. The receiver
 * setters write under the exclusive side of mu_, and Health reads a snapshot of that status under
 * its shared side.
 */
#include "api/server.h"

#include <utility>

#include "api/access.h"
#include "api/reply.h"
#include "common/log.h"
#include "common/strings.h"
#include "telemetry/telemetry.h"

#ifndef SKERRYWICK_COMMIT
// Used when the build defines no commit label; Health reports it unchanged, as it does the build
// date below.
#define SKERRYWICK_COMMIT "dev"
#endif
#ifndef SKERRYWICK_BUILD_DATE
#define SKERRYWICK_BUILD_DATE "unknown"
#endif

namespace skerrywick::api {

const char* const Version = "0.2.0";
const char* const Commit = SKERRYWICK_COMMIT;
const char* const BuildDate = SKERRYWICK_BUILD_DATE;

// Keys are written in this fixed order. The two error keys appear only when their text is
// non-empty, so a receiver that never failed leaves no error field in the body.
void WriteJson(common::JsonWriter& j, const HealthResponse& v) {
  j.BeginObject();
  j.Key("healthy").Bool(v.Healthy);
  j.Key("version").String(v.Version);
  j.Key("otlpGrpcPort").Int(v.OtlpGrpcPort);
  j.Key("otlpHttpPort").Int(v.OtlpHttpPort);
  j.Key("grpcReady").Bool(v.GrpcReady);
  j.Key("httpReady").Bool(v.HttpReady);
  j.Key("otlpGrpcConfiguredPort").Int(v.OtlpGrpcConfiguredPort);
  j.Key("otlpHttpConfiguredPort").Int(v.OtlpHttpConfiguredPort);
  j.Key("otlpGrpcPortConflict").Bool(v.OtlpGrpcPortConflict);
  j.Key("otlpHttpPortConflict").Bool(v.OtlpHttpPortConflict);
  if (!v.OtlpGrpcError.empty()) j.Key("otlpGrpcError").String(v.OtlpGrpcError);
  if (!v.OtlpHttpError.empty()) j.Key("otlpHttpError").String(v.OtlpHttpError);
  j.Key("commit").String(v.Commit);
  j.Key("buildDate").String(v.BuildDate);
  j.Key("databasePath").String(v.DatabasePath);
  j.EndObject();
}

// Routes are registered here, so the router is complete before StartWithListener can serve.
// Copying Stores keeps its references and pointers aimed at the same store objects.
Server::Server(std::string addr, Stores stores)
    : addr_(std::move(addr)), stores_(stores) {
  registerRoutes();
}

// CloseHubs runs here as well as in Stop, so a server destroyed without Stop still ends its live
// streams.
Server::~Server() { CloseHubs(); }

std::unique_ptr<Server> NewServer(std::string addr, Stores stores) {
  return std::make_unique<Server>(std::move(addr), stores);
}

// The lambda captures this, so every handler runs on this server. Registering the same method and
// pattern twice aborts inside Router::Handle.
void Server::route(const char* method, const char* pattern,
                   void (Server::*handler)(const Request&, netutil::ResponseWriter&)) {
  router_.Handle(method, pattern,
                 [this, handler](const Request& req, netutil::ResponseWriter& w) { (this->*handler)(req, w); });
}

// The API's route table, in registration order. Routes of components that
// are not part of this build yet join here, one line each.
void Server::registerRoutes() {
  route("GET", "/api/health", &Server::handleHealth);
  route("GET", "/api/logs", &Server::handleQueryLogs);
  route("GET", "/api/logs/services", &Server::handleGetLogServices);
  route("GET", "/api/logs/stream", &Server::handleLogsStream);
  route("GET", "/api/metrics", &Server::handleQueryMetrics);
  route("GET", "/api/metrics/names", &Server::handleGetMetricNames);
  route("GET", "/api/metrics/stream", &Server::handleMetricsStream);
  route("GET", "/api/traces", &Server::handleQueryTraces);
  route("GET", "/api/traces/stream", &Server::handleTracesStream);
  // The literal /api/traces/stream above also fits this pattern. Because the router prefers the
  // literal, a GET for the trace id "stream" reaches the stream handler, not this one.
  route("GET", "/api/traces/{traceId}", &Server::handleGetTrace);
  route("POST", "/api/cleanup", &Server::handleCleanup);
  route("GET", "/api/storage/stats", &Server::handleStorageStats);
  route("GET", "/api/dashboard/volume", &Server::handleDashboardVolume);
  route("GET", "/api/dashboard/services", &Server::handleDashboardServices);
  route("GET", "/api/dashboard/summary", &Server::handleDashboardSummary);
  route("GET", "/api/alerts/rules", &Server::handleGetAlertRules);
  route("POST", "/api/alerts/rules", &Server::handleCreateAlertRule);
  route("GET", "/api/alerts/rules/{id}", &Server::handleGetAlertRule);
  route("PUT", "/api/alerts/rules/{id}", &Server::handleUpdateAlertRule);
  route("DELETE", "/api/alerts/rules/{id}", &Server::handleDeleteAlertRule);
  route("GET", "/api/alerts", &Server::handleGetFiredAlerts);
  route("POST", "/api/alerts/{id}/acknowledge", &Server::handleAcknowledgeAlert);
  // This has three segments while /api/alerts/{id}/acknowledge has four, so the two never compete.
  route("POST", "/api/alerts/acknowledge-all", &Server::handleAcknowledgeAllAlerts);
  route("GET", "/api/alerts/unacknowledged/count", &Server::handleGetUnacknowledgedCount);
  route("GET", "/api/alerts/stream", &Server::handleAlertsStream);
  route("GET", "/api/collectors", &Server::handleGetCollectors);
  route("POST", "/api/collectors", &Server::handleCreateCollector);
  // GET /api/collectors/map wins over GET /api/collectors/{id} below because the literal segment
  // is more specific.
  route("GET", "/api/collectors/map", &Server::handleCollectorMap);
  route("GET", "/api/collectors/{id}", &Server::handleGetCollector);
  route("PUT", "/api/collectors/{id}", &Server::handleUpdateCollector);
  route("DELETE", "/api/collectors/{id}", &Server::handleDeleteCollector);
  route("POST", "/api/collectors/{id}/start", &Server::handleStartCollector);
  route("POST", "/api/collectors/{id}/stop", &Server::handleStopCollector);
  route("POST", "/api/collectors/{id}/restart", &Server::handleRestartCollector);
  route("GET", "/api/collectors/{id}/sources", &Server::handleListPullSources);
  route("POST", "/api/collectors/{id}/sources", &Server::handleCreatePullSource);
  route("POST", "/api/collectors/{id}/sources/probe", &Server::handleProbePullSource);
  route("PUT", "/api/collectors/{id}/sources/{sourceId}", &Server::handleUpdatePullSource);
  route("DELETE", "/api/collectors/{id}/sources/{sourceId}", &Server::handleDeletePullSource);
  route("POST", "/api/collectors/register", &Server::handleRegisterCollector);
  route("POST", "/api/collectors/{id}/heartbeat", &Server::handleHeartbeatCollector);
}

void Server::ServeHTTP(const netutil::HttpRequest& req, netutil::ResponseWriter& w) { tracingMiddleware(req, w); }

// One span per request when self-telemetry has a tracer; it never has one in
// this backend, so requests pass straight on.
void Server::tracingMiddleware(const netutil::HttpRequest& req, netutil::ResponseWriter& w) {
  telemetry::SpanFactory* tracer = telemetry::Tracer();
  if (tracer == nullptr) {
    accessMiddleware(req, w);
    return;
  }
  // The span is named from the method and path, for example "GET /api/health". It ends only after
  // the whole chain returns, so a live stream's span lasts as long as the stream.
  auto span = tracer->Start(common::Cat(req.method, " ", req.path));
  accessMiddleware(req, w);
  span->End();
}

void Server::corsMiddleware(const netutil::HttpRequest& req, netutil::ResponseWriter& w) {
  // Headers are set before the method check, so the 204 preflight and every routed response carry
  // them.
  setCORSHeaders(w);
  if (req.method == "OPTIONS") {
    (void)w.Write(204, "");
    return;
  }
  router_.Serve(req, w);
}

// The HTTP server is created under serve_mu_, but Serve runs outside the lock because it blocks
// until shutdown; holding the lock would keep Stop from ever reading http_.
Status Server::StartWithListener(netutil::Listener listener) {
  std::shared_ptr<netutil::HttpServer> http;
  {
    std::lock_guard lock(serve_mu_);
    // A Stop before any start makes this fail at once; a second start while serving gets "already
    // serving".
    if (stopped_) return common::Fail(netutil::kErrServerClosed);
    if (http_) return common::Fail("http: server already serving");
    auto created = netutil::HttpServer::Create(
        [this](const netutil::HttpRequest& req, netutil::ResponseWriter& w) { ServeHTTP(req, w); }, http_options_);
    if (!created) return common::Fail(created.error());
    http_ = std::move(*created);
    http = http_;
  }
  return http->Serve(std::move(listener));
}

void Server::SetHttpOptions(netutil::ServerOptions options) {
  std::lock_guard lock(serve_mu_);
  http_options_ = std::move(options);
}

Status Server::Stop(std::chrono::steady_clock::time_point deadline) {
  // Hubs close first so that live streams end and their requests finish. Otherwise Shutdown would
  // wait on them until the deadline.
  CloseHubs();
  std::shared_ptr<netutil::HttpServer> http;
  {
    std::lock_guard lock(serve_mu_);
    // Set even when serving never began, so a later StartWithListener is refused.
    stopped_ = true;
    http = http_;
  }
  // Never started: nothing to shut down, so the result is success.
  if (!http) return common::Ok();
  return http->Shutdown(deadline);
}

void Server::CloseHubs() {
  log_hub_->Close();
  trace_hub_->Close();
  metrics_hub_->Close();
  alert_hub_->Close();
}

// ---- receiver status ----

void Server::SetDatabasePath(std::string path) {
  std::unique_lock lock(mu_);
  database_path_ = std::move(path);
}

void Server::SetOtlpGrpcReady(bool ready, int port) {
  std::unique_lock lock(mu_);
  grpc_ready_ = ready;
  otlp_grpc_port_ = port;
}

void Server::SetOtlpHttpReady(bool ready, int port) {
  std::unique_lock lock(mu_);
  http_ready_ = ready;
  otlp_http_port_ = port;
}

// Clears readiness and the port. The reason stays in place through a later SetOtlpGrpcReady, which
// changes only readiness and the port.
void Server::SetOtlpGrpcUnavailable(std::string reason) {
  std::unique_lock lock(mu_);
  grpc_ready_ = false;
  otlp_grpc_port_ = 0;
  otlp_grpc_error_ = std::move(reason);
}

void Server::SetOtlpHttpUnavailable(std::string reason) {
  std::unique_lock lock(mu_);
  http_ready_ = false;
  otlp_http_port_ = 0;
  otlp_http_error_ = std::move(reason);
}

// The fallback flags surface in Health as the PortConflict fields.
void Server::SetOtlpPortInfo(int grpc_configured, bool grpc_fallback, int http_configured, bool http_fallback) {
  std::unique_lock lock(mu_);
  otlp_grpc_configured_ = grpc_configured;
  otlp_grpc_fallback_ = grpc_fallback;
  otlp_http_configured_ = http_configured;
  otlp_http_fallback_ = http_fallback;
}

HealthResponse Server::Health() const {
  // The store is asked before mu_ is taken, so its call never runs under the status lock. A null
  // health pointer counts as healthy.
  const bool store_failed = stores_.health != nullptr && stores_.health->Failed();
  std::shared_lock lock(mu_);
  // The response is built while the shared lock is still held, so every field comes from one
  // consistent snapshot of the status.
  return HealthResponse{
      .Healthy = !store_failed,
      .Version = Version,
      .OtlpGrpcPort = otlp_grpc_port_,
      .OtlpHttpPort = otlp_http_port_,
      .GrpcReady = grpc_ready_,
      .HttpReady = http_ready_,
      .OtlpGrpcConfiguredPort = otlp_grpc_configured_,
      .OtlpHttpConfiguredPort = otlp_http_configured_,
      .OtlpGrpcPortConflict = otlp_grpc_fallback_,
      .OtlpHttpPortConflict = otlp_http_fallback_,
      .OtlpGrpcError = otlp_grpc_error_,
      .OtlpHttpError = otlp_http_error_,
      .Commit = Commit,
      .BuildDate = BuildDate,
      .DatabasePath = database_path_,
  };
}

// The request is not read; the body is always the current Health snapshot.
void Server::handleHealth(const Request&, netutil::ResponseWriter& w) { writeJSON(w, Health()); }

}  // namespace skerrywick::api
