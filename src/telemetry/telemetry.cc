/*
 * Keeps the self-telemetry hooks as statics that nothing here sets, so every accessor returns null
 * and callers skip their telemetry work. Init succeeds only when Enabled is false. Shutdown runs
 * the registered steps in order and stops at the first failure. Log forwards to the logger hook
 * only when one exists.
 */
#include "telemetry/telemetry.h"

#include <functional>

#include "common/log.h"

namespace skerrywick::telemetry {
namespace {

// All hooks stay null: nothing in this backend switches self-telemetry on.
struct Hooks {
  SpanFactory* tracer = nullptr;
  InstrumentFactory* meter = nullptr;
  LogEmitter* logger = nullptr;
  Counter* http_requests_total = nullptr;
  Histogram* http_request_duration = nullptr;
  Counter* otlp_logs_received = nullptr;
  Counter* otlp_metrics_received = nullptr;
  Counter* otlp_spans_received = nullptr;
  Histogram* db_operation_duration = nullptr;
};

Hooks& hooks() {
  // A function-local static, so the null hooks exist before the first caller asks for them.
  static Hooks h;
  return h;
}

using ShutdownFunc = std::function<common::Status(std::chrono::steady_clock::time_point)>;

std::vector<ShutdownFunc>& shutdownFuncs() {
  // Nothing in this file appends to it, so Shutdown runs no step here.
  static std::vector<ShutdownFunc> funcs;
  return funcs;
}

}  // namespace

SpanFactory* Tracer() { return hooks().tracer; }
InstrumentFactory* Meter() { return hooks().meter; }
LogEmitter* Logger() { return hooks().logger; }
Counter* HTTPRequestsTotal() { return hooks().http_requests_total; }
Histogram* HTTPRequestDuration() { return hooks().http_request_duration; }
Counter* OTLPLogsReceived() { return hooks().otlp_logs_received; }
Counter* OTLPMetricsReceived() { return hooks().otlp_metrics_received; }
Counter* OTLPSpansReceived() { return hooks().otlp_spans_received; }
Histogram* DBOperationDuration() { return hooks().db_operation_duration; }

common::Status Init(const Config& config) {
  if (!config.Enabled) {
    common::Log("[Telemetry] Disabled by configuration");
    return common::Ok();
  }
  // No exporter is built into this backend; an enabled configuration is
  // refused rather than silently ignored.
  return common::Fail("self-telemetry export is not available in this build");
}

common::Status Shutdown(std::chrono::steady_clock::time_point deadline) {
  for (const auto& step : shutdownFuncs()) {
    // A failing step's status is returned at once; later steps and the completion line are
    // skipped.
    if (auto st = step(deadline); !st) return st;
  }
  common::Log("[Telemetry] Shutdown complete");
  return common::Ok();
}

void Log(Severity severity, std::string_view message, const Attributes& attrs) {
  if (auto* logger = Logger()) logger->Emit(severity, message, attrs);
}

void LogInfo(std::string_view message, const Attributes& attrs) { Log(Severity::kInfo, message, attrs); }

}  // namespace skerrywick::telemetry
