/*
 * Round trips, the output bound and failure texts are checked on streams that testutil::Gzip
 * builds in memory and the tests then join, cut or damage.
 */
#include "receiver/gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "receiver/testutil.h"

namespace receiver {
namespace {

TEST(GunzipTest, RoundTripAndConcatenatedMembers) {
  std::string text = R"({"schema":"tessarin.zxi.export.v1"})";
  auto out = Gunzip(testutil::Gzip(text), 1 << 20);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, text);

  auto two = Gunzip(testutil::Gzip("abc") + testutil::Gzip("def"), 1 << 20);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, "abcdef");
}

TEST(GunzipTest, OutputStopsAtTheLimit) {
  // 64 MiB of zeros compress to about 64 KiB: the limit keeps memory at 1 MiB.
  std::string bomb = testutil::Gzip(std::string(64 << 20, '\0'));
  ASSERT_LT(bomb.size(), 100u * 1024);
  auto out = Gunzip(bomb, 1 << 20);
  ASSERT_TRUE(out) << out.error().Message();
  // Reaching the limit counts as success: the output is cut to exactly 1,048,576 bytes and the
  // result carries no error.
  EXPECT_EQ(out->size(), 1u << 20);
}

TEST(GunzipTest, Failures) {
  std::string good = testutil::Gzip(std::string(1000, 'x') + "tail");
  std::string corrupt = good;
  // The trailer is four CRC-32 bytes, then four length bytes, so size() - 5 is the last CRC byte
  // and the compressed data stays intact.
  corrupt[corrupt.size() - 5] ^= 0x55;  // inside the checksum trailer
  struct Case {
    const char* name;
    std::string in;
    const char* want_prefix;
  };
  // Only a bad first header gets the long prefix; after a valid member, "zz" is read as the next
  // header and fails with the bare reason.
  const Case cases[] = {
      {"empty", "", "failed to decompress gzip: "},
      {"not gzip", "{\"a\":1}", "failed to decompress gzip: invalid header"},
      {"header cut", good.substr(0, 4), "failed to decompress gzip: "},
      {"data cut", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"bad checksum", corrupt, "incorrect data check"},
      {"garbage after member", good + "zz", "invalid header"},
  };
  for (const Case& c : cases) {
    auto out = Gunzip(c.in, 1 << 20);
    ASSERT_FALSE(out) << c.name;
    EXPECT_THAT(out.error().Message(), ::testing::StartsWith(c.want_prefix)) << c.name;
  }
}

}  // namespace
}  // namespace receiver
