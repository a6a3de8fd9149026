// The backend's HTTP JSON API: the server object, its routes, the receiver
// status that start-up reports into it, and the live-event hubs.
//
// Every request passes the tracing layer, the access layer (local clients
// only, but for the remote collectors' routes; access.h), the CORS layer (any
// origin; OPTIONS answers 204 before routing) and the router (router.h). The
// server speaks plain HTTP on a listener that start-up has bound, with a
// thread per connection; live streams hold their thread until the client goes,
// the server stops, or the hubs are closed.
//
// Typical use by the start-up:
//   auto api = api::NewServer(":" + port, api::Stores{.telemetry = db, .settings = db});
//   api->SetDatabasePath(path);
//   std::thread serving([&] { auto st = api->StartWithListener(std::move(l)); ... });
//   ... api->PublishLog(entry) from the receivers ...
//   api->Stop(deadline);  // closes the hubs, then the HTTP server
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "alerts/controller.h"
#include "api/ai_key.h"
#include "api/hub.h"
#include "api/pull_sources.h"
#include "api/responses.h"
#include "api/router.h"
#include "common/error.h"
#include "improvements/ai/analyzer.h"
#include "improvements/engine.h"
#include "netutil/http_server.h"
#include "netutil/listener.h"
#include "pull/controller.h"
#include "storage/records.h"
#include "storage/store.h"

namespace skerrywick::supervisor {
class Control;  // supervisor/control.h
}  // namespace skerrywick::supervisor

namespace skerrywick::api {

using common::Status;

// The program's version and the build's revision label and date.
extern const char* const Version;
extern const char* const Commit;
extern const char* const BuildDate;

using LogHub = Hub<LogEntryResponse>;
using TraceHub = Hub<TraceSummaryResponse>;
using MetricsHub = Hub<MetricStreamResponse>;
using AlertHub = Hub<storage::FiredAlert>;

// The body of GET /api/health. The two error texts are left out when empty.
// `Healthy` is false once the store has failed (it takes no more writes).
struct HealthResponse {
  bool Healthy = true;
  std::string Version;
  int64_t OtlpGrpcPort = 0;
  int64_t OtlpHttpPort = 0;
  bool GrpcReady = false;
  bool HttpReady = false;
  int64_t OtlpGrpcConfiguredPort = 0;
  int64_t OtlpHttpConfiguredPort = 0;
  bool OtlpGrpcPortConflict = false;
  bool OtlpHttpPortConflict = false;
  std::string OtlpGrpcError;
  std::string OtlpHttpError;
  std::string Commit;
  std::string BuildDate;
  std::string DatabasePath;
};
void WriteJson(common::JsonWriter& j, const HealthResponse& v);

// The store's interfaces behind the routes. The start-up hands the one store
// handle for every member; tests hand stand-ins. Each must outlive the server.
struct Stores {
  storage::TelemetryQuerier& telemetry;
  storage::SettingsView& settings;
  // Whether the store still takes writes (health's `healthy`); null: it does.
  storage::StoreHealth* health = nullptr;
  // The alert and dashboard routes answer 500 while theirs is absent (tests
  // of other routes).
  storage::AlertStore* alerts = nullptr;
  storage::DashboardStore* dashboard = nullptr;
  // The collector routes answer 500 while it is absent (tests of other routes).
  storage::CollectorStore* collectors = nullptr;
  // The pull sources of the built-in collector; null in tests of other routes.
  storage::PullSourceStore* pull_sources = nullptr;
  // The settings routes and the retention window; null in tests of other
  // routes (the settings routes then answer 500).
  storage::SettingsStore* settings_store = nullptr;
};

class Server {
 public:
  Server(std::string addr, Stores stores);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listen address given at creation (":0", ":8080", ...).
  const std::string& addr() const { return addr_; }

  // ---- serving ----
  // Serves on the listener until `Stop`; then returns an error recognised as
  // netutil::kErrServerClosed (text "http: Server closed"). Called after
  // `Stop`, it returns that error at once.
  Status StartWithListener(netutil::Listener listener);
  // Options of the HTTP server that `StartWithListener` creates: its time
  // limits, and for tests a peer address that stands for a remote machine.
  // Takes effect at StartWithListener.
  void SetHttpOptions(netutil::ServerOptions options);
  // Closes the hubs (every live stream ends), stops accepting, and waits for
  // active requests until `deadline`. Returns an error recognised as
  // netutil::kErrDeadlineExceeded when requests were still running then.
  Status Stop(std::chrono::steady_clock::time_point deadline);
  // Closes every live-stream queue: each stream handler writes nothing more and
  // ends; later publications go nowhere. `Stop` calls it first.
  void CloseHubs();

  // The whole API as one handler (layers and router); what the HTTP server
  // calls for each request.
  void ServeHTTP(const netutil::HttpRequest& req, netutil::ResponseWriter& w);

  // ---- receiver status (start-up) ----
  void SetDatabasePath(std::string path);
  void SetOtlpGrpcReady(bool ready, int port);
  void SetOtlpHttpReady(bool ready, int port);
  // Not ready, port 0, with the reason. Also for a receiver whose serving
  // thread failed after it had been started.
  void SetOtlpGrpcUnavailable(std::string reason);
  void SetOtlpHttpUnavailable(std::string reason);
  void SetOtlpPortInfo(int grpc_configured, bool grpc_fallback, int http_configured, bool http_fallback);
  HealthResponse Health() const;

  // ---- components handed over while serving (start-up) ----
  // The pull manager; until it is set, changes to pull sources are stored and
  // applied by its first Sync, and probes answer 503.
  void SetPullManager(pull::Controller* manager);
  // The pull sources as views, in the store's order; empty (never failing)
  // when they cannot be read. The local collector's configuration lists them.
  std::vector<PullSourceView> pullSourceViews();
  // The collector supervisor, handed over while the API already serves; the
  // lifecycle routes answer 503 until then. It must outlive the serving.
  void SetSupervisor(supervisor::Control* s) { supervisor_.store(s); }

  // ---- live events (start-up's broadcasters) ----
  // Each hands one event to its hub and returns at once: nothing is built
  // when no client is connected, and a client whose queue is full misses it.
  // Safe from any thread, also after `CloseHubs` (then they do nothing).
  void PublishLog(const storage::LogEntry& entry);
  void PublishSpan(const storage::Span& span);
  void PublishMetric(const storage::MetricPoint& point);
  // The alert engine's callback: each stored alert, as the engine built it.
  void PublishAlert(const storage::FiredAlert& alert);

  // ---- improvements (improvements_routes.cc) ----
  // Makes the provider client of an AI analysis from the key. Unset, the
  // client calls the provider's public endpoint. Tests point it at a
  // stand-in; call before serving.
  using AIClientFactory = std::function<std::unique_ptr<improvements::ai::Client>(const std::string& key)>;
  void SetAIClientFactory(AIClientFactory factory);

  // ---- settings (settings_routes.cc) ----
  // The AI provider's key as the settings route set it; empty when none.
  std::string AIKey() const { return ai_key_.Get(); }
  // The retention window in hours: the `retention_days` setting times 24,
  // read anew on every call. Fails when the setting cannot be read or its
  // value is not a whole number of days from 0 to 3650, so that no sweep runs
  // on a guessed window. 0 means everything is past the window.
  common::Result<int64_t> EffectiveRetention();

  const std::shared_ptr<LogHub>& logHub() const { return log_hub_; }
  const std::shared_ptr<TraceHub>& traceHub() const { return trace_hub_; }
  const std::shared_ptr<MetricsHub>& metricsHub() const { return metrics_hub_; }
  const std::shared_ptr<AlertHub>& alertHub() const { return alert_hub_; }

  // ---- components (start-up) ----
  // Attaches the alert engine, whose state the rule list reports. The
  // engine must outlive the server's requests.
  void SetAlertEngine(alerts::AlertController* engine);
  // Attaches the improvements engine whose latest report the improvements
  // routes serve and whose findings the dashboard summary counts; until then
  // they answer the empty report. The engine must outlive the server's
  // requests.
  void SetImprovements(improvements::Engine* engine);

 private:
  void registerRoutes();
  void route(const char* method, const char* pattern,
             void (Server::*handler)(const Request&, netutil::ResponseWriter&));
  void tracingMiddleware(const netutil::HttpRequest& req, netutil::ResponseWriter& w);
  void accessMiddleware(const netutil::HttpRequest& req, netutil::ResponseWriter& w);  // access.cc
  void corsMiddleware(const netutil::HttpRequest& req, netutil::ResponseWriter& w);

  // Health (server.cc).
  void handleHealth(const Request& req, netutil::ResponseWriter& w);
  // Live streams (streams.cc).
  void handleLogsStream(const Request& req, netutil::ResponseWriter& w);
  void handleMetricsStream(const Request& req, netutil::ResponseWriter& w);
  void handleTracesStream(const Request& req, netutil::ResponseWriter& w);
  // Telemetry queries and storage (telemetry_routes.cc).
  void handleQueryLogs(const Request& req, netutil::ResponseWriter& w);
  void handleGetLogServices(const Request& req, netutil::ResponseWriter& w);
  void handleQueryMetrics(const Request& req, netutil::ResponseWriter& w);
  void handleGetMetricNames(const Request& req, netutil::ResponseWriter& w);
  void handleQueryTraces(const Request& req, netutil::ResponseWriter& w);
  void handleGetTrace(const Request& req, netutil::ResponseWriter& w);
  void handleCleanup(const Request& req, netutil::ResponseWriter& w);
  void handleStorageStats(const Request& req, netutil::ResponseWriter& w);
  // Dashboard views (dashboard_routes.cc).
  void handleDashboardVolume(const Request& req, netutil::ResponseWriter& w);
  void handleDashboardServices(const Request& req, netutil::ResponseWriter& w);
  void handleDashboardSummary(const Request& req, netutil::ResponseWriter& w);
  // The improvements figures of the summary: none available while no engine
  // is attached.
  storage::ImprovementsStat improvementsStat() const;
  // Alert rules, fired alerts and their live stream (alert_routes.cc).
  void handleGetAlertRules(const Request& req, netutil::ResponseWriter& w);
  void handleCreateAlertRule(const Request& req, netutil::ResponseWriter& w);
  void handleGetAlertRule(const Request& req, netutil::ResponseWriter& w);
  void handleUpdateAlertRule(const Request& req, netutil::ResponseWriter& w);
  void handleDeleteAlertRule(const Request& req, netutil::ResponseWriter& w);
  void handleGetFiredAlerts(const Request& req, netutil::ResponseWriter& w);
  void handleAcknowledgeAlert(const Request& req, netutil::ResponseWriter& w);
  void handleAcknowledgeAllAlerts(const Request& req, netutil::ResponseWriter& w);
  void handleGetUnacknowledgedCount(const Request& req, netutil::ResponseWriter& w);
  void handleAlertsStream(const Request& req, netutil::ResponseWriter& w);  // streams.cc
  // The attached engine, or none.
  alerts::AlertController* alertController() const;
  // Whether the engine evaluates; true while none is attached.
  bool alertsActive() const;
  // Improvements (improvements_routes.cc).
  void handleImprovements(const Request& req, netutil::ResponseWriter& w);
  void handleImprovementsMetricHealth(const Request& req, netutil::ResponseWriter& w);
  void handleImprovementsAI(const Request& req, netutil::ResponseWriter& w);
  void handleImprovementAction(const Request& req, netutil::ResponseWriter& w);
  // The create_alert action: a log rule on ERROR unless an enabled one exists.
  void createAlertFromFinding(netutil::ResponseWriter& w, const std::string& title);
  // The attached engine, or none.
  improvements::Engine* improvementsEngine() const;
  std::shared_ptr<const improvements::Report> improvementsReport() const;
  // Settings and the AI key (settings_routes.cc).
  void handleGetSettings(const Request& req, netutil::ResponseWriter& w);
  void handleUpdateSettings(const Request& req, netutil::ResponseWriter& w);
  void handleGetSetting(const Request& req, netutil::ResponseWriter& w);
  void handleGetAIKeyStatus(const Request& req, netutil::ResponseWriter& w);
  void handleSetAIKey(const Request& req, netutil::ResponseWriter& w);
  void handleDeleteAIKey(const Request& req, netutil::ResponseWriter& w);
  // Collectors (collector_routes.cc).
  void handleGetCollectors(const Request& req, netutil::ResponseWriter& w);
  void handleCreateCollector(const Request& req, netutil::ResponseWriter& w);
  void handleCollectorMap(const Request& req, netutil::ResponseWriter& w);
  void handleGetCollector(const Request& req, netutil::ResponseWriter& w);
  void handleUpdateCollector(const Request& req, netutil::ResponseWriter& w);
  void handleDeleteCollector(const Request& req, netutil::ResponseWriter& w);
  void handleStartCollector(const Request& req, netutil::ResponseWriter& w);
  void handleStopCollector(const Request& req, netutil::ResponseWriter& w);
  void handleRestartCollector(const Request& req, netutil::ResponseWriter& w);
  void handleRegisterCollector(const Request& req, netutil::ResponseWriter& w);
  void handleHeartbeatCollector(const Request& req, netutil::ResponseWriter& w);
  void lifecycleAction(const Request& req, netutil::ResponseWriter& w,
                       Status (supervisor::Control::*action)(const std::string&));
  // Pull sources of the built-in collector (pull_source_routes.cc).
  void handleListPullSources(const Request& req, netutil::ResponseWriter& w);
  void handleCreatePullSource(const Request& req, netutil::ResponseWriter& w);
  void handleProbePullSource(const Request& req, netutil::ResponseWriter& w);
  void handleUpdatePullSource(const Request& req, netutil::ResponseWriter& w);
  void handleDeletePullSource(const Request& req, netutil::ResponseWriter& w);
  void syncPullManager();

  const std::string addr_;
  Stores stores_;
  Router router_;

  std::shared_ptr<LogHub> log_hub_ = std::make_shared<LogHub>();
  std::shared_ptr<TraceHub> trace_hub_ = std::make_shared<TraceHub>();
  std::shared_ptr<MetricsHub> metrics_hub_ = std::make_shared<MetricsHub>();
  std::shared_ptr<AlertHub> alert_hub_ = std::make_shared<AlertHub>();

  std::atomic<supervisor::Control*> supervisor_{nullptr};

  // Receiver status, the database path, the alert and improvements engines.
  mutable std::shared_mutex mu_;
  alerts::AlertController* alert_engine_ = nullptr;
  improvements::Engine* improvements_ = nullptr;
  bool grpc_ready_ = false;
  bool http_ready_ = false;
  int otlp_grpc_port_ = 0;
  int otlp_http_port_ = 0;
  int otlp_grpc_configured_ = 0;
  int otlp_http_configured_ = 0;
  bool otlp_grpc_fallback_ = false;
  bool otlp_http_fallback_ = false;
  std::string otlp_grpc_error_;
  std::string otlp_http_error_;
  std::string database_path_;

  AIKeyStore ai_key_;
  AIClientFactory ai_client_factory_;  // set before serving
  std::mutex create_alert_mu_;         // one create_alert at a time
  std::atomic<pull::Controller*> pull_{nullptr};

  // The HTTP server once serving has begun.
  std::mutex serve_mu_;
  std::shared_ptr<netutil::HttpServer> http_;
  netutil::ServerOptions http_options_;
  bool stopped_ = false;
};

// Builds the server with its (empty) hubs and its routes.
std::unique_ptr<Server> NewServer(std::string addr, Stores stores);

}  // namespace skerrywick::api
