// Self-telemetry: hooks through which the backend could observe itself (a span
// per API request and per OTLP export, request and ingestion counters, a log
// record per API request).
//
// The backend runs with self-telemetry switched off: `Init` with `Enabled`
// false leaves every hook unset for the whole run. Every reader tests its hook
// before each use and skips its telemetry work when the hook is unset:
//
//   if (auto* counter = telemetry::OTLPLogsReceived()) counter->Add(n);
//
// The hooks are set (if ever) only during `Init`, before any reader runs, and
// never change afterwards, so readers need no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace skerrywick::telemetry {

struct Config {
  std::string Endpoint;  // where self-telemetry would be sent
  bool Enabled = false;
};

using Attribute = std::pair<std::string, std::string>;
using Attributes = std::vector<Attribute>;

enum class Severity { kTrace, kDebug, kInfo, kWarn, kError, kFatal };

// One open span; ends when `End` is called or the object is destroyed.
class ActiveSpan {
 public:
  virtual ~ActiveSpan() = default;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void SetError(std::string_view message) = 0;
  virtual void End() = 0;
};

class SpanFactory {
 public:
  virtual ~SpanFactory() = default;
  virtual std::unique_ptr<ActiveSpan> Start(std::string_view name) = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(int64_t n, const Attributes& attrs = {}) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void Record(double value, const Attributes& attrs = {}) = 0;
};

class InstrumentFactory {
 public:
  virtual ~InstrumentFactory() = default;
  virtual std::unique_ptr<Counter> NewCounter(std::string_view name) = 0;
  virtual std::unique_ptr<Histogram> NewHistogram(std::string_view name) = 0;
};

class LogEmitter {
 public:
  virtual ~LogEmitter() = default;
  virtual void Emit(Severity severity, std::string_view message, const Attributes& attrs) = 0;
};

// The hooks; each is null while self-telemetry is switched off.
SpanFactory* Tracer();
InstrumentFactory* Meter();
LogEmitter* Logger();
Counter* HTTPRequestsTotal();
Histogram* HTTPRequestDuration();
Counter* OTLPLogsReceived();
Counter* OTLPMetricsReceived();
Counter* OTLPSpansReceived();
Histogram* DBOperationDuration();

// Switched off (the only mode of this backend): logs
// "[Telemetry] Disabled by configuration", sets no hook and succeeds.
common::Status Init(const Config& config);

// Runs the registered shutdown steps in order (none while switched off), then
// logs "[Telemetry] Shutdown complete".
common::Status Shutdown(std::chrono::steady_clock::time_point deadline);

// Emits a log record through `Logger`; does nothing while it is unset.
void Log(Severity severity, std::string_view message, const Attributes& attrs = {});
void LogInfo(std::string_view message, const Attributes& attrs = {});

}  // namespace skerrywick::telemetry
