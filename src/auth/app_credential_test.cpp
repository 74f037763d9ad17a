/*
 * Tests the credential store against a keyring held in memory and real files in a test home.
 * TESSARIN_DISABLE_KEYRING steers a save or load to the file, and replaced Keyring() hooks play a
 * keyring that fails or hangs. A new store object is made for nearly each call, so what passes
 * between calls lies in the keyring, the file and the process-wide broken mark. Several tests
 * switch the variable on and off midway, and the order of those steps decides which home is
 * filled.
 */
#include "auth/app_credential.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "auth/keyfile.h"
#include "auth/keyring.h"
#include "auth/store.h"
#include "auth/testenv_test.h"
#include "lib/json.h"

namespace auth {
namespace {

// The form "service/account" serves twice: as the index into keyring_.entries and as the entry's
// name in Load's error text.
const std::string kAppEntry = std::string(kKeyringService) + "/" + kAppCredentialAccount;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class AppCredentialTest : public testenv::HomeTest {};

// Saves to the file first, then again with the keyring on, and checks that the second save moved
// the pair over and not merely added a copy.
TEST_F(AppCredentialTest, SaveTrimsAndPrefersTheKeyringOverTheFile) {
  // A file from an earlier save without keyring must go once the keyring holds the pair.
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  ASSERT_EQ(*AppCredentialStore().Save("tsk_old", "old"), "file");
  ASSERT_TRUE(std::filesystem::exists(Path("orvi-app.enc")));
  unsetenv("TESSARIN_DISABLE_KEYRING");

  auto where = AppCredentialStore().Save("  tsk_live_abc \n", "\tsecret-1 ");
  ASSERT_TRUE(where) << where.error().Message();
  EXPECT_EQ(*where, "keyring");
  // Compared as exact text, so this also pins the key order and the absence of spaces in the
  // stored JSON.
  EXPECT_EQ(keyring_.entries[kAppEntry], R"({"api_key":"tsk_live_abc","signing_secret":"secret-1"})");
  EXPECT_FALSE(std::filesystem::exists(Path("orvi-app.enc")));
  auto got = AppCredentialStore().Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->APIKey, "tsk_live_abc");
  EXPECT_EQ(got->SigningSecret, "secret-1");
}

TEST_F(AppCredentialTest, BlankValuesAreRefusedBeforeAnythingIsWritten) {
  // The three pairs cover a blank secret alone, an empty key alone, and both blank with different
  // kinds of white space.
  for (auto [key, secret] : {std::pair{"tsk_1", "   "}, std::pair{"", "s"}, std::pair{" \t", "\n"}}) {
    auto r = AppCredentialStore().Save(key, secret);
    ASSERT_FALSE(r) << key << "/" << secret;
    EXPECT_EQ(r.error().Message(), "both the API key and the signing secret are required");
  }
  // Neither a keyring call nor even the directory may result from a refused save.
  EXPECT_EQ(keyring_.sets, 0);
  EXPECT_FALSE(std::filesystem::exists(Dir()));
}

// The key is sent as X-API-Key: one with a control character is refused when it is
// saved and when it is read from either home, naming that home, never the key.
TEST_F(AppCredentialTest, AKeyWithAControlCharacterIsRefusedWhereItIsSavedOrRead) {
  // The second string gives its length because a plain literal would end at the NUL: 5 + 1 + 6 =
  // 12 characters. The others carry a line break and terminal escape bytes.
  const std::string bads[] = {"tsk_1\r\nX-Evil: 1", std::string("tsk_1\0X-Evil", 12), "tsk_1\x1b]0;X-Evil\x07"};
  for (const std::string& bad : bads) {
    SCOPED_TRACE(lib::json::Dump(bad));
    // Each round starts without directory, entry or count, so that the checks for "nothing
    // written" do not see the round before.
    std::filesystem::remove_all(Dir());
    keyring_.entries.clear();
    keyring_.sets = 0;
    auto saved = AppCredentialStore().Save(bad, "secret");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), "the API key holds a control character");
    EXPECT_EQ(keyring_.sets, 0);
    EXPECT_FALSE(std::filesystem::exists(Dir()));

    // Save refuses such a key, so the JSON is built by hand and planted first in the keyring, then
    // in the file.
    lib::json::Value pair = lib::json::Value::object();
    pair["api_key"] = bad;
    pair["signing_secret"] = "secret";
    const std::string json = lib::json::Dump(pair);
    keyring_.entries[kAppEntry] = json;
    auto from_keyring = AppCredentialStore().Load();
    ASSERT_FALSE(from_keyring);
    EXPECT_EQ(from_keyring.error().Message(), "read stored Orvi credential: the keyring entry " + kAppEntry +
                                                  ": the API key holds a control character");

    keyring_.entries.clear();
    // With the keyring off Load must take the file, and the error has to name that path.
    setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
    const std::string sealed = *EncryptCredentials(json);
    Write(Path("orvi-app.enc"), sealed);
    auto from_file = AppCredentialStore().Load();
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error().Message(),
              "read stored Orvi credential: " + Path("orvi-app.enc") + ": the API key holds a control character");
    // A refused load leaves the file byte for byte as it was.
    EXPECT_EQ(Read(Path("orvi-app.enc")), sealed);
    unsetenv("TESSARIN_DISABLE_KEYRING");
  }
}

TEST_F(AppCredentialTest, DisableSwitchIsExactAndTheFileIsSealedOwnerOnly) {
  struct Case {
    const char* value;
    const char* where;
  };
  // Only "1" and "true" in lower case switch the keyring off; "TRUE" and "yes" leave it in use.
  for (Case c : {Case{"1", "file"}, Case{"true", "file"}, Case{"TRUE", "keyring"}, Case{"yes", "keyring"}}) {
    std::filesystem::remove_all(Dir());
    keyring_.entries.clear();
    setenv("TESSARIN_DISABLE_KEYRING", c.value, 1);
    auto where = AppCredentialStore().Save("tsk_k", "the-secret");
    ASSERT_TRUE(where) << c.value << ": " << where.error().Message();
    EXPECT_EQ(*where, c.where) << c.value;
    // Looks into the keyring itself, so the returned word is checked against where the pair really
    // went.
    EXPECT_EQ(keyring_.entries.count(kAppEntry), std::string(c.where) == "keyring" ? 1u : 0u) << c.value;
  }
  // The loop ended with "yes", which leaves the keyring on, so the switch is set again before the
  // file is examined.
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  ASSERT_EQ(*AppCredentialStore().Save("tsk_k", "the-secret"), "file");
  std::string sealed = Read(Path("orvi-app.enc"));
  // The secret must not be readable in the file; the modes below limit file and directory to their
  // owner.
  EXPECT_EQ(sealed.find("the-secret"), std::string::npos);
  EXPECT_EQ(Mode(Path("orvi-app.enc")), 0600u);
  EXPECT_EQ(Mode(Dir()), 0700u);
  auto got = AppCredentialStore().Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->SigningSecret, "the-secret");
}

TEST_F(AppCredentialTest, SaveFallsBackToTheFileWhenTheKeyringFails) {
  // The set hook fails while the keyring still counts as available, so Save gets past
  // keyringUsable() and has to recover from the error.
  Keyring().set = [](const std::string&, const std::string&, const std::string&) { return lib::Err("keyring: locked"); };
  auto where = AppCredentialStore().Save("tsk_k", "s");
  ASSERT_TRUE(where) << where.error().Message();
  EXPECT_EQ(*where, "file");
  EXPECT_TRUE(KeyringBroken());
  // The broken mark keeps Load off the keyring for the rest of the process.
  auto got = AppCredentialStore().Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->APIKey, "tsk_k");
}

TEST_F(AppCredentialTest, LoadGivesTheSentinelForAnythingUnusable) {
  // A file that holds a valid pair must not rescue a keyring entry that lacks the secret.
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  ASSERT_TRUE(AppCredentialStore().Save("tsk_file", "file-secret"));
  unsetenv("TESSARIN_DISABLE_KEYRING");
  // The entry parses as JSON but has no signing_secret, which must give the sentinel although the
  // file planted above is complete.
  keyring_.entries[kAppEntry] = R"({"api_key":"tsk_x"})";
  auto partial = AppCredentialStore().Load();
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().Matches(ErrNoOrviAppCredential()));

  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  struct Case {
    const char* name;
    // A function and not a string, so that sealing takes place inside the loop, when the case is
    // run.
    std::function<std::string()> content;  // sealed file content; empty: no file
  };
  const Case cases[] = {
      {"no file", [] { return std::string(); }},
      {"not JSON", [] { return *EncryptCredentials("not json"); }},
      {"empty secret", [] { return *EncryptCredentials(R"({"api_key":"tsk_1","signing_secret":""})"); }},
      {"wrong types", [] { return *EncryptCredentials(R"({"api_key":1,"signing_secret":"s"})"); }},
  };
  for (const Case& c : cases) {
    ::unlink(Path("orvi-app.enc").c_str());
    std::string content = c.content();
    if (!content.empty()) Write(Path("orvi-app.enc"), content);
    auto r = AppCredentialStore().Load();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Matches(ErrNoOrviAppCredential())) << c.name << ": " << r.error().Message();
  }

  // Text that was never sealed fails in decryption, which must be told apart from "nothing
  // stored". Only the start of the message is compared, as the rest comes from the cipher code.
  Write(Path("orvi-app.enc"), "sealed by nobody we know");
  auto bad = AppCredentialStore().Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decrypt stored Orvi credential: ", 0), 0u) << bad.error().Message();

  ::unlink(Path("orvi-app.enc").c_str());
  // A directory in the file's place makes the read fail with something other than ENOENT, so the
  // wrapped read error is expected and not the sentinel.
  std::filesystem::create_directories(Path("orvi-app.enc"));
  auto dir = AppCredentialStore().Load();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message().rfind("read stored Orvi credential: ", 0), 0u) << dir.error().Message();
}

TEST_F(AppCredentialTest, FileSealedUnderAnOlderKeyStillOpens) {
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Builds the older key from host name and home joined by a NUL, the home, and the "unix:"
  // identity. The NUL is made with std::string(1, '\0') because appending the literal "\0" would
  // add nothing.
  Key k = DeriveKey({std::string(host) + std::string(1, '\0') + home_, home_, "unix:" + home_});
  Write(Path("orvi-app.enc"), *EncryptWithKey(R"({"api_key":"tsk_legacy","signing_secret":"old"})", k));
  auto got = AppCredentialStore().Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->APIKey, "tsk_legacy");
}

TEST_F(AppCredentialTest, DeleteClearsBothHomesAndReportsOnlyTimeOuts) {
  // With nothing stored in either place a delete succeeds; a false lib::Error means no error.
  EXPECT_FALSE(AppCredentialStore().Delete());

  ASSERT_EQ(*AppCredentialStore().Save("tsk_k", "s"), "keyring");
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  // Saving with the keyring off does not touch the entry stored just before, so now both homes
  // hold the pair.
  ASSERT_EQ(*AppCredentialStore().Save("tsk_k", "s"), "file");
  unsetenv("TESSARIN_DISABLE_KEYRING");
  KeyringBroken() = true;  // the broken mark does not stop a delete
  EXPECT_FALSE(AppCredentialStore().Delete());
  EXPECT_TRUE(keyring_.entries.empty());
  EXPECT_FALSE(std::filesystem::exists(Path("orvi-app.enc")));
  KeyringBroken() = false;

  // A locked keyring is not a time-out, so Delete stays silent about it.
  Keyring().del = [](const std::string&, const std::string&) { return lib::Err("keyring: locked"); };
  EXPECT_FALSE(AppCredentialStore().Delete());

  KeyringTimeLimit() = std::chrono::milliseconds(100);
  // The hook holds its own share of the flag, since the hanging call goes on after Delete has
  // returned; setting the flag afterwards lets it end.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Keyring().del = [release](const std::string&, const std::string&) -> lib::Error {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {};
  };
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  // Puts a file in place so the last check can show that it is removed even though the keyring
  // never answered in time.
  ASSERT_EQ(*AppCredentialStore().Save("tsk_k", "s"), "file");
  unsetenv("TESSARIN_DISABLE_KEYRING");
  // The hook waits for a flag that is set only after this returns, so Delete can come back only
  // through the 100 ms limit.
  lib::Error e = AppCredentialStore().Delete();
  *release = true;
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "forget Orvi credential: [system keyring did not respond in time]");
  EXPECT_FALSE(std::filesystem::exists(Path("orvi-app.enc")));
}

}  // namespace
}  // namespace auth
