// The collector routes: the merged list of collectors with their traffic,
// creating, changing and deleting collector instances, their lifecycle
// through the supervisor, remote registration and heartbeats, and the map.

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/collector_views.h"
#include "api/json_body.h"
#include "api/reply.h"
#include "api/server.h"
#include "common/strings.h"
#include "supervisor/control.h"

namespace skerrywick::api {

namespace {

using common::Cat;
using common::Result;

// This id belongs to the built-in receiver, which has no store record. Update, delete and
// lifecycle calls refuse it, and a registration under this id is left out of the merged list.
constexpr std::string_view kLocalID = "local";

// Registration bodies come from other machines: the body and each of its
// texts are bounded.
constexpr size_t kMaxRegisterBody = 64 * 1024;
// The limits count bytes of the decoded text, so a multibyte character counts by its encoded
// length. A 300-byte name, for example, fails with "name must be at most 256 bytes".
constexpr size_t kMaxCollectorIDBytes = 256;
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxKindBytes = 64;
constexpr size_t kMaxEndpointBytes = 2048;

// ---- request bodies ----

struct CreateCollectorRequest {
  std::string Name;
  std::string Kind;
  nlohmann::json Config;  // null when absent
};

// Decoding failures read "invalid JSON: <the decoder's message>".
Result<CreateCollectorRequest> DecodeCreateCollectorRequest(std::string_view body) {
  auto doc = JsonBody::Parse(body);
  if (!doc) return common::Fail(doc.error().Wrap("invalid JSON"));
  CreateCollectorRequest req;
  Status st;
  (st = doc->Text("name", req.Name)) && (st = doc->Text("kind", req.Kind)) && (st = doc->Object("config", req.Config));
  if (!st) return common::Fail(st.error().Wrap("invalid JSON"));
  return req;
}

struct RegisterCollectorRequest {
  std::string CollectorID;
  std::string Name;
  std::string Kind;
  std::string Endpoint;
};

Result<RegisterCollectorRequest> DecodeRegisterCollectorRequest(std::string_view body) {
  // The size is checked before parsing, so an oversized body is never decoded. A 65537-byte body
  // is refused, and the message names the 65536 limit.
  if (body.size() > kMaxRegisterBody) {
    return common::Fail(Cat("request body too large (limit ", kMaxRegisterBody, " bytes)"));
  }
  auto doc = JsonBody::Parse(body);
  if (!doc) return common::Fail(doc.error().Wrap("invalid JSON"));
  RegisterCollectorRequest req;
  struct Field {
    std::string_view key;
    std::string* out;
    size_t max;
  };
  // The table drives one decode-and-bound pass per field, in this order. The first field that
  // fails, either in decoding or in length, decides the error.
  const Field fields[] = {{"collectorId", &req.CollectorID, kMaxCollectorIDBytes},
                          {"name", &req.Name, kMaxNameBytes},
                          {"kind", &req.Kind, kMaxKindBytes},
                          {"endpoint", &req.Endpoint, kMaxEndpointBytes}};
  for (const auto& f : fields) {
    if (auto st = doc->Text(f.key, *f.out); !st) return common::Fail(st.error().Wrap("invalid JSON"));
    if (f.out->size() > f.max) return common::Fail(Cat(f.key, " must be at most ", f.max, " bytes"));
  }
  return req;
}

// ---- views ----

using StatsIndex = std::map<std::string, storage::CollectorStats, std::less<>>;

// The statistics of every collector over the window; empty when they cannot
// be read (the views then show zero counts rather than failing).
StatsIndex statsIndex(storage::CollectorStore& store, Time now) {
  // Keys are collector ids. std::less<> lets statsViewFrom look up a string_view without building
  // a string.
  StatsIndex index;
  // The window starts kDefaultStatsWindow before now. A failed read leaves the index empty instead
  // of failing the request.
  if (auto rows = store.CollectorStats(now - kDefaultStatsWindow)) {
    for (auto& row : *rows) {
      // The id is copied first, so the key does not depend on row still holding its id while row
      // is moved into the value.
      std::string id = row.CollectorID;
      index.emplace(std::move(id), std::move(row));
    }
  }
  return index;
}

CollectorStatsView statsViewFrom(const StatsIndex& index, std::string_view id) {
  CollectorStatsView v;
  auto it = index.find(id);
  // A collector without a stats row gets a default-constructed view.
  if (it == index.end()) return v;
  const storage::CollectorStats& s = it->second;
  // The rate is computed by the stats row over the same window that was used to read it.
  v.Rate = s.Rate(kDefaultStatsWindow);
  v.LogCount = s.LogCount;
  v.MetricCount = s.MetricCount;
  v.SpanCount = s.SpanCount;
  v.ErrorCount = s.ErrorCount;
  v.SourceCount = s.SourceCount;
  v.LastSeen = s.LastSeen;
  return v;
}

// For example, 1 gives "1 source" and 3 gives "3 sources".
std::string pluralSources(size_t n) { return n == 1 ? "1 source" : Cat(n, " sources"); }

// The configuration as shown: a remote collector's token masked.
nlohmann::json shownConfig(const storage::Collector& c) {
  // This works on a copy, so the stored configuration keeps the real token. Only a non-empty
  // string token of a remote collector is replaced by kMaskedSecret; an empty token stays empty.
  nlohmann::json config = c.Config;
  if (c.Kind == "remote" && config.is_object()) {
    auto it = config.find("token");
    if (it != config.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *it = kMaskedSecret;
    }
  }
  return config;
}

Collector registeredOnlyView(const storage::CollectorRegistration& r, const StatsIndex& index, Time now) {
  Collector v;
  v.ID = r.CollectorID;
  v.Name = r.Name;
  // A registration without a kind is shown as remote, and its direction follows from that.
  v.Kind = r.Kind.empty() ? std::string("remote") : r.Kind;
  v.Direction = directionForKind(v.Kind);
  // Ready comes from RegistrationOnline at the request's instant. Status is derived from it:
  // running when online, stopped otherwise.
  v.Ready = RegistrationOnline(r, now);
  v.Status = v.Ready ? "running" : "stopped";
  v.Registered = ToRegistrationView(r, now);
  v.Stats = statsViewFrom(index, r.CollectorID);
  return v;
}

// The merged list and what the map needs of it besides.
struct CollectorList {
  // The local view comes first, then created collectors in the order ListCollectors gives, then
  // registration-only collectors in id order.
  std::vector<Collector> views;
  // The registration of each view's id, where it has one.
  std::map<std::string, storage::CollectorRegistration, std::less<>> registrations;
};

// Writes the failure reply of a store or supervisor error.
void writeCollectorError(netutil::ResponseWriter& w, const common::Error& err, std::string_view id) {
  // Not-found answers 404 naming the requested id, an invalid collector answers 400, and the three
  // supervisor state errors answer 409. Anything else answers 500.
  if (err.Is(storage::kErrCollectorNotFound)) return writeError(w, 404, Cat("unknown collector: ", id));
  if (err.Is(storage::kErrInvalidCollector)) return writeError(w, 400, err.message());
  if (err.Is(supervisor::kErrNotSupervisable) || err.Is(supervisor::kErrAlreadyRunning) ||
      err.Is(supervisor::kErrNotRunning)) {
    return writeError(w, 409, err.message());
  }
  writeError(w, 500, err.message());
}

// The views of one request, all as of one instant.
class CollectorViews {
 public:
  // The constructor dereferences stores.collectors, so callers check that store first. now_ is
  // taken once, so the stats window and every online test of the request share one instant.
  CollectorViews(Server& server, const Stores& stores, supervisor::Control* sup)
      : server_(server), stores_(stores), store_(*stores.collectors), sup_(sup), now_(common::Now()) {}

  Time now() const { return now_; }
  // Each call queries the store again. handleCollectorMap keeps one result rather than calling
  // this twice.
  StatsIndex index() { return statsIndex(store_, now_); }

  Collector localCollectorWith(const StatsIndex& index) {
    // Ports and readiness come from Server::Health. The local view is ready when either the gRPC
    // or the HTTP receiver is ready.
    HealthResponse h = server_.Health();
    CollectorConfig config{
        .OtlpGrpcPort = h.OtlpGrpcPort,
        .OtlpHttpPort = h.OtlpHttpPort,
        .Signals = stores_.settings.GetLocalReceiverSignals(),
        .PullSources = server_.pullSourceViews(),
    };
    Collector v;
    v.ID = std::string(kLocalID);
    v.Name = "Local OTLP receiver";
    v.Kind = "push";
    // With two pull sources, for example, the text reads "apps send to us + we pull 2 sources".
    v.Direction = config.PullSources.empty() ? std::string("apps send to us")
                                             : Cat("apps send to us + we pull ", pluralSources(config.PullSources.size()));
    v.BuiltIn = true;
    v.Ready = h.GrpcReady || h.HttpReady;
    v.LocalConfig = std::move(config);
    v.Stats = statsViewFrom(index, kLocalID);
    return v;
  }

  // The view of a created collector; its stats stay empty.
  Collector registryCollectorView(const storage::Collector& c,
                                  const std::optional<storage::CollectorRegistration>& reg) {
    Collector v;
    v.ID = c.ID;
    v.Name = c.Name;
    v.Kind = c.Kind;
    v.Direction = directionForKind(c.Kind);
    v.Status = c.Status;
    v.LastError = c.LastError;
    v.Config = shownConfig(c);
    // Ready is true when the supervisor runs the process, or, below, when a registration for the
    // same id is online. With no supervisor, only the registration can make the view ready.
    v.Ready = sup_ != nullptr && sup_->IsRunning(c.ID);
    if (reg) {
      v.Registered = ToRegistrationView(*reg, now_);
      if (v.Registered->Online) v.Ready = true;
    }
    return v;
  }

  Collector registryCollectorView(const storage::Collector& c) {
    auto reg = store_.GetRegistration(c.ID);
    // Any failure of GetRegistration, not only not-found, is treated as no registration.
    return registryCollectorView(c, reg ? std::optional(std::move(*reg)) : std::nullopt);
  }

  Collector withStats(Collector v, const StatsIndex& index) {
    // The view is taken by value and returned with its stats filled from the index.
    v.Stats = statsViewFrom(index, v.ID);
    return v;
  }

  Result<CollectorList> allCollectors(const StatsIndex& index) {
    // A failure of either listing fails the whole list. A stats failure does not, since the index
    // was built before this call.
    auto created = store_.ListCollectors();
    if (!created) return common::Fail(created.error());
    auto regs = store_.ListRegistrations();
    if (!regs) return common::Fail(regs.error());
    CollectorList out;
    for (auto& r : *regs) {
      std::string id = r.CollectorID;
      out.registrations.emplace(std::move(id), std::move(r));
    }
    out.views.push_back(localCollectorWith(index));
    std::map<std::string, bool, std::less<>> created_ids;
    for (const auto& c : *created) {
      // Ids of created collectors are recorded, so a registration under the same id merges into
      // that view instead of appearing a second time.
      created_ids[c.ID] = true;
      auto it = out.registrations.find(c.ID);
      // The registration is copied rather than moved, because out.registrations must stay complete
      // for the map's endpoint lookup.
      auto reg = it == out.registrations.end() ? std::nullopt : std::optional(it->second);
      out.views.push_back(withStats(registryCollectorView(c, reg), index));
    }
    for (const auto& [id, r] : out.registrations) {
      // Registrations under the local id or a created id are skipped; only the remaining ones get
      // a registration-only view.
      if (id == kLocalID || created_ids.contains(id)) continue;
      out.views.push_back(registeredOnlyView(r, index, now_));
    }
    return out;
  }

 private:
  Server& server_;
  const Stores& stores_;
  storage::CollectorStore& store_;
  supervisor::Control* sup_;
  const Time now_;
};

void writeNoCollectorStore(netutil::ResponseWriter& w) { writeError(w, 500, "collector store is not available"); }

}  // namespace

void Server::handleGetCollectors(const Request&, netutil::ResponseWriter& w) {
  // This check must come first, because CollectorViews dereferences the collector store in its
  // constructor.
  if (stores_.collectors == nullptr) return writeNoCollectorStore(w);
  CollectorViews views(*this, stores_, supervisor_.load());
  auto list = views.allCollectors(views.index());
  if (!list) return writeError(w, 500, list.error().message());
  writeJSON(w, CollectorsResponse{.Collectors = std::move(list->views)});
}

void Server::handleCreateCollector(const Request& req, netutil::ResponseWriter& w) {
  if (stores_.collectors == nullptr) return writeNoCollectorStore(w);
  storage::CollectorStore& store = *stores_.collectors;
  auto body = DecodeCreateCollectorRequest(req.Body());
  if (!body) return writeError(w, 400, body.error().message());
  auto created = store.CreateCollector(body->Name, body->Kind, body->Config);
  if (!created) {
    return writeError(w, created.error().Is(storage::kErrInvalidCollector) ? 400 : 500, created.error().message());
  }
  CollectorViews views(*this, stores_, supervisor_.load());
  // A just-created collector has no registration to merge. It is shown not ready whatever the
  // supervisor reports.
  Collector v = views.registryCollectorView(*created, std::nullopt);
  v.Ready = false;
  writeJSON(w, v, 201);
}

void Server::handleGetCollector(const Request& req, netutil::ResponseWriter& w) {
  if (stores_.collectors == nullptr) return writeNoCollectorStore(w);
  storage::CollectorStore& store = *stores_.collectors;
  std::string id = req.PathValue("id");
  CollectorViews views(*this, stores_, supervisor_.load());
  // The local id never reaches the store; it is answered from the live receiver state.
  if (id == kLocalID) return writeJSON(w, views.localCollectorWith(views.index()));
  auto c = store.GetCollector(id);
  if (c) return writeJSON(w, views.withStats(views.registryCollectorView(*c), views.index()));
  // Only a not-found result falls through to the registrations. Any other store failure answers
  // 500.
  if (!c.error().Is(storage::kErrCollectorNotFound)) return writeError(w, 500, c.error().message());
  auto reg = store.GetRegistration(id);
  // Any failure of GetRegistration, store errors included, answers 404 here.
  if (!reg) return writeError(w, 404, Cat("unknown collector: ", id));
  writeJSON(w, registeredOnlyView(*reg, views.index(), views.now()));
}

void Server::handleUpdateCollector(const Request& req, netutil::ResponseWriter& w) {
  if (stores_.collectors == nullptr) return writeNoCollectorStore(w);
  storage::CollectorStore& store = *stores_.collectors;
  std::string id = req.PathValue("id");
  if (id == kLocalID) return writeError(w, 400, "the built-in local collector is configured via settings, not here");
  auto body = DecodeCreateCollectorRequest(req.Body());
  if (!body) return writeError(w, 400, body.error().message());
  // The token is shown masked; sending the mask back keeps the stored token.
  if (body->Config.is_object()) {
    auto token = body->Config.find("token");
    // The mask is swapped back only when the stored collector is remote and holds a string token.
    // Otherwise the body's config goes to the store as sent.
    if (token != body->Config.end() && token->is_string() && token->get_ref<const std::string&>() == kMaskedSecret) {
      if (auto stored = store.GetCollector(id); stored && stored->Kind == "remote") {
        auto kept = stored->Config.find("token");
        if (kept != stored->Config.end() && kept->is_string()) *token = *kept;
      }
    }
  }
  auto updated = store.UpdateCollectorConfig(id, body->Name, body->Config);
  // Errors map through writeCollectorError, so an unknown id gives 404 and a config the store
  // rejects gives 400.
  if (!updated) return writeCollectorError(w, updated.error(), id);
  CollectorViews views(*this, stores_, supervisor_.load());
  writeJSON(w, views.withStats(views.registryCollectorView(*updated), views.index()));
}

void Server::handleDeleteCollector(const Request& req, netutil::ResponseWriter& w) {
  if (stores_.collectors == nullptr) return writeNoCollectorStore(w);
  storage::CollectorStore& store = *stores_.collectors;
  std::string id = req.PathValue("id");
  if (id == kLocalID) return writeError(w, 400, "the built-in local collector cannot be deleted");
  // The store deletes the trimmed id, so the process of the trimmed id is
  // the one to stop.
  std::string trimmed(common::TrimUnicodeSpace(id));
  // The supervisor is loaded once, so the stop before the delete and the stop after it act on the
  // same control.
  supervisor::Control* sup = supervisor_.load();
  if (sup != nullptr && sup->IsRunning(trimmed)) {
    // A kErrNotRunning result is accepted, since the process may end between IsRunning and Stop.
    if (auto st = sup->Stop(trimmed); !st && !st.error().Is(supervisor::kErrNotRunning)) {
      return writeError(w, 500, Cat("stop collector before delete: ", st.error().message()));
    }
  }
  // The untrimmed id goes to the store and into the error texts; the store does its own trimming.
  if (auto st = store.DeleteCollector(id); !st) return writeCollectorError(w, st.error(), id);
  // A start that raced the delete leaves nothing running for a collector
  // that no longer exists.
  if (sup != nullptr && sup->IsRunning(trimmed)) (void)sup->Stop(trimmed);
  (void)w.Write(204, "");
}

// Start, stop and restart share this function through a pointer to a member of
// supervisor::Control. The supervisor is checked before the store, so with neither available the
// reply is 503. After the action the collector is read again, so the reply shows the state that
// follows it.
void Server::lifecycleAction(const Request& req, netutil::ResponseWriter& w,
                             Status (supervisor::Control::*action)(const std::string&)) {
  supervisor::Control* sup = supervisor_.load();
  if (sup == nullptr) return writeError(w, 503, "collector control plane is not enabled");
  if (stores_.collectors == nullptr) return writeNoCollectorStore(w);
  storage::CollectorStore& store = *stores_.collectors;
  std::string id = req.PathValue("id");
  if (id == kLocalID) return writeError(w, 400, "the built-in local collector cannot be controlled via lifecycle endpoints");
  if (auto st = (sup->*action)(id); !st) return writeCollectorError(w, st.error(), id);
  // A failed read after a successful action answers 500, even for not-found, since the action has
  // already run.
  auto c = store.GetCollector(id);
  if (!c) return writeError(w, 500, c.error().message());
  CollectorViews views(*this, stores_, sup);
  writeJSON(w, views.withStats(views.registryCollectorView(*c), views.index()));
}

void Server::handleStartCollector(const Request& req, netutil::ResponseWriter& w) {
  lifecycleAction(req, w, &supervisor::Control::Start);
}

void Server::handleStopCollector(const Request& req, netutil::ResponseWriter& w) {
  lifecycleAction(req, w, &supervisor::Control::Stop);
}

void Server::handleRestartCollector(const Request& req, netutil::ResponseWriter& w) {
  lifecycleAction(req, w, &supervisor::Control::Restart);
}

void Server::handleRegisterCollector(const Request& req, netutil::ResponseWriter& w) {
  if (stores_.collectors == nullptr) return writeNoCollectorStore(w);
  storage::CollectorStore& store = *stores_.collectors;
  // The decoder enforces the body size and field bounds before anything reaches the store.
  auto body = DecodeRegisterCollectorRequest(req.Body());
  if (!body) return writeError(w, 400, body.error().message());
  auto reg = store.RegisterCollector(body->CollectorID, body->Name, body->Kind, body->Endpoint);
  // Only the store's invalid-collector kind answers 400; any other failure answers 500.
  if (!reg) return writeError(w, reg.error().Is(storage::kErrInvalidCollector) ? 400 : 500, reg.error().message());
  writeJSON(w, *reg, 201);
}

void Server::handleHeartbeatCollector(const Request& req, netutil::ResponseWriter& w) {
  if (stores_.collectors == nullptr) return writeNoCollectorStore(w);
  storage::CollectorStore& store = *stores_.collectors;
  std::string id = req.PathValue("id");
  auto reg = store.HeartbeatCollector(id);
  if (!reg) {
    // An id that never registered gets 404, so a remote collector has to register before its
    // heartbeats succeed.
    if (reg.error().Is(storage::kErrCollectorNotFound)) return writeError(w, 404, Cat("collector not registered: ", id));
    return writeError(w, 500, reg.error().message());
  }
  writeJSON(w, *reg);
}

void Server::handleCollectorMap(const Request&, netutil::ResponseWriter& w) {
  if (stores_.collectors == nullptr) return writeNoCollectorStore(w);
  storage::CollectorStore& store = *stores_.collectors;
  CollectorViews views(*this, stores_, supervisor_.load());
  // The index is built once and passed to allCollectors. The services query below uses a window
  // that starts at the same instant.
  const StatsIndex index = views.index();
  auto list = views.allCollectors(index);
  if (!list) return writeError(w, 500, list.error().message());
  auto services = store.CollectorServices(views.now() - kDefaultStatsWindow);
  if (!services) return writeError(w, 500, services.error().message());
  // Services are grouped by collector id. Groups whose id has no view in the list are never looked
  // up.
  std::map<std::string, std::vector<MapService>, std::less<>> by_collector;
  for (auto& s : *services) {
    by_collector[s.CollectorID].push_back(MapService{
        .Name = std::move(s.Service),
        .LogCount = s.LogCount,
        .SpanCount = s.SpanCount,
        .ErrorCount = s.ErrorCount,
        .LastSeen = s.LastSeen,
    });
  }

  CollectorMapResponse out;
  for (auto& v : list->views) {
    MapCollector m{
        .ID = v.ID,
        .Name = v.Name,
        .Kind = v.Kind,
        .Direction = v.Direction,
        .BuiltIn = v.BuiltIn,
        .Status = v.Status,
        .LastError = v.LastError,
        .Stats = v.Stats,
    };
    auto reg = list->registrations.find(v.ID);
    bool reg_online = false;
    // The endpoint and the registration's online state are used only when a registration was
    // merged into the view.
    if (v.Registered && reg != list->registrations.end()) {
      m.Endpoint = reg->second.Endpoint;
      reg_online = v.Registered->Online;
    }
    // A collector whose last traffic falls within kHeartbeatStaleAfter of now counts as recently
    // seen, with or without a process or heartbeat.
    bool recently_seen = v.Stats.LastSeen && views.now() - *v.Stats.LastSeen <= kHeartbeatStaleAfter;
    // The map shows a collector online when it is ready, when its registration is online, or when
    // it was seen recently.
    m.Online = v.Ready || reg_online || recently_seen;
    if (auto it = by_collector.find(v.ID); it != by_collector.end()) {
      m.Services = std::move(it->second);
      // Busiest services come first, ranked by logs plus spans. stable_sort keeps the store's
      // order among ties, so two services with 5 logs and 0 spans each stay in their original
      // order.
      std::stable_sort(m.Services.begin(), m.Services.end(), [](const MapService& a, const MapService& b) {
        return a.LogCount + a.SpanCount > b.LogCount + b.SpanCount;
      });
    }
    // Only the local view carries LocalConfig, so pull sources appear only under the local
    // collector.
    if (v.LocalConfig) {
      for (const auto& p : v.LocalConfig->PullSources) {
        m.PullSources.push_back(MapPullSource{
            .ID = p.ID,
            .Name = p.Name,
            .Type = p.Type,
            .Enabled = p.Enabled,
            .Status = p.Status,
            .LastPoll = p.LastPoll,
            .LastError = p.LastError,
        });
      }
    }
    out.Collectors.push_back(std::move(m));
  }

  // Health is read again here, apart from the local view's own call, so the root and the local
  // entry can differ if the receivers change in between.
  HealthResponse h = Health();
  out.Root = MapRoot{
      .OtlpGrpcPort = h.OtlpGrpcPort,
      .OtlpHttpPort = h.OtlpHttpPort,
      .GrpcReady = h.GrpcReady,
      .HttpReady = h.HttpReady,
      .PortConflict = h.OtlpGrpcPortConflict || h.OtlpHttpPortConflict,
      .GrpcError = h.OtlpGrpcError,
      .HttpError = h.OtlpHttpError,
      .Signals = stores_.settings.GetLocalReceiverSignals(),
      .DatabasePath = h.DatabasePath,
  };
  writeJSON(w, out);
}

}  // namespace skerrywick::api
