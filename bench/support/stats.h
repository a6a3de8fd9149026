// Summaries shared by the benchmarks.
#pragma once

#include <algorithm>
#include <vector>

namespace skerrywick::bench {

// The median of `xs`: the middle value, the upper of the two middle ones for
// an even count; 0 for none.
inline double Median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  const auto mid = xs.begin() + static_cast<std::ptrdiff_t>(xs.size() / 2);
  std::nth_element(xs.begin(), mid, xs.end());
  return *mid;
}

}  // namespace skerrywick::bench
