/*
 * Reads the bridge's options from the arguments, stopping at the first argument that is not an
 * option, and builds the usage text.
 */
#include "mcp/command_line.h"

#include "common/strings.h"
#include "mcp/resolve.h"

namespace skerrywick::mcp {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  // Each failure returns a copy of out marked kError with its message.
  auto fail = [&](std::string message) {
    out.outcome = CommandLine::Outcome::kError;
    out.error = std::move(message);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an argument without a leading dash ends parsing, and everything after it is
    // left unread.
    if (arg.size() < 2 || arg[0] != '-') break;  // first argument that is no option
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    // "---x" gives the name "-x" and "-=v" gives "=v"; both are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.outcome = CommandLine::Outcome::kHelp;
      return out;
    }
    if (name != "backend-url") return fail("flag provided but not defined: -" + name);
    // Without "=", the next argument is taken even when it starts with a dash: "-backend-url -h"
    // sets the URL to "-h".
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    // A repeated flag overwrites, so the last value wins; "-backend-url=" sets an empty value.
    out.backendURL = value;
  }
  return out;
}

std::string UsageText() {
  return common::Cat(
      "Usage of skerrywick-mcp:\n"
      "  -backend-url string\n"
      "    \tSkerrywick backend API URL. Empty: use SKERRYWICK_BACKEND_URL, then the backend's api-port file, then ",
      kDevDefaultURL, "\n");
}

}  // namespace skerrywick::mcp
