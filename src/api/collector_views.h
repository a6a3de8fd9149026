// What the collector routes answer with: one merged view per collector (the
// built-in local receiver, the created collectors and the registrations that
// belong to no created collector), each with its traffic over the last hour,
// and the map of all collectors with the services that send through them.
// JSON keys come in the order of the fields below; "omitted" fields are left
// out of the JSON when empty or absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/pull_sources.h"
#include "common/json_writer.h"
#include "common/time.h"
#include "storage/collectors.h"
#include "storage/records.h"

namespace skerrywick::api {

using common::JsonWriter;
using common::Time;

// The window of every collector statistic, and when a heartbeat goes stale.
inline constexpr std::chrono::seconds kDefaultStatsWindow{3600};
inline constexpr std::chrono::seconds kHeartbeatStaleAfter{90};

// "apps send to it", "remote producers send to it", ... ; empty for a kind
// without a direction.
std::string directionForKind(std::string_view kind);

// Whether the registration's last heartbeat is at most kHeartbeatStaleAfter old.
bool RegistrationOnline(const storage::CollectorRegistration& r, Time now);

struct RegistrationView {
  std::string Endpoint;  // omitted
  Time RegisteredAt{};
  Time LastHeartbeat{};
  bool Online = false;  // a heartbeat at most 90 seconds old
};
RegistrationView ToRegistrationView(const storage::CollectorRegistration& r, Time now);

struct CollectorStatsView {
  double WindowSeconds = static_cast<double>(kDefaultStatsWindow.count());
  double Rate = 0;
  int64_t LogCount = 0;
  int64_t MetricCount = 0;
  int64_t SpanCount = 0;
  int64_t ErrorCount = 0;
  int64_t SourceCount = 0;
  std::optional<Time> LastSeen;  // omitted
};

// The local receiver's configuration.
struct CollectorConfig {
  int64_t OtlpGrpcPort = 0;  // omitted when 0
  int64_t OtlpHttpPort = 0;  // omitted when 0
  storage::LocalReceiverSignals Signals;
  std::vector<PullSourceView> PullSources;
};

// The API's view of one collector.
struct Collector {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Direction;
  bool BuiltIn = false;
  bool Ready = false;
  std::string Status;     // omitted
  std::string LastError;  // omitted
  std::optional<RegistrationView> Registered;  // omitted
  // The local receiver's configuration, or a configuration object (the
  // stored one of a created collector, with secrets masked; an empty object
  // for a registration-only collector).
  std::optional<CollectorConfig> LocalConfig;
  nlohmann::json Config = nlohmann::json::object();
  CollectorStatsView Stats;
};

struct CollectorsResponse {
  std::vector<Collector> Collectors;
};

struct MapService {
  std::string Name;
  int64_t LogCount = 0;
  int64_t SpanCount = 0;
  int64_t ErrorCount = 0;
  std::optional<Time> LastSeen;  // omitted
};

struct MapPullSource {
  std::string ID;
  std::string Name;
  std::string Type;
  bool Enabled = false;
  std::string Status;
  std::optional<Time> LastPoll;  // omitted
  std::string LastError;         // omitted
};

struct MapCollector {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Direction;
  bool BuiltIn = false;
  bool Online = false;
  std::string Status;     // omitted
  std::string LastError;  // omitted
  std::string Endpoint;   // omitted
  CollectorStatsView Stats;
  std::vector<MapService> Services;
  std::vector<MapPullSource> PullSources;
};

struct MapRoot {
  int64_t OtlpGrpcPort = 0;
  int64_t OtlpHttpPort = 0;
  bool GrpcReady = false;
  bool HttpReady = false;
  bool PortConflict = false;
  std::string GrpcError;  // omitted
  std::string HttpError;  // omitted
  storage::LocalReceiverSignals Signals;
  std::string DatabasePath;
};

struct CollectorMapResponse {
  double WindowSeconds = static_cast<double>(kDefaultStatsWindow.count());
  MapRoot Root;
  std::vector<MapCollector> Collectors;
};

void WriteJson(JsonWriter& j, const storage::CollectorRegistration& v);
void WriteJson(JsonWriter& j, const storage::LocalReceiverSignals& v);
void WriteJson(JsonWriter& j, const RegistrationView& v);
void WriteJson(JsonWriter& j, const CollectorStatsView& v);
void WriteJson(JsonWriter& j, const CollectorConfig& v);
void WriteJson(JsonWriter& j, const Collector& v);
void WriteJson(JsonWriter& j, const CollectorsResponse& v);
void WriteJson(JsonWriter& j, const MapService& v);
void WriteJson(JsonWriter& j, const MapPullSource& v);
void WriteJson(JsonWriter& j, const MapCollector& v);
void WriteJson(JsonWriter& j, const MapRoot& v);
void WriteJson(JsonWriter& j, const CollectorMapResponse& v);
// A decoded JSON value as it is (object keys in the value's order).
void WriteJson(JsonWriter& j, const nlohmann::json& v);

}  // namespace skerrywick::api
