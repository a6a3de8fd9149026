// The collector routes over a real store and a stand-in supervisor; remote
// registration and heartbeats over a socket, from a peer address that
// stands for another machine.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "collector_fakes.h"
#include "common/strings.h"
#include "fakes.h"
#include "serving_api.h"
#include "storage/db.h"
#include "support/process.h"
#include "support/raw_client.h"

namespace skerrywick::api {
namespace {

using common::Cat;
using nlohmann::json;
using testing::FakeControl;

// One reply as a test sees it. `doc` is parsed with exceptions turned off, so a body that is not
// JSON leaves a discarded value instead of throwing, and an empty body leaves `doc` null.
struct Reply {
  int status = 0;
  std::string body;
  json doc;
};

// Each test gets a fresh database in its own temporary directory and a server over it. No
// supervisor is set until a test calls SetSupervisor, so lifecycle routes start out disabled.
class CollectorRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 10 ms flush interval lets buffered writes reach the store quickly. Tests that read
    // telemetry still call Flush() so they do not depend on timing.
    auto db = storage::DB::NewWithWriterConfig(dir_.File("skerrywick.db"),
                                               storage::WriterConfig{.FlushInterval = std::chrono::milliseconds(10)});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // One database serves as every store. Telemetry and settings are passed as references, and
    // collectors and pull sources as pointers; the pull-source pointer is what lets the local
    // receiver list pull sources.
    server_ = NewServer(":0", Stores{.telemetry = *db_, .settings = *db_, .collectors = db_.get(),
                                     .pull_sources = db_.get()});
  }
  void TearDown() override {
    // The server is dropped before the database is closed, so it never outlives the store it
    // reads. db_ can be null when SetUp's assertion failed, hence the check.
    server_.reset();
    if (db_) (void)db_->Close();
  }

  // Drives ServeHTTP directly, with no socket. Every non-empty reply must be JSON ending in a
  // newline. An empty reply, such as a 204 from DELETE, skips those checks and leaves `doc` null.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto req = testing::MakeRequest(method, target);
    req.body = body;
    testing::RecordingWriter w;
    server_->ServeHTTP(req, w);
    Reply r{.status = w.status(), .body = w.body()};
    if (!r.body.empty()) {
      EXPECT_EQ(w.header("Content-Type"), "application/json") << target;
      EXPECT_TRUE(r.body.ends_with("\n")) << r.body;
      r.doc = json::parse(r.body, nullptr, false);
    }
    return r;
  }
  json Create(const json& body) {
    // Every create in these tests is expected to answer 201. The returned view is the same
    // document a later GET gives.
    Reply r = Call("POST", "/api/collectors", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.doc;
  }
  // Waits up to 30 seconds for buffered inserts to land, so the list and map queries that follow
  // see them.
  void Flush() { ASSERT_TRUE(db_->FlushWrites(std::chrono::seconds(30))); }
  void Exec(const std::string& sql, std::vector<storage::duck::Value> args = {}) {
    // Raw SQL through the write path shapes registration rows directly, such as a heartbeat in the
    // past, which no route can produce.
    auto res = db_->execWrite(sql, std::move(args));
    ASSERT_TRUE(res) << res.error().message();
  }
  // The view with that id in the list.
  json ListedView(const std::string& id) {
    // Returns null when the id is not listed. Any lookup on the result then fails its expectation
    // instead of matching.
    Reply r = Call("GET", "/api/collectors");
    EXPECT_EQ(r.status, 200);
    for (const auto& v : r.doc["collectors"]) {
      if (v["id"] == id) return v;
    }
    return nullptr;
  }

  // Declared first so it is destroyed last: members go in reverse order, so server_ and db_ are
  // gone before the directory is removed.
  skerrywick::testing::TempDir dir_;
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<Server> server_;
};

// The stats of a collector with no telemetry inside the 3600-second window.
const json kEmptyStats = {{"windowSeconds", 3600}, {"rate", 0},        {"logCount", 0},   {"metricCount", 0},
                          {"spanCount", 0},        {"errorCount", 0},  {"sourceCount", 0}};

TEST_F(CollectorRoutesTest, OnlyTheLocalReceiver) {
  // A fresh store lists only the built-in local receiver. The exact body also pins key order and
  // the trailing newline.
  Reply r = Call("GET", "/api/collectors");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"collectors":[{"id":"local","name":"Local OTLP receiver","kind":"push","direction":"apps send to us",)"
            R"("builtIn":true,"ready":false,"config":{"signals":{"logs":true,"metrics":true,"traces":true},)"
            R"("pullSources":[]},"stats":{"windowSeconds":3600,"rate":0,"logCount":0,"metricCount":0,)"
            R"("spanCount":0,"errorCount":0,"sourceCount":0}}]})"
            "\n");

  // Once gRPC is ready on a port, the config gains otlpGrpcPort and `ready` turns true. The traces
  // setting turns off only signals.traces.
  server_->SetOtlpGrpcReady(true, 4317);
  ASSERT_TRUE(db_->SetSetting("local_receiver_traces_enabled", "false"));
  Reply local = Call("GET", "/api/collectors/local");
  ASSERT_EQ(local.status, 200);
  EXPECT_EQ(local.doc["ready"], true);
  EXPECT_EQ(local.doc["config"], json::parse(R"({"otlpGrpcPort":4317,"signals":{"logs":true,"metrics":true,)"
                                             R"("traces":false},"pullSources":[]})"));
}

// The local receiver lists the pull sources, enabled or not, and the map
// shows them reduced to what it draws.
TEST_F(CollectorRoutesTest, LocalReceiverWithPullSources) {
  // The direction counts pull sources, disabled ones included. One source gives "1 source"; after
  // the disabled file source and the docker source it reads "3 sources".
  auto first = db_->CreatePullSource("node", "prometheus", {{"url", "http://127.0.0.1:9100/metrics"}}, true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Call("GET", "/api/collectors/local").doc["direction"], "apps send to us + we pull 1 source");
  // An errored status with its message shows up as lastError, both in the local view and in the
  // map.
  ASSERT_TRUE(db_->SetPullSourceStatus(first->ID, "errored", "connection refused", std::nullopt));
  ASSERT_TRUE(db_->CreatePullSource("app logs", "file", {{"paths", {"/var/log/app.log"}}}, false));
  ASSERT_TRUE(db_->CreatePullSource("containers", "docker", json::object(), true));

  json local = Call("GET", "/api/collectors/local").doc;
  EXPECT_EQ(local["direction"], "apps send to us + we pull 3 sources");
  ASSERT_EQ(local["config"]["pullSources"].size(), 3u);
  // Pull sources are expected in creation order: the Prometheus source at index 0, the disabled
  // file source at index 1.
  json source = local["config"]["pullSources"][0];
  EXPECT_EQ(source["id"], first->ID);
  EXPECT_EQ(source["config"]["url"], "http://127.0.0.1:9100/metrics");
  EXPECT_EQ(source["lastError"], "connection refused");
  EXPECT_EQ(local["config"]["pullSources"][1]["enabled"], false);

  json map = Call("GET", "/api/collectors/map").doc;
  // The map reduces each pull source to id, name, type, enabled, status and lastError, leaving out
  // its config.
  ASSERT_EQ(map["collectors"][0]["pullSources"].size(), 3u);
  EXPECT_EQ(map["collectors"][0]["pullSources"][0],
            json({{"id", first->ID}, {"name", "node"}, {"type", "prometheus"}, {"enabled", true},
                  {"status", "errored"}, {"lastError", "connection refused"}}));
}

TEST_F(CollectorRoutesTest, CreateReadUpdateDelete) {
  // The padded name is stored trimmed. A new push collector is stopped and not ready, has no
  // lastError or registered keys, and autoStart defaults to false.
  json created = Create({{"name", " edge "}, {"kind", "push"}, {"config", {{"grpcEndpoint", "0.0.0.0:5317"}}}});
  const std::string id = created["id"];
  EXPECT_EQ(created["name"], "edge");
  EXPECT_EQ(created["kind"], "push");
  EXPECT_EQ(created["direction"], "apps send to it");
  EXPECT_EQ(created["builtIn"], false);
  EXPECT_EQ(created["ready"], false);
  EXPECT_EQ(created["status"], "stopped");
  EXPECT_FALSE(created.contains("lastError"));
  EXPECT_FALSE(created.contains("registered"));
  EXPECT_EQ(created["config"]["grpcEndpoint"], "0.0.0.0:5317");
  EXPECT_EQ(created["config"]["autoStart"], false);
  EXPECT_EQ(created["stats"], kEmptyStats);

  Reply got = Call("GET", "/api/collectors/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.doc, created);

  // Keys of the body match without regard to case; the kind is ignored.
  Reply put = Call("PUT", "/api/collectors/" + id, R"({"NAME":"edge 2","Kind":"docker","config":{}})");
  // An empty config on update does not keep the old gRPC endpoint: the view shows localhost:4319.
  // The kind stays push even though "docker" was sent.
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.doc["name"], "edge 2");
  EXPECT_EQ(put.doc["kind"], "push");
  EXPECT_EQ(put.doc["config"]["grpcEndpoint"], "localhost:4319");

  // An unknown id answers 404 with the exact error body, trailing newline included.
  EXPECT_EQ(Call("PUT", "/api/collectors/nope", R"({"name":"x"})").body, "{\"error\":\"unknown collector: nope\"}\n");
  EXPECT_EQ(Call("PUT", "/api/collectors/nope", R"({"name":"x"})").status, 404);
  Reply blank = Call("PUT", "/api/collectors/" + id, R"({"name":" "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.doc["error"], "invalid collector: name must not be blank");

  // DELETE answers 204 with no body. Afterwards both GET and a second DELETE answer 404 for that
  // id.
  Reply del = Call("DELETE", "/api/collectors/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  Reply missing = Call("GET", "/api/collectors/" + id);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.doc["error"], "unknown collector: " + id);
  EXPECT_EQ(Call("DELETE", "/api/collectors/" + id).status, 404);
  // "%20" decodes to a lone space, which trims to an empty id. The test expects it refused with
  // the same message as the built-in local collector.
  Reply blank_delete = Call("DELETE", "/api/collectors/%20");
  EXPECT_EQ(blank_delete.status, 400);
  EXPECT_EQ(blank_delete.doc["error"], "invalid collector: the built-in local collector cannot be deleted");
}

TEST_F(CollectorRoutesTest, RefusedBodies) {
  struct Case {
    std::string body;
    int status;
    std::string error_prefix;
  };
  // Errors are matched by prefix because parser messages for truncated input vary. The kind is
  // matched exactly, not trimmed like the name, so " push" is unknown.
  const Case cases[] = {
      {"", 400, "invalid JSON: "},
      {"{\"name\":", 400, "invalid JSON: "},
      {"[1]", 400, "invalid JSON: cannot decode array as an object"},
      {R"({"name":5,"kind":"push"})", 400, "invalid JSON: name: cannot decode number as a string"},
      {R"({"name":"a","kind":"push","config":[1]})", 400, "invalid JSON: config: cannot decode array as an object"},
      {R"({"name":"a","kind":"x"})", 400, R"(invalid collector: unknown kind "x" (known: docker, push, remote, scrape))"},
      {R"({"name":"a","kind":" push"})", 400, R"(invalid collector: unknown kind " push")"},
      {R"({"name":"","kind":"push"})", 400, "invalid collector: name must not be blank"},
  };
  for (const auto& c : cases) {
    Reply r = Call("POST", "/api/collectors", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.doc["error"].get<std::string>().starts_with(c.error_prefix)) << c.body << " -> " << r.body;
  }
  // A parse error does not repeat the body (it may carry a token).
  Reply r = Call("POST", "/api/collectors", R"({"name":"r","kind":"remote","config":{"token":"s3cret-token")");
  // The truncated body carries a token. The reply must not echo any of it.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << r.body;
  // None of the refused bodies created anything: only the local receiver is listed.
  EXPECT_EQ(Call("GET", "/api/collectors").doc["collectors"].size(), 1u);
}

// The token is shown masked, and sending the mask back keeps it.
TEST_F(CollectorRoutesTest, RemoteTokenMasked) {
  // The token is replaced by eight asterisks in the create reply, the list and the single view
  // alike.
  json created = Create({{"name", "r"}, {"kind", "remote"}, {"config", {{"endpoint", "h:4317"}, {"token", "s3cret"}}}});
  const std::string id = created["id"];
  EXPECT_EQ(created["config"]["token"], "********");
  EXPECT_EQ(created["direction"], "remote producers send to it");
  EXPECT_EQ(ListedView(id)["config"]["token"], "********");

  json shown = Call("GET", "/api/collectors/" + id).doc;
  EXPECT_EQ(shown["config"]["token"], "********");
  Reply put = Call("PUT", "/api/collectors/" + id,
                   json({{"name", "r2"}, {"config", shown["config"]}}).dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(db_->GetCollector(id)->Config["token"], "s3cret");
  EXPECT_EQ(put.doc["config"]["token"], "********");

  // A token other than the mask replaces the stored one.
  put = Call("PUT", "/api/collectors/" + id,
             json({{"name", "r2"}, {"config", {{"endpoint", "h:4317"}, {"token", "new-one"}}}}).dump());
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(db_->GetCollector(id)->Config["token"], "new-one");
}

TEST_F(CollectorRoutesTest, Lifecycle) {
  json c = Create({{"name", "p"}, {"kind", "push"}});
  const std::string id = c["id"];
  // Without a supervisor, every lifecycle operation on any id, local included, answers 503. That
  // check comes before the rule for the local collector.
  for (const char* op : {"start", "stop", "restart"}) {
    for (const std::string& target : {id, std::string("local")}) {
      Reply r = Call("POST", Cat("/api/collectors/", target, "/", op));
      EXPECT_EQ(r.status, 503) << op;
      EXPECT_EQ(r.doc["error"], "collector control plane is not enabled");
    }
  }

  FakeControl sup;
  // Once a supervisor is set, lifecycle calls on local answer 400, and PUT and DELETE on local are
  // refused with their own messages.
  server_->SetSupervisor(&sup);
  Reply local = Call("POST", "/api/collectors/local/start");
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(local.doc["error"], "the built-in local collector cannot be controlled via lifecycle endpoints");
  EXPECT_EQ(Call("PUT", "/api/collectors/local", "{}").doc["error"],
            "the built-in local collector is configured via settings, not here");
  EXPECT_EQ(Call("DELETE", "/api/collectors/local").doc["error"], "the built-in local collector cannot be deleted");

  // Start answers 200 with the collector's view. It is ready because FakeControl::Call added the
  // id to `running`, and the view asks IsRunning.
  Reply started = Call("POST", "/api/collectors/" + id + "/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.doc["ready"], true);
  EXPECT_EQ(started.doc["stats"]["windowSeconds"], 3600);

  // Keys use FakeControl's "op id" form. The cases show the mapping: already running and not
  // running give 409, not found gives 404, not supervisable gives 409 with its text, and any other
  // error gives 500 with its text.
  sup.errors.emplace("start " + id, common::Error(supervisor::kErrAlreadyRunning));
  sup.errors.emplace("stop gone", common::Error(supervisor::kErrNotRunning));
  sup.errors.emplace("start unknown", storage::CollectorNotFound("unknown"));
  sup.errors.emplace("start remote-1", common::Error(supervisor::kErrNotSupervisable,
                                                     R"(collector kind is not locally supervised: "remote")"));
  sup.errors.emplace("restart broken", common::Error(R"(spawn collector "broken": exec: boom)"));
  const std::tuple<std::string, int, std::string> cases[] = {
      {"/api/collectors/" + id + "/start", 409, "collector already running"},
      {"/api/collectors/gone/stop", 409, "collector is not running"},
      {"/api/collectors/unknown/start", 404, "unknown collector: unknown"},
      {"/api/collectors/remote-1/start", 409, R"(collector kind is not locally supervised: "remote")"},
      {"/api/collectors/broken/restart", 500, R"(spawn collector "broken": exec: boom)"},
  };
  for (const auto& [target, status, error] : cases) {
    Reply r = Call("POST", target);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_EQ(r.doc["error"], error) << target;
  }
  // An operation that worked but whose collector is gone meanwhile.
  EXPECT_EQ(Call("POST", "/api/collectors/ghost/stop").status, 500);
}

// DELETE stops the process of the id it deletes: the trimmed one, also when a
// start slipped in between the check and the delete.
TEST_F(CollectorRoutesTest, DeleteStopsWhatItDeletes) {
  FakeControl sup;
  server_->SetSupervisor(&sup);
  const std::string id = Create({{"name", "p"}, {"kind", "push"}})["id"];
  // The id is marked running, and the calls recorded by Create are cleared so only the delete's
  // calls are compared.
  sup.running.insert(id);
  sup.calls.clear();
  // The id arrives wrapped in encoded spaces and is trimmed. The delete checks, stops, and checks
  // again; after the stop the fake reports it stopped, so there is no second stop.
  EXPECT_EQ(Call("DELETE", "/api/collectors/%20" + id + "%20").status, 204);
  EXPECT_EQ(sup.calls, (std::vector<std::string>{"running? " + id, "stop " + id, "running? " + id}));

  const std::string raced = Create({{"name", "q"}, {"kind", "push"}})["id"];
  sup.calls.clear();
  // Answers are used in order: the first check says stopped, so nothing is stopped yet; the
  // recheck says running, so a stop follows before the delete.
  sup.is_running_answers = {false, true};
  EXPECT_EQ(Call("DELETE", "/api/collectors/" + raced).status, 204);
  EXPECT_EQ(sup.calls, (std::vector<std::string>{"running? " + raced, "running? " + raced, "stop " + raced}));

  // A failed stop deletes nothing.
  const std::string stuck = Create({{"name", "s"}, {"kind", "push"}})["id"];
  // Its stop fails, so DELETE answers 500 with the error prefixed, and the row remains.
  sup.running.insert(stuck);
  sup.errors.emplace("stop " + stuck, common::Error("the store is closed"));
  Reply r = Call("DELETE", "/api/collectors/" + stuck);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.doc["error"], "stop collector before delete: the store is closed");
  EXPECT_TRUE(db_->GetCollector(stuck));
}

TEST_F(CollectorRoutesTest, RegistrationViews) {
  // A registration with an empty kind, one sighted through telemetry, and a
  // created collector that also registered.
  Exec("INSERT INTO collector_registrations (collector_id, name, kind, endpoint, registered_at, last_heartbeat) "
       "VALUES ('quiet', 'Quiet', '', '', now() - INTERVAL 10 MINUTE, now() - INTERVAL 5 MINUTE)");
  // This log names a collector that was neither created nor registered. It appears in the list
  // only through telemetry.
  ASSERT_TRUE(db_->InsertLog(storage::LogEntry{.Timestamp = common::Now(), .Severity = "ERROR", .Body = "b",
                                               .ResourceName = "svc", .CollectorID = "branch-1"}));
  Flush();
  const std::string id = Create({{"name", "p"}, {"kind", "push"}})["id"];
  // The created collector also registers, so its view gains a registered block.
  ASSERT_TRUE(db_->RegisterCollector(id, "p", "push", "10.1.2.3:4317"));

  Reply list = Call("GET", "/api/collectors");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> ids;
  for (const auto& v : list.doc["collectors"]) ids.push_back(v["id"]);
  // The expected order: local, then created collectors, then the telemetry-sighted one, then the
  // registration-only one.
  EXPECT_EQ(ids, (std::vector<std::string>{"local", id, "branch-1", "quiet"}));

  json created = ListedView(id);
  // An online registration makes the collector ready even though no supervisor reports it running.
  EXPECT_EQ(created["ready"], true) << "its registration is online";
  EXPECT_EQ(created["registered"]["endpoint"], "10.1.2.3:4317");
  EXPECT_EQ(created["registered"]["online"], true);

  json branch = ListedView("branch-1");
  // A collector sighted only through telemetry shows kind "branch", status running and an empty
  // config. Its registered block has no endpoint. The one ERROR log counts as one log, one error
  // and one source.
  EXPECT_EQ(branch["kind"], "branch");
  EXPECT_EQ(branch["direction"], "it forwards to us");
  EXPECT_EQ(branch["status"], "running");
  EXPECT_EQ(branch["ready"], true);
  EXPECT_EQ(branch["config"], json::object());
  EXPECT_FALSE(branch["registered"].contains("endpoint"));
  EXPECT_EQ(branch["stats"]["logCount"], 1);
  EXPECT_EQ(branch["stats"]["errorCount"], 1);
  EXPECT_EQ(branch["stats"]["sourceCount"], 1);
  EXPECT_TRUE(branch["stats"].contains("lastSeen"));
  EXPECT_EQ(Call("GET", "/api/collectors/branch-1").doc, branch);

  json quiet = ListedView("quiet");
  // An empty registered kind is shown as "remote". A heartbeat five minutes old counts as offline,
  // and with no telemetry there is no lastSeen.
  EXPECT_EQ(quiet["kind"], "remote");
  EXPECT_EQ(quiet["status"], "stopped");
  EXPECT_EQ(quiet["ready"], false);
  EXPECT_EQ(quiet["registered"]["online"], false);
  EXPECT_FALSE(quiet["stats"].contains("lastSeen"));
}

TEST_F(CollectorRoutesTest, Map) {
  auto now = common::Now();
  // An ASSERT inside this void lambda returns only from the lambda. A failed insert marks the test
  // failed but does not stop it.
  auto log = [&](const std::string& collector, const std::string& service, const std::string& severity) {
    ASSERT_TRUE(db_->InsertLog(storage::LogEntry{.Timestamp = now, .Severity = severity, .Body = "b",
                                                 .ResourceName = service, .CollectorID = collector}));
  };
  // Edge gets four logs: beta 2 (one an error), alpha 1, zeta 1. Sorting by count, then name,
  // gives beta, alpha, zeta.
  log("edge", "zeta", "INFO");
  log("edge", "alpha", "INFO");
  log("edge", "beta", "INFO");
  log("edge", "beta", "ERROR");
  // An empty service name makes the local collector's single service "" in the map.
  log("local", "", "INFO");
  Flush();
  // A registration whose heartbeat is stale, but whose telemetry is recent.
  Exec("UPDATE collector_registrations SET last_heartbeat = now() - INTERVAL 10 MINUTE, endpoint = 'e:1' "
       "WHERE collector_id = 'edge'");
  // The created push collector has no telemetry. It is expected offline with empty services and
  // pull sources.
  const std::string id = Create({{"name", "p"}, {"kind", "push"}})["id"];
  server_->SetOtlpHttpReady(true, 4318);
  server_->SetOtlpGrpcUnavailable("port busy");
  server_->SetOtlpPortInfo(14317, false, 14318, true);
  server_->SetDatabasePath("/data/skerrywick.db");

  // The root is expected to show gRPC port 0, with not ready and its error, and HTTP ready on 4318
  // with portConflict true, the signals, and the database path that was set.
  Reply r = Call("GET", "/api/collectors/map");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.doc["windowSeconds"], 3600);
  EXPECT_EQ(r.doc["root"], json::parse(R"({"otlpGrpcPort":0,"otlpHttpPort":4318,"grpcReady":false,"httpReady":true,)"
                                       R"("portConflict":true,"grpcError":"port busy",)"
                                       R"("signals":{"logs":true,"metrics":true,"traces":true},)"
                                       R"("databasePath":"/data/skerrywick.db"})"));
  // Three entries in order: local, the created collector, then edge.
  ASSERT_EQ(r.doc["collectors"].size(), 3u);
  json local = r.doc["collectors"][0];
  EXPECT_EQ(local["id"], "local");
  EXPECT_EQ(local["online"], true);
  EXPECT_EQ(local["pullSources"], json::array());
  EXPECT_EQ(local["services"].size(), 1u);
  EXPECT_EQ(local["services"][0]["name"], "");

  json created = r.doc["collectors"][1];
  EXPECT_EQ(created["id"], id);
  EXPECT_EQ(created["online"], false);
  EXPECT_EQ(created["services"], json::array());
  EXPECT_EQ(created["pullSources"], json::array());

  json edge = r.doc["collectors"][2];
  EXPECT_EQ(edge["id"], "edge");
  // Edge's heartbeat is ten minutes old, but its logs are recent, so it counts as online. Its
  // endpoint comes from the updated registration row.
  EXPECT_EQ(edge["online"], true) << "seen within 90 seconds";
  EXPECT_EQ(edge["endpoint"], "e:1");
  EXPECT_EQ(edge["status"], "stopped");
  std::vector<std::string> services;
  for (const auto& s : edge["services"]) services.push_back(s["name"]);
  EXPECT_EQ(services, (std::vector<std::string>{"beta", "alpha", "zeta"})) << "busiest first, then by name";
  EXPECT_EQ(edge["services"][0]["errorCount"], 1);
  EXPECT_EQ(edge["stats"]["logCount"], 4);
}

// Remote collectors reach registration and heartbeats, and nothing else.
TEST_F(CollectorRoutesTest, RemoteRegistrationAndHeartbeat) {
  // The fixture's server is dropped so only the socket-served API answers. The peer override makes
  // every connection appear to come from that address rather than loopback.
  server_.reset();
  testing::ServingApi api(Stores{.telemetry = *db_, .settings = *db_, .collectors = db_.get()},
                          netutil::ServerOptions{.peer_ip_override = "203.0.113.7"});
  ASSERT_GT(api.port(), 0);
  // One raw HTTP/1.1 request per connection, closed after the reply. A failed round trip returns
  // an empty response, so later checks fail instead of crashing.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    std::string req = Cat(method, " ", path, " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n",
                          "Content-Length: ", body.size(), "\r\nConnection: close\r\n\r\n", body);
    skerrywick::testing::RawClient client(api.port());
    auto r = client.RoundTrip(req);
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or(skerrywick::testing::RawResponse{});
  };

  // The collectorId is stored trimmed. On a first registration registeredAt equals lastHeartbeat.
  auto reg = send("POST", "/api/collectors/register",
                  R"({"collectorId":" edge-7 ","name":"Edge 7","kind":"otel","endpoint":"203.0.113.7:4317"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(reg.headers["content-type"], "application/json");
  json doc = json::parse(reg.body);
  EXPECT_EQ(doc["collectorId"], "edge-7");
  EXPECT_EQ(doc["name"], "Edge 7");
  EXPECT_EQ(doc["kind"], "otel");
  EXPECT_EQ(doc["endpoint"], "203.0.113.7:4317");
  EXPECT_EQ(doc["registeredAt"], doc["lastHeartbeat"]);

  auto beat = send("POST", "/api/collectors/edge-7/heartbeat", "");
  ASSERT_EQ(beat.status, 200) << beat.body;
  EXPECT_EQ(json::parse(beat.body)["collectorId"], "edge-7");
  // The two timestamps are compared as strings: the heartbeat's must not sort before the
  // registration's.
  EXPECT_GE(json::parse(beat.body)["lastHeartbeat"].get<std::string>(), doc["lastHeartbeat"].get<std::string>());

  // A heartbeat for an id never registered answers 404 and creates no registration.
  auto unknown = send("POST", "/api/collectors/never/heartbeat", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"collector not registered: never\"}\n");
  EXPECT_FALSE(db_->GetRegistration("never"));

  // Bounded: the body, and each of its texts.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"collectorId":"  "})", "invalid collector: registration collectorId must not be blank"},
      {json({{"collectorId", std::string(257, 'c')}}).dump(), "collectorId must be at most 256 bytes"},
      {json({{"collectorId", "x"}, {"name", std::string(257, 'n')}}).dump(), "name must be at most 256 bytes"},
      {json({{"collectorId", "x"}, {"kind", std::string(65, 'k')}}).dump(), "kind must be at most 64 bytes"},
      {json({{"collectorId", "x"}, {"endpoint", std::string(2049, 'e')}}).dump(),
       "endpoint must be at most 2048 bytes"},
      {json({{"collectorId", "x"}, {"pad", std::string(70000, 'p')}}).dump(),
       "request body too large (limit 65536 bytes)"},
      {R"({"collectorId":7})", "invalid JSON: collectorId: cannot decode number as a string"},
  };
  // Each case is one byte past its limit: 257 for collectorId and name, 65 for kind, 2049 for
  // endpoint. The padded body exceeds 65536 bytes as a whole.
  for (const auto& [body, error] : refused) {
    auto r = send("POST", "/api/collectors/register", body);
    EXPECT_EQ(r.status, 400) << error;
    EXPECT_EQ(json::parse(r.body)["error"], error);
  }
  // No refused body stored a registration under "x".
  EXPECT_FALSE(db_->GetRegistration("x"));

  // The rest of the collector routes are for local clients only.
  EXPECT_EQ(send("GET", "/api/collectors", "").status, 403);
  EXPECT_EQ(send("DELETE", "/api/collectors/edge-7", "").status, 403);
  EXPECT_TRUE(db_->GetRegistration("edge-7"));
}

}  // namespace
}  // namespace skerrywick::api
