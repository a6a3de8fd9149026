// The OTLP/HTTP receiver: POST "/v1/logs", "/v1/metrics" and "/v1/traces"
// with protobuf or JSON bodies, optionally gzip-compressed, handed to the same
// export services as gRPC.
//
// Every request first passes two checks: a request that carries an `Origin`
// header (a web page's request; exporters never send one) is refused with 403,
// then the ingestion token check answers 401. Bodies are capped at 64 MiB, and
// so is their decompressed form (413). A request whose records could not be
// stored at all, or that does not fit the ingest budget beside the requests
// in progress, is answered 503 with Retry-After, so that the exporter sends it
// again; one larger than the whole budget is answered 413. One whose records
// were partly refused or rejected gets 200 with the partial-success fields.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "netutil/http_server.h"
#include "netutil/listener.h"
#include "otlp/services.h"
#include "storage/store.h"

namespace skerrywick::otlp {

class HTTPReceiver {
 public:
  HTTPReceiver(std::string addr, storage::TelemetrySink* db, storage::SettingsView* settings,
               LogBroadcaster logBroadcaster, TraceBroadcaster traceBroadcaster, MetricsBroadcaster metricsBroadcaster,
               ReceiverOptions options = {});
  HTTPReceiver(const HTTPReceiver&) = delete;
  HTTPReceiver& operator=(const HTTPReceiver&) = delete;

  // Serves on the bound listener until `Stop`; then returns the server-closed
  // error (netutil::kErrServerClosed, "http: Server closed"). Returns
  // "ingest TLS: ..." without serving when the TLS files cannot be loaded.
  common::Status StartWithListener(netutil::Listener listener);

  // Graceful shutdown within the deadline (no new connections; waits for
  // active requests). Nothing to do when not serving; a receiver that was
  // stopped never starts serving.
  common::Status Stop(std::chrono::steady_clock::time_point deadline);

  // The whole request path: Origin check, token check, routing, handlers.
  void ServeHTTP(const netutil::HttpRequest& req, netutil::ResponseWriter& w) const;

  void handleLogs(const netutil::HttpRequest& req, netutil::ResponseWriter& w) const;
  void handleMetrics(const netutil::HttpRequest& req, netutil::ResponseWriter& w) const;
  void handleTraces(const netutil::HttpRequest& req, netutil::ResponseWriter& w) const;

 private:
  std::string addr_;
  storage::SettingsView* settings_;
  ReceiverOptions options_;
  IngestBudget* budget_;
  SecurityProvider security_;
  LogsService logsSvc_;
  MetricsService metricsSvc_;
  TraceService traceSvc_;

  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<netutil::HttpServer> server_;
};

// `addr` is the preferred address (for the TLS log line); `settings` may be
// null (every signal on, no token check, no TLS).
std::unique_ptr<HTTPReceiver> NewHTTPReceiver(std::string addr, storage::TelemetrySink* db,
                                              storage::SettingsView* settings, LogBroadcaster logBroadcaster,
                                              TraceBroadcaster traceBroadcaster,
                                              MetricsBroadcaster metricsBroadcaster, ReceiverOptions options = {});

}  // namespace skerrywick::otlp
