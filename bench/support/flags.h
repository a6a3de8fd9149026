// Command-line reading shared by the benchmarks.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace skerrywick::bench {

// Reads a command line of "--flag value" pairs: calls `take(flag, value)` for
// each; false when a flag lacks its value or `take` refuses it.
inline bool ParseFlagPairs(int argc, char** argv,
                           const std::function<bool(const std::string& flag, const std::string& value)>& take) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc || !take(argv[i], argv[i + 1])) return false;
  }
  return true;
}

// "a,b,c" as its non-empty parts.
inline std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace skerrywick::bench
