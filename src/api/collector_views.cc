/*
 * Turns the collector views into JSON text through a writer that is passed down the calls. Each
 * WriteJson overload opens an object, writes its keys in a fixed order and hands each nested view
 * to that view's own overload, so a CollectorMapResponse goes down through MapRoot, then each
 * MapCollector with its MapService and MapPullSource entries. Empty or absent fields are left out
 * rather than written as null. directionForKind and RegistrationOnline compute the Direction and
 * Online values that the views carry.
 */
#include "api/collector_views.h"

#include "api/responses.h"

namespace skerrywick::api {

// Matches the kind exactly and with case, so "Push" or any kind not listed here gives the empty
// string.
std::string directionForKind(std::string_view kind) {
  if (kind == "push") return "apps send to it";
  if (kind == "remote") return "remote producers send to it";
  if (kind == "scrape") return "it pulls metrics endpoints";
  if (kind == "branch") return "it forwards to us";
  if (kind == "docker") return "it auto-discovers Docker containers";
  return "";
}

bool RegistrationOnline(const storage::CollectorRegistration& r, Time now) {
  // The heartbeat's age is compared with 90 seconds, inclusive: a heartbeat 90 s before now is
  // online and one 91 s before is not. A heartbeat later than now gives a negative age and so also
  // counts as online.
  return now - r.LastHeartbeat <= kHeartbeatStaleAfter;
}

RegistrationView ToRegistrationView(const storage::CollectorRegistration& r, Time now) {
  // Online is worked out against the caller's now, so one now passed for a whole response gives
  // every registration the same cut-off.
  return RegistrationView{
      .Endpoint = r.Endpoint,
      .RegisteredAt = r.RegisteredAt,
      .LastHeartbeat = r.LastHeartbeat,
      .Online = RegistrationOnline(r, now),
  };
}

void WriteJson(JsonWriter& j, const nlohmann::json& v) {
  // Each JSON type maps to one writer call, and objects and arrays recurse into their members.
  // Keys come out in the order the value iterates them, which for nlohmann::json is sorted by key.
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      j.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        j.Key(it.key());
        WriteJson(j, it.value());
      }
      j.EndObject();
      return;
    case nlohmann::json::value_t::array:
      j.BeginArray();
      for (const auto& item : v) WriteJson(j, item);
      j.EndArray();
      return;
    case nlohmann::json::value_t::string:
      j.String(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      j.Bool(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned integers are separate types in the library, so a value above the int64
      // range still goes out whole through Uint.
      j.Int(v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      j.Uint(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      j.Double(v.get<double>());
      return;
    // Null, and the library's binary and discarded values, are all written as null.
    default:
      j.Null();
      return;
  }
}

// The stored registration is written as it is, with an empty endpoint kept and no online flag,
// unlike the RegistrationView below.
void WriteJson(JsonWriter& j, const storage::CollectorRegistration& v) {
  j.BeginObject();
  j.Key("collectorId").String(v.CollectorID);
  j.Key("name").String(v.Name);
  j.Key("kind").String(v.Kind);
  j.Key("endpoint").String(v.Endpoint);
  j.Key("registeredAt").TimeValue(v.RegisteredAt);
  j.Key("lastHeartbeat").TimeValue(v.LastHeartbeat);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const storage::LocalReceiverSignals& v) {
  j.BeginObject();
  j.Key("logs").Bool(v.Logs);
  j.Key("metrics").Bool(v.Metrics);
  j.Key("traces").Bool(v.Traces);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const RegistrationView& v) {
  j.BeginObject();
  if (!v.Endpoint.empty()) j.Key("endpoint").String(v.Endpoint);
  j.Key("registeredAt").TimeValue(v.RegisteredAt);
  j.Key("lastHeartbeat").TimeValue(v.LastHeartbeat);
  j.Key("online").Bool(v.Online);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const CollectorStatsView& v) {
  j.BeginObject();
  j.Key("windowSeconds").Double(v.WindowSeconds);
  j.Key("rate").Double(v.Rate);
  j.Key("logCount").Int(v.LogCount);
  j.Key("metricCount").Int(v.MetricCount);
  j.Key("spanCount").Int(v.SpanCount);
  j.Key("errorCount").Int(v.ErrorCount);
  j.Key("sourceCount").Int(v.SourceCount);
  // With no LastSeen the key is left out, not written as null.
  if (v.LastSeen) j.Key("lastSeen").TimeValue(*v.LastSeen);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const CollectorConfig& v) {
  j.BeginObject();
  // A port of 0 stands for no port and leaves the key out.
  if (v.OtlpGrpcPort != 0) j.Key("otlpGrpcPort").Int(v.OtlpGrpcPort);
  if (v.OtlpHttpPort != 0) j.Key("otlpHttpPort").Int(v.OtlpHttpPort);
  j.Key("signals");
  WriteJson(j, v.Signals);
  j.Key("pullSources");
  WriteJsonList(j, v.PullSources);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const Collector& v) {
  j.BeginObject();
  j.Key("id").String(v.ID);
  j.Key("name").String(v.Name);
  j.Key("kind").String(v.Kind);
  j.Key("direction").String(v.Direction);
  j.Key("builtIn").Bool(v.BuiltIn);
  j.Key("ready").Bool(v.Ready);
  if (!v.Status.empty()) j.Key("status").String(v.Status);
  if (!v.LastError.empty()) j.Key("lastError").String(v.LastError);
  if (v.Registered) {
    j.Key("registered");
    WriteJson(j, *v.Registered);
  }
  j.Key("config");
  // The "config" key is always present: the local receiver's typed configuration when LocalConfig
  // is set, otherwise the JSON Config, which defaults to an empty object and so writes {}.
  if (v.LocalConfig) {
    WriteJson(j, *v.LocalConfig);
  } else {
    WriteJson(j, v.Config);
  }
  j.Key("stats");
  WriteJson(j, v.Stats);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const CollectorsResponse& v) { WriteListObject(j, "collectors", v.Collectors); }

void WriteJson(JsonWriter& j, const MapService& v) {
  j.BeginObject();
  j.Key("name").String(v.Name);
  j.Key("logCount").Int(v.LogCount);
  j.Key("spanCount").Int(v.SpanCount);
  j.Key("errorCount").Int(v.ErrorCount);
  if (v.LastSeen) j.Key("lastSeen").TimeValue(*v.LastSeen);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const MapPullSource& v) {
  j.BeginObject();
  j.Key("id").String(v.ID);
  j.Key("name").String(v.Name);
  j.Key("type").String(v.Type);
  j.Key("enabled").Bool(v.Enabled);
  j.Key("status").String(v.Status);
  if (v.LastPoll) j.Key("lastPoll").TimeValue(*v.LastPoll);
  if (!v.LastError.empty()) j.Key("lastError").String(v.LastError);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const MapCollector& v) {
  j.BeginObject();
  j.Key("id").String(v.ID);
  j.Key("name").String(v.Name);
  j.Key("kind").String(v.Kind);
  j.Key("direction").String(v.Direction);
  j.Key("builtIn").Bool(v.BuiltIn);
  j.Key("online").Bool(v.Online);
  if (!v.Status.empty()) j.Key("status").String(v.Status);
  if (!v.LastError.empty()) j.Key("lastError").String(v.LastError);
  if (!v.Endpoint.empty()) j.Key("endpoint").String(v.Endpoint);
  j.Key("stats");
  WriteJson(j, v.Stats);
  j.Key("services");
  WriteJsonList(j, v.Services);
  j.Key("pullSources");
  WriteJsonList(j, v.PullSources);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const MapRoot& v) {
  j.BeginObject();
  // Unlike CollectorConfig, the root writes both ports even when they are 0.
  j.Key("otlpGrpcPort").Int(v.OtlpGrpcPort);
  j.Key("otlpHttpPort").Int(v.OtlpHttpPort);
  j.Key("grpcReady").Bool(v.GrpcReady);
  j.Key("httpReady").Bool(v.HttpReady);
  j.Key("portConflict").Bool(v.PortConflict);
  if (!v.GrpcError.empty()) j.Key("grpcError").String(v.GrpcError);
  if (!v.HttpError.empty()) j.Key("httpError").String(v.HttpError);
  j.Key("signals");
  WriteJson(j, v.Signals);
  j.Key("databasePath").String(v.DatabasePath);
  j.EndObject();
}

void WriteJson(JsonWriter& j, const CollectorMapResponse& v) {
  j.BeginObject();
  j.Key("windowSeconds").Double(v.WindowSeconds);
  j.Key("root");
  WriteJson(j, v.Root);
  j.Key("collectors");
  WriteJsonList(j, v.Collectors);
  j.EndObject();
}

}  // namespace skerrywick::api
