// Bounded gzip decompression of request bodies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skerrywick::otlp {

// The largest request body, and the largest decompressed body, the HTTP
// receiver accepts.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

enum class GunzipStatus {
  kOk,        // `data` holds the decompressed bytes
  kNotGzip,   // bad header or damaged stream; `data` holds the input unchanged
  kTooLarge,  // the decompressed form would exceed the limit; `data` is empty
};

struct GunzipResult {
  std::string data;
  GunzipStatus status = GunzipStatus::kNotGzip;
  bool ok() const { return status == GunzipStatus::kOk; }
};

// Reads `data` as a gzip stream to its end (members in a row are read as one
// stream), stopping as soon as the output would pass `limit` bytes, so that a
// small, highly compressed body cannot exhaust memory.
GunzipResult tryDecompressGzip(std::string_view data, std::size_t limit = kMaxBodyBytes);

// gzip of `data` (for clients: tests and the load generator).
std::string gzipCompress(std::string_view data, int level = -1);

}  // namespace skerrywick::otlp
