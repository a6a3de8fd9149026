#include "common/uuid.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

void RandomBytes(void* buf, std::size_t n) { pool.Take(static_cast<unsigned char*>(buf), n); }

std::string NewUUID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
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

}  // namespace skerrywick::common
