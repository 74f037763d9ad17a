/*
 * Exercises TokenStore and the keyring layer under it with real files in a temporary home. Most
 * tests save or plant a record, load it through a fresh TokenStore, then compare the tokens, the
 * LoadStatus and what is left on disk, so state passes between steps through files and the fake
 * keyring rather than a store object. Where the files alone are under test,
 * TESSARIN_DISABLE_KEYRING is set first, or the keyring could supply the tokens and hide a file
 * failure. The last suite uses the Secret Service backend instead of the fake.
 */
#include "auth/store.h"

#include <sys/stat.h>

#include <thread>

#include "auth/keyfile.h"
#include "auth/testenv_test.h"
#include "lib/dynlib.h"
#include "lib/log.h"

namespace auth {
namespace {

using testenv::HomeTest;

// Goes through NewStoredTokens so that the expiry is derived as for a real answer: 3600 s
// announced is stored as 3570 s ahead, and IsExpired takes off another 30 s.
StoredTokens Sample() {
  TokenResponse r;
  r.AccessToken = "access-abc";
  r.RefreshToken = "refresh-def";
  r.TokenType = "Bearer";
  r.ExpiresIn = 3600;
  return NewStoredTokens(r);
}

class StoreTest : public HomeTest {};

TEST_F(StoreTest, SaveSealsAnOwnerOnlyFileAndCopiesToTheKeyring) {
  TokenStore store;
  ASSERT_TRUE(store.UseKeyring());
  // A lib::Error is true when it holds an error, so ASSERT_FALSE here means the save succeeded.
  ASSERT_FALSE(store.Save(Sample()));
  std::string file = Read(CredentialsPath());
  EXPECT_EQ(file.find("access-abc"), std::string::npos);
  EXPECT_EQ(file.find("refresh-def"), std::string::npos);
  EXPECT_EQ(Mode(CredentialsPath()), 0600u);
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(keyring_.sets, 1);
  // Unlike the file, the keyring entry is the plain JSON record, stored under service/account.
  EXPECT_NE(keyring_.entries["tessarin-cli/default"].find("\"access_token\":\"access-abc\""), std::string::npos);

  LoadStatus st;
  // A new store has nothing in memory, so the tokens must come from storage. A readable file ends
  // the search, which is why KeyringTried stays false below.
  auto t = TokenStore().LoadWithStatus(st);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "access-abc");
  EXPECT_EQ(t->RefreshToken, "refresh-def");
  EXPECT_EQ(st.Source, "file");
  EXPECT_EQ(st.KeyScheme, "seed");
  EXPECT_TRUE(st.FileExists);
  EXPECT_FALSE(st.KeyringTried);
}

TEST_F(StoreTest, RecordKeepsKeyOrderAndZeroStoredAt) {
  StoredTokens t;
  t.AccessToken = "a";
  t.TokenType = "Bearer";
  t.Scope = "ci";
  // 1'900'000'000 is 17:46:40 UTC on 2030-03-17; the two-hour offset makes it 19:46:40+02:00, and
  // the half second prints as .5 without trailing zeros.
  t.ExpiresAt = lib::Time::FromUnix(1'900'000'000, 500'000'000, std::chrono::hours(2));
  // The exact text fixes the key order and shows that an empty refresh token and an unset StoredAt
  // are written out, not dropped.
  EXPECT_EQ(lib::json::Dump(t.ToJSON()),
            R"({"access_token":"a","refresh_token":"","token_type":"Bearer","expires_at":"2030-03-17T19:46:40.5+02:00","scope":"ci","stored_at":"0001-01-01T00:00:00Z"})");
  auto back = StoredTokens::FromJSON(lib::json::Dump(t.ToJSON()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ExpiresAt, t.ExpiresAt);
  EXPECT_TRUE(back->StoredAt.IsZero());
}

TEST_F(StoreTest, ExpiryAndSessionStates) {
  // A time relative to now; a negative count lies in the past. The cast is there because the tick
  // of system_clock differs between platforms.
  auto at = [](int seconds) {
    return lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())) .Add(std::chrono::seconds(seconds));
  };
  struct Case {
    const char* name;
    int expires_in;
    std::string refresh, scope;
    bool expired, active;
  };
  // With 20 s left, now plus 30 s is already past the expiry, so the token is expired, yet the
  // refresh token keeps the session active. The last row also has a refresh token, but the scope
  // "ci" rules it out.
  const Case cases[] = {
      {"fresh", 3600, "", "", false, true},
      {"20 s left counts as expired", 20, "r", "", true, true},
      {"expired without refresh token", -10, "", "", true, false},
      {"expired ci token is never refreshable", -10, "r", "ci", true, false},
  };
  for (const Case& c : cases) {
    StoredTokens t;
    t.AccessToken = "a";
    t.RefreshToken = c.refresh;
    t.Scope = c.scope;
    t.ExpiresAt = at(c.expires_in);
    EXPECT_EQ(t.IsExpired(), c.expired) << c.name;
    EXPECT_EQ(t.SessionActive(), c.active) << c.name;
  }
  // No ExpiresIn means 0 s, so the stored expiry lies 30 s in the past and the record is expired
  // from the start.
  TokenResponse zero;
  zero.AccessToken = "a";
  EXPECT_TRUE(NewStoredTokens(zero).IsExpired());
  EXPECT_FALSE(StoredTokens().SessionActive());
}

TEST_F(StoreTest, KeyringSwitchOfTheEnvironment) {
  for (const char* v : {"1", "true"}) {
    setenv("TESSARIN_DISABLE_KEYRING", v, 1);
    EXPECT_FALSE(TokenStore().UseKeyring()) << v;
    EXPECT_EQ(TokenStore().StorageKind(), "file");
  }
  // The match is exact: another case, another word or an empty value leaves the keyring on.
  for (const char* v : {"TRUE", "yes", "0", ""}) {
    setenv("TESSARIN_DISABLE_KEYRING", v, 1);
    EXPECT_TRUE(TokenStore().UseKeyring()) << v;
  }
  unsetenv("TESSARIN_DISABLE_KEYRING");
  EXPECT_EQ(TokenStore().StorageMethod(), "Secret Service keyring");
}

TEST_F(StoreTest, MissingFileIsRestoredFromTheKeyring) {
  ASSERT_FALSE(TokenStore().Save(Sample()));
  // Only the file goes; the keyring copy made by Save is now the one source left.
  std::filesystem::remove(CredentialsPath());
  LoadStatus st;
  auto t = TokenStore().LoadWithStatus(st);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "access-abc");
  EXPECT_EQ(st.Source, "keyring");
  EXPECT_FALSE(st.FileExists);
  EXPECT_TRUE(st.KeyringTried);
  // The reason the file failed stays in the status even though the load as a whole succeeded.
  EXPECT_NE(st.FileError.find("not signed in"), std::string::npos) << st.FileError;
  // Loading from the keyring also writes the file again, so a later load can use it.
  EXPECT_TRUE(std::filesystem::exists(CredentialsPath()));
}

TEST_F(StoreTest, OlderStoresAreReadAndSealedAnew) {
  const std::string record = lib::json::Dump(Sample().ToJSON());
  struct Case {
    const char* name;
    std::string file;  // "credentials.json" or "credentials.enc"
    std::function<std::string()> content;
    std::string scheme;
  };
  const Case cases[] = {
      {"plain credentials.json", "credentials.json", [&] { return record; }, "legacy-plaintext"},
      {"plain JSON under the sealed name", "credentials.enc", [&] { return record; }, "legacy-plaintext"},
      {"sealed under the host-name key", "credentials.enc",
       [&] {
         // The zeroed buffer and the size less one keep the name terminated even if gethostname
         // cuts it short.
         char host[256] = {};
         ::gethostname(host, sizeof host - 1);
         // Rebuilds the older key, so these inputs must equal the ones the loader derives. The NUL
         // between host and home needs std::string(1, '\0'), since appending the literal "\0"
         // would add nothing.
         Key k = DeriveKey({std::string(host) + std::string(1, '\0') + home_, home_, "unix:" + home_});
         return *EncryptWithKey(record, k);
       },
       "hostname"},
  };
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  for (const Case& c : cases) {
    // Each case starts without the directory, so the file sealed in the previous round can't
    // satisfy this one.
    std::filesystem::remove_all(Dir());
    Write(Path(c.file), c.content());
    LoadStatus st;
    auto t = TokenStore().LoadWithStatus(st);
    ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
    EXPECT_EQ(t->AccessToken, "access-abc") << c.name;
    // KeyScheme tells how the file was sealed when it was read, not how it is sealed after the
    // load; the check on opened->scheme below covers the latter.
    EXPECT_EQ(st.KeyScheme, c.scheme) << c.name;
    EXPECT_EQ(st.Source, "file") << c.name;
    EXPECT_FALSE(std::filesystem::exists(Path("credentials.json"))) << c.name;
    std::string now = Read(CredentialsPath());
    EXPECT_EQ(now.find("access-abc"), std::string::npos) << c.name;
    auto opened = DecryptCredentials(now);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(opened->scheme, "seed") << c.name;
  }
}

// A token goes into a header: one that could not be one header line is refused where
// it is read, with the place it came from and never its value, and the load writes
// nothing (no sealing anew, no copy of the keyring's entry, no removal).
TEST_F(StoreTest, ATokenWithAControlCharacterIsRefusedWhereItIsReadAndNothingIsWritten) {
  struct Source {
    const char* name;
    bool keyring;       // the record is only in the keyring
    std::string file;   // else the file it is in
    bool sealed;        // sealed under the current key
  };
  const Source sources[] = {
      {"sealed file", false, "credentials.enc", true},
      {"plain JSON under the sealed name", false, "credentials.enc", false},
      {"legacy credentials.json", false, "credentials.json", false},
      {"keyring entry", true, "", false},
  };
  struct Bad {
    const char* name;
    std::string value;
  };
  // The NUL value gives its length, 10, because a plain literal would end at the NUL and lose the
  // rest. The C1 value is U+0085 in UTF-8, whose two bytes are both above 0x7F, so a test for
  // bytes below 0x20 alone would miss it.
  const Bad bads[] = {
      {"CR LF and a header of its own", "abc\r\nX-Evil: 1"},
      {"LF", "abc\n"},
      {"NUL", std::string("abc\0X-Evil", 10)},
      {"ESC", "abc\x1b[31mX-Evil"},
      {"C1", "abc\xc2\x85X-Evil"},
  };
  for (const Source& src : sources) {
    for (const Bad& bad : bads) {
      for (bool in_refresh : {false, true}) {
        SCOPED_TRACE(std::string(src.name) + " / " + bad.name + (in_refresh ? " / refresh token" : " / access token"));
        // Both places are emptied, so the planted record is the only one the load can find.
        std::filesystem::remove_all(Dir());
        keyring_.entries.clear();
        StoredTokens t = Sample();
        (in_refresh ? t.RefreshToken : t.AccessToken) = bad.value;
        const std::string record = lib::json::Dump(t.ToJSON());
        std::string source, before;
        if (src.keyring) {
          unsetenv("TESSARIN_DISABLE_KEYRING");
          keyring_.entries["tessarin-cli/default"] = record;
          source = "the keyring entry tessarin-cli/default";
        } else {
          setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
          // The exact bytes are kept for the comparison after the load; sealing plain JSON anew
          // would show up as a difference.
          before = src.sealed ? *EncryptCredentials(record) : record;
          Write(Path(src.file), before);
          source = Path(src.file);
        }
        LoadStatus st;
        auto got = TokenStore().LoadWithStatus(st);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "failed to parse stored tokens: " + source + ": the " +
                                             (in_refresh ? "refresh" : "access") + " token holds a control character");
        EXPECT_EQ(got.error().Message().find("X-Evil"), std::string::npos);
        // Source stays empty because no place yielded an accepted record; the error goes into the
        // field of the place that was read.
        EXPECT_EQ(st.Source, "");
        EXPECT_EQ(src.keyring ? st.KeyringError : st.FileError, got.error().Message());
        if (src.keyring) {
          EXPECT_FALSE(std::filesystem::exists(CredentialsPath())) << "the entry is not copied to the file";
          EXPECT_EQ(keyring_.entries["tessarin-cli/default"], record);
        } else {
          EXPECT_EQ(Read(Path(src.file)), before) << "the file is left as it was";
          if (src.file == "credentials.json") {
            EXPECT_FALSE(std::filesystem::exists(CredentialsPath()));
          }
        }
      }
    }
  }
  unsetenv("TESSARIN_DISABLE_KEYRING");
}

TEST_F(StoreTest, TokensOfEveryEverydayShapeStillLoad) {
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  StoredTokens t = Sample();
  // Dots, dashes and underscores here, and plus, slash and equals signs in the refresh token, must
  // all pass the control character check.
  t.AccessToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1LTEiLCJpYXQiOjE3MDAwMDAwMDB9.c2ln_-Q";
  t.RefreshToken = "0123456789abcdefABCDEF+/YWJj==";
  ASSERT_FALSE(TokenStore().Save(t));
  auto got = TokenStore().Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->AccessToken, t.AccessToken);
  EXPECT_EQ(got->RefreshToken, t.RefreshToken);
  unsetenv("TESSARIN_DISABLE_KEYRING");
}

TEST_F(StoreTest, NothingUsableWrapsNotLoggedIn) {
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  auto none = TokenStore().Load();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Matches(ErrNotLoggedIn()));
  // The text appears twice because the outer error wraps the file's own failure as its cause, and
  // that failure is the same not_logged_in error.
  EXPECT_EQ(none.error().Message(), "not_logged_in: not signed in, run tessarin login (cause: not_logged_in: not signed in, run tessarin login)");

  Write(Path("credentials.json"), "not json");
  EXPECT_TRUE(TokenStore().Load().error().Matches(ErrNotLoggedIn()));
  // A legacy file that can't be parsed is kept, since it is removed only after its tokens have
  // been sealed anew.
  EXPECT_TRUE(std::filesystem::exists(Path("credentials.json")));

  Write(CredentialsPath(), "garbage that is neither sealed nor JSON");
  LoadStatus st;
  auto bad = TokenStore().LoadWithStatus(st);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Matches(ErrNotLoggedIn()));
  EXPECT_TRUE(st.FileExists);
  EXPECT_NE(st.FileError.find("failed to decrypt credentials"), std::string::npos) << st.FileError;
}

// A FIFO or device planted where a store file belongs must not hang every command that
// reads the session: each is a file that cannot be read, at once.
TEST_F(StoreTest, FIFOsInPlaceOfTheFilesFailAtOnce) {
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  ASSERT_FALSE(TokenStore().Save(Sample()));
  for (const char* name : {"credentials.enc", ".keyseed"}) {
    std::string path = Path(name), saved = path + ".saved";
    // The good file is set aside and put back at the end of the round, so the second round breaks
    // only the seed.
    std::filesystem::rename(path, saved);
    // Opening a FIFO for reading normally blocks until a writer opens it, and there is no writer
    // here.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    LoadStatus st;
    auto t = TokenStore().LoadWithStatus(st);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
    ASSERT_FALSE(t) << name;
    EXPECT_TRUE(t.error().Matches(ErrNotLoggedIn())) << name;
    // True in both rounds: a FIFO at the path counts as existing, and in the seed round the sealed
    // file is still in place.
    EXPECT_TRUE(st.FileExists);
    // Without the seed the file cannot be opened; without the file there is nothing.
    EXPECT_NE(st.FileError.find(std::string(name) == ".keyseed" ? "failed to decrypt credentials"
                                                                  : "failed to read credentials file: not a regular file"),
              std::string::npos)
        << st.FileError;
    std::filesystem::remove(path);
    std::filesystem::rename(saved, path);
  }
  // With the sealed file gone the load moves on to credentials.json, which is the FIFO this time.
  std::filesystem::remove(CredentialsPath());
  ASSERT_EQ(::mkfifo(Path("credentials.json").c_str(), 0600), 0);
  EXPECT_TRUE(TokenStore().Load().error().Matches(ErrNotLoggedIn()));
}

TEST_F(StoreTest, FilesOpenToOthersAreMadeOwnerOnlyWhenRead) {
  setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  ASSERT_FALSE(TokenStore().Save(Sample()));
  for (const std::string& p : {CredentialsPath(), KeySeedPath()}) ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  // The directory that holds them is made the user's alone too.
  ASSERT_EQ(::chmod(ConfigDir().c_str(), 0777), 0);
  std::string logged;
  // The sink refers to the local string, so the old sink is put back right after the load, before
  // an assertion can leave the test.
  lib::LogSink old = lib::SetLogSink([&](std::string_view t) { logged += t; });
  auto t = TokenStore().Load();
  lib::SetLogSink(old);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "access-abc");
  EXPECT_EQ(Mode(CredentialsPath()), 0600u);
  EXPECT_EQ(Mode(KeySeedPath()), 0600u);
  // The log names the mode found before the change, 0644, while the file itself is already 0600.
  EXPECT_NE(logged.find(CredentialsPath() + " was open to group or others (mode 0644)"), std::string::npos) << logged;
  EXPECT_EQ(Mode(ConfigDir()), 0700u);
  EXPECT_NE(logged.find(ConfigDir() + " was open to group or others (mode 0777)"), std::string::npos) << logged;
}

TEST_F(StoreTest, KeyringThatHangsCostsTheTimeLimitOnceAndIsLeftAlone) {
  // Shortens the limit so the test is quick; TearDown restores it.
  KeyringTimeLimit() = std::chrono::milliseconds(200);
  // The blocked call is still running when Save gives up on it, so the flag is shared with the
  // lambda rather than borrowed from the test's stack. Setting it at the end lets that call
  // finish.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Keyring().set = [release](const std::string&, const std::string&, const std::string&) -> lib::Error {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {};
  };
  TokenStore store;
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(store.Save(Sample()));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that Save did wait for the keyring, the upper one that it paid the limit
  // about once.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(store.StorageKind(), "file");
  EXPECT_TRUE(KeyringBroken());
  // The broken mark is shared by the whole process, so a store created later skips the keyring
  // too.
  EXPECT_FALSE(TokenStore().UseKeyring());
  // The timeout cost only the keyring copy; the sealed file was written and loads.
  EXPECT_TRUE(TokenStore().Load().has_value());
  *release = true;
}

TEST_F(StoreTest, DeleteRemovesEverythingAndSucceedsWhenNothingIsStored) {
  // The fake reports ErrKeyringNotFound for a missing entry, and Delete must treat that, like a
  // missing file, as success.
  EXPECT_FALSE(TokenStore().Delete());
  ASSERT_FALSE(TokenStore().Save(Sample()));
  Write(Path("credentials.json"), "{}");
  EXPECT_FALSE(TokenStore().Delete());
  EXPECT_FALSE(std::filesystem::exists(CredentialsPath()));
  EXPECT_FALSE(std::filesystem::exists(Path("credentials.json")));
  EXPECT_TRUE(keyring_.entries.empty());

  ASSERT_FALSE(TokenStore().Save(Sample()));
  Keyring().del = [](const std::string&, const std::string&) { return lib::Err("keyring: locked"); };
  lib::Error e = TokenStore().Delete();
  ASSERT_TRUE(e);
  // Only the keyring failure is in the brackets, so removing the file raised no error of its own.
  EXPECT_EQ(e.Message(), "failed to fully delete tokens (credentials may remain): [keyring delete failed: keyring: locked]");
}

}  // namespace
}  // namespace auth

namespace auth {
namespace {

class NoSessionBus : public testenv::HomeTest {};

TEST_F(NoSessionBus, EveryCallFailsAtOnceWithoutLoadingLibsecret) {
  const char* saved_bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  // The values are copied because changing the environment can invalidate what getenv returned;
  // later the pointers only tell whether a variable was set.
  std::string bus = saved_bus ? saved_bus : "";
  const char* saved_rt = getenv("XDG_RUNTIME_DIR");
  std::string rt = saved_rt ? saved_rt : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Both variables matter: without an explicit address, the session bus is looked for under the
  // runtime directory.
  setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  KeyringBackend k = SecretServiceKeyring();
  auto start = std::chrono::steady_clock::now();
  lib::Error set = k.set("s", "a", "v");
  auto get = k.get("s", "a");
  lib::Error del = k.del("s", "a");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // If get succeeded, an empty error takes its place and fails the ASSERT_TRUE below.
  for (const lib::Error& e : {set, get ? lib::Error() : get.error(), del}) {
    ASSERT_TRUE(e);
    // "Not found" would mean a working keyring without the entry, which is a different answer from
    // no keyring at all.
    EXPECT_FALSE(e.Matches(ErrKeyringNotFound()));
    EXPECT_NE(e.Message().find("no session bus"), std::string::npos) << e.Message();
  }
  // Shows that the bus is looked for before the library is loaded; this holds only while nothing
  // else in the process maps it.
  EXPECT_FALSE(lib::IsMapped("libsecret-1.so"));
  EXPECT_FALSE(lib::IsMapped("libglib-2.0.so"));
  EXPECT_FALSE(k.available());

  // A store on that keyring is file-only from the start and never reports a keyring
  // failure.
  Keyring() = k;  // the fixture puts the previous backend back
  unsetenv("TESSARIN_DISABLE_KEYRING");
  TokenStore store;
  EXPECT_FALSE(store.UseKeyring());
  LoadStatus st;
  EXPECT_FALSE(store.LoadWithStatus(st).has_value());
  EXPECT_FALSE(st.KeyringTried);
  EXPECT_TRUE(st.KeyringError.empty());
  // An unavailable keyring is not a broken one: the mark is for a keyring that failed in use.
  EXPECT_FALSE(KeyringBroken());
  if (saved_bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  if (saved_rt) setenv("XDG_RUNTIME_DIR", rt.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace auth
