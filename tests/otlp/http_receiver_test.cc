/*
 * Exercises the OTLP HTTP receiver two ways. Handler tests build requests with post(), call
 * ServeHTTP directly on the test thread and capture the reply in FakeWriter, so they can read
 * store.logs without Copy. Socket tests start the receiver on a loopback port through Serving and
 * talk to it with libcurl via curlPost. Bodies come from logsProtobuf, kLogsJson or inline JSON,
 * optionally gzip-compressed, and the checks cover status codes, exact reply bodies and headers,
 * stored records and log lines.
 */
#include "otlp/http_receiver.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "common/strings.h"
#include "fake_store.h"
#include "otlp/gzip.h"
#include "storage/settings.h"

namespace skerrywick::otlp {
namespace {

using testing::FakeStore;
using testing::LogCapture;


// Captures one reply.
class FakeWriter : public netutil::ResponseWriter {
 public:
  // Names are lowercased so lookups such as headers["content-type"] match whatever case the
  // receiver used; a repeated name keeps the last value.
  void SetHeader(std::string_view name, std::string_view value) override {
    headers[common::AsciiLower(name)] = std::string(value);
  }
  common::Status Write(int s, std::string_view b) override {
    status = s;
    body = b;
    return common::Ok();
  }
  common::Status BeginStream(int) override { return common::Fail("no streams"); }
  common::Status WriteChunk(std::string_view) override { return common::Fail("no streams"); }
  bool started() const override { return status != 0; }
  bool stopping() const override { return false; }

  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

std::string logsProtobuf(int n) {
  collogs::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* kv = rl->mutable_resource()->add_attributes();
  kv->set_key("service.name");
  kv->mutable_value()->set_string_value("http-test");
  auto* sl = rl->add_scope_logs();
  for (int i = 0; i < n; i++) {
    auto* lr = sl->add_log_records();
    lr->set_severity_number(::opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
    lr->mutable_body()->set_string_value("line " + std::to_string(i));
  }
  return req.SerializeAsString();
}

// OTLP JSON with camelCase names and 64-bit numbers written as strings, holding one record.
const char* kLogsJson =
    R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"json-svc"}}]},)"
    R"("scopeLogs":[{"logRecords":[{"timeUnixNano":"1700000000000000000","severityNumber":17,)"
    R"("body":{"stringValue":"boom"},"traceId":"0AbC","attributes":[{"key":"n","value":{"intValue":"42"}}]}]}]}]})";

// Target and path are equal; an empty content type or encoding leaves that header out, which the
// "json without type" case needs. The loopback remote address appears in the receiver's request
// log line.
netutil::HttpRequest post(std::string path, std::string content_type, std::string body,
                          std::string content_encoding = "") {
  netutil::HttpRequest r;
  r.method = "POST";
  r.target = r.path = std::move(path);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  if (!content_encoding.empty()) r.headers.emplace_back("Content-Encoding", std::move(content_encoding));
  r.body = std::move(body);
  r.remote_addr = "127.0.0.1:40000";
  r.remote_ip = "127.0.0.1";
  return r;
}

// Each test gets a fresh store and a receiver that is never started.
struct HandlerFixture : ::testing::Test {
  FakeStore store;
  std::unique_ptr<HTTPReceiver> receiver = NewHTTPReceiver("127.0.0.1:14318", &store, &store, {}, {}, {});
  FakeWriter serve(const netutil::HttpRequest& req) {
    FakeWriter w;
    receiver->ServeHTTP(req, w);
    return w;
  }
};

TEST_F(HandlerFixture, RepliesTable) {
  // Level-1 gzip of one byte more than kMaxBodyBytes of zeros: small on the wire but over the cap
  // once decompressed, giving both 413 cases.
  const std::string bomb = gzipCompress(std::string(kMaxBodyBytes + 1, '\0'), 1);
  const std::string logs = logsProtobuf(2);
  struct Case {
    const char* name;
    netutil::HttpRequest req;
    int status;
    std::string body;  // exact reply body
    size_t stored;     // log records stored by this request
  };
  // Copies the request, replacing the method unless it is null and appending one header when a
  // name is given.
  auto with = [](netutil::HttpRequest r, const char* method, std::string header = "", std::string value = "") {
    if (method != nullptr) r.method = method;
    if (!header.empty()) r.headers.emplace_back(header, value);
    return r;
  };
  const std::string pb_error = "Failed to parse protobuf request: cannot parse invalid wire-format data\n";
  // Gzip is detected without a header, a gzip header on a plain body falls back to the raw bytes,
  // and JSON is assumed without a Content-Type; an upper-case "GZIP", a type with a parameter and
  // a lower-case method are refused.
  std::vector<Case> cases = {
      {"protobuf", post("/v1/logs", "application/x-protobuf", logs), 200, "{}", 2},
      {"protobuf alt type", post("/v1/logs", "application/protobuf", logs), 200, "{}", 2},
      {"explicit gzip", post("/v1/logs", "application/x-protobuf", gzipCompress(logs), "gzip"), 200, "{}", 2},
      {"implicit gzip", post("/v1/logs", "application/x-protobuf", gzipCompress(logs)), 200, "{}", 2},
      {"gzip header, plain body", post("/v1/logs", "application/x-protobuf", logs, "gzip"), 200, "{}", 2},
      {"json", post("/v1/logs", "application/json", kLogsJson), 200, "{}", 1},
      {"json without type", post("/v1/logs", "", kLogsJson), 200, "{}", 1},
      {"explicit gzip json", post("/v1/logs", "application/json", gzipCompress(kLogsJson), "gzip"), 200, "{}", 1},
      {"empty json object", post("/v1/logs", "application/json", "{}"), 200, "{}", 0},
      {"snake case json", post("/v1/logs", "application/json", R"({"resource_logs":[{}]})"), 200, "{}", 0},
      {"GET", with(post("/v1/logs", "", ""), "GET"), 405, "Method not allowed\n", 0},
      {"lower-case post", with(post("/v1/logs", "application/x-protobuf", logs), "post"), 405,
       "Method not allowed\n", 0},
      {"trailing slash", post("/v1/logs/", "application/x-protobuf", logs), 404, "404 page not found\n", 0},
      {"other path", post("/v1/log", "application/x-protobuf", logs), 404, "404 page not found\n", 0},
      {"bad protobuf", post("/v1/logs", "application/x-protobuf", "\xff\xff\xff"), 400, pb_error, 0},
      {"gzip of bad protobuf", post("/v1/logs", "application/x-protobuf", gzipCompress("\xff\xff\xff")), 400, pb_error, 0},
      {"GZIP upper case", post("/v1/logs", "application/json", gzipCompress(kLogsJson), "GZIP"), 400, "", 0},
      {"protobuf with parameter", post("/v1/logs", "application/x-protobuf; charset=utf-8", logs), 400, "", 0},
      {"wrong JSON type", post("/v1/logs", "application/json", R"({"resourceLogs":{}})"), 400,
       "Failed to parse request: cannot decode object into resourceLogs (want an array)\n", 0},
      {"gzip bomb explicit", post("/v1/logs", "application/json", bomb, "gzip"), 413,
       "Request body too large: more than 67108864 bytes once decompressed\n", 0},
      {"gzip bomb implicit", post("/v1/logs", "application/x-protobuf", bomb), 413,
       "Request body too large: more than 67108864 bytes once decompressed\n", 0},
      {"origin header", with(post("/v1/logs", "application/x-protobuf", logs), nullptr, "Origin", "https://x.example"),
       403, "Cross-origin requests are not accepted: the OTLP receiver takes no requests from web pages\n", 0},
  };
  for (const auto& c : cases) {
    // The store keeps records across cases, so each case's count is the growth since this
    // snapshot.
    size_t before = store.logs.size();
    FakeWriter w = serve(c.req);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    // An empty expected body, as in the "GZIP" and parameter cases, leaves the body unchecked.
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.name;
    }
    // Success replies are JSON even for protobuf requests; every error reply is plain text with
    // nosniff and ends in a newline.
    if (c.status == 200) {
      EXPECT_EQ(w.headers["content-type"], "application/json") << c.name;
    } else {
      EXPECT_EQ(w.headers["content-type"], "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(w.headers["x-content-type-options"], "nosniff") << c.name;
      EXPECT_TRUE(w.body.ends_with("\n")) << c.name;
    }
    EXPECT_EQ(store.logs.size() - before, c.stored) << c.name;
  }
}

TEST_F(HandlerFixture, JsonRecordsAndLogLines) {
  LogCapture logs;
  FakeWriter w = serve(post("/v1/logs", "application/json", gzipCompress(kLogsJson), "gzip"));
  ASSERT_EQ(w.status, 200);
  ASSERT_EQ(store.logs.size(), 1u);
  const auto& e = store.logs[0];
  EXPECT_EQ(e.ResourceName, "json-svc");
  // Severity number 17 maps to "ERROR"; the mixed-case traceId comes back lowercased and the
  // intValue attribute as the text "42".
  EXPECT_EQ(e.Severity, "ERROR");
  EXPECT_EQ(e.TraceID, "0abc");
  EXPECT_EQ(e.Body, "boom");
  EXPECT_EQ(common::UnixNanos(e.Timestamp), 1700000000000000000LL);
  EXPECT_EQ(*e.Attributes, (common::StringMap{{"n", "42"}}));

  // The request line reports the compressed length and the decompression line both lengths, so the
  // expected text is built from the actual gzip size.
  const size_t gz = gzipCompress(kLogsJson).size();
  const std::vector<std::string> http_lines = {
      "[OTLP/HTTP] Logs request: Content-Type=\"application/json\", Content-Encoding=\"gzip\", body length=" +
          std::to_string(gz) + " bytes, remote=127.0.0.1:40000",
      "[OTLP/HTTP] Decompressed gzip body from " + std::to_string(gz) + " to " + std::to_string(strlen(kLogsJson)) +
          " bytes",
      "[OTLP/HTTP] Successfully parsed JSON logs request with 1 resource(s)",
      "[OTLP/HTTP] Forwarding 1 log record(s) to gRPC service for processing",
      "[OTLP/HTTP] Logs export successful",
  };
  std::vector<std::string> got;
  // Only the receiver's HTTP lines are compared, in order; the gRPC-side line is checked
  // separately.
  for (const auto& l : logs.Lines()) {
    if (l.starts_with("[OTLP/HTTP]")) got.push_back(l);
  }
  EXPECT_EQ(got, http_lines);
  EXPECT_TRUE(logs.Has("[OTLP/gRPC] Logs export complete: inserted=1 failed=0 total=1"));
}

// Exporters cut long texts at a length limit and can leave half of a surrogate
// pair, or half of a UTF-8 sequence; the request is still stored, with U+FFFD
// in place of the broken character.
TEST_F(HandlerFixture, JsonWithCutCharactersIsStored) {
  // The service name ends in a lone low surrogate escape, the first body in a lone high surrogate,
  // the third body in an unfinished UTF-8 sequence and its attribute key in an invalid byte, while
  // the attribute value is a complete surrogate pair.
  const std::string body =
      R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"cut \udc00"}}]},)"
      R"("scopeLogs":[{"logRecords":[{"body":{"stringValue":"cut emoji \ud83d"}},)"
      R"({"body":{"stringValue":"plain"}},)"
      R"({"body":{"stringValue":"bytes )" "\xe2\x82" R"("},"attributes":[{"key":"k)" "\xff" R"(",)"
      R"("value":{"stringValue":"\ud83d\ude00"}}]}]}]}]})";
  FakeWriter w = serve(post("/v1/logs", "application/json", body));
  ASSERT_EQ(w.status, 200) << w.body;
  ASSERT_EQ(store.logs.size(), 3u);
  EXPECT_EQ(store.logs[0].Body, "cut emoji \xEF\xBF\xBD");
  EXPECT_EQ(store.logs[0].ResourceName, "cut \xEF\xBF\xBD");
  EXPECT_EQ(store.logs[1].Body, "plain");
  EXPECT_EQ(store.logs[2].Body, "bytes \xEF\xBF\xBD\xEF\xBF\xBD");  // one for each byte
  // The complete pair survives as one four-byte character, and the bad key byte becomes one
  // replacement character.
  EXPECT_EQ(*store.logs[2].Attributes, (common::StringMap{{"k\xEF\xBF\xBD", "\xF0\x9F\x98\x80"}}));

  // Malformed JSON is still refused.
  w = serve(post("/v1/logs", "application/json", R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":"\ud83d)"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(store.logs.size(), 3u);
}

TEST_F(HandlerFixture, ErrorLogLines) {
  LogCapture logs;
  // A gzip header on a non-gzip body logs a warning, then the raw bytes are parsed and fail as
  // protobuf.
  serve(post("/v1/metrics", "application/x-protobuf", "not gzip", "gzip"));
  EXPECT_TRUE(logs.Has(
      "[OTLP/HTTP] WARNING: Content-Encoding=gzip but decompression failed for metrics, using raw body"));
  EXPECT_TRUE(logs.Has("[OTLP/HTTP] ERROR: Failed to parse protobuf metrics: cannot parse invalid wire-format data"));
  // Without a header the receiver tries gzip itself, and the error says parsing failed even after
  // decompressing.
  serve(post("/v1/traces", "application/x-protobuf", gzipCompress("\xff\xff")));
  EXPECT_TRUE(logs.Has("[OTLP/HTTP] Attempting implicit gzip decompression for traces"));
  EXPECT_TRUE(logs.Has(
      "[OTLP/HTTP] ERROR: Failed to parse protobuf traces even after decompression: cannot parse invalid "
      "wire-format data"));
  netutil::HttpRequest get = post("/v1/traces", "", "");
  get.method = "PUT";
  serve(get);
  EXPECT_TRUE(logs.Has("[OTLP/HTTP] Traces: rejected PUT request (only POST allowed)"));
  // With no Content-Type the body is decoded as JSON, and a top-level array is refused.
  serve(post("/v1/metrics", "", "[1]"));
  EXPECT_TRUE(logs.Has("[OTLP/HTTP] ERROR: Failed to parse JSON metrics request: cannot decode array into request "
                       "(want an object)"));
}

TEST_F(HandlerFixture, MetricsAndTracesJson) {
  LogCapture logs;
  FakeWriter w = serve(post("/v1/metrics", "application/json",
                            R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[
      {"name":"both","gauge":{"dataPoints":[{"asDouble":1}]},"sum":{"dataPoints":[{"asInt":"2","timeUnixNano":5}]}},
      {"name":"hist","histogram":{"dataPoints":[{}]}}]}]}]})"));
  ASSERT_EQ(w.status, 200);
  // Two metrics are forwarded but one point is stored: the metric with both gauge and sum yields a
  // single sum point of value 2, and the histogram with one empty point yields none.
  ASSERT_EQ(store.metrics.size(), 1u);
  EXPECT_EQ(store.metrics[0].Type, "sum");
  EXPECT_EQ(store.metrics[0].Value, 2);
  EXPECT_TRUE(logs.Has("[OTLP/HTTP] Forwarding 2 metric(s) to gRPC service for processing"));

  w = serve(post("/v1/traces", "application/json", R"({"resourceSpans":[{"scopeSpans":[{"spans":[
      {"traceId":"0102","spanId":"03","name":"op","kind":2,"startTimeUnixNano":"10","endTimeUnixNano":"35",
       "status":{"code":1}}]}]}]})"));
  ASSERT_EQ(w.status, 200);
  ASSERT_EQ(store.spans.size(), 1u);
  // Kind 2 maps to SERVER and status code 1 to OK; the duration is end minus start, 35 - 10 = 25
  // ns.
  EXPECT_EQ(store.spans[0].Kind, "SERVER");
  EXPECT_EQ(store.spans[0].Status, "OK");
  EXPECT_EQ(store.spans[0].DurationNs, 25);
}

TEST_F(HandlerFixture, ClosingStoreAndPartialSuccess) {
  // A closed store refuses every record: 503 with Retry-After 1 so the exporter tries again, and
  // the body counts the three records sent.
  store.closed = true;
  FakeWriter w = serve(post("/v1/logs", "application/x-protobuf", logsProtobuf(3)));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.headers["retry-after"], "1");
  EXPECT_EQ(w.body, "none of 3 log records could be stored, retry later: store closed\n");
  store.closed = false;

  // Any three consecutive insert numbers hold exactly one multiple of 3, so each three-record
  // export loses exactly one record whatever numbers earlier calls used up.
  store.refuse = [](int64_t n) { return n % 3 == 0; };
  w = serve(post("/v1/logs", "application/json", R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{},{},{}]}]}]})"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers["content-type"], "application/json");
  // A partial success is still 200; for JSON it is the partialSuccess object with the count
  // written as a string.
  EXPECT_EQ(w.body,
            R"({"partialSuccess":{"rejectedLogRecords":"1","errorMessage":"1 of 3 log records could not be stored: )"
            R"(writer queue full: record dropped"}})");

  // The partial reply follows the request's encoding, protobuf in and protobuf out, unlike the
  // "{}" sent for full success.
  w = serve(post("/v1/logs", "application/protobuf", logsProtobuf(3)));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers["content-type"], "application/protobuf");
  collogs::ExportLogsServiceResponse resp;
  ASSERT_TRUE(resp.ParseFromString(w.body));
  EXPECT_EQ(resp.partial_success().rejected_log_records(), 1);
}

// The ingest budget: a request that does not fit beside the others is
// answered 503 with Retry-After; one larger than the whole budget 413.
TEST(HttpReceiverBudget, BusyIs503AndTooLargeIs413) {
  FakeStore store;
  collogs::ExportLogsServiceRequest five;
  ASSERT_TRUE(five.ParseFromString(logsProtobuf(5)));
  IngestBudget budget(SizeOf(five).bytes);  // five records fit, six never
  auto receiver = NewHTTPReceiver("127.0.0.1:14318", &store, &store, {}, {}, {}, ReceiverOptions{.budget = &budget});
  auto serve = [&](std::string body) {
    FakeWriter w;
    receiver->ServeHTTP(post("/v1/logs", "application/x-protobuf", std::move(body)), w);
    return w;
  };
  EXPECT_EQ(serve(logsProtobuf(3)).status, 200);

  ASSERT_TRUE(budget.TryReserve(budget.capacity() - 1));  // held by another request
  FakeWriter busy = serve(logsProtobuf(3));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers["retry-after"], "1");
  EXPECT_TRUE(busy.body.starts_with("ingest budget exhausted: ")) << busy.body;
  budget.Release(budget.capacity() - 1);

  // Six records exceed the whole capacity, so waiting cannot help: 413 instead of 503, with the
  // record count in the message.
  FakeWriter large = serve(logsProtobuf(6));
  EXPECT_EQ(large.status, 413);
  EXPECT_TRUE(large.body.starts_with("request too large: its 6 log records would take ")) << large.body;
  // Only the first request was stored; the busy and too-large ones added nothing.
  EXPECT_EQ(store.logs.size(), 3u);
  EXPECT_EQ(serve(logsProtobuf(5)).status, 200);
}

TEST_F(HandlerFixture, TokenCheckRunsBeforeRouting) {
  storage::IngestSecurity sec;
  sec.RequireAuth = true;
  sec.Token = storage::TokenDigest("tok");
  store.SetSecurity(sec);
  netutil::HttpRequest req = post("/v1/logs", "", "");
  req.method = "GET";
  req.remote_addr = "192.168.1.20:5000";
  // A non-loopback GET without a token gets 401, not 405: the token check runs first.
  FakeWriter w = serve(req);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "missing or invalid ingestion token\n");
  req.headers.emplace_back("Authorization", "Bearer tok");
  // With the token, routing runs and the GET is refused as a wrong method.
  EXPECT_EQ(serve(req).status, 405);
  req.remote_addr = "127.0.0.1:5000";
  req.headers.clear();
  // A loopback peer needs no token; the check follows remote_addr, since remote_ip says loopback
  // throughout.
  EXPECT_EQ(serve(req).status, 405);
  req.path = "/elsewhere";
  req.remote_addr = "10.0.0.1:1";
  // An unknown path from a remote peer is also 401 rather than 404.
  EXPECT_EQ(serve(req).status, 401);
}

// ---- over a real socket ----

struct Reply {
  // long because CURLINFO_RESPONSE_CODE writes a long; it stays 0 when no reply arrived.
  long status = 0;
  std::string body;
  std::string content_type;
  CURLcode code = CURLE_OK;
};

// libcurl's write callback appends each chunk to the string given as WRITEDATA; returning the full
// size * n tells curl every byte was taken, and any other value aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply curlPost(const std::string& url, const std::string& body, std::vector<std::string> headers,
               const char* method = "POST", const std::string& ca_file = "") {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* hs = nullptr;
  // An empty Expect header stops curl from waiting for 100-continue before sending larger bodies.
  headers.push_back("Expect:");
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The method is sent as given; only POST carries a body, with an explicit size so bodies
  // containing zero bytes are sent whole.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // With a CA file, curl trusts the test certificate for the https case.
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  // The content-type pointer belongs to the curl handle, so it is copied before cleanup.
  if (ct != nullptr) r.content_type = ct;
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

// Port 0 gives a free port; the address given to NewHTTPReceiver appears in log text, as the Tls
// test checks.
std::unique_ptr<testing::Serving<HTTPReceiver>> startHttp(FakeStore* store) {
  auto lis = netutil::Listen("127.0.0.1:0", false);
  EXPECT_TRUE(lis.has_value());
  return std::make_unique<testing::Serving<HTTPReceiver>>(
      NewHTTPReceiver("127.0.0.1:14318", store, store, {}, {}, {}), std::move(*lis));
}

TEST(HttpReceiverSocket, RepliesOverCurl) {
  FakeStore store;
  auto r = startHttp(&store);
  const std::string base = "http://127.0.0.1:" + std::to_string(r->port);
  const std::string logs = logsProtobuf(2);

  Reply ok = curlPost(base + "/v1/logs", logs, {"Content-Type: application/x-protobuf"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{}");
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(curlPost(base + "/v1/logs", gzipCompress(logs), {"Content-Type: application/x-protobuf"}).status, 200);
  EXPECT_EQ(curlPost(base + "/v1/logs", kLogsJson, {"Content-Type: application/json"}).status, 200);
  // Five: two protobuf, two gzip-compressed protobuf and one JSON record.
  EXPECT_EQ(store.Copy(store.logs).size(), 5u);

  Reply get = curlPost(base + "/v1/logs", "", {}, "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
  EXPECT_EQ(curlPost(base + "/v1/logs/", logs, {"Content-Type: application/x-protobuf"}).status, 404);
  Reply bad = curlPost(base + "/v1/traces", "\x0a\xff", {"Content-Type: application/x-protobuf"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to parse protobuf request: "));
  // A number where a string belongs is reported with its full JSON path.
  Reply wrong = curlPost(base + "/v1/metrics", R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":7}]}]}]})",
                         {"Content-Type: application/json"});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body,
            "Failed to parse request: cannot decode number 7 into "
            "resourceMetrics[0].scopeMetrics[0].metrics[0].name (want a string)\n");
  EXPECT_EQ(curlPost(base + "/v1/logs", logs, {"Content-Type: application/x-protobuf", "Origin: http://evil.example"})
                .status,
            403);
  // A body over the cap once decompressed gets 413, and so does a raw body one byte over.
  Reply bomb = curlPost(base + "/v1/logs", gzipCompress(std::string(kMaxBodyBytes + 1, 'x'), 1),
                        {"Content-Type: application/json", "Content-Encoding: gzip"});
  EXPECT_EQ(bomb.status, 413);
  Reply huge = curlPost(base + "/v1/logs", std::string(kMaxBodyBytes + 1, 'x'), {"Content-Type: application/json"});
  EXPECT_EQ(huge.status, 413);

  // Of any two consecutive insert numbers exactly one is even, so the two-record export loses
  // exactly one record.
  store.refuse = [](int64_t n) { return n % 2 == 0; };
  Reply partial = curlPost(base + "/v1/logs", logs, {"Content-Type: application/x-protobuf"});
  EXPECT_EQ(partial.status, 200);
  collogs::ExportLogsServiceResponse resp;
  ASSERT_TRUE(resp.ParseFromString(partial.body));
  EXPECT_EQ(resp.partial_success().rejected_log_records(), 1);
  store.closed = true;
  EXPECT_EQ(curlPost(base + "/v1/logs", logs, {"Content-Type: application/x-protobuf"}).status, 503);

  // Stop succeeds, and serving then ends with kErrServerClosed as an error, whereas the gRPC
  // receiver's serving result is a success value.
  ASSERT_TRUE(r->Stop().has_value());
  auto served = r->result.get();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error().Is(netutil::kErrServerClosed));
  EXPECT_EQ(served.error().message(), "http: Server closed");
}

TEST(HttpReceiverSocket, Tls) {
  testing::TestCert cert = testing::MakeTestCert();
  FakeStore store;
  store.SetTLSFiles(cert.cert_file, cert.key_file);
  LogCapture logs;
  auto r = startHttp(&store);
  const std::string port = std::to_string(r->port);
  // Dialled as localhost with the certificate file as CA, so the name matches the certificate.
  Reply ok = curlPost("https://localhost:" + port + "/v1/logs", logsProtobuf(1), {"Content-Type: application/x-protobuf"},
                      "POST", cert.cert_file);
  EXPECT_EQ(ok.status, 200) << curl_easy_strerror(ok.code);
  Reply plain = curlPost("http://127.0.0.1:" + port + "/v1/logs", logsProtobuf(1), {"Content-Type: application/x-protobuf"});
  // Plaintext HTTP to the TLS port gets no 200 and stores nothing.
  EXPECT_NE(plain.status, 200);
  EXPECT_EQ(store.Copy(store.logs).size(), 1u);
  EXPECT_TRUE(logs.Has("[OTLP/HTTP] TLS enabled on 127.0.0.1:14318"));
  r->Stop();
}

TEST(HttpReceiverSocket, TlsSetupErrorAndStopBeforeStart) {
  FakeStore store;
  store.SetTLSFiles("/nonexistent/c.pem", "/nonexistent/k.pem");
  auto lis = netutil::Listen("127.0.0.1:0", false);
  ASSERT_TRUE(lis.has_value());
  auto receiver = NewHTTPReceiver("127.0.0.1:1", &store, &store, {}, {}, {});
  // Unreadable TLS files make StartWithListener fail at once with the load error.
  auto st = receiver->StartWithListener(std::move(lis->listener));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "ingest TLS: load ingest TLS keypair: open /nonexistent/c.pem: No such file or directory");
  EXPECT_TRUE(receiver->Stop(std::chrono::steady_clock::now()).has_value());

  auto lis2 = netutil::Listen("127.0.0.1:0", false);
  auto stopped = NewHTTPReceiver("127.0.0.1:1", &store, nullptr, {}, {}, {});
  // Stop before start succeeds, and the later start returns kErrServerClosed instead of serving.
  EXPECT_TRUE(stopped->Stop(std::chrono::steady_clock::now()).has_value());
  auto served = stopped->StartWithListener(std::move(lis2->listener));
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error().Is(netutil::kErrServerClosed));
}

}  // namespace
}  // namespace skerrywick::otlp
