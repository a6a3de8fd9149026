// The pull-source routes under /api/collectors/local/sources: replies,
// status codes, and the pull manager's resynchronisation after each change.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "fakes.h"
#include "pull/fakes.h"

namespace skerrywick::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeStore;
using testing::MakeRequest;
using testing::RecordingWriter;

// Counts the manager's calls; a probe can wait for its cancellation.
class FakeController : public pull::Controller {
 public:
  // `syncs` is atomic because Sync runs inside request handling. `stopped` keeps the ids passed to
  // Stop, in order, and is read only after Call returns.
  std::atomic<int> syncs{0};
  std::vector<std::string> stopped;
  // By default a probe succeeds with a summary built from the source's name and type. A probe of
  // type file comes back as "probed probe file", so the route names the probed source "probe".
  std::function<common::Result<pull::ProbeResult>(const common::Context&, const storage::PullSource&)> probe =
      [](const common::Context&, const storage::PullSource& s) {
        return pull::ProbeResult{.ok = true, .summary = "probed " + s.Name + " " + s.Type, .detail = {"d1"}};
      };

  // Each resync only counts; it never fails, so routes never see a failed resync.
  common::Status Sync() override {
    ++syncs;
    return {};
  }
  void Stop(const std::string& id) override { stopped.push_back(id); }
  // The deadline is ignored. The context and source go to `probe`, which a test can replace to
  // fail or to block.
  common::Result<pull::ProbeResult> Probe(const common::Context& ctx, std::chrono::steady_clock::time_point,
                                          const storage::PullSource& source) override {
    return probe(ctx, source);
  }
};

// One FakeStore serves both as telemetry and as settings, and pull sources live in the pull
// package's store. The server is never started: requests go straight to ServeHTTP on the test
// thread.
class PullSourceRoutesTest : public ::testing::Test {
 protected:
  FakeStore telemetry;
  pull::testing::FakeStore sources;
  FakeController manager;
  std::unique_ptr<Server> server =
      NewServer(":0", Stores{.telemetry = telemetry, .settings = telemetry, .pull_sources = &sources});

  void SetUp() override { server->SetPullManager(&manager); }

  // The request runs to completion before this returns. The writer is heap-allocated because
  // RecordingWriter holds a mutex and cannot be moved.
  std::unique_ptr<RecordingWriter> Call(const char* method, const std::string& target, std::string body = "") {
    auto w = std::make_unique<RecordingWriter>();
    auto req = MakeRequest(method, target);
    req.body = std::move(body);
    server->ServeHTTP(req, *w);
    return w;
  }
  // This parses the whole body and throws on non-JSON, so it is used only on replies that carry
  // JSON.
  static json Body(const RecordingWriter& w) { return json::parse(w.body()); }
};

TEST_F(PullSourceRoutesTest, ListOnEmptyStore) {
  auto w = Call("GET", "/api/collectors/local/sources");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->header("Content-Type"), "application/json");
  // Even an empty store lists the known types, in the order shown.
  EXPECT_EQ(w->body(), "{\"sources\":[],\"types\":[\"docker\",\"file\",\"prometheus\"]}\n");
}

TEST_F(PullSourceRoutesTest, OnlyTheBuiltInCollector) {
  const std::string message =
      "pull sources belong to the built-in collector; use /api/collectors/local/sources (got id abc)";
  // Every collector id other than "local" is refused with 400 before the body is read, so "not
  // json" never produces a parse error. The comparison is case-sensitive, as "Local" shows.
  for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/api/collectors/abc/sources"},
           {"POST", "/api/collectors/abc/sources"},
           {"POST", "/api/collectors/abc/sources/probe"},
           {"PUT", "/api/collectors/abc/sources/x"},
           {"DELETE", "/api/collectors/abc/sources/x"}}) {
    auto w = Call(method, target, "not json");
    EXPECT_EQ(w->status(), 400) << method << " " << target;
    EXPECT_EQ(Body(*w)["error"], message);
  }
  EXPECT_EQ(Call("GET", "/api/collectors/Local/sources")->status(), 400);
  EXPECT_EQ(manager.syncs, 0);
}

TEST_F(PullSourceRoutesTest, CreateUpdateDelete) {
  auto w = Call("POST", "/api/collectors/local/sources",
                R"({"name":"web logs","type":"file","config":{"paths":["/var/log/web.log"]}})");
  ASSERT_EQ(w->status(), 201) << w->body();
  json created = Body(*w);
  EXPECT_EQ(created["name"], "web logs");
  EXPECT_EQ(created["type"], "file");
  EXPECT_EQ(created["enabled"], true);
  EXPECT_EQ(created["status"], "idle");
  // Config fields the request left out are filled with their defaults in the stored source.
  EXPECT_EQ(created["config"],
            json({{"paths", {"/var/log/web.log"}}, {"severity", "info"}, {"startAt", "end"}, {"pollEvery", "2s"}}));
  EXPECT_FALSE(created.contains("lastError"));
  EXPECT_FALSE(created.contains("lastPoll"));
  EXPECT_TRUE(created.contains("createdAt") && created.contains("updatedAt"));
  // Each successful create triggers exactly one resync.
  EXPECT_EQ(manager.syncs, 1);
  std::string id = created["id"];

  // Keys match without regard to case; PUT without "enabled" enables; the
  // type of a source never changes.
  w = Call("POST", "/api/collectors/local/sources", R"({"NAME":"off","Type":"docker","enabled":false})");
  ASSERT_EQ(w->status(), 201);
  EXPECT_EQ(Body(*w)["enabled"], false);
  std::string off = Body(*w)["id"];
  w = Call("PUT", "/api/collectors/local/sources/" + off, R"({"name":"on","type":"file","config":null})");
  ASSERT_EQ(w->status(), 200) << w->body();
  EXPECT_EQ(Body(*w)["enabled"], true);
  EXPECT_EQ(Body(*w)["type"], "docker");
  // Config is checked against the stored type (docker), not the type in the request, so file
  // fields are refused.
  w = Call("PUT", "/api/collectors/local/sources/" + off, R"({"name":"on","config":{"paths":["/a"]}})");
  EXPECT_EQ(w->status(), 400);
  EXPECT_EQ(Body(*w)["error"], "invalid pull source: unknown config field \"paths\" for kind \"docker\"");

  // The status is set directly in the store to show that lastError reaches the list; the
  // first-created source is listed first.
  sources.SetPullSourceStatus(id, "errored", "no files match /var/log/web.log", std::nullopt);
  w = Call("GET", "/api/collectors/local/sources");
  json list = Body(*w);
  ASSERT_EQ(list["sources"].size(), 2u);
  EXPECT_EQ(list["sources"][0]["id"], id);
  EXPECT_EQ(list["sources"][0]["lastError"], "no files match /var/log/web.log");

  int syncs = manager.syncs;
  // Delete stops the source in the manager and then resyncs, answering 204 with an empty body.
  w = Call("DELETE", "/api/collectors/local/sources/" + id);
  EXPECT_EQ(w->status(), 204);
  EXPECT_EQ(w->body(), "");
  EXPECT_EQ(manager.stopped, std::vector<std::string>{id});
  EXPECT_EQ(manager.syncs, syncs + 1);
  EXPECT_FALSE(sources.GetPullSource(id));

  // An unknown id gives 404 for both PUT and DELETE, with the id quoted in the message.
  for (const char* method : {"PUT", "DELETE"}) {
    w = Call(method, "/api/collectors/local/sources/nope", R"({"name":"x","config":{}})");
    EXPECT_EQ(w->status(), 404) << method;
    EXPECT_EQ(Body(*w)["error"], "pull source not found: \"nope\"");
  }
}

TEST_F(PullSourceRoutesTest, RefusedBodies) {
  struct Case {
    const char* body;
    int status;
    const char* prefix;
  };
  // Malformed or mistyped JSON, including trailing text, fails with "invalid JSON: ". Well-formed
  // bodies that break the source rules fail with "invalid pull source: ". No case may store or
  // resync.
  const Case cases[] = {
      {"", 400, "invalid JSON: "},
      {"[]", 400, "invalid JSON: "},
      {R"({"name":"x","type":"file","config":["/a"]})", 400, "invalid JSON: "},
      {R"({"name":"x","type":"file","enabled":"yes"})", 400, "invalid JSON: "},
      {R"({"name":"x"} trailing)", 400, "invalid JSON: "},
      {R"({"name":"x","type":"syslog"})", 400,
       "invalid pull source: unknown type \"syslog\" (known: docker, file, prometheus)"},
      {R"({"name":"  ","type":"file","config":{"paths":["/a"]}})", 400, "invalid pull source: name must not be blank"},
  };
  for (const auto& c : cases) {
    auto w = Call("POST", "/api/collectors/local/sources", c.body);
    EXPECT_EQ(w->status(), c.status) << c.body;
    std::string error = Body(*w)["error"];
    EXPECT_TRUE(error.starts_with(c.prefix)) << c.body << " -> " << error;
  }
  EXPECT_EQ(manager.syncs, 0);
  EXPECT_TRUE(sources.ListPullSources()->empty());
}

TEST_F(PullSourceRoutesTest, Probe) {
  // A probe neither stores the source nor resyncs.
  auto w = Call("POST", "/api/collectors/local/sources/probe", R"({"type":"file","config":{"paths":["/a"]}})");
  ASSERT_EQ(w->status(), 200) << w->body();
  EXPECT_EQ(w->body(), "{\"ok\":true,\"summary\":\"probed probe file\",\"detail\":[\"d1\"]}\n");
  EXPECT_EQ(manager.syncs, 0);
  EXPECT_TRUE(sources.ListPullSources()->empty());

  // An unknown type is refused with 400 before the manager is asked.
  w = Call("POST", "/api/collectors/local/sources/probe", R"({"type":"syslog"})");
  EXPECT_EQ(w->status(), 400);
  manager.probe = [](const common::Context&, const storage::PullSource&) -> common::Result<pull::ProbeResult> {
    return common::Fail("unknown pull source type \"x\"");
  };
  // The manager's probe error comes back as a 400 with its message unchanged.
  w = Call("POST", "/api/collectors/local/sources/probe", R"({"type":"docker"})");
  EXPECT_EQ(w->status(), 400);
  EXPECT_EQ(Body(*w)["error"], "unknown pull source type \"x\"");

  // Without a manager a probe answers 503, while creates still succeed.
  server->SetPullManager(nullptr);
  w = Call("POST", "/api/collectors/local/sources/probe", R"({"type":"docker"})");
  EXPECT_EQ(w->status(), 503);
  EXPECT_EQ(Body(*w)["error"], "pull manager is not running");
  // Without a manager, changes are still stored.
  EXPECT_EQ(Call("POST", "/api/collectors/local/sources", R"({"name":"d","type":"docker"})")->status(), 201);
}

// A client that goes away ends its probe.
TEST_F(PullSourceRoutesTest, ProbeEndsWhenTheClientGoes) {
  std::promise<void> started;
  // The probe blocks in ctx.Wait until the request's context is cancelled, so the future becomes
  // ready only if the server cancels it.
  manager.probe = [&](const common::Context& ctx, const storage::PullSource&) -> common::Result<pull::ProbeResult> {
    started.set_value();
    ctx.Wait();
    return pull::ProbeResult{.ok = false, .summary = "cancelled"};
  };
  RecordingWriter w;
  auto req = MakeRequest("POST", "/api/collectors/local/sources/probe");
  req.body = R"({"type":"docker"})";
  // ServeHTTP blocks on its own thread. `req` and `w` are captured by reference and outlive it,
  // because the future's destructor waits for the task.
  auto done = std::async(std::launch::async, [&] { server->ServeHTTP(req, w); });
  // Waiting for the probe to start keeps set_gone from running before the probe exists, which
  // would test a different path.
  started.get_future().wait();
  w.set_gone();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace skerrywick::api
