#include "otlp/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace skerrywick::otlp {
namespace {

std::string gzip(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Gzip, Cases) {
  const std::string text = "hello, gzip";
  auto ok = tryDecompressGzip(gzip(text));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.data, text);

  // Members in a row read as one stream.
  auto two = tryDecompressGzip(gzip("ab") + gzip("cd"));
  EXPECT_TRUE(two.ok());
  EXPECT_EQ(two.data, "abcd");

  for (const std::string& bad : {std::string("not gzip"), std::string(""), gzip(text).substr(0, 12),
                                 gzip(text) + "trailing", std::string("\x1f\x8b garbage", 10)}) {
    auto r = tryDecompressGzip(bad);
    EXPECT_EQ(r.status, GunzipStatus::kNotGzip);
    EXPECT_EQ(r.data, bad);  // handed back unchanged
  }
}

TEST(Gzip, OutputIsCapped) {
  // 8 MiB of zeros compress to a few KiB; with a 1 MiB cap it is refused
  // without holding more than the cap.
  const std::string zeros(8 << 20, '\0');
  const std::string bomb = gzip(zeros, 9);
  ASSERT_LT(bomb.size(), 64u << 10);
  auto r = tryDecompressGzip(bomb, 1 << 20);
  EXPECT_EQ(r.status, GunzipStatus::kTooLarge);
  EXPECT_TRUE(r.data.empty());

  auto exact = tryDecompressGzip(gzip(std::string(1000, 'a')), 1000);
  EXPECT_TRUE(exact.ok());
  EXPECT_EQ(tryDecompressGzip(gzip(std::string(1001, 'a')), 1000).status, GunzipStatus::kTooLarge);
}

}  // namespace
}  // namespace skerrywick::otlp
