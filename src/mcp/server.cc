/*
 * Offers the backend's HTTP API as MCP tools and one statistics resource. New or NewWithClient
 * builds a Server and registers every tool and the resource on its McpServer before returning.
 * Each tool handler reads loosely typed arguments, builds a query, fetches through the shared
 * HttpClient, and returns the decoded answer re-indented, or a ToolResult marked as an error.
 * ServeStdio links SIGINT and SIGTERM to a pipe whose read end is Serve's cancel descriptor. At
 * the end of input, it shuts the client down after a grace period.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <optional>
#include <system_error>

#include "common/posix.h"
#include "common/strings.h"
#include "common/time.h"
#include "mcp/improvements.h"
#include "mcp/request.h"
#include "mcp/rfc3339.h"

namespace skerrywick::mcp {
namespace {

// The per-request timeout of the client that New creates.
constexpr std::chrono::seconds kRequestTimeout{30};
// When the client closes its input, calls still running get this long to
// answer before their backend requests are ended.
constexpr std::chrono::milliseconds kEndOfInputGrace{1000};
// The upper bound that query_logs clamps its limit to.
constexpr int64_t kMaxLogLimit = 1000;
// The log count of the stats read does not depend on the page size.
constexpr const char* kStatsLogLimit = "1";

// The failure is reported inside a tool result marked IsError, not as a JSON-RPC error.
ToolResult ErrorResult(std::string text) { return ToolResult{std::move(text), true}; }

// Arguments count only when they are an object and the value has the type
// the tool reads; anything else is treated as absent.
const Json* Arg(const Json& args, const char* key) {
  // Null arguments (a call without any) and arrays give nullptr for every key, so each tool falls
  // back to its defaults.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> StringArg(const Json& args, const char* key) {
  const Json* v = Arg(args, key);
  // A value of the wrong type counts as absent: "limit":"50" is ignored rather than rejected.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// An absent value and a value that is not a string both give "", which callers treat as not given.
std::string NonEmptyStringArg(const Json& args, const char* key) { return StringArg(args, key).value_or(""); }

std::optional<double> NumberArg(const Json& args, const char* key) {
  const Json* v = Arg(args, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Integers come back as doubles here; callers truncate them with TruncateToInt64.
  return v->get<double>();
}

bool BoolArg(const Json& args, const char* key) {
  const Json* v = Arg(args, key);
  // Only a JSON true counts; the string "true" or the number 1 give false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

void AddText(QueryParams& q, const char* key, const std::string& value) {
  // An empty filter is never sent, so it means the same as no filter.
  if (!value.empty()) q.emplace_back(key, value);
}

// An optional time: sent as Unix milliseconds when it is a non-empty text
// that parses, silently left out otherwise.
void AddOptionalTime(QueryParams& q, const Json& args, const char* arg, const char* key) {
  auto text = StringArg(args, arg);
  if (!text || text->empty()) return;
  // A time that fails to parse does not fail the call; the query simply runs without that bound.
  if (auto t = ParseRfc3339(*text)) q.emplace_back(key, std::to_string(t->UnixMillis()));
}

// A required time; the error result text on failure.
std::expected<int64_t, std::string> RequiredTime(const Json& args, const char* arg) {
  auto text = StringArg(args, arg);
  // An empty string is present, so it reaches the parser and fails as a bad format rather than as
  // missing.
  if (!text) return std::unexpected(common::Cat(arg, " is required"));
  auto t = ParseRfc3339(*text);
  if (!t) return std::unexpected(common::Cat("invalid ", arg, " format: ", t.error().message()));
  return t->UnixMillis();
}

std::string WithQuery(std::string url, const QueryParams& q) {
  // Without parameters no "?" is appended.
  if (q.empty()) return url;
  return url + "?" + EncodeQuery(q);
}

// One tool parameter of an input schema.
struct Param {
  const char* name;
  const char* type;
  const char* description;
  std::vector<const char*> allowed = {};
};

// Properties keep the order given, since OrderedJson preserves insertion. "required" is left out
// when empty, so Schema({}) is an object with no properties.
OrderedJson Schema(const std::vector<Param>& params, const std::vector<const char*>& required = {}) {
  OrderedJson schema;
  schema["type"] = "object";
  schema["properties"] = OrderedJson::object();
  for (const auto& p : params) {
    OrderedJson prop;
    prop["type"] = p.type;
    prop["description"] = p.description;
    if (!p.allowed.empty()) {
      prop["enum"] = OrderedJson::array();
      for (const char* v : p.allowed) prop["enum"].push_back(v);
    }
    schema["properties"][p.name] = std::move(prop);
  }
  if (!required.empty()) {
    schema["required"] = OrderedJson::array();
    for (const char* r : required) schema["required"].push_back(r);
  }
  return schema;
}

// SIGINT and SIGTERM while serving: the handler only wakes the reader.
std::atomic<int> g_signal_fd{-1};

void OnStopSignal(int) {
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char c = 1;
    // The write end is non-blocking, so a full pipe makes the write fail instead of blocking the
    // handler. One pending byte already keeps the read end readable, so the result is ignored.
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
}

}  // namespace

Server::Server(std::string baseURL, std::shared_ptr<HttpClient> client)
    : mcpServer_(std::make_unique<McpServer>(kServerName, kServerVersion)),
      client_(std::move(client)),
      baseURL_(std::move(baseURL)) {}

std::unique_ptr<Server> Server::New(std::string baseURL) {
  // Every request of the shared client is bounded by kRequestTimeout (30 seconds).
  return NewWithClient(std::move(baseURL), std::make_shared<CurlHttpClient>(kRequestTimeout));
}

std::unique_ptr<Server> Server::NewWithClient(std::string baseURL, std::shared_ptr<HttpClient> client) {
  // Tools and resources are registered before the Server is handed out, since McpServer expects
  // registration to happen before serving.
  std::unique_ptr<Server> s(new Server(std::move(baseURL), std::move(client)));
  s->registerTools();
  s->registerResources();
  return s;
}

common::Status Server::CheckHealth() const {
  // The body is not read. A transport failure is wrapped as unreachable, and any status other than
  // 200 is reported with its number.
  auto r = client_->Get(baseURL_ + "/api/health", /*read_body=*/false);
  if (!r) return common::Fail(r.error().Wrap("backend not reachable"));
  if (r->Status != 200) return common::Fail(common::Cat("backend unhealthy: status ", r->Status));
  return common::Ok();
}

common::Status Server::ServeStdio() {
  int fds[2];
  // The read end is passed to Serve as its cancel descriptor, so a signal ends serving with
  // kErrCancelled.
  if (::pipe(fds) != 0) return common::Fail(common::Cat("create signal pipe: ", common::ErrnoText(errno)));
  // Close-on-exec keeps the descriptors out of child processes. Non-blocking keeps the signal
  // handler's write from stalling.
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // Published before the handlers are installed, so a signal that arrives right after sigaction
  // already finds the descriptor.
  g_signal_fd.store(fds[1]);
  struct sigaction sa {}, old_int{}, old_term{};
  sa.sa_handler = &OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old_int);
  ::sigaction(SIGTERM, &sa, &old_term);

  // The lambda holds its own shared_ptr to the client, so Shutdown can be called after the grace
  // period even while calls are still using it.
  mcpServer_->SetStopAtEndOfInput(kEndOfInputGrace, [client = client_] { client->Shutdown(); });
  auto served = mcpServer_->Serve(STDIN_FILENO, STDOUT_FILENO, fds[0]);

  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  // The old handlers are restored before the descriptor is cleared and the pipe closed. In the
  // other order, a late signal could write to a closed or reused descriptor.
  g_signal_fd.store(-1);
  ::close(fds[0]);
  ::close(fds[1]);
  return served;
}

void Server::registerTools() {
  const char* kStart = "Start of time range in RFC3339 format (e.g., 2024-01-15T09:00:00Z)";
  const char* kEnd = "End of time range in RFC3339 format (e.g., 2024-01-15T17:00:00Z)";
  // Adapts a const member handler to a ToolHandler that captures `this`. The handlers live in
  // mcpServer_, which the Server owns, so they cannot outlive it.
  auto bind = [this](ToolResult (Server::*handler)(const Json&) const) {
    return [this, handler](const Json& args) { return (this->*handler)(args); };
  };

  mcpServer_->AddTool(
      {"query_logs",
       "Search and filter application logs. Returns logs matching the specified criteria, ordered by timestamp "
       "descending.",
       Schema({{"query", "string", "Text to search for in log messages (case-insensitive substring match)"},
               {"severity", "string", "Filter by log severity level", {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"}},
               {"start_time", "string", kStart},
               {"end_time", "string", kEnd},
               {"limit", "number", "Maximum number of logs to return (default: 100, max: 1000)"}})},
      bind(&Server::handleQueryLogs));

  // The schema marks both times as required, and handleQueryMetrics checks them again, since
  // arguments are not validated against the schema here.
  mcpServer_->AddTool(
      {"query_metrics",
       "Query time-series metrics data. Returns metric values grouped by name and labels over the specified time "
       "range.",
       Schema({{"name", "string", "Metric name pattern to search for (case-insensitive substring match)"},
               {"start_time", "string", kStart},
               {"end_time", "string", kEnd}},
              {"start_time", "end_time"})},
      bind(&Server::handleQueryMetrics));

  mcpServer_->AddTool(
      {"query_traces",
       "Search for distributed traces. Returns trace summaries with span counts, duration, and error information.",
       Schema({{"service_name", "string", "Filter traces by service name"},
               {"operation_name", "string", "Filter traces by operation/span name"},
               {"start_time", "string", "Start of time range in RFC3339 format"},
               {"end_time", "string", "End of time range in RFC3339 format"},
               {"min_duration_ms", "number", "Minimum trace duration in milliseconds"},
               {"limit", "number", "Maximum number of traces to return (default: 100)"}})},
      bind(&Server::handleQueryTraces));

  mcpServer_->AddTool(
      {"get_trace",
       "Get detailed span information for a specific trace. Returns all spans in the trace with their "
       "relationships, timing, and attributes.",
       Schema({{"trace_id", "string", "The trace ID to retrieve"}}, {"trace_id"})},
      bind(&Server::handleGetTrace));

  // Takes no arguments; the schema is an object with no properties.
  mcpServer_->AddTool(
      {"get_receiver_info",
       "Report the effective OTLP endpoints of the root receiver. Returns the effective and configured gRPC and HTTP "
       "ports, the port-conflict flags, and ready-to-use addresses (http://127.0.0.1:<port>). Call this before you "
       "configure an OTLP exporter. Do not assume the default ports.",
       Schema({})},
      bind(&Server::handleGetReceiverInfo));

  mcpServer_->AddTool(
      {"query_improvements",
       "List the telemetry-quality findings that Skerrywick reports on its Improvements page: noisy log lines, "
       "low-signal DEBUG/TRACE logs, error logs without trace context, sensitive data in logs, broken, stale, or "
       "duplicate metrics, high-cardinality labels, and suggested alerts. Each finding has a stable id, a kind, an "
       "impact (high, med, low), a source (logs, metrics, traces), a description, structured meta, a "
       "recommendation, and a suggested action. The engine scans the last hour again every 30 seconds and rebuilds "
       "the list each time. A finding has no state: after you fix its cause, the old telemetry ages out of the "
       "window and the finding disappears on its own. Call this tool again after a fix to confirm that the finding "
       "is gone. Start with the high-impact findings.",
       Schema({{"impact", "string", "Return only findings with this impact", {"high", "med", "low"}},
               {"source", "string", "Return only findings about this telemetry signal", {"logs", "metrics", "traces"}},
               {"kind", "string",
                "Return only findings of this kind (the detector name, for example noisy_logs, stale_metric, "
                "suggested_alert)"},
               {"include_metric_health", "boolean",
                "Also return the per-metric health table (ok, stale, broken) (default: false)"}})},
      bind(&Server::handleQueryImprovements));
}

void Server::registerResources() {
  // The requested URI is ignored: this handler only ever builds the statistics for kStatsURI.
  mcpServer_->AddResource({kStatsURI, "Database Statistics",
                           "Overview statistics of stored observability data including log, metric, and trace counts",
                           "application/json"},
                          [this](const std::string&) { return handleStatsResource(); });
}

namespace {

// The body of a 200 answer, or the tool's error result.
std::expected<std::string, ToolResult> FetchOk(HttpClient& client, const std::string& url, std::string_view failure) {
  // Reads the body, unlike the health checks.
  auto r = client.Get(url);
  if (!r) {
    // A response whose body could not be read is told apart from a request that failed outright.
    if (r.error().Is(kErrReadBody)) return std::unexpected(ErrorResult("failed to read response: " + r.error().message()));
    return std::unexpected(ErrorResult(common::Cat(failure, ": ", r.error().message())));
  }
  // Any status other than 200 gives the backend's own body as the error text.
  if (r->Status != 200) return std::unexpected(ErrorResult("backend error: " + r->Body));
  return std::move(r->Body);
}

// The backend's answer decoded: an object or null, or the tool's error result.
std::expected<Json, ToolResult> FetchObject(HttpClient& client, const std::string& url, std::string_view failure) {
  auto body = FetchOk(client, url, failure);
  if (!body) return std::unexpected(body.error());
  auto tree = ParseJson(*body);
  if (!tree) return std::unexpected(ErrorResult("failed to parse response: " + tree.error().message()));
  // A JSON null, such as a body "null", passes through; arrays, strings and numbers are rejected
  // with their type named.
  if (!tree->is_object() && !tree->is_null()) {
    return std::unexpected(
        ErrorResult(common::Cat("failed to parse response: the answer is ", DescribeType(*tree), ", not an object")));
  }
  return std::move(*tree);
}

// The answer indented, or an error result once the text grows past the
// size that an answer may have.
template <typename J>
ToolResult Indented(const J& tree) {
  // Encoding gives up once the text passes kMaxBodyBytes, so an oversized answer is never built in
  // full.
  auto text = EncodeIndented(tree, kMaxBodyBytes);
  if (!text) {
    return ErrorResult(common::Cat("the answer is longer than ", kMaxBodyBytes,
                                   " bytes once indented; ask for less (a smaller limit or a shorter time range)"));
  }
  return ToolResult{std::move(*text)};
}

// The common answer path: the backend's object, decoded and written again
// with sorted keys and indentation. `adjust` may change the tree first.
ToolResult PassThrough(HttpClient& client, const std::string& url, std::string_view failure,
                       const std::function<void(Json&)>& adjust = {}) {
  auto tree = FetchObject(client, url, failure);
  if (!tree) return tree.error();
  if (adjust) adjust(*tree);
  return Indented(*tree);
}

std::string ReceiverEndpoint(int64_t port) { return common::Cat("http://127.0.0.1:", port); }

}  // namespace

ToolResult Server::handleQueryLogs(const Json& args) const {
  QueryParams q;
  int64_t limit = 100;
  // Truncated, then clamped to 1 through 1000: 0 gives 1, 12.9 gives 12, -3 gives 1 and 5000 gives
  // 1000.
  if (auto n = NumberArg(args, "limit")) limit = std::clamp<int64_t>(TruncateToInt64(*n), 1, kMaxLogLimit);
  // The limit is always sent, 100 when not given.
  q.emplace_back("limit", std::to_string(limit));
  AddText(q, "query", NonEmptyStringArg(args, "query"));
  AddText(q, "severity", NonEmptyStringArg(args, "severity"));
  // The tool's snake_case names map to the backend's camelCase query keys.
  AddOptionalTime(q, args, "start_time", "startTime");
  AddOptionalTime(q, args, "end_time", "endTime");
  return PassThrough(*client_, WithQuery(baseURL_ + "/api/logs", q), "failed to query logs");
}

ToolResult Server::handleQueryMetrics(const Json& args) const {
  // Start is checked first, so a call missing both times reports start_time.
  auto start = RequiredTime(args, "start_time");
  if (!start) return ErrorResult(start.error());
  auto end = RequiredTime(args, "end_time");
  if (!end) return ErrorResult(end.error());
  QueryParams q;
  AddText(q, "name", NonEmptyStringArg(args, "name"));
  q.emplace_back("startTime", std::to_string(*start));
  q.emplace_back("endTime", std::to_string(*end));
  return PassThrough(*client_, WithQuery(baseURL_ + "/api/metrics", q), "failed to query metrics");
}

ToolResult Server::handleQueryTraces(const Json& args) const {
  QueryParams q;
  int64_t limit = 100;
  // Only truncated and saturated here, with no clamp: 2.5 sends 2 and -1 sends -1.
  if (auto n = NumberArg(args, "limit")) limit = TruncateToInt64(*n);
  q.emplace_back("limit", std::to_string(limit));
  AddText(q, "service", NonEmptyStringArg(args, "service_name"));
  AddText(q, "operation", NonEmptyStringArg(args, "operation_name"));
  AddOptionalTime(q, args, "start_time", "startTime");
  AddOptionalTime(q, args, "end_time", "endTime");
  // Milliseconds to nanoseconds; the product saturates instead of overflowing.
  if (auto ms = NumberArg(args, "min_duration_ms")) q.emplace_back("minDuration", std::to_string(TruncateToInt64(*ms * 1e6)));
  return PassThrough(*client_, WithQuery(baseURL_ + "/api/traces", q), "failed to query traces");
}

ToolResult Server::handleGetTrace(const Json& args) const {
  std::string id = NonEmptyStringArg(args, "trace_id");
  // A missing, non-string or empty trace_id all give the same error.
  if (id.empty()) return ErrorResult("trace_id is required");
  // The id is escaped, so "a/b" or ".." stays one segment and cannot reach another route.
  return PassThrough(*client_, baseURL_ + "/api/traces/" + EscapePathSegment(id), "failed to get trace",
                     [&id](Json& tree) {
                       // A null answer becomes an empty object so that the requested id can still
                       // be added; the echoed id replaces any trace_id key the backend sent.
                       if (tree.is_null()) tree = Json::object();
                       tree["trace_id"] = id;
                     });
}

ToolResult Server::handleGetReceiverInfo(const Json&) const {
  // The receiver ports come from the health route, decoded like any other answer.
  auto tree = FetchObject(*client_, baseURL_ + "/api/health", "failed to get receiver info");
  if (!tree) return tree.error();
  int64_t grpc = 0, http = 0, grpc_configured = 0, http_configured = 0;
  bool grpc_conflict = false, http_conflict = false;
  if (!tree->is_null()) {
    // All six reads run, in list order, before the loop checks them; the first failed one is
    // reported.
    for (auto status : {ReadInt64(*tree, "otlpGrpcPort", grpc), ReadInt64(*tree, "otlpHttpPort", http),
                        ReadInt64(*tree, "otlpGrpcConfiguredPort", grpc_configured),
                        ReadInt64(*tree, "otlpHttpConfiguredPort", http_configured),
                        ReadBool(*tree, "otlpGrpcPortConflict", grpc_conflict),
                        ReadBool(*tree, "otlpHttpPortConflict", http_conflict)}) {
      if (!status) return ErrorResult("failed to parse response: " + status.error().message());
    }
  }
  // OrderedJson keeps these keys in the order they are set.
  OrderedJson info;
  info["otlpGrpcPort"] = grpc;
  info["otlpHttpPort"] = http;
  info["otlpGrpcConfiguredPort"] = grpc_configured;
  info["otlpHttpConfiguredPort"] = http_configured;
  info["otlpGrpcPortConflict"] = grpc_conflict;
  info["otlpHttpPortConflict"] = http_conflict;
  info["grpcEndpoint"] = ReceiverEndpoint(grpc);
  info["httpEndpoint"] = ReceiverEndpoint(http);
  return Indented(info);
}

ToolResult Server::handleQueryImprovements(const Json& args) const {
  // Absent or non-string filters become empty strings.
  improvementsFilter filter{NonEmptyStringArg(args, "impact"), NonEmptyStringArg(args, "source"),
                            NonEmptyStringArg(args, "kind")};
  bool include_health = BoolArg(args, "include_metric_health");
  auto body = FetchOk(*client_, baseURL_ + "/api/improvements", "failed to query improvements");
  if (!body) return body.error();
  // The body is decoded by DecodeImprovementsReport instead of the generic object path, and the
  // result is built by ImprovementsResultJson.
  auto report = DecodeImprovementsReport(*body);
  if (!report) return ErrorResult("failed to parse response: " + report.error().message());
  return Indented(ImprovementsResultJson(filterImprovements(*report, filter, include_health)));
}

common::Result<ResourceContents> Server::handleStatsResource() const {
  // Each answer is decoded from its start whatever its status; a missing key
  // counts as 0.
  auto fetch = [this](const std::string& url, std::string_view what) -> common::Result<Json> {
    auto r = client_->Get(url);
    if (!r) {
      // A body that could not be read is reported as a parse failure of that response.
      if (r.error().Is(kErrReadBody)) return common::Fail(r.error().Wrap(common::Cat("failed to parse ", what, " response")));
      return common::Fail(r.error().Wrap(common::Cat("failed to get ", what)));
    }
    auto tree = ParseFirstJson(r->Body);
    if (!tree) return common::Fail(tree.error().Wrap(common::Cat("failed to parse ", what, " response")));
    if (!tree->is_object() && !tree->is_null()) {
      return common::Fail(common::Cat("failed to parse ", what, " response: the answer is ", DescribeType(*tree),
                                      ", not an object"));
    }
    return tree;
  };
  auto count_list = [](const Json& tree, const char* key, std::string_view what) -> common::Result<int64_t> {
    // A null answer, a missing key and a null value all count as 0; only a non-null value that is
    // not an array is an error.
    if (!tree.is_object()) return 0;
    auto it = tree.find(key);
    if (it == tree.end() || it->is_null()) return 0;
    if (!it->is_array()) {
      return common::Fail(common::Cat("failed to parse ", what, " response: value of ", common::Quote(key), " is ",
                                      DescribeType(*it), ", not an array"));
    }
    return static_cast<int64_t>(it->size());
  };

  // Only totalCount is read, so a single log is enough.
  auto logs = fetch(common::Cat(baseURL_, "/api/logs?limit=", kStatsLogLimit), "logs");
  if (!logs) return common::Fail(logs.error());
  int64_t log_count = 0;
  // A null answer leaves the log count at 0.
  if (logs->is_object()) {
    if (auto read = ReadInt64(*logs, "totalCount", log_count); !read) {
      return common::Fail(read.error().Wrap("failed to parse logs response"));
    }
  }

  const int64_t now = common::UnixMillis(common::Now());
  // The window is the last 24 hours (86400000 ms) up to now. The count is the length of the list
  // returned for a request with limit 1000.
  auto traces = fetch(common::Cat(baseURL_, "/api/traces?startTime=", now - 24 * 3600 * 1000, "&endTime=", now,
                                  "&limit=1000"),
                      "traces");
  if (!traces) return common::Fail(traces.error());
  auto trace_count = count_list(*traces, "traces", "traces");
  if (!trace_count) return common::Fail(trace_count.error());

  // The metric count is the number of names in the "metrics" list.
  auto metrics = fetch(baseURL_ + "/api/metrics/names", "metrics");
  if (!metrics) return common::Fail(metrics.error());
  auto metric_count = count_list(*metrics, "metrics", "metrics");
  if (!metric_count) return common::Fail(metric_count.error());

  // Indexing a missing key creates the nested objects, e.g. {"logs":{"total_count":...}}.
  OrderedJson stats;
  stats["logs"]["total_count"] = log_count;
  stats["metrics"]["unique_names"] = *metric_count;
  stats["traces"]["recent_count_24h"] = *trace_count;
  // Encoded without a size limit, unlike the tool answers.
  return ResourceContents{kStatsURI, "application/json", EncodeIndented(stats)};
}

}  // namespace skerrywick::mcp
