// The bridge's command line: one option, backend-url, written after one or
// two dashes with its value after "=" or as the next argument. Parsing stops
// at the first argument that is not an option ("-" alone, or after "--");
// the rest is ignored.
#pragma once

#include <string>
#include <vector>

namespace skerrywick::mcp {

struct CommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  std::string backendURL;  // empty when not given
  std::string error;       // for kError: what was wrong ("flag provided but not defined: -x")
};

// `args` without the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage summary printed for -h/--help and after a malformed command line.
std::string UsageText();

}  // namespace skerrywick::mcp
