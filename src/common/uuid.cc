#include "common/uuid.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/time.h"

namespace skerrywick::common {

namespace {

// Each thread keeps a small buffer of random bytes so that a busy ingest path
// does not make one system call per identifier.
struct RandomPool {
  unsigned char bytes[256];
  std::size_t used = sizeof bytes;

  void Take(unsigned char* out, std::size_t n) {
    while (n > 0) {
      if (used == sizeof bytes) {
        if (getentropy(bytes, sizeof bytes) != 0) {
          std::perror("getentropy");
          std::abort();
        }
        used = 0;
      }
      std::size_t k = std::min(n, sizeof bytes - used);
      std::memcpy(out, bytes + used, k);
      // Bytes handed out are not kept.
      std::memset(bytes + used, 0, k);
      used += k;
      out += k;
      n -= k;
    }
  }
};

thread_local RandomPool pool;

// The 16 bytes in the 8-4-4-4-12 lower-case hex form.
std::string FormatUUID(const unsigned char (&b)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

constexpr uint64_t kMillisMask = (uint64_t{1} << 48) - 1;
constexpr int kSeqBits = 12;

}  // namespace

void RandomBytes(void* buf, std::size_t n) { pool.Take(static_cast<unsigned char*>(buf), n); }

std::string NewUUID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return FormatUUID(b);
}

UUIDv7Generator::UUIDv7Generator(Clock now_ms) : now_ms_(std::move(now_ms)) {}

std::string UUIDv7Generator::Next() {
  // b[8..15] become rand_b; b[6..7] seed the sequence of a new millisecond.
  unsigned char b[16];
  RandomBytes(b + 6, 10);
  const uint64_t fresh_seq = ((uint64_t{b[6]} << 8) | b[7]) & 0x7FF;  // below 2048: room to count up

  const int64_t clock = now_ms_();
  const uint64_t now = clock > 0 ? static_cast<uint64_t>(clock) & kMillisMask : 0;
  uint64_t last = last_.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    // A new millisecond restarts the sequence; otherwise (same millisecond, or
    // the clock went back) count on from the last id, carrying into the
    // millisecond field when the sequence is used up.
    next = now > (last >> kSeqBits) ? (now << kSeqBits) | fresh_seq : last + 1;
  } while (!last_.compare_exchange_weak(last, next, std::memory_order_relaxed));

  const uint64_t ms = (next >> kSeqBits) & kMillisMask;
  const uint64_t seq = next & ((uint64_t{1} << kSeqBits) - 1);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>(0x70 | (seq >> 8));
  b[7] = static_cast<unsigned char>(seq & 0xFF);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return FormatUUID(b);
}

std::string NewUUIDv7() {
  static UUIDv7Generator generator([] { return UnixMillis(Now()); });
  return generator.Next();
}

}  // namespace skerrywick::common
