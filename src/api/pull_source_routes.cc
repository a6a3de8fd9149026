// The pull sources of the built-in collector: list, create, update, delete
// and probe, under /api/collectors/local/sources. Every change is stored
// first, then the pull manager is resynchronised before the reply.

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/json_body.h"
#include "api/reply.h"
#include "api/server.h"
#include "common/strings.h"

namespace skerrywick::api {

namespace {

using common::Cat;

// The only collector id these routes accept; it is compared exactly, so "Local" is refused.
constexpr const char* kLocalCollector = "local";
// The probe's deadline, counted from just before its thread starts.
constexpr std::chrono::seconds kProbeLimit{15};
// How long each wait lasts between checks on the client, so a disconnect is noticed within about
// this long.
constexpr std::chrono::milliseconds kClientCheck{100};

// The body of create, update and probe.
struct PullSourceRequest {
  std::string Name;
  std::string Type;
  storage::ConfigMap Config;  // null when absent
  bool Enabled = true;        // absent or null: true
  // The default is already in Enabled: Bool leaves the initial true when the key is absent or
  // null.
  bool enabledOrDefault() const { return Enabled; }
};

// True when the path's collector is the built-in one; otherwise answers 400.
bool requireLocalCollector(const Request& req, netutil::ResponseWriter& w) {
  std::string id = req.PathValue("id");
  if (id == kLocalCollector) return true;
  writeError(w, 400,
             Cat("pull sources belong to the built-in collector; use /api/collectors/local/sources (got id ", id, ")"));
  return false;
}

std::optional<PullSourceRequest> decodePullSourceRequest(const Request& req, netutil::ResponseWriter& w) {
  PullSourceRequest out;
  auto body = JsonBody::Parse(req.Body());
  // A parse failure goes into st, so the chain below stops before touching body and a single error
  // path answers it.
  common::Status st = body ? common::Status{} : common::Fail(body.error());
  (void)(st && (st = body->Text("name", out.Name)) && (st = body->Text("type", out.Type)) &&
         (st = body->Object("config", out.Config)) && (st = body->Bool("enabled", out.Enabled)));
  if (!st) {
    writeError(w, 400, Cat("invalid JSON: ", st.error().message()));
    return std::nullopt;
  }
  return out;
}

void writePullSourceError(netutil::ResponseWriter& w, const common::Error& err) {
  int status = 500;
  // Validation failures from the store or from ValidatedPullSource give 400, an unknown id gives
  // 404, and any other error gives 500.
  if (err.Is(storage::kErrInvalidPullSource)) status = 400;
  else if (err.Is(storage::kErrPullSourceNotFound)) status = 404;
  writeError(w, status, err.message());
}

}  // namespace

void WriteJson(common::JsonWriter& j, const PullSourceView& v) {
  j.BeginObject();
  j.Key("id").String(v.ID);
  j.Key("name").String(v.Name);
  j.Key("type").String(v.Type);
  // Dumped compactly, with invalid UTF-8 replaced rather than throwing; a config that is null or
  // any other non-object is written as {}.
  j.Key("config").Raw(v.Config.is_object() ? v.Config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                           : std::string("{}"));
  j.Key("enabled").Bool(v.Enabled);
  j.Key("status").String(v.Status);
  if (!v.LastError.empty()) j.Key("lastError").String(v.LastError);
  if (v.LastPoll) j.Key("lastPoll").TimeValue(*v.LastPoll);
  j.Key("createdAt").TimeValue(v.CreatedAt);
  j.Key("updatedAt").TimeValue(v.UpdatedAt);
  j.EndObject();
}

void WriteJson(common::JsonWriter& j, const ProbeResponse& r) {
  const pull::ProbeResult& v = r.result;
  j.BeginObject();
  j.Key("ok").Bool(v.ok);
  j.Key("summary").String(v.summary);
  // Omits the key entirely for an empty list, so detail and warnings appear only when they have
  // entries.
  auto texts = [&j](const char* key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    j.Key(key).BeginArray();
    for (const auto& t : list) j.String(t);
    j.EndArray();
  };
  texts("detail", v.detail);
  texts("warnings", v.warnings);
  j.EndObject();
}

void WriteJson(common::JsonWriter& j, const PullSourcesResponse& v) {
  j.BeginObject();
  j.Key("sources");
  WriteJsonList(j, v.Sources);
  j.Key("types").BeginArray();
  for (const auto& t : v.Types) j.String(t);
  j.EndArray();
  j.EndObject();
}

// Handlers read it with load(); while it is null, syncs are skipped and probes answer 503.
void Server::SetPullManager(pull::Controller* manager) { pull_.store(manager); }

void Server::syncPullManager() {
  // The result of Sync is not used: the store change has already succeeded, and the reply shows
  // the stored record.
  if (pull::Controller* pm = pull_.load()) (void)pm->Sync();
}

namespace {
std::vector<PullSourceView> Views(std::vector<storage::PullSource> list) {
  std::vector<PullSourceView> out;
  out.reserve(list.size());
  for (auto& s : list) out.emplace_back(std::move(s));
  return out;
}
}  // namespace

std::vector<PullSourceView> Server::pullSourceViews() {
  // No store and a failed listing both yield an empty list rather than an error.
  if (stores_.pull_sources == nullptr) return {};
  auto list = stores_.pull_sources->ListPullSources();
  if (!list) return {};
  return Views(std::move(*list));
}

void Server::handleListPullSources(const Request& req, netutil::ResponseWriter& w) {
  if (!requireLocalCollector(req, w)) return;
  if (stores_.pull_sources == nullptr) return writeError(w, 500, "pull sources are not available");
  auto list = stores_.pull_sources->ListPullSources();
  if (!list) return writeError(w, 500, list.error().message());
  writeJSON(w, PullSourcesResponse{.Sources = Views(std::move(*list)), .Types = storage::KnownPullSourceTypes()});
}

void Server::handleCreatePullSource(const Request& req, netutil::ResponseWriter& w) {
  if (!requireLocalCollector(req, w)) return;
  auto body = decodePullSourceRequest(req, w);
  if (!body) return;
  // The body is checked before the store, so a malformed body answers 400 even when there is no
  // store.
  if (stores_.pull_sources == nullptr) return writeError(w, 500, "pull sources are not available");
  auto created = stores_.pull_sources->CreatePullSource(body->Name, body->Type, body->Config, body->enabledOrDefault());
  if (!created) return writePullSourceError(w, created.error());
  syncPullManager();
  writeJSON(w, PullSourceView(std::move(*created)), 201);
}

void Server::handleUpdatePullSource(const Request& req, netutil::ResponseWriter& w) {
  if (!requireLocalCollector(req, w)) return;
  auto body = decodePullSourceRequest(req, w);
  if (!body) return;
  if (stores_.pull_sources == nullptr) return writeError(w, 500, "pull sources are not available");
  // The record is chosen by the sourceId path value; the store receives name, config and enabled
  // from the body.
  auto updated = stores_.pull_sources->UpdatePullSource(req.PathValue("sourceId"), body->Name, body->Config,
                                                        body->enabledOrDefault());
  if (!updated) return writePullSourceError(w, updated.error());
  syncPullManager();
  writeJSON(w, PullSourceView(std::move(*updated)));
}

void Server::handleDeletePullSource(const Request& req, netutil::ResponseWriter& w) {
  if (!requireLocalCollector(req, w)) return;
  if (stores_.pull_sources == nullptr) return writeError(w, 500, "pull sources are not available");
  std::string id = req.PathValue("sourceId");
  // The manager stops this id before the record is removed, and sync runs only after a successful
  // delete.
  if (pull::Controller* pm = pull_.load()) pm->Stop(id);
  if (auto st = stores_.pull_sources->DeletePullSource(id); !st) return writePullSourceError(w, st.error());
  syncPullManager();
  (void)w.Write(204, "");
}

// The probe runs on a thread of its own while this one watches the client:
// a client that goes away cancels it, and it never outlasts the limit.
void Server::handleProbePullSource(const Request& req, netutil::ResponseWriter& w) {
  if (!requireLocalCollector(req, w)) return;
  pull::Controller* pm = pull_.load();
  // Checked before the body, so without a manager even a malformed body gets 503.
  if (pm == nullptr) return writeError(w, 503, "pull manager is not running");
  auto body = decodePullSourceRequest(req, w);
  if (!body) return;
  auto source = storage::ValidatedPullSource(body->Name, body->Type, body->Config);
  if (!source) return writePullSourceError(w, source.error());

  common::Context ctx;
  auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  std::packaged_task<common::Result<pull::ProbeResult>()> task(
      [&] { return pm->Probe(ctx, deadline, *source); });
  auto result = task.get_future();
  std::thread probing(std::move(task));
  while (result.wait_for(kClientCheck) != std::future_status::ready) {
    // Cancel may be called on every pass after the client leaves; the loop still waits for Probe
    // to return.
    if (w.Closed() || w.stopping()) ctx.Cancel();
  }
  // Joined before get, so the thread has finished before its result is read.
  probing.join();
  auto probed = result.get();
  // Any error returned by Probe answers 400 with its message.
  if (!probed) return writeError(w, 400, probed.error().message());
  writeJSON(w, ProbeResponse{std::move(*probed)});
}

}  // namespace skerrywick::api
