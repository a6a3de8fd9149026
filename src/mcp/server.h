// The bridge's service: six tools and the stats resource over the backend's
// HTTP API.
//
//   auto server = mcp::Server::New(base_url);
//   if (auto healthy = server->CheckHealth(); !healthy) ...
//   auto served = server->ServeStdio();  // until standard input ends
//
// Every tool call becomes one GET request (three for the stats resource) on
// `baseURL`; answers are passed back as indented JSON text. Tool failures are
// error results, never protocol errors. Handlers share only the HTTP client
// and the unchanging base URL, so calls may run at the same time.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "mcp/http_client.h"
#include "mcp/protocol.h"

namespace skerrywick::mcp {

inline constexpr const char* kServerName = "skerrywick";
inline constexpr const char* kServerVersion = "1.0.0";
inline constexpr const char* kStatsURI = "skerrywick://stats";

class Server {
 public:
  // A server whose requests each take at most 30 seconds.
  static std::unique_ptr<Server> New(std::string baseURL);
  // The same over another client (tests).
  static std::unique_ptr<Server> NewWithClient(std::string baseURL, std::shared_ptr<HttpClient> client);

  // GET /api/health: "backend not reachable: <cause>" when nothing answers,
  // "backend unhealthy: status <n>" for a status other than 200.
  common::Status CheckHealth() const;

  // Serves MCP on standard input and output. Returns success when the input
  // ends (calls still waiting are dropped; running ones get a second to answer,
  // then their backend requests are ended), kErrCancelled after SIGINT or
  // SIGTERM (waiting calls are dropped, running ones finish first).
  common::Status ServeStdio();

  McpServer& mcpServer() { return *mcpServer_; }
  const std::string& baseURL() const { return baseURL_; }

  // Tool handlers; `args` is the call's arguments as sent.
  ToolResult handleQueryLogs(const Json& args) const;
  ToolResult handleQueryMetrics(const Json& args) const;
  ToolResult handleQueryTraces(const Json& args) const;
  ToolResult handleGetTrace(const Json& args) const;
  ToolResult handleGetReceiverInfo(const Json& args) const;
  ToolResult handleQueryImprovements(const Json& args) const;
  // The "skerrywick://stats" resource: log count, metric names, traces of
  // the last 24 hours.
  common::Result<ResourceContents> handleStatsResource() const;

 private:
  Server(std::string baseURL, std::shared_ptr<HttpClient> client);
  void registerTools();
  void registerResources();

  std::unique_ptr<McpServer> mcpServer_;
  std::shared_ptr<HttpClient> client_;
  std::string baseURL_;
};

}  // namespace skerrywick::mcp
