// The dashboard routes: the views of the window given by `window` (a
// duration text or a number of days; one hour when absent or unreadable),
// ending at the moment of the request.

#include "api/reply.h"
#include "api/server.h"

namespace skerrywick::api {

namespace {

using common::JsonWriter;

// One object per bucket, in the stored order. Each bucket carries its own start time and its
// counts per signal; bucketSecs gives their common width.
void WriteJson(JsonWriter& j, const storage::VolumeOverTime& v) {
  j.BeginObject();
  j.Key("window").String(v.Window);
  j.Key("bucketSecs").Int(v.BucketSecs);
  j.Key("start").TimeValue(v.Start);
  j.Key("end").TimeValue(v.End);
  j.Key("buckets").BeginArray();
  for (const auto& b : v.Buckets) {
    j.BeginObject();
    j.Key("timestamp").TimeValue(b.Timestamp);
    j.Key("logs").Int(b.Logs);
    j.Key("metrics").Int(b.Metrics);
    j.Key("traces").Int(b.Traces);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

// Each service's rates, p95 latency and status are written as the store computed them; nothing is
// recomputed here.
void WriteJson(JsonWriter& j, const storage::ServicesHealth& v) {
  j.BeginObject();
  j.Key("window").String(v.Window);
  j.Key("start").TimeValue(v.Start);
  j.Key("end").TimeValue(v.End);
  j.Key("services").BeginArray();
  for (const auto& s : v.Services) {
    j.BeginObject();
    j.Key("service").String(s.Service);
    j.Key("requestsMin").Double(s.RequestsMin);
    j.Key("errorRate").Double(s.ErrorRate);
    j.Key("p95LatencyMs").Double(s.P95LatencyMs);
    j.Key("status").String(s.Status);
    j.Key("spanCount").Int(s.SpanCount);
    j.Key("errorCount").Int(s.ErrorCount);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

void WriteJson(JsonWriter& j, const storage::DashboardSummary& v) {
  j.BeginObject();
  j.Key("window").String(v.Window);
  j.Key("start").TimeValue(v.Start);
  j.Key("end").TimeValue(v.End);
  j.Key("logsPerMin").Double(v.LogsPerMin);
  j.Key("logsPerMinDelta").Double(v.LogsPerMinDelta);
  j.Key("errorRate").Double(v.ErrorRate);
  j.Key("errorRateDelta").Double(v.ErrorRateDelta);
  j.Key("activeAlerts").Int(v.ActiveAlerts);
  j.Key("improvements").Int(v.Improvements);
  j.Key("improvementsDelta").Int(v.ImprovementsDelta);
  j.Key("improvementsAvailable").Bool(v.ImprovementsAvailable);
  j.EndObject();
}

// 200 with the view, or 500 with the store's error.
template <typename View>
void reply(netutil::ResponseWriter& w, const common::Result<View>& view) {
  // A failed read answers 500 with only the store's message; no part of the view is written.
  if (!view) return writeError(w, 500, view.error().message());
  JsonWriter j;
  WriteJson(j, *view);
  // Take hands over the finished text, so the whole body is built before anything is sent.
  writeJSONText(w, 200, j.Take());
}

}  // namespace

// Gives the summary the improvements count, plus whether there is an engine at all.
storage::ImprovementsStat Server::improvementsStat() const {
  improvements::Engine* engine = improvementsEngine();
  // With no engine, Available is false, so the summary can tell "no engine" apart from an engine
  // that counts zero improvements.
  if (engine == nullptr) return {.Count = 0, .Available = false};
  return {.Count = engine->Latest()->Counts.Total, .Available = true};
}

void Server::handleDashboardVolume(const Request& req, netutil::ResponseWriter& w) {
  // A null store ends the handler here without calling the dashboard store.
  auto* store = storeOr500(stores_.dashboard, w);
  if (store == nullptr) return;
  // An absent or unreadable window falls back to one hour inside the parser, so the window never
  // causes a 400.
  reply(w, store->DashboardVolume(storage::ParseDashboardWindow(req.Query("window"))));
}

void Server::handleDashboardServices(const Request& req, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.dashboard, w);
  if (store == nullptr) return;
  reply(w, store->DashboardServices(storage::ParseDashboardWindow(req.Query("window"))));
}

void Server::handleDashboardSummary(const Request& req, netutil::ResponseWriter& w) {
  auto* store = storeOr500(stores_.dashboard, w);
  if (store == nullptr) return;
  // The window is parsed once. The improvements figure is read at request time and passed next to
  // it, so the summary needs no access to the engine.
  const storage::DashboardWindow window = storage::ParseDashboardWindow(req.Query("window"));
  reply(w, store->DashboardSummary(window, improvementsStat()));
}

}  // namespace skerrywick::api
