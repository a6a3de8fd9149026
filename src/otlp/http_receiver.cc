/*
 * Takes OTLP over HTTP. ServeHTTP refuses browser-origin and unauthenticated requests, then routes
 * /v1/logs, /v1/metrics and /v1/traces into the handleSignal template, parameterised by a
 * SignalInfo of texts and a wire sizer. handleSignal checks the method and body and gunzips when
 * Content-Encoding asks. It decodes either protobuf (reserving the ingest budget from the encoded
 * bytes first, retrying as gzip on failure) or JSON, then calls the signal's export service and
 * maps its outcome to an HTTP status. StartWithListener builds the server once under mu_, and Stop
 * shuts it down and keeps it from starting again.
 */
#include "otlp/http_receiver.h"

#include <google/protobuf/util/json_util.h>

#include <optional>

#include "common/log.h"
#include "common/strings.h"
#include "otlp/auth.h"
#include "otlp/gzip.h"
#include "otlp/json_model.h"
#include "otlp/request_size.h"

namespace skerrywick::otlp {
namespace {

using common::Cat;
using common::Log;

// The texts that differ between the three routes.
struct SignalInfo {
  std::string_view title;         // "Logs"
  std::string_view noun;          // "logs"
  std::string_view decompressed;  // start of the decompressed line
  std::string_view gzip_warning;  // the whole warning line
  std::string_view forward_unit;  // "log record(s)"
  std::string_view records;       // "log records", as the budget's messages count them
  std::optional<RequestSize> (*size_from_wire)(std::string_view);
};

// Logs and traces share the same decompressed-line prefix; only the metrics entry names its signal
// in it.
constexpr SignalInfo kLogs{"Logs", "logs", "[OTLP/HTTP] Decompressed gzip body from ",
                           "[OTLP/HTTP] WARNING: Content-Encoding=gzip but decompression failed, using raw body",
                           "log record(s)", "log records", LogsSizeFromWire};
constexpr SignalInfo kMetrics{"Metrics", "metrics", "[OTLP/HTTP] Decompressed gzip metrics body from ",
                              "[OTLP/HTTP] WARNING: Content-Encoding=gzip but decompression failed for metrics, "
                              "using raw body",
                              "metric(s)", "data points", MetricsSizeFromWire};
constexpr SignalInfo kTraces{"Traces", "traces", "[OTLP/HTTP] Decompressed gzip body from ",
                             "[OTLP/HTTP] WARNING: Content-Encoding=gzip but decompression failed for traces, "
                             "using raw body",
                             "span(s)", "spans", TracesSizeFromWire};

constexpr std::string_view kProtobufParseError = kInvalidWireFormat;

// Answers a body that grows past kMaxBodyBytes when inflated; the server itself enforces the limit
// on the raw body, set in StartWithListener.
void writeTooLarge(const SignalInfo& sig, netutil::ResponseWriter& w) {
  Log(Cat("[OTLP/HTTP] ERROR: ", sig.title, " request body exceeds ", kMaxBodyBytes, " bytes once decompressed"));
  netutil::WritePlainError(w, 413, Cat("Request body too large: more than ", kMaxBodyBytes, " bytes once decompressed"));
}

// Without a budget in the options, the process-wide one is used, the same default as the gRPC
// receiver, so both receivers draw from one pool.
IngestBudget* budgetOf(const ReceiverOptions& options) {
  return options.budget != nullptr ? options.budget : &ProcessIngestBudget();
}

bool isProtobuf(std::string_view content_type) {
  return content_type == "application/x-protobuf" || content_type == "application/protobuf";
}

// A request refused as a whole: 413 when it can never fit the budget,
// otherwise 503 with Retry-After (the exporter sends it again).
void writeRefusal(const SignalInfo& sig, const ExportOutcome& out, netutil::ResponseWriter& w) {
  Log(Cat("[OTLP/HTTP] ERROR: ", sig.title, " export not stored: ", out.refusal_message));
  if (out.refusal == Refusal::kTooLarge) {
    netutil::WritePlainError(w, 413, out.refusal_message);
    return;
  }
  // Tells the exporter it may resend after one second.
  w.SetHeader("Retry-After", "1");
  netutil::WritePlainError(w, 503, out.refusal_message);
}

enum class Decoded { kOk, kMalformed, kReplied };

// Takes the budget for the encoded request, then decodes it.
template <typename Req>
Decoded decodeWithinBudget(const SignalInfo& sig, std::string_view data, Req* out, IngestBudget* budget,
                           Reservation* reservation, netutil::ResponseWriter& w) {
  // A null size means the bytes are not this signal's protobuf; it is reported as kMalformed so
  // the caller can still try gzip.
  auto size = sig.size_from_wire(data);
  if (!size) return Decoded::kMalformed;
  ExportOutcome refused;
  refused.refusal = ReserveBudget(budget, *size, sig.records, sig.title, reservation, &refused.refusal_message);
  if (refused.refusal != Refusal::kNone) {
    writeRefusal(sig, refused, w);
    return Decoded::kReplied;
  }
  // The same request object serves the raw and the decompressed attempts, so it is emptied before
  // each parse.
  out->Clear();
  // Only a successful parse keeps the reservation. On failure, assigning an empty Reservation
  // releases the held bytes before a gzip attempt reserves again.
  if (out->ParseFromArray(data.data(), static_cast<int>(data.size()))) return Decoded::kOk;
  *reservation = Reservation();
  return Decoded::kMalformed;
}

// Decodes the body as protobuf, trying gzip when the first attempt fails.
// Returns false when a reply has been written.
template <typename Req>
bool decodeProtobuf(const SignalInfo& sig, std::string_view data, Req* out, IngestBudget* budget,
                    Reservation* reservation, netutil::ResponseWriter& w) {
  // true: decoded; false: a reply has been written; none: not protobuf.
  auto attempt = [&](std::string_view bytes) -> std::optional<bool> {
    switch (decodeWithinBudget(sig, bytes, out, budget, reservation, w)) {
      case Decoded::kOk:
        Log(Cat("[OTLP/HTTP] Successfully parsed protobuf ", sig.noun, " request"));
        return true;
      case Decoded::kReplied:
        return false;
      case Decoded::kMalformed:
        break;
    }
    return std::nullopt;
  };
  // The body is first tried as given (possibly already gunzipped because of Content-Encoding);
  // only when that is malformed is gzip tried without any header asking for it.
  if (auto done = attempt(data)) return *done;
  GunzipResult gz = tryDecompressGzip(data);
  // An unannounced gzip body that inflates past the limit gets 413 rather than a parse error.
  if (gz.status == GunzipStatus::kTooLarge) {
    writeTooLarge(sig, w);
    return false;
  }
  // Neither protobuf nor gzip: 400.
  if (!gz.ok()) {
    Log(Cat("[OTLP/HTTP] ERROR: Failed to parse protobuf ", sig.noun, ": ", kProtobufParseError));
    netutil::WritePlainError(w, 400, Cat("Failed to parse protobuf request: ", kProtobufParseError));
    return false;
  }
  Log(Cat("[OTLP/HTTP] Attempting implicit gzip decompression for ", sig.noun));
  // The inflated bytes get their own sizing and reservation; a second failure is again 400.
  if (auto done = attempt(gz.data)) return *done;
  Log(Cat("[OTLP/HTTP] ERROR: Failed to parse protobuf ", sig.noun, " even after decompression: ",
          kProtobufParseError));
  netutil::WritePlainError(w, 400, Cat("Failed to parse protobuf request: ", kProtobufParseError));
  return false;
}

// A protobuf body takes its share of the ingest budget before it is decoded;
// a JSON body once decoded.
template <typename Req, typename Resp, typename Svc, typename ParseJSON, typename ResourceCount, typename Count>
void handleSignal(const SignalInfo& sig, const Svc& svc, IngestBudget* budget, ParseJSON parseJSON,
                  ResourceCount resources, Count count, const netutil::HttpRequest& r, netutil::ResponseWriter& w) {
  // Only POST is served, and other methods get 405 before the body is looked at.
  if (r.method != "POST") {
    Log(Cat("[OTLP/HTTP] ", sig.title, ": rejected ", common::CutForLog(r.method), " request (only POST allowed)"));
    netutil::WritePlainError(w, 405, "Method not allowed");
    return;
  }
  // The server passes unreadable bodies on to the handler (handle_body_errors), so the read
  // failure is answered here with 400.
  if (!r.body_error.empty()) {
    Log(Cat("[OTLP/HTTP] ", sig.title, ": failed to read request body: ", r.body_error));
    netutil::WritePlainError(w, 400, Cat("Failed to read body: ", r.body_error));
    return;
  }
  const std::string content_type = r.Header("Content-Type");
  const std::string content_encoding = r.Header("Content-Encoding");
  Log(Cat("[OTLP/HTTP] ", sig.title, " request: Content-Type=", common::QuoteForLog(content_type),
          ", Content-Encoding=", common::QuoteForLog(content_encoding), ", body length=", r.body.size(),
          " bytes, remote=", r.remote_addr));

  std::string_view data = r.body;
  // Declared at this scope because `data` may point into gz.data, which must stay alive until the
  // export is done.
  GunzipResult gz;
  // Only the exact value "gzip" triggers inflation. If it fails, the raw body is used, and
  // protobuf decoding may still find gzip on its own.
  if (content_encoding == "gzip") {
    gz = tryDecompressGzip(r.body);
    if (gz.status == GunzipStatus::kTooLarge) return writeTooLarge(sig, w);
    if (gz.ok()) {
      Log(Cat(sig.decompressed, r.body.size(), " to ", gz.data.size(), " bytes"));
      data = gz.data;
    } else {
      Log(sig.gzip_warning);
    }
  }

  Req req;
  Reservation reservation;
  // The content type alone picks the format: anything but the two protobuf names, an empty type
  // included, is parsed as JSON.
  const bool protobuf = isProtobuf(content_type);
  if (protobuf) {
    if (!decodeProtobuf(sig, data, &req, budget, &reservation, w)) return;
  } else {
    // A JSON body is parsed without a reservation, so the export below is given none for it.
    auto parsed = parseJSON(data);
    if (!parsed) {
      Log(Cat("[OTLP/HTTP] ERROR: Failed to parse JSON ", sig.noun, " request: ",
              common::CutForLog(parsed.error().message())));
      netutil::WritePlainError(w, 400, Cat("Failed to parse request: ", parsed.error().message()));
      return;
    }
    req = std::move(*parsed);
    Log(Cat("[OTLP/HTTP] Successfully parsed JSON ", sig.noun, " request with ", resources(req), " resource(s)"));
  }

  Log(Cat("[OTLP/HTTP] Forwarding ", count(req), " ", sig.forward_unit, " to gRPC service for processing"));
  Resp resp;
  // Only a protobuf request hands over its reservation, for the service to release as it queues
  // records; no cancel function is given.
  ExportOutcome out = svc.Export(req, &resp, ExportControl{{}, protobuf ? &reservation : nullptr});
  // Refusals raised inside the export use the same 413 or 503 mapping as those raised before
  // decoding.
  if (out.refusal != Refusal::kNone) return writeRefusal(sig, out, w);
  if (out.Unavailable()) {
    const std::string msg = out.UnavailableMessage();
    Log(Cat("[OTLP/HTTP] ERROR: ", sig.title, " export not stored: ", msg));
    w.SetHeader("Retry-After", "1");
    netutil::WritePlainError(w, 503, msg);
    return;
  }
  Log(Cat("[OTLP/HTTP] ", sig.title, " export successful"));
  // Full success is an empty JSON object, whatever format the request used.
  if (!resp.has_partial_success()) {
    w.SetHeader("Content-Type", "application/json");
    (void)w.Write(200, "{}");
    return;
  }
  // Partial success is told in the request's own format, so the exporter can read it.
  if (protobuf) {
    // The reply reuses the request's own Content-Type, so either protobuf name comes back as sent.
    w.SetHeader("Content-Type", content_type);
    (void)w.Write(200, resp.SerializeAsString());
    return;
  }
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(resp, &json);
  w.SetHeader("Content-Type", "application/json");
  (void)w.Write(200, json);
}

}  // namespace

// budget_ is computed from the moved-in options_ member, not the parameter, which needs options_
// declared before budget_; all three services share that budget.
HTTPReceiver::HTTPReceiver(std::string addr, storage::TelemetrySink* db, storage::SettingsView* settings,
                           LogBroadcaster logBroadcaster, TraceBroadcaster traceBroadcaster,
                           MetricsBroadcaster metricsBroadcaster, ReceiverOptions options)
    : addr_(std::move(addr)),
      settings_(settings),
      options_(std::move(options)),
      budget_(budgetOf(options_)),
      security_(SecurityFrom(settings)),
      logsSvc_(db, std::move(logBroadcaster), SignalsFrom(settings), budget_),
      metricsSvc_(db, std::move(metricsBroadcaster), SignalsFrom(settings), budget_),
      traceSvc_(db, std::move(traceBroadcaster), SignalsFrom(settings), budget_) {}

// The Origin and token checks run for every path, so even an unknown path is answered 403 or 401
// before 404.
void HTTPReceiver::ServeHTTP(const netutil::HttpRequest& req, netutil::ResponseWriter& w) const {
  // Web pages may reach a loopback receiver (which needs no token); their
  // requests carry an Origin header, exporters' requests never do.
  if (req.HasHeader("Origin")) {
    netutil::WritePlainError(w, 403, "Cross-origin requests are not accepted: the OTLP receiver takes no requests from web pages");
    return;
  }
  if (auto st = checkAuth(security_, req.remote_addr, req.Header("Authorization")); !st) {
    netutil::WritePlainError(w, 401, st.error().message());
    return;
  }
  if (req.path == "/v1/logs") return handleLogs(req, w);
  if (req.path == "/v1/metrics") return handleMetrics(req, w);
  if (req.path == "/v1/traces") return handleTraces(req, w);
  netutil::WritePlainError(w, 404, "404 page not found");
}

void HTTPReceiver::handleLogs(const netutil::HttpRequest& req, netutil::ResponseWriter& w) const {
  handleSignal<collogs::ExportLogsServiceRequest, collogs::ExportLogsServiceResponse>(
      kLogs, logsSvc_, budget_, parseJSONLogs, [](const auto& r) { return r.resource_logs_size(); }, CountLogRecords,
      req, w);
}

void HTTPReceiver::handleMetrics(const netutil::HttpRequest& req, netutil::ResponseWriter& w) const {
  handleSignal<colmetrics::ExportMetricsServiceRequest, colmetrics::ExportMetricsServiceResponse>(
      kMetrics, metricsSvc_, budget_, parseJSONMetrics, [](const auto& r) { return r.resource_metrics_size(); },
      CountMetrics, req, w);
}

void HTTPReceiver::handleTraces(const netutil::HttpRequest& req, netutil::ResponseWriter& w) const {
  handleSignal<coltrace::ExportTraceServiceRequest, coltrace::ExportTraceServiceResponse>(
      kTraces, traceSvc_, budget_, parseJSONTraces, [](const auto& r) { return r.resource_spans_size(); }, CountSpans,
      req, w);
}

// A second start, or one after Stop, fails with kErrServerClosed.
common::Status HTTPReceiver::StartWithListener(netutil::Listener listener) {
  std::shared_ptr<netutil::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || server_) return common::Fail(netutil::kErrServerClosed);
    netutil::ServerOptions opts;
    opts.max_body_bytes = kMaxBodyBytes;
    opts.handle_body_errors = true;  // a body that cannot be read is answered by the handlers
    opts.peer_ip_override = options_.peer_ip_override;
    if (settings_ != nullptr) {
      auto tls = httpServerTLSConfig(settings_->GetIngestSecurity());
      if (!tls) return common::Fail(tls.error().Wrap("ingest TLS"));
      opts.tls = *tls;
    }
    auto created = netutil::HttpServer::Create(
        [this](const netutil::HttpRequest& req, netutil::ResponseWriter& w) { ServeHTTP(req, w); }, opts);
    if (!created) return common::Fail(created.error().Wrap("ingest TLS"));
    if (opts.tls) Log(Cat("[OTLP/HTTP] TLS enabled on ", addr_));
    server_ = std::move(*created);
    // A shared copy is taken under the lock so Serve can run unlocked while Stop holds its own
    // copy of the same server.
    server = server_;
  }
  // Runs outside mu_ so that a concurrent Stop can take the lock and shut this server down.
  return server->Serve(std::move(listener));
}

common::Status HTTPReceiver::Stop(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<netutil::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    // Set even when nothing is serving, so that a later StartWithListener is refused.
    stopped_ = true;
    server = server_;
  }
  // Stopping a receiver that never started is a successful no-op.
  if (!server) return common::Ok();
  return server->Shutdown(deadline);
}

std::unique_ptr<HTTPReceiver> NewHTTPReceiver(std::string addr, storage::TelemetrySink* db,
                                              storage::SettingsView* settings, LogBroadcaster logBroadcaster,
                                              TraceBroadcaster traceBroadcaster,
                                              MetricsBroadcaster metricsBroadcaster, ReceiverOptions options) {
  return std::make_unique<HTTPReceiver>(std::move(addr), db, settings, std::move(logBroadcaster),
                                        std::move(traceBroadcaster), std::move(metricsBroadcaster),
                                        std::move(options));
}

}  // namespace skerrywick::otlp
