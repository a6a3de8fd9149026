// Identifiers: random (version 4) and time-ordered (version 7) UUIDs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace skerrywick::common {

// A version-4 UUID from the system's cryptographic random source, in its
// 36-character lower-case text form.
std::string NewUUID();

// A version-7 UUID (RFC 9562) in the same text form: the current Unix time in
// milliseconds in the first 48 bits, so ids made later sort later and a table
// keyed by them grows at one end. Ids from this process are strictly
// increasing, also across threads and within one millisecond (see
// UUIDv7Generator); the remaining 62 bits are random from the same source as
// NewUUID.
std::string NewUUIDv7();

// The generator behind NewUUIDv7, with its own clock (tests give it a fake
// one).
//
// Layout: 48-bit milliseconds, version 7, a 12-bit sequence in rand_a, the
// variant, 62 random bits in rand_b. The sequence starts at a random value
// below 2048 in each new millisecond and counts up for every further id in the
// same millisecond; when it runs out (more than 2048 ids in one millisecond)
// or the clock goes back, the id takes the next value after the last one, so
// its time stays at or a little ahead of the clock until the clock catches up.
// Thread-safe; one atomic word of state.
class UUIDv7Generator {
 public:
  // Current Unix time in milliseconds.
  using Clock = std::function<int64_t()>;
  explicit UUIDv7Generator(Clock now_ms);
  std::string Next();

 private:
  Clock now_ms_;
  std::atomic<uint64_t> last_{0};  // (milliseconds << 12) | sequence of the last id
};

// Fills `buf` with cryptographically random bytes; aborts the process if the
// system's random source fails (there is nothing safe to continue with).
void RandomBytes(void* buf, std::size_t n);

}  // namespace skerrywick::common
