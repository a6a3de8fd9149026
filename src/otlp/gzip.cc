/*
 * Wraps zlib for gzip: bounded inflation of request bodies that falls back to the raw bytes on
 * anything not gzip, and one-shot deflation for clients.
 */
#include "otlp/gzip.h"

#include <zlib.h>

namespace skerrywick::otlp {

GunzipResult tryDecompressGzip(std::string_view data, std::size_t limit) {
  GunzipResult res;
  // Every failure to read gzip returns the input unchanged, so callers can fall back to the raw
  // body.
  auto notGzip = [&] {
    res.status = GunzipStatus::kNotGzip;
    res.data.assign(data);
    return std::move(res);
  };
  // Bodies without the two gzip magic bytes return before zlib is started.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
    return notGzip();
  }
  z_stream zs{};
  // 16 + MAX_WBITS asks zlib for the gzip wrapper with the largest window.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return notGzip();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());  // bodies are capped far below 4 GiB

  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof buf - zs.avail_out;
    // The limit is checked before each chunk of up to 64 KiB is appended: with a limit of 100000
    // and 65536 bytes held, a chunk of 40000 is refused.
    if (out.size() + produced > limit) {
      inflateEnd(&zs);
      res.status = GunzipStatus::kTooLarge;
      return res;
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      // Ends only when a stream stops exactly at the input's end; remaining bytes are read as
      // another member after inflateReset.
      if (zs.avail_in == 0) break;
      // Another member follows: it must be gzip as well.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK) break;  // Z_BUF_ERROR: the input ended mid-stream; others: damaged data
  }
  inflateEnd(&zs);
  // A stream that did not end cleanly, or that left input unread, counts as not gzip.
  if (rc != Z_STREAM_END || zs.avail_in != 0) return notGzip();
  res.status = GunzipStatus::kOk;
  res.data = std::move(out);
  return res;
}

std::string gzipCompress(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // Sized from deflateBound so that the single Z_FINISH call can write all of its output;
  // total_out then trims the string.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace skerrywick::otlp
