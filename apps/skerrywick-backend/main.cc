// skerrywick-backend: opens the store, serves the API and the OTLP receivers,
// and runs until SIGINT or SIGTERM, then shuts everything down in order.
//
// Configuration comes from environment variables read once at start; the
// program takes no command-line options.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alerts/engine.h"
#include "api/server.h"
#include "common/context.h"
#include "common/env.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/path.h"
#include "discovery/port_file.h"
#include "netutil/http_server.h"
#include "netutil/listener.h"
#include "netutil/sys.h"
#include "otlp/bind.h"
#include "otlp/grpc_receiver.h"
#include "otlp/http_receiver.h"
#include "pull/manager.h"
#include "storage/compaction.h"
#include "storage/db.h"
#include "supervisor/autostart.h"
#include "supervisor/supervisor.h"
#include "telemetry/telemetry.h"

namespace skerrywick {
namespace {

using common::Cat;
using common::Log;
using namespace std::chrono_literals;

constexpr auto kRetentionInitialDelay = 60s;
constexpr auto kRetentionInterval = 1h;
constexpr auto kParentPoll = 1s;
constexpr auto kAlertInterval = 30s;

[[noreturn]] void Fatal(const std::string& line) {
  Log(line);
  std::fflush(nullptr);
  std::_Exit(1);
}

// When SKERRYWICK_EXIT_WITH_PARENT is "1", a thread polls the parent process id
// once a second and sends SIGTERM to this process when the parent has gone.
void watchParentExit() {
  auto v = common::LookupEnv("SKERRYWICK_EXIT_WITH_PARENT");
  if (!v || *v != "1") return;
  pid_t parent = getppid();
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(kParentPoll);
      if (getppid() != parent) {
        Log(Cat("parent process ", static_cast<int64_t>(parent), " exited; shutting down"));
        kill(getpid(), SIGTERM);
        return;
      }
    }
  }).detach();
}

// Sweeps telemetry older than the retention window (the retention_days
// setting, read at every sweep): first after a minute, then every hour, until
// the context ends.
std::thread startRetentionLoop(const common::Context& ctx, storage::DB& db) {
  return std::thread([&ctx, &db] {
    if (!ctx.WaitFor(kRetentionInitialDelay)) return;
    for (;;) {
      int64_t hours = db.RetentionDays() * 24;
      auto res = db.EnforceRetentionHours(hours);
      if (!res) {
        Log(Cat("retention: sweep failed: ", res.error().message()));
      } else if (res->Logs + res->Metrics + res->Spans > 0) {
        Log(Cat("retention: pruned ", res->Logs, " logs, ", res->Metrics, " metrics, ", res->Spans,
                " spans (window=", hours, " hours)"));
      }
      if (!ctx.WaitFor(kRetentionInterval)) return;
    }
  });
}

// The alert engine's interval: 30 seconds, or SKERRYWICK_ALERT_INTERVAL when
// it holds a positive duration ("500ms", "10s"; for tests and development).
std::chrono::nanoseconds alertInterval() {
  auto text = common::NonEmptyEnv("SKERRYWICK_ALERT_INTERVAL");
  if (!text) return kAlertInterval;
  auto d = common::ParseDuration(*text);
  if (!d || d->count() <= 0) {
    Log(Cat("Warning: ignoring SKERRYWICK_ALERT_INTERVAL=", common::Quote(*text), "; using 30s"));
    return kAlertInterval;
  }
  return *d;
}

int Run() {
  // The root context and the signal queue. SIGINT and SIGTERM are blocked in
  // every thread (threads inherit the mask) and taken by sigwait below, so
  // only the first one is acted on and later ones stay pending.
  common::Context root;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  watchParentExit();

  // Many clients at once must not run the servers out of descriptors.
  if (auto lim = netutil::RaiseOpenFileLimit(); !lim) {
    Log(Cat("Warning: failed to raise the open file limit: ", lim.error().message()));
  }

  bool telemetry_ok = true;
  if (auto st = telemetry::Init(telemetry::Config{.Endpoint = "127.0.0.1:14317", .Enabled = false}); !st) {
    Log(Cat("Warning: Failed to initialize telemetry: ", st.error().message()));
    telemetry_ok = false;
  }

  auto db_path = storage::EnsureDBPath();
  if (!db_path) Fatal(Cat("Failed to resolve database path: ", db_path.error().message()));

  auto reclaimed = storage::CompactIfBloated(*db_path, [](std::string_view line) { Log(line); });
  if (!reclaimed) {
    Log(Cat("Storage compaction skipped: ", reclaimed.error().message()));
  } else if (*reclaimed > 0) {
    Log(Cat("Storage compaction reclaimed ", *reclaimed, " bytes"));
  }

  auto opened = storage::DB::New(*db_path);
  if (!opened) Fatal(Cat("Failed to initialize database: ", opened.error().message()));
  std::unique_ptr<storage::DB> db = std::move(*opened);
  Log(Cat("Database initialized at: ", *db_path));
  // No collector process of an earlier run is supervised any more, whatever
  // statuses an unclean end left behind.
  if (auto reset = db->ResetStaleCollectorStatuses(); !reset) {
    Log(Cat("Warning: failed to reset collector statuses: ", reset.error().message()));
  }

  // Components handed to the API while it serves; they outlive its requests.
  std::unique_ptr<pull::Manager> pull_manager;

  // The API: built over the store, bound without fallback, announced through
  // the port file, then serving on its own thread while start-up goes on.
  std::string api_addr = ":" + common::NonEmptyEnv("HTTP_API_PORT").value_or("0");
  std::unique_ptr<api::Server> api =
      api::NewServer(api_addr, api::Stores{.telemetry = *db,
                                           .settings = *db,
                                           .health = db.get(),
                                           .alerts = db.get(),
                                           .dashboard = db.get(),
                                           .collectors = db.get(),
                                           .pull_sources = db.get()});
  api->SetDatabasePath(*db_path);
  auto api_listen = netutil::Listen(api_addr, false);
  if (!api_listen) Fatal(Cat("Failed to listen on HTTP API port: ", api_listen.error().message()));
  Log(Cat("HTTP API server listening on :", api_listen->port));

  const std::string data_dir = common::DirOf(*db_path);
  bool port_file_written = true;
  if (auto st = discovery::WritePortFile(data_dir, api_listen->port); !st) {
    Log(Cat("Warning: failed to write API port file: ", st.error().message()));
    port_file_written = false;
  }

  std::thread api_thread([&api, listener = std::move(api_listen->listener)]() mutable {
    auto st = api->StartWithListener(std::move(listener));
    if (!st && !st.error().Is(netutil::kErrServerClosed)) Log(Cat("HTTP API server error: ", st.error().message()));
  });

  // Live streams: every accepted record is offered to the API's hubs on the
  // ingesting thread; publishing never blocks.
  auto logBroadcaster = [&api](const storage::LogEntry& e) { api->PublishLog(e); };
  auto traceBroadcaster = [&api](const storage::Span& s) { api->PublishSpan(s); };
  auto metricBroadcaster = [&api](const storage::MetricPoint& p) { api->PublishMetric(p); };

  // The OTLP receivers. A receiver that cannot bind stays off for the run and
  // is reported by the health answer; the backend goes on without it. A
  // receiver is shown ready before its serving thread starts, so that a
  // serving thread that fails (at once or later) is reported the same way.
  const std::string otlp_host = otlp::otlpBindHost();
  const std::string grpc_addr = otlp::getOtlpGrpcPort();
  const std::string http_addr = otlp::getOtlpHttpPort();
  std::unique_ptr<otlp::Receiver> grpc_receiver;
  std::thread grpc_thread;
  bool grpc_fallback = false;
  int grpc_bound_port = 0;
  if (auto bound = otlp::bindIngestListener("OTLP gRPC receiver", grpc_addr); !bound) {
    Log(Cat("ERROR: OTLP gRPC receiver unavailable: ", bound.error().message()));
    api->SetOtlpGrpcUnavailable(bound.error().message());
  } else {
    grpc_fallback = bound->fallback;
    grpc_bound_port = bound->port;
    grpc_receiver = otlp::NewReceiver(grpc_addr, db.get(), db.get(), logBroadcaster, traceBroadcaster, metricBroadcaster);
    grpc_thread = otlp::startServingThread(
        [&] {
          Log(Cat("OTLP gRPC receiver listening on ", otlp_host, ":", grpc_bound_port));
          api->SetOtlpGrpcReady(true, grpc_bound_port);
        },
        [&grpc_receiver, listener = std::move(bound->listener)]() mutable {
          return grpc_receiver->StartWithListener(std::move(listener));
        },
        [&api](const common::Error& err) {
          Log(Cat("OTLP gRPC receiver error: ", err.message()));
          api->SetOtlpGrpcUnavailable(err.message());
        });
  }

  std::unique_ptr<otlp::HTTPReceiver> http_receiver;
  std::thread http_thread;
  bool http_fallback = false;
  if (auto bound = otlp::bindIngestListener("OTLP HTTP receiver", http_addr); !bound) {
    Log(Cat("ERROR: OTLP HTTP receiver unavailable: ", bound.error().message()));
    api->SetOtlpHttpUnavailable(bound.error().message());
  } else {
    http_fallback = bound->fallback;
    int port = bound->port;
    http_receiver =
        otlp::NewHTTPReceiver(http_addr, db.get(), db.get(), logBroadcaster, traceBroadcaster, metricBroadcaster);
    http_thread = otlp::startServingThread(
        [&] {
          Log(Cat("OTLP HTTP receiver listening on ", otlp_host, ":", port));
          api->SetOtlpHttpReady(true, port);
        },
        [&http_receiver, listener = std::move(bound->listener)]() mutable -> common::Status {
          auto st = http_receiver->StartWithListener(std::move(listener));
          if (!st && st.error().Is(netutil::kErrServerClosed)) return common::Ok();
          return st;
        },
        [&api](const common::Error& err) {
          Log(Cat("OTLP HTTP receiver error: ", err.message()));
          api->SetOtlpHttpUnavailable(err.message());
        });
  }

  api->SetOtlpPortInfo(netutil::ParsePort(grpc_addr), grpc_fallback, netutil::ParsePort(http_addr), http_fallback);
  otlp::warnIfInsecureExposure(otlp_host, db->GetIngestSecurity());

  // The collector supervisor: collectors send to the gRPC receiver (its
  // configured port when it could not bind). Collectors marked autoStart
  // start on threads of their own.
  auto collectors = supervisor::New(
      *db, supervisor::Options{
               .Binary = common::NonEmptyEnv("SKERRYWICK_COLLECTOR_BINARY").value_or("skerrywick-collector"),
               .ConfigDir = common::NonEmptyEnv("SKERRYWICK_COLLECTOR_CONFIG_DIR").value_or("collector/configs"),
               .OTLPEndpoint = supervisor::collectorOTLPEndpoint(
                   otlp_host, grpc_receiver ? grpc_bound_port : netutil::ParsePort(grpc_addr)),
           });
  api->SetSupervisor(collectors.get());
  std::vector<std::jthread> auto_starts =
      supervisor::autoStartCollectors([&db] { return db->ListCollectors(); }, *collectors);

  // Pull sources: one runner per enabled source, storing into the store and
  // publishing on the live streams (traces are never pulled).
  pull_manager = pull::New(*db, *db, pull::Broadcasters{.Log = logBroadcaster, .Metric = metricBroadcaster});
  api->SetPullManager(pull_manager.get());
  if (auto st = pull_manager->Sync(); !st) {
    Log(Cat("Warning: failed to start pull sources: ", st.error().message()));
  } else if (int n = pull_manager->RunningCount(); n > 0) {
    Log(Cat("Pull sources started: ", n, " running"));
  }

  // Alerting: the default rules, then the engine, whose alerts go to the
  // API's live alert stream.
  if (auto st = db->SeedDefaultRules(); !st) {
    Log(Cat("Warning: Failed to seed default alert rules: ", st.error().message()));
  }
  alerts::Engine alert_engine(*db, {.interval = alertInterval(),
                                    .on_fire = [&api](const storage::FiredAlert& a) { api->PublishAlert(a); }});
  alert_engine.Bind(root);
  api->SetAlertEngine(&alert_engine);
  alert_engine.SetActive(true);
  Log("Alert evaluation engine started");

  // The improvements engine joins here.

  std::thread retention = startRetentionLoop(root, *db);
  Log("Retention enforcement loop started");

  int sig = 0;
  sigwait(&signals, &sig);

  Log("Shutting down...");

  // One deadline for the three servers: past it the gRPC receiver cancels the
  // calls still running, the HTTP servers cut their connections.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  if (grpc_receiver) {
    grpc_receiver->Stop(deadline);
    grpc_thread.join();
  }

  if (http_receiver) {
    if (auto st = http_receiver->Stop(deadline); !st) {
      Log(Cat("Error stopping OTLP HTTP receiver: ", st.error().message()));
    }
    http_thread.join();
  }
  if (auto st = api->Stop(deadline); !st) Log(Cat("Error stopping HTTP server: ", st.error().message()));
  api_thread.join();

  alert_engine.SetActive(false);
  pull_manager->StopAll();
  auto_starts.clear();  // joins: no start is under way once the collectors stop
  collectors->Shutdown();

  if (port_file_written) {
    if (auto st = discovery::RemovePortFile(data_dir); !st) {
      Log(Cat("Warning: failed to remove API port file: ", st.error().message()));
    }
  }

  (void)db->Close();

  if (telemetry_ok) {
    if (auto st = telemetry::Shutdown(std::chrono::steady_clock::now() + 5s); !st) {
      Log(Cat("Error shutting down telemetry: ", st.error().message()));
    }
  }
  root.Cancel();
  retention.join();
  return 0;
}

}  // namespace
}  // namespace skerrywick

int main() { return skerrywick::Run(); }
