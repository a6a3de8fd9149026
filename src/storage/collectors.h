// Collector records, registrations and per-collector statistics.
//
// A created collector is an instance that a user made through the API: a
// kind, a checked configuration and the status that the supervisor reports.
// A registration is a collector that announced itself: by registering and
// sending heartbeats through the API, or by sending telemetry that carries
// its collector id (a sighting, sightings.cc).
//
// The operations are methods of the store handle (`CollectorStore` in
// store.h). Refusals of a name, kind, configuration or id are recognised as
// kErrInvalidCollector; a missing record as kErrCollectorNotFound, with the
// text `collector not found: "<id>"`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/time.h"

namespace skerrywick::storage {

// The statuses a created collector moves through.
inline constexpr std::string_view kCollectorStarting = "starting";
inline constexpr std::string_view kCollectorRunning = "running";
inline constexpr std::string_view kCollectorErrored = "errored";
inline constexpr std::string_view kCollectorStopped = "stopped";

// A created collector.
struct Collector {
  std::string ID;    // random version-4 UUID, set at creation
  std::string Name;  // trimmed, never blank
  std::string Kind;  // never changes
  // The normalised configuration: a JSON object (keys in byte order).
  nlohmann::json Config = nlohmann::json::object();
  std::string Status;     // "stopped" at creation, then what the supervisor wrote
  std::string LastError;  // the supervisor's last error, empty when none
  common::Time CreatedAt{};
  common::Time UpdatedAt{};  // last change of name, configuration or status
};

// A collector known by registration, heartbeat or sighting.
struct CollectorRegistration {
  std::string CollectorID;  // trimmed, never blank
  std::string Name;         // as registered (a sighting: the id)
  std::string Kind;         // free text as registered (a sighting: "branch")
  std::string Endpoint;     // as registered (a sighting: empty)
  common::Time RegisteredAt{};
  common::Time LastHeartbeat{};
};

// The telemetry of one collector id since a point in time.
struct CollectorStats {
  std::string CollectorID;
  int64_t LogCount = 0;
  int64_t MetricCount = 0;
  int64_t SpanCount = 0;
  // Logs of severity "ERROR" or "FATAL" plus spans of status "ERROR".
  int64_t ErrorCount = 0;
  // Distinct service names of the logs plus those of the spans.
  int64_t SourceCount = 0;
  common::Time LastSeen{};  // the epoch for a kind without records

  // Records (logs, metrics, spans) per second over `window`; 0 for an empty
  // or negative window. Errors are among the logs and spans already.
  double Rate(std::chrono::nanoseconds window) const {
    if (window.count() <= 0) return 0;
    return static_cast<double>(LogCount + MetricCount + SpanCount) /
           std::chrono::duration<double>(window).count();
  }
};

// The logs and spans of one service of one collector id since a point in time.
struct CollectorService {
  std::string CollectorID;
  std::string Service;  // empty for records without one
  int64_t LogCount = 0;
  int64_t SpanCount = 0;
  int64_t ErrorCount = 0;
  common::Time LastSeen{};
};

// `collector not found: "<id>"`, recognised as kErrCollectorNotFound.
common::Error CollectorNotFound(std::string_view id);
// `invalid collector: <reason>`, recognised as kErrInvalidCollector.
common::Error InvalidCollector(std::string_view reason);

}  // namespace skerrywick::storage
