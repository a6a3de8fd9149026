// Routing rules and the two layers, driven through the server's handler.

#include <gtest/gtest.h>

#include <thread>

#include "api/router.h"
#include "api/server.h"
#include "fakes.h"
#include "netutil/http_test_util.h"

namespace skerrywick::api {
namespace {

using testing::FakeStore;
using testing::MakeRequest;
using testing::RecordingWriter;

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;   // exact body, or nullptr to skip
  const char* allow;  // expected Allow header ("" = none)
};

class RouterTest : public ::testing::Test {
 protected:
  FakeStore store;
  std::unique_ptr<Server> server = NewServer(":0", Stores{.telemetry = store, .settings = store});

  void Serve(const char* method, const char* target, RecordingWriter& w) {
    server->ServeHTTP(MakeRequest(method, target), w);
  }
};

// Each row pins one routing rule. Trailing, doubled or missing leading slashes and "*" all get
// 404, because segments must match exactly. A 405 lists the path's registered methods in Allow,
// with HEAD added wherever GET is registered. Method names are case-sensitive, so "get" gets 405
// on a known path. A bad escape in a wildcard gives 400. OPTIONS gets an empty 204 on any path,
// even an unknown one.
TEST_F(RouterTest, StatusBodyAndAllowByCase) {
  const RouteCase cases[] = {
      {"GET", "/api/logs", 200, "{\"logs\":[],\"totalCount\":0}\n", ""},
      {"HEAD", "/api/logs", 200, nullptr, ""},
      {"GET", "/api/logs/", 404, "404 page not found\n", ""},
      {"GET", "/api//logs", 404, "404 page not found\n", ""},
      {"GET", "/api/nothing", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"GET", "/api/traces/a/b", 404, "404 page not found\n", ""},
      {"GET", "/api/traces/", 404, "404 page not found\n", ""},
      {"POST", "/api/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/api/traces/abc", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/api/cleanup", 405, "Method Not Allowed\n", "POST"},
      {"HEAD", "/api/cleanup", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/api/cleanup", 200, "{\"deletedLogs\":0,\"deletedMetrics\":0,\"deletedSpans\":0}\n", ""},
      {"get", "/api/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/api/traces/%zz", 400, "400 Bad Request\n", ""},
      {"GET", "api/health", 404, "404 page not found\n", ""},
      {"GET", "*", 404, "404 page not found\n", ""},
      {"OPTIONS", "/api/logs", 204, "", ""},
      {"OPTIONS", "/no/such/path", 204, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RecordingWriter w;
    Serve(c.method, c.target, w);
    EXPECT_EQ(w.status(), c.status);
    // HEAD rows leave body null, so only their status and headers are compared.
    if (c.body != nullptr) { EXPECT_EQ(w.body(), c.body); }
    // Allow is compared on every row, so an empty expectation checks that no Allow header is sent
    // at all.
    EXPECT_EQ(w.header("Allow"), c.allow);
    // Every answer carries the CORS headers.
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(w.header("Access-Control-Allow-Headers"), "Content-Type");
    if (c.status == 404 || c.status == 405) { EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8"); }
  }
}

// The path is split on raw slashes before each segment is decoded, so "%2F" stays inside the id. A
// '+' in a path stays a plus, unlike in a query.
TEST_F(RouterTest, WildcardValueIsDecodedAndSplitOnlyOnRawSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/traces/abc123", "abc123"},
      {"/api/traces/a%2Fb", "a/b"},
      {"/api/traces/a%20b+c", "a b+c"},
      {"/api/traces/%73tream%2F", "stream/"},
  };
  for (const auto& [target, id] : cases) {
    SCOPED_TRACE(target);
    // Cleared first, so each case proves that the store got exactly this decoded id.
    store.last_trace_id.reset();
    RecordingWriter w;
    Serve("GET", target, w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{\"spans\":[]}\n");
    EXPECT_EQ(store.last_trace_id, id);
  }
}

TEST_F(RouterTest, LiteralSegmentWinsOverWildcard) {
  // "/api/traces/stream" is the live trace stream, never a trace id.
  RecordingWriter w;
  // The stream answer blocks until the hubs close, so it runs on its own thread. The test waits
  // for the client to register, then CloseHubs ends the stream and lets the join return.
  std::thread t([&] { Serve("GET", "/api/traces/stream", w); });
  EXPECT_TRUE(netutil::testing::Eventually([&] { return server->traceHub()->ClientCount() > 0; }));
  server->CloseHubs();
  t.join();
  EXPECT_EQ(w.header("Content-Type"), "text/event-stream");
  // No trace lookup reached the store, so the literal route took the request.
  EXPECT_FALSE(store.last_trace_id.has_value());
}

TEST(RouterUnit, OverlappingPatternsPickTheMostSpecificForTheMethod) {
  Router r;
  std::string hit;
  auto mark = [&hit](std::string name) {
    // Each handler records its name plus the "id" path value, which is empty for patterns without
    // {id}, as the first case shows.
    return [&hit, name](const Request& req, netutil::ResponseWriter&) { hit = name + ":" + req.PathValue("id"); };
  };
  r.Handle("PUT", "/a/x", mark("put-literal"));
  r.Handle("GET", "/a/{id}", mark("get-wild"));
  r.Handle("GET", "/a/{id}/b", mark("get-wild-b"));
  r.Handle("GET", "/a/x/{id}", mark("get-literal-wild"));
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"PUT", "/a/x", "put-literal:"},
      {"GET", "/a/x", "get-wild:x"},  // the literal has no GET
      {"GET", "/a/y", "get-wild:y"},
      {"GET", "/a/x/b", "get-literal-wild:b"},
      {"GET", "/a/y/b", "get-wild-b:y"},
  };
  for (const auto& [method, target, want] : cases) {
    SCOPED_TRACE(target);
    hit.clear();
    testing::RecordingWriter w;
    r.Serve(MakeRequest(method, target), w);
    EXPECT_EQ(hit, want);
  }
  testing::RecordingWriter w;
  // Both PUT /a/x and GET /a/{id} match this path, so Allow joins their methods in sorted order,
  // with HEAD brought in by GET.
  r.Serve(MakeRequest("DELETE", "/a/x"), w);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.header("Allow"), "GET, HEAD, PUT");
}

TEST(RouterUnit, QueryParsing) {
  // Pairs keep their order and duplicates, and '+' decodes to a space. Pairs with a bad escape or
  // a semicolon are dropped. A key without '=' gets an empty value, and an empty key is kept.
  auto q = ParseQuery("a=1&b=x+y%21&a=2&bad=%zz&semi=1;2&empty=&flag&=v");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"empty", ""}, {"flag", ""}, {"", "v"}};
  EXPECT_EQ(q, want);
  // With false, '+' is left as is. Hex digits may be upper or lower case. A truncated escape makes
  // the whole decode fail.
  EXPECT_EQ(PercentDecode("%41%4a%4B", false), "AJK");
  EXPECT_EQ(PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(PercentDecode("%4", false), std::nullopt);
  EXPECT_EQ(PercentDecode("%", false), std::nullopt);
}

}  // namespace
}  // namespace skerrywick::api
