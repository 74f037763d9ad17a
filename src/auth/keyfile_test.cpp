/*
 * Tests of the key seed, the key derivations and the sealing built on them, run on real files
 * under the home directory that HomeTest provides. Most of them seal with EncryptCredentials and
 * open with DecryptCredentials, then look at the scheme name to see which key did the work.
 */
#include "auth/keyfile.h"

#include <unistd.h>

#include "auth/testenv_test.h"
#include "lib/log.h"

namespace auth {
namespace {

using testenv::HomeTest;

class KeyFileTest : public HomeTest {};

TEST_F(KeyFileTest, SeedFileFormsThatCountAsASeed) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string hex64(64, 'a');
  // The lengths 62 and 66 are even, so they fail for their length and not for half a byte; the
  // case ending in "g" has the right length but a bad digit.
  const Case cases[] = {
      {hex64, true},
      {hex64 + "\n", true},
      {"  " + hex64 + "\r\n", true},
      {std::string(62, 'a'), false},
      {std::string(66, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Write(KeySeedPath(), c.text);
    EXPECT_EQ(ReadKeySeed().has_value(), c.valid) << "[" << c.text << "]";
  }
}

TEST_F(KeyFileTest, SealingCreatesAnOwnerOnlySeedAndFreshNonces) {
  auto a = EncryptCredentials("{\"access_token\":\"x\"}");
  auto b = EncryptCredentials("{\"access_token\":\"x\"}");
  ASSERT_TRUE(a && b);
  // Text and key are equal, so only the random nonce can make the two results differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(KeySeedPath()), 0600u);
  std::string seed = Read(KeySeedPath());
  EXPECT_EQ(seed.size(), 64u);
  EXPECT_EQ(seed.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const std::string* sealed : {&*a, &*b}) {
    auto opened = DecryptCredentials(*sealed);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->plaintext, "{\"access_token\":\"x\"}");
    EXPECT_EQ(opened->scheme, "seed");
  }
}

TEST_F(KeyFileTest, OpeningWithoutSeedTriesLegacySchemesAndCreatesNoSeed) {
  auto legacy = LegacyKeySchemes();
  ASSERT_EQ(legacy.size(), 2u);
  EXPECT_EQ(legacy[0].name, "machine-id");
  EXPECT_EQ(legacy[1].name, "hostname");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The old derivation, written out: host name NUL home, home, user id, label.
  Key hostname_key = DeriveKey({std::string(host) + std::string(1, '\0') + home_, home_, "unix:" + home_});
  // Sealed under the second of the older schemes, so opening has to get past machine-id, whether
  // that has no key or the wrong one.
  auto sealed = EncryptWithKey("legacy", hostname_key);
  ASSERT_TRUE(sealed);
  auto opened = DecryptCredentials(*sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->scheme, "hostname");
  EXPECT_FALSE(std::filesystem::exists(KeySeedPath()));
}

TEST_F(KeyFileTest, DamagedInputsFailWithTheCiphersText) {
  auto too_short = DecryptWithKey(std::string(11, 'x'), Key{});
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().Message(), "ciphertext too short");
  auto sealed = EncryptCredentials("secret");
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  // One changed bit must fail authentication under the seed's key, and no older key may open the
  // text either.
  flipped.back() ^= 1;
  EXPECT_FALSE(DecryptCredentials(flipped));
}

TEST_F(KeyFileTest, AnotherHomeGivesAnotherKey) {
  auto sealed = EncryptCredentials("secret");
  ASSERT_TRUE(sealed);
  std::string seed = Read(KeySeedPath());
  std::string other = home_ + "/other";
  std::filesystem::create_directories(other + "/.tessarin");
  // Both homes hold the same seed, which leaves the user identity as the only difference between
  // the keys.
  Write(other + "/.tessarin/.keyseed", seed);
  setenv("HOME", other.c_str(), 1);
  auto opened = DecryptCredentials(*sealed);
  EXPECT_FALSE(opened.has_value() && opened->scheme == "seed");
}

TEST_F(KeyFileTest, DamagedSeedIsReplacedWithAWarning) {
  Write(KeySeedPath(), "not a seed");
  std::string logged;
  lib::LogSink old = lib::SetLogSink([&](std::string_view t) { logged += t; });
  auto sealed = EncryptCredentials("x");
  // Put back before the assertions, because a failing ASSERT returns at once and would leave a
  // sink that refers to a dead local.
  lib::SetLogSink(old);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_TRUE(ReadKeySeed().has_value());
  EXPECT_NE(logged.find("warning: the key seed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("can no longer be opened"), std::string::npos) << logged;
}

TEST_F(KeyFileTest, ConcurrentFirstSealsAgreeOnOneSeed) {
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each reference stays valid and each
  // thread writes only its own string.
  for (auto& s : sealed) {
    threads.emplace_back([&s] {
      auto r = EncryptCredentials("same");
      if (r) s = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& s : sealed) {
    // Only one seed is left on disk, so text sealed under a seed that lost the race would fail
    // here, as would the empty string of a failed seal.
    auto opened = DecryptCredentials(s);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->scheme, "seed");
  }
}

}  // namespace
}  // namespace auth
