// Random identifiers.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace skerrywick::common {

// A version-4 UUID from the system's cryptographic random source, in its
// 36-character lower-case text form.
std::string NewUUID();

// Fills `buf` with cryptographically random bytes; aborts the process if the
// system's random source fails (there is nothing safe to continue with).
void RandomBytes(void* buf, std::size_t n);

}  // namespace skerrywick::common
