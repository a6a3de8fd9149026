// The Model Context Protocol over a pair of file descriptors.
//
// JSON-RPC 2.0 with one message per line. `McpServer` answers the handshake
// (`initialize` with version negotiation, `ping`), lists and calls the tools
// and reads the resources registered with it, and answers malformed input
// with the standard error codes. Tool calls run on a small pool (five at once,
// up to a hundred waiting) while input keeps being read; resource reads run
// one after another in arrival order. Every reply is written as one whole line.
// Batches (an array of messages, answered by one array) are taken only after
// protocol version 2025-03-26 was negotiated: the later versions dropped them.
//
//   McpServer mcp("skerrywick", "1.0.0");
//   mcp.AddTool({"echo", "Echo the input", schema}, [](const Json& args) { return ToolResult{args.dump()}; });
//   auto served = mcp.Serve(STDIN_FILENO, STDOUT_FILENO, cancel_fd);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "mcp/json_text.h"

namespace skerrywick::mcp {

// Serving stopped because the cancel descriptor became readable.
inline constexpr common::ErrorCode kErrCancelled{"context canceled"};

// Protocol versions this server speaks, newest first; a client asking for
// another one is offered the first.
inline const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The one negotiated version under which JSON-RPC batches are accepted.
inline constexpr const char* kBatchProtocolVersion = "2025-03-26";

// Replies longer than this are not sent: MCP clients refuse messages of
// 10 MiB and more. A tool result over it becomes an error result.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{9} << 20;

// A longer input line is answered with a parse error and dropped unread.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

struct ToolDefinition {
  std::string Name;
  std::string Description;
  OrderedJson InputSchema;  // a JSON schema of type "object"
};

// One text content item; `IsError` marks a failed call.
struct ToolResult {
  std::string Text;
  bool IsError = false;
};

// Receives the call's arguments as sent (any JSON value, null when absent).
using ToolHandler = std::function<ToolResult(const Json& arguments)>;

struct ResourceDefinition {
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MIMEType;
};

struct ResourceContents {
  std::string URI;
  std::string MIMEType;
  std::string Text;
};

// An error becomes a JSON-RPC error with code -32603 and the error's text.
using ResourceHandler = std::function<common::Result<ResourceContents>(const std::string& uri)>;

class McpServer {
 public:
  McpServer(std::string name, std::string version);

  // Registration happens before serving. Tools are listed sorted by name,
  // each with the default annotations (not read-only, destructive, not
  // idempotent, open world).
  void AddTool(ToolDefinition def, ToolHandler handler);
  void AddResource(ResourceDefinition def, ResourceHandler handler);

  // At the end of input, calls still running after `grace` are made to end
  // through `stop` (which should make their handlers return at once). Without
  // it they are waited for however long they take.
  void SetStopAtEndOfInput(std::chrono::milliseconds grace, std::function<void()> stop);

  // Reads messages from `in_fd` and writes replies to `out_fd` until the input
  // ends or until `cancel_fd` (-1 for none) becomes readable. Either way it
  // stops reading and drops the calls not yet started (the client is going
  // away). At the end of input it gives the running calls their grace (see
  // SetStopAtEndOfInput), waits for them and returns success; after a cancel
  // it waits for them and returns kErrCancelled.
  common::Status Serve(int in_fd, int out_fd, int cancel_fd = -1);

  // The result of "tools/list".
  OrderedJson ListTools() const;

 private:
  class Session;
  struct Tool {
    ToolDefinition def;
    ToolHandler handler;
  };
  struct Resource {
    ResourceDefinition def;
    ResourceHandler handler;
  };

  std::string name_;
  std::string version_;
  std::map<std::string, Tool> tools_;  // sorted by name
  std::vector<Resource> resources_;
  std::chrono::milliseconds stop_grace_{0};
  std::function<void()> stop_;
};

}  // namespace skerrywick::mcp
