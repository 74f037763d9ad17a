// AES-256-GCM by either engine: the published answers, each engine opening what the other
// sealed, damaged input; and a token store written by an earlier version of the program
// (OpenSSL's EVP cipher) against one written now, each opened by the other side.
#include "auth/aead.h"

#include <gtest/gtest.h>

#include <vector>

#include "auth/keyfile.h"
#include "auth/store.h"
#include "auth/testenv_test.h"
#include "config/config.h"
#include "lib/digest.h"
#include "lib/text.h"

namespace auth::aead {
namespace {

std::string Bytes(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  EXPECT_TRUE(lib::DecodeHex(hex, {reinterpret_cast<unsigned char*>(out.data()), out.size()})) << hex;
  return out;
}

template <std::size_t N>
std::array<unsigned char, N> Array(std::string_view hex) {
  std::array<unsigned char, N> out{};
  EXPECT_TRUE(lib::DecodeHex(hex, out)) << hex;
  return out;
}

// The engines this processor can run: OpenSSL's everywhere, libsodium's where it has
// hardware AES.
std::vector<Engine> Engines() {
  std::vector<Engine> out{Engine::kOpenSSL};
  if (Preferred() == Engine::kSodium) out.push_back(Engine::kSodium);
  return out;
}

const char* Name(Engine e) { return e == Engine::kSodium ? "libsodium" : "OpenSSL"; }

// The published AES-256-GCM answers without associated data: an empty message under the
// zero key and nonce, and a 64-byte message.
TEST(AeadTest, BothEnginesGiveThePublishedAnswers) {
  struct Case {
    std::string_view key, nonce, plain, cipher, tag;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657b"
       "a637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0ab"
       "cc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (Engine e : Engines()) {
    for (const Case& c : cases) {
      std::string expected = Bytes(c.nonce) + Bytes(c.cipher) + Bytes(c.tag);
      auto sealed = Seal(e, Bytes(c.plain), Array<32>(c.key), Array<kNonce>(c.nonce));
      ASSERT_TRUE(sealed) << Name(e) << ": " << sealed.error().Message();
      EXPECT_EQ(lib::HexLower(*sealed), lib::HexLower(expected)) << Name(e);
      auto opened = Open(e, expected, Array<32>(c.key));
      ASSERT_TRUE(opened) << Name(e) << ": " << opened.error().Message();
      EXPECT_EQ(*opened, Bytes(c.plain)) << Name(e);
    }
  }
}

// A file sealed by one engine opens with the other, at every length around the block
// size and at a token record's size, and both seal the same bytes.
TEST(AeadTest, WhatOneEngineSealsTheOtherOpens) {
  if (Preferred() != Engine::kSodium) GTEST_SKIP() << "no hardware AES: only OpenSSL's engine runs here";
  Key key{};
  ASSERT_TRUE(lib::SystemRandom(key.data(), key.size()));
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 147u, 1100u, 4099u}) {
    std::string plain(n, '\0');
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7 + n);
    Nonce nonce{};
    ASSERT_TRUE(lib::SystemRandom(nonce.data(), nonce.size()));
    auto by_sodium = Seal(Engine::kSodium, plain, key, nonce);
    auto by_openssl = Seal(Engine::kOpenSSL, plain, key, nonce);
    ASSERT_TRUE(by_sodium && by_openssl) << n;
    EXPECT_EQ(by_sodium->size(), kNonce + n + kTag);
    EXPECT_EQ(*by_sodium, *by_openssl) << n;
    auto a = Open(Engine::kOpenSSL, *by_sodium, key);
    auto b = Open(Engine::kSodium, *by_openssl, key);
    ASSERT_TRUE(a && b) << n;
    EXPECT_EQ(*a, plain) << n;
    EXPECT_EQ(*b, plain) << n;
  }
}

TEST(AeadTest, DamagedOrShortInputsAndWrongKeysFailAlikeInBothEngines) {
  Key key{};
  key[0] = 1;
  Key other = key;
  other[31] ^= 0x80;
  Nonce nonce{};
  nonce[11] = 9;
  const std::string plain = R"({"access_token":"x"})";
  for (Engine e : Engines()) {
    auto sealed = Seal(e, plain, key, nonce);
    ASSERT_TRUE(sealed) << Name(e);
    struct Case {
      std::string what, input;
      const Key* key;
      std::string message;
    };
    std::vector<Case> cases = {
        {"11 bytes", sealed->substr(0, 11), &key, "ciphertext too short"},
        {"nonce only", sealed->substr(0, kNonce), &key, "cipher: message authentication failed"},
        {"one byte short of a tag", sealed->substr(0, kNonce + kTag - 1), &key, "cipher: message authentication failed"},
        {"tag cut", sealed->substr(0, sealed->size() - 1), &key, "cipher: message authentication failed"},
        {"wrong key", *sealed, &other, "cipher: message authentication failed"},
        {"byte appended", *sealed + "x", &key, "cipher: message authentication failed"},
    };
    for (std::size_t at : {std::size_t{0}, kNonce - 1, kNonce, kNonce + plain.size() - 1, sealed->size() - 1}) {
      std::string flipped = *sealed;
      flipped[at] ^= 1;
      cases.push_back({"bit flipped at " + std::to_string(at), flipped, &key, "cipher: message authentication failed"});
    }
    for (const Case& c : cases) {
      auto opened = Open(e, c.input, *c.key);
      ASSERT_FALSE(opened) << Name(e) << ": " << c.what;
      EXPECT_EQ(opened.error().Message(), c.message) << Name(e) << ": " << c.what;
    }
    auto whole = Open(e, *sealed, key);
    ASSERT_TRUE(whole) << Name(e);
    EXPECT_EQ(*whole, plain);
  }
}

// Written by the program before its cipher moved off OpenSSL's EVP layer: the plain
// credentials.json below, sealed under this seed by a run with HOME=kVectorHome.
constexpr std::string_view kVectorHome = "/tmp/tessarin-vector-home";
constexpr std::string_view kSeed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kRecord =
    R"({"access_token":"at-fixed","refresh_token":"rt-fixed","token_type":"Bearer",)"
    R"("expires_at":"2030-01-02T03:04:05Z","stored_at":"2026-12-28T00:00:00Z"})";
// SHA-256 of seed NUL "unix:" HOME NUL label, as the earlier version derived it.
constexpr std::string_view kKey = "f5daa109b66af202a62f40a60c319c76dc305212c1113bf3c1bd3cc5f4b371cf";
constexpr std::string_view kSealed =
    "190ba673214e27f9da3b5442f3786898bd09390592f41e564ea7dd80e7946d18922036d727dc9d0ffa93c3e8584170eeb8578c87507d"
    "91e5ce57d14e3bc59f0c099a21e8f456fe1627c832331a2a6e67f3d6b3e082e1803520abb953721093d8de5b3e4e63ca3ea76286b010"
    "84cdf695e09033fef2d3c17ff68dc02fcbe3324fb46ad044a41c0d007cf95ee136191355d4a83f2023560752e005e0238d7633475ddc"
    "b49527f321fa4aed6592bc6b34";

// The store lives in the test's home, while the identity in the key is the one the
// vector was sealed under.
class StoreVectorTest : public auth::testenv::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    scoped_home_.emplace(home_);
    scoped_env_.emplace([](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return std::string(kVectorHome);
      return std::nullopt;
    });
    Write(KeySeedPath(), std::string(kSeed));
  }
  void TearDown() override {
    scoped_env_.reset();
    scoped_home_.reset();
    HomeTest::TearDown();
  }
  std::optional<config::ScopedHome> scoped_home_;
  std::optional<config::ScopedEnv> scoped_env_;
};

TEST_F(StoreVectorTest, KeyDerivationMatchesTheEarlierDigest) {
  EXPECT_EQ(UserIdentifier(), "unix:" + std::string(kVectorHome));
  Key key = DeriveKey({std::string(kSeed), UserIdentifier()});
  EXPECT_EQ(lib::HexLower(key.data(), key.size()), kKey);
}

TEST_F(StoreVectorTest, AnEarlierVersionsStoreOpens) {
  Write(CredentialsPath(), Bytes(kSealed));
  LoadStatus st;
  auto t = TokenStore().LoadWithStatus(st);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(st.KeyScheme, "seed");
  EXPECT_EQ(st.Source, "file");
  EXPECT_EQ(t->AccessToken, "at-fixed");
  EXPECT_EQ(t->RefreshToken, "rt-fixed");
  // Opened as the current form, so the file is left as it was written.
  EXPECT_EQ(lib::HexLower(Read(CredentialsPath())), kSealed);
}

// Either engine, given the earlier file's nonce, seals the record to the very same bytes;
// and either opens the file.
TEST_F(StoreVectorTest, BothEnginesReproduceTheEarlierFile) {
  std::string sealed = Bytes(kSealed);
  Nonce nonce{};
  std::copy(sealed.begin(), sealed.begin() + kNonce, nonce.begin());
  Key key = DeriveKey({std::string(kSeed), UserIdentifier()});
  for (Engine e : Engines()) {
    auto again = Seal(e, kRecord, key, nonce);
    ASSERT_TRUE(again);
    EXPECT_EQ(lib::HexLower(*again), kSealed);
    auto opened = Open(e, sealed, key);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, kRecord);
  }
}

// A store saved now opens with OpenSSL's EVP cipher, the engine every earlier version used.
TEST_F(StoreVectorTest, AStoreSavedNowOpensTheEarlierWay) {
  auto t = StoredTokens::FromJSON(kRecord);
  ASSERT_TRUE(t);
  ASSERT_FALSE(TokenStore().Save(*t));
  std::string sealed = Read(CredentialsPath());
  ASSERT_EQ(sealed.size(), kNonce + lib::json::Dump(t->ToJSON()).size() + kTag);
  Key key{};
  ASSERT_TRUE(lib::DecodeHex(kKey, key));
  auto opened = Open(Engine::kOpenSSL, sealed, key);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto back = StoredTokens::FromJSON(*opened);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AccessToken, "at-fixed");
  EXPECT_EQ(back->RefreshToken, "rt-fixed");
}

}  // namespace
}  // namespace auth::aead
