/*
 * Compares the SHA-256 and HMAC-SHA-256 functions with known answers, both as raw digests turned
 * into hex and through the hex functions with a shortened length. The random source has no
 * expected value, so its test looks for signs of unfilled or repeated buffers instead.
 */
#include "lib/digest.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/text.h"

namespace lib {
namespace {

TEST(Digest, Sha256MatchesPublishedVectors) {
  struct Case {
    std::string data, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The size labels a failure because one input is a million bytes long.
    EXPECT_EQ(HexLower(Sha256(c.data)), c.hex) << c.data.size();
    EXPECT_EQ(Sha256Hex(c.data), c.hex);
    // The length counts digest bytes, not digits: 8 bytes give 16 hex digits.
    EXPECT_EQ(Sha256Hex(c.data, 8), c.hex.substr(0, 16));
  }
  EXPECT_EQ(Sha256Hex("abc", 99), cases[1].hex) << "a prefix longer than the digest is the digest";
}

// RFC 4231: two short keys, and a key longer than a block, which is hashed first.
TEST(Digest, HmacSha256MatchesPublishedVectors) {
  struct Case {
    std::string key, data, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexLower(HmacSha256(c.key, c.data)), c.hex) << c.key.size();
    EXPECT_EQ(HmacSha256Hex(c.key, c.data, 16), c.hex.substr(0, 32)) << c.key.size();
  }
}

TEST(Digest, SystemRandomFillsEveryByte) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string buf(64, '\0');
    ASSERT_TRUE(SystemRandom(buf.data(), buf.size()));
    // Looks at the last 16 of 64 bytes, where a short read would show. Random data is all zero
    // there with a chance of only 1 in 2^128.
    EXPECT_NE(buf.substr(48), std::string(16, '\0')) << "the tail was left unfilled";
    seen.insert(buf);
  }
  // The set merges equal buffers, so a repeated result would leave fewer than four.
  EXPECT_EQ(seen.size(), 4u);
  // With nothing to fill, the loop is never entered and the null pointer is not touched.
  EXPECT_TRUE(SystemRandom(nullptr, 0));
}

}  // namespace
}  // namespace lib
