#include "otlp/gzip.h"

#include <gtest/gtest.h>

namespace skerrywick::otlp {
namespace {


TEST(Gzip, Cases) {
  const std::string text = "hello, gzip";
  auto ok = tryDecompressGzip(gzipCompress(text));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.data, text);

  // Members in a row read as one stream.
  auto two = tryDecompressGzip(gzipCompress("ab") + gzipCompress("cd"));
  EXPECT_TRUE(two.ok());
  EXPECT_EQ(two.data, "abcd");

  for (const std::string& bad : {std::string("not gzip"), std::string(""), gzipCompress(text).substr(0, 12),
                                 gzipCompress(text) + "trailing", std::string("\x1f\x8b garbage", 10)}) {
    auto r = tryDecompressGzip(bad);
    EXPECT_EQ(r.status, GunzipStatus::kNotGzip);
    EXPECT_EQ(r.data, bad);  // handed back unchanged
  }
}

TEST(Gzip, OutputIsCapped) {
  // 8 MiB of zeros compress to a few KiB; with a 1 MiB cap it is refused
  // without holding more than the cap.
  const std::string zeros(8 << 20, '\0');
  const std::string bomb = gzipCompress(zeros, 9);
  ASSERT_LT(bomb.size(), 64u << 10);
  auto r = tryDecompressGzip(bomb, 1 << 20);
  EXPECT_EQ(r.status, GunzipStatus::kTooLarge);
  EXPECT_TRUE(r.data.empty());

  auto exact = tryDecompressGzip(gzipCompress(std::string(1000, 'a')), 1000);
  EXPECT_TRUE(exact.ok());
  EXPECT_EQ(tryDecompressGzip(gzipCompress(std::string(1001, 'a')), 1000).status, GunzipStatus::kTooLarge);
}

}  // namespace
}  // namespace skerrywick::otlp
