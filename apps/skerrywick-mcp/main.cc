// skerrywick-mcp: serves the Model Context Protocol on standard input and
// output and answers every request from the Skerrywick backend's HTTP API.
// Standard output carries the protocol alone; diagnostics go to standard error.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "mcp/command_line.h"
#include "mcp/http_client.h"
#include "mcp/resolve.h"
#include "mcp/server.h"

namespace {

using namespace skerrywick;

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  mcp::CommandLine cl = mcp::ParseCommandLine(args);
  if (cl.outcome == mcp::CommandLine::Outcome::kHelp) {
    std::fputs(mcp::UsageText().c_str(), stderr);
    return 0;
  }
  if (cl.outcome == mcp::CommandLine::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", cl.error.c_str(), mcp::UsageText().c_str());
    return 2;
  }
  // A client that goes away must not kill the process mid-write.
  ::signal(SIGPIPE, SIG_IGN);

  common::Log("Skerrywick MCP server starting");
  std::string home = common::LookupEnv("HOME").value_or("");

  mcp::ResolveOptions opts;
  opts.Flag = cl.backendURL;
  opts.Lookup = [](const std::string& name) { return common::LookupEnv(name.c_str()); };
  opts.Home = home;
  std::string url = mcp::ResolveBackendURL(opts);

  auto server = mcp::Server::New(url);
  if (auto healthy = server->CheckHealth(); !healthy) {
    // Two lines: the logger keeps every line one line.
    common::Log("Backend health check failed: " + healthy.error().message());
    common::Log("Start the Skerrywick desktop app (or a development backend) and try again.");
    return 1;
  }
  common::Log("Backend health check passed (" + mcp::RedactURL(url) + ")");

  if (auto served = server->ServeStdio(); !served) {
    common::Log("MCP server error: " + served.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
