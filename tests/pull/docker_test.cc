// The Docker log follower against a stand-in daemon on a Unix socket:
// version negotiation, discovery, multiplexed and terminal streams, silent
// and closed streams, stopping, probes.
#include <gtest/gtest.h>

#include <future>

#include "fake_docker.h"
#include "fakes.h"
#include "netutil/http_test_util.h"
#include "pull/docker.h"
#include "pull/manager.h"
#include "support/process.h"

namespace skerrywick::pull {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using skerrywick::testing::TempDir;
using testing::FakeContainer;
using testing::FakeDockerDaemon;
using testing::FakeDockerOptions;
using testing::FakeStore;
using testing::LogItem;

// The script mixes stdout and stderr lines, a JSON line, a line led by an RFC 3339 timestamp and a
// line with an invalid byte. The tests match records on this id, the name without its slash, the
// image and the compose service label.
FakeContainer Web() {
  return FakeContainer{.id = "c0ffee000000000000000000000000000000000000000000000000000000web1",
                       .names = {"/shop-web-1"},
                       .image = "shop/web:1.2",
                       .labels = {{"com.docker.compose.service", "web"}},
                       .script = {{1, "hello from web"},
                                  {2, "{\"level\":\"ERROR\",\"msg\":\"boom\"}"},
                                  {1, "2024-05-01T10:00:00.123456789Z {\"level\":\"WARN\",\"msg\":\"disk low\"}", true},
                                  {1, "caf\xC3 au lait"}}};
}

// Each test calls Daemon to bind FakeDockerDaemon to a socket in the temp dir, then Start to
// register a docker source in the store and build the follower over a Sink that writes back to the
// same store.
class DockerTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeStore store;
  common::Context ctx;
  std::unique_ptr<FakeDockerDaemon> daemon;
  storage::PullSource source;
  std::unique_ptr<DockerLogFollower> follower;

  void Daemon(FakeDockerOptions options = {}) {
    // Resetting first destroys any earlier daemon before the new one binds the same socket path.
    // Plain assignment would construct the new daemon while the old one still held it.
    daemon.reset();
    daemon = std::make_unique<FakeDockerDaemon>(dir.File("docker.sock"), options);
  }
  void Start(json extra = json::object()) {
    json config = {{"socket", daemon->endpoint()}, {"severity", "notice"}};
    // Extra keys override the defaults, for example a nameFilter or a stderr flag.
    config.update(extra);
    source = store.Add("docker", "docker", config);
    auto f = DockerLogFollower::New(std::make_shared<Sink>(store, store, Broadcasters{}, source));
    ASSERT_TRUE(f) << f.error().message();
    follower = std::move(*f);
  }
  void TearDown() override {
    // Cancel comes before joinAll so that work started under ctx can wind down before the join
    // waits on it.
    ctx.Cancel();
    if (follower) follower->joinAll();
  }
  storage::PullSource Status() { return store.Get(source.ID); }
  int LogRequests() {
    int n = 0;
    // Each /logs? target is one log stream request, so this counts how often the follower opened a
    // stream.
    for (const auto& t : daemon->Targets()) n += t.find("/logs?") != std::string::npos;
    return n;
  }
};

TEST_F(DockerTest, FollowsMatchingContainers) {
  Daemon();
  daemon->SetContainers({Web(), FakeContainer{.id = "api0000000000", .names = {"/api"}, .image = "api"}});
  Start({{"nameFilter", "web"}});
  follower->discover(ctx);
  ASSERT_TRUE(store.WaitForLogs(3));
  EXPECT_EQ(Status().Status, "running");
  auto logs = store.Logs();
  EXPECT_EQ(logs[0].Body, "hello from web");
  // A plain-text line carries no level, so it takes the source's configured severity, notice.
  EXPECT_EQ(logs[0].Severity, "notice");
  EXPECT_EQ(logs[0].ResourceName, "shop-web-1");
  EXPECT_EQ(*logs[0].Attributes, (common::StringMap{{"container.id", Web().id},
                                                    {"container.image.name", "shop/web:1.2"},
                                                    {"container.name", "shop-web-1"},
                                                    {"docker.container.service", "web"},
                                                    {"log.iostream", "stdout"},
                                                    {"skerrywick.pull.source", "docker"}}));
  EXPECT_EQ(logs[1].Body, "boom");
  // For a JSON line, the body and severity come from its msg and level fields, with the level
  // lower-cased.
  EXPECT_EQ(logs[1].Severity, "error");
  EXPECT_EQ(logs[1].Attributes->at("log.iostream"), "stderr");
  EXPECT_EQ(logs[2].Body, "disk low");
  EXPECT_EQ(logs[2].Severity, "warn");
  // The leading timestamp becomes the record time and is cut from the body.
  EXPECT_EQ(logs[2].Timestamp, *common::ParseRFC3339("2024-05-01T10:00:00.123456789Z"));
  ASSERT_TRUE(store.WaitForLogs(4));
  EXPECT_EQ(store.Logs()[3].Body, "caf\xEF\xBF\xBD au lait");  // stored repaired

  // Lines printed later arrive on the open stream; the container is followed once.
  daemon->Log(Web().id, 1, "live line");
  ASSERT_TRUE(store.WaitForLogs(5));
  EXPECT_EQ(store.Logs()[4].Body, "live line");
  follower->discover(ctx);
  // The second discover finds Web already followed and opens no second stream. The api container
  // never matched the filter.
  EXPECT_EQ(daemon->OpenStreams(Web().id), 1);
  EXPECT_EQ(daemon->OpenStreams("api0000000000"), 0);

  // The API version: the daemon's own, in every request.
  auto targets = daemon->Targets();
  for (const auto& t : targets) {
    if (t != "/version") {
      EXPECT_TRUE(t.starts_with("/v1.47/")) << t;
    }
  }
  // The version is requested once. Every other request uses the daemon's reported version, 1.47
  // here.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/version"), 1);
}

TEST_F(DockerTest, VersionNegotiation) {
  struct Case {
    FakeDockerOptions options;
    std::string want;
  };
  // The chosen version is the daemon's own, capped at kNewestDockerAPI but never below the
  // daemon's minimum, as the third case shows. Without a version endpoint the client still reaches
  // the daemon's 1.41.
  const Case cases[] = {
      {{.api_version = "1.52", .min_api_version = "1.44"}, "/v1.52/"},  // a daemon that refuses 1.41
      {{.api_version = "1.99", .min_api_version = "1.44"}, common::Cat("/v", kNewestDockerAPI, "/")},
      {{.api_version = "1.99", .min_api_version = "1.60"}, "/v1.60/"},
      {{.api_version = "1.41", .min_api_version = "1.12", .version_endpoint = false}, "/v1.41/"},
  };
  for (const auto& c : cases) {
    Daemon(c.options);
    daemon->SetContainers({Web()});
    auto client = DockerClient::New(daemon->endpoint());
    ASSERT_TRUE(client);
    auto list = (*client)->listContainers(ctx);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), 1u);
    EXPECT_TRUE(daemon->Targets().back().starts_with(c.want)) << daemon->Targets().back();
  }
}

TEST_F(DockerTest, StreamFlagsTerminalAndSplitFrames) {
  // The daemon ignores the stream query parameters and sends stderr anyway, so the follower must
  // drop stderr itself. The split copy of Web and the terminal container must still yield the same
  // bodies as a plain stream.
  Daemon({.ignore_stream_params = true});
  FakeContainer tty{.id = "tty0000000000", .names = {"/console"}, .image = "sh", .tty = true,
                    .script = {{1, "{\"level\":\"info\",\"msg\":\"from a terminal\"}"}}};
  FakeContainer split = Web();
  split.split_frames = true;
  daemon->SetContainers({split, tty});
  Start({{"stderr", false}});
  follower->discover(ctx);
  ASSERT_TRUE(store.WaitFor([&] { return store.Logs().size() >= 4; }));
  auto bodies = store.Bodies();
  // Both containers stream at once, so the bodies are sorted before comparing. The stderr line
  // "boom" must be absent.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"caf\xEF\xBF\xBD au lait", "disk low", "from a terminal", "hello from web"}));
  // Terminal output is labelled stdout as well.
  for (const auto& e : store.Logs()) EXPECT_EQ(e.Attributes->at("log.iostream"), "stdout");
}

// A silent stream never holds up the stop; a stream that ends at once is
// followed again at the next pass.
TEST_F(DockerTest, SilentAndClosedStreams) {
  Daemon();
  FakeContainer quiet{.id = "quiet00000000", .names = {"/quiet"}, .image = "q"};
  FakeContainer gone{.id = "gone000000000", .names = {"/gone"}, .image = "g",
                     .stream = FakeContainer::Stream::kCloseAtOnce};
  daemon->SetContainers({quiet, gone});
  // Setting discoverEvery to 1ns makes the manager rediscover almost constantly, so the stream
  // that closes at once is requested again and again.
  auto s = store.Add("docker", "docker", json{{"socket", daemon->endpoint()}, {"discoverEvery", "1ns"}});
  auto pm = New(store, store, Broadcasters{});
  ASSERT_TRUE(pm->Sync());
  ASSERT_TRUE(daemon->WaitForStreams("quiet00000000", 1));
  // At least four log requests while quiet keeps its single open stream shows that the closed
  // stream is reopened on later passes.
  ASSERT_TRUE(netutil::testing::Eventually([&] { return LogRequests() >= 4; }));  // "gone" again and again
  EXPECT_EQ(daemon->OpenStreams("quiet00000000"), 1);  // "quiet" only once
  // Stop runs on another thread, so a hang shows up as a failed ten-second wait instead of
  // blocking the test.
  auto stopped = std::async(std::launch::async, [&] { pm->Stop(s.ID); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(daemon->WaitForStreams("quiet00000000", 0));
  // After the stop, the silent stream is closed and the source reads idle.
  EXPECT_EQ(store.Get(s.ID).Status, "idle");
}

TEST_F(DockerTest, NoMatchAndRefusedRecords) {
  Daemon();
  daemon->SetContainers({});
  Start();
  follower->discover(ctx);
  // An empty container list is recorded on the source as this error.
  EXPECT_EQ(Status().LastError, "no running containers");
  daemon->SetContainers({FakeContainer{.id = "a", .names = {"/api"}}, FakeContainer{.id = "d", .names = {"/db"}}});
  // The old follower is dropped before Start replaces both the source and the follower, so Status
  // reads the new source.
  follower.reset();
  Start({{"nameFilter", "web"}});
  follower->discover(ctx);
  EXPECT_EQ(Status().LastError, "no running container name contains \"web\"");
  follower.reset();
  // Name matching is case-sensitive. "Web" does not match shop-web-1, so the source ends up
  // errored.
  Start({{"nameFilter", "Web"}});
  daemon->SetContainers({Web()});
  follower->discover(ctx);
  EXPECT_EQ(Status().Status, "errored");

  // A refused record ends that container's stream with the refusal.
  store.refuse_inserts = true;
  follower.reset();
  Start();
  follower->discover(ctx);
  ASSERT_TRUE(store.WaitFor([&] { return Status().LastError.starts_with("container shop-web-1 log stream: "); }));
  EXPECT_EQ(Status().LastError, "container shop-web-1 log stream: writer queue full: record dropped");
  // The daemon then sees no open stream for Web.
  EXPECT_TRUE(daemon->WaitForStreams(Web().id, 0));
}

TEST_F(DockerTest, EndpointsAndUnreachableDaemon) {
  auto https = DockerClient::New("https://127.0.0.1:2376");
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().message(),
            "unsupported docker endpoint \"https://127.0.0.1:2376\" (use unix:///var/run/docker.sock or tcp://host:port)");
  source = store.Add("tls", "docker", json{{"socket", "https://127.0.0.1:2376"}});
  auto pm = New(store, store, Broadcasters{});
  // Sync still succeeds, and the bad endpoint shows up on the source as errored with the same
  // message.
  ASSERT_TRUE(pm->Sync());
  EXPECT_EQ(store.Get(source.ID).Status, "errored");
  EXPECT_EQ(store.Get(source.ID).LastError, https.error().message());

  auto missing = DockerClient::New("unix://" + dir.File("no.sock"));
  // A client for a missing socket is built without error. The failure appears only at the first
  // request, wrapped with a prefix and a hint.
  auto list = (*missing)->listContainers(ctx);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("list containers: ")) << list.error().message();
  EXPECT_TRUE(list.error().message().ends_with(" (is the Docker socket readable?)")) << list.error().message();

  // TCP: the host and port of the endpoint name every request.
  std::vector<std::string> targets;
  std::mutex mu;
  netutil::testing::TestServer tcp([&](const netutil::HttpRequest& req, netutil::ResponseWriter& w) {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    w.SetHeader("Content-Type", "application/json");
    (void)w.Write(200, req.path == "/version" ? R"({"ApiVersion":"1.45","MinAPIVersion":"1.24"})"
                                              : R"([{"Id":"x1","names":["/lower-case-keys"],"image":"img"}])");
  });
  // Any path after host:port is dropped, and the reply's lower-case keys still decode into names
  // and image.
  auto client = DockerClient::New("tcp://127.0.0.1:" + std::to_string(tcp.port) + "/ignored/path");
  ASSERT_TRUE(client);
  auto got = (*client)->listContainers(ctx);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(displayName((*got)[0]), "lower-case-keys");
  EXPECT_EQ((*got)[0].Image, "img");
  std::lock_guard lock(mu);
  // There is exactly one version request, then the list under the negotiated 1.45.
  EXPECT_EQ(targets, (std::vector<std::string>{"/version", "/v1.45/containers/json"}));
}

TEST_F(DockerTest, Probe) {
  Daemon();
  std::vector<FakeContainer> many;
  for (int i = 0; i < 25; ++i) {
    many.push_back(FakeContainer{.id = "id" + std::to_string(i), .names = {"/web-" + std::to_string(100 + i)},
                                 .image = "img"});
  }
  daemon->SetContainers(many);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  storage::PullSource s{.Name = "probe", .Type = "docker", .Config = json{{"socket", daemon->endpoint()}}};
  ProbeResult r = probeDocker(ctx, deadline, s);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.summary, "25 of 25 running container(s) match");
  // With 25 matches, 20 appear by name, and one more line counts the other 5, for 21 entries in
  // all.
  ASSERT_EQ(r.detail.size(), 21u);
  EXPECT_EQ(r.detail[0], "web-100 (img)");
  EXPECT_EQ(r.detail[20], "\xE2\x80\xA6 and 5 more");

  s.Config["nameFilter"] = "db";
  r = probeDocker(ctx, deadline, s);
  EXPECT_FALSE(r.ok);
  // A filter that matches nothing fails the probe, and the summary gives the running count and the
  // filter.
  EXPECT_EQ(r.summary, "the daemon reports 25 running container(s), but none match \"db\"");

  daemon->SetContainers({});
  s.Config.erase("nameFilter");
  EXPECT_EQ(probeDocker(ctx, deadline, s).summary, "no running containers");
  s.Config["socket"] = "ftp://x";
  // An unsupported scheme fails the probe.
  EXPECT_FALSE(probeDocker(ctx, deadline, s).ok);
}

}  // namespace
}  // namespace skerrywick::pull
