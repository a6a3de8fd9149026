// Memory figures shared by the benchmarks.
#pragma once

#include <sys/resource.h>

namespace skerrywick::bench {

// The peak resident memory of this process so far, in MiB.
inline double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
#if defined(__APPLE__)
  return static_cast<double>(ru.ru_maxrss) / (1024.0 * 1024.0);
#else
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
#endif
}

}  // namespace skerrywick::bench
