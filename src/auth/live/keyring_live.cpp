// The token store against a real Secret Service (run by run_keyring.sh under a private
// session bus with an unlocked gnome-keyring).
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/app_credential.h"
#include "auth/keyring.h"
#include "auth/store.h"
#include "lib/json.h"

namespace auth {
namespace {

// Gives each test its own HOME under /tmp and starts it without the token store's keyring entry;
// both are cleaned up afterwards.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through run_keyring.sh";
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a string
    // literal.
    char tmpl[] = "/tmp/auth-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
    unsetenv("TESSARIN_DISABLE_KEYRING");
    // The flag is process-wide: left set by an earlier failure, it would make stores skip the
    // keyring.
    KeyringBroken() = false;
    (void)Keyring().del(kKeyringService, kKeyringAccount);
  }
  void TearDown() override {
    (void)Keyring().del(kKeyringService, kKeyringAccount);
    std::filesystem::remove_all(home_);
  }
  std::string home_;
};

TEST_F(SecretService, EntryLifecycle) {
  KeyringBackend k = SecretServiceKeyring();
  auto missing = k.get("tessarin-cli-test", "default");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Matches(ErrKeyringNotFound())) << missing.error().Message();
  ASSERT_FALSE(k.set("tessarin-cli-test", "default", "s3cr3t"));
  EXPECT_EQ(*k.get("tessarin-cli-test", "default"), "s3cr3t");
  // A second set on the same service and account must replace the value.
  ASSERT_FALSE(k.set("tessarin-cli-test", "default", "second"));
  EXPECT_EQ(*k.get("tessarin-cli-test", "default"), "second");
  EXPECT_FALSE(k.del("tessarin-cli-test", "default"));
  // The entry is already gone, so deleting again must say not-found rather than succeed.
  EXPECT_TRUE(k.del("tessarin-cli-test", "default").Matches(ErrKeyringNotFound()));
}

TEST_F(SecretService, StoreKeepsACopyAndRestoresTheFileFromIt) {
  TokenStore store;
  ASSERT_TRUE(store.UseKeyring());
  StoredTokens t;
  t.AccessToken = "access-live";
  t.RefreshToken = "refresh-live";
  t.TokenType = "Bearer";
  ASSERT_FALSE(store.Save(t));
  EXPECT_EQ(store.StorageKind(), "keyring");
  auto copy = Keyring().get(kKeyringService, kKeyringAccount);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_NE(copy->find("access-live"), std::string::npos);

  // With the file gone, only the keyring copy can supply the tokens; the new TokenStore below
  // rules out anything held by the first object.
  std::filesystem::remove(CredentialsPath());
  LoadStatus st;
  auto back = TokenStore().LoadWithStatus(st);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->RefreshToken, "refresh-live");
  EXPECT_EQ(st.Source, "keyring");
  EXPECT_TRUE(st.KeyringTried);
  // Loading from the keyring must also have written the file again.
  EXPECT_TRUE(std::filesystem::exists(CredentialsPath()));

  ASSERT_FALSE(TokenStore().Delete());
  EXPECT_TRUE(Keyring().get(kKeyringService, kKeyringAccount).error().Matches(ErrKeyringNotFound()));
  EXPECT_FALSE(std::filesystem::exists(CredentialsPath()));
}

// env and args go into a shell command line as they are, so they must already be valid shell text.
// Standard error is merged into the returned output, and *rc is -1 when popen fails or the shell
// does not exit normally.
std::string RunProgram(const std::string& env, const std::string& args, int* rc) {
  std::string cmd = env + " " + TESSARIN_BIN + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = p ? ::pclose(p) : -1;
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Each step is a separate process, so the session passes from one to the next only through what
// was stored.
TEST_F(SecretService, ProgramStoresInTheKeyringAndReadsItBack) {
  std::string env = "HOME=" + home_;
  int rc = -1;
  std::string out = RunProgram(env + " TESSARIN_CI_TOKEN=tsci_live", "login --json", &rc);
  ASSERT_EQ(rc, 0) << out;
  auto v = lib::json::Parse(out);
  ASSERT_TRUE(v) << out;
  EXPECT_EQ((*v)["storage"], "keyring");
  // Leaves the keyring as the source that the status call has to fall back on.
  std::filesystem::remove(home_ + "/.tessarin/credentials.enc");
  out = RunProgram(env, "auth status --json", &rc);
  ASSERT_EQ(rc, 0) << out;
  auto st = lib::json::Parse(out);
  ASSERT_TRUE(st) << out;
  EXPECT_EQ((*st)["loaded_from"], "keyring");
  EXPECT_EQ((*st)["keyring_tried"], true);
  out = RunProgram(env, "logout --json", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_TRUE(Keyring().get(kKeyringService, kKeyringAccount).error().Matches(ErrKeyringNotFound()));
}

}  // namespace
}  // namespace auth

namespace auth {
namespace {

// Uses a different account from the one the fixture clears, so the test removes that entry itself
// before it starts.
TEST_F(SecretService, AppCredentialLivesInTheKeyringAndIsForgotten) {
  (void)Keyring().del(kKeyringService, kAppCredentialAccount);
  AppCredentialStore store;
  auto where = store.Save(" tsk_live_k ", "sig-secret");
  ASSERT_TRUE(where) << where.error().Message();
  EXPECT_EQ(*where, "keyring");
  EXPECT_FALSE(std::filesystem::exists(store.Path()));
  // The blanks around the key given to Save are gone from the stored JSON.
  EXPECT_EQ(*Keyring().get(kKeyringService, kAppCredentialAccount),
            R"({"api_key":"tsk_live_k","signing_secret":"sig-secret"})");
  auto got = store.Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->SigningSecret, "sig-secret");
  EXPECT_FALSE(store.Delete());
  EXPECT_TRUE(store.Load().error().Matches(ErrNoOrviAppCredential()));
}

}  // namespace
}  // namespace auth
