// The credential file: where it lies, what reading keeps and refuses, the owner-only
// atomic write and the lock.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "lib/deadline.h"
#include "lib/files.h"
#include "lib/queue.h"
#include "lib/testutil.h"
#include "secretfile/secretfile.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoratelemetry {
namespace {

namespace fs = std::filesystem;

// The map is moved into the closure, so the lookup outlives the caller's variable. A missing name
// gives nullopt, which stays distinct from a variable set to the empty string.
agentenv::Lookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// lstat reports on a link itself rather than its target, and the mask drops the file type bits,
// leaving only permissions to compare.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no set order. Dot files are listed too, so a leftover
// temporary file would show under whatever name it has.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CredentialPaths, TheVariablesAndTheirHomeForms) {
  // One value is given to both variables, so the two expected paths differ only where the built-in
  // fallbacks apply.
  struct Case {
    std::optional<std::string> value;
    std::string credential, arm;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/h/.config/velmora/telemetry.json", "/h/.claude/velmora-arm.json"},
      {"", "/h/.config/velmora/telemetry.json", "/h/.claude/velmora-arm.json"},
      {"~/c/t.json", "/h/c/t.json", "/h/c/t.json"},
      {"~", "/h", "/h"},
      {"~bob/t.json", "~bob/t.json", "~bob/t.json"},
      {"rel/t.json", "rel/t.json", "rel/t.json"},
      {"/etc/v.json", "/etc/v.json", "/etc/v.json"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    // The unset case leaves the map empty, while the "" case really sets both variables to
    // nothing; both must end at the fallbacks.
    if (c.value) vars = {{"VELMORA_TELEMETRY_CREDENTIALS", *c.value}, {"VELMORA_ARM_FILE", *c.value}};
    agentenv::ScopedLookup env(Env(vars));
    EXPECT_EQ(CredentialPath("/h"), c.credential) << c.value.value_or("(unset)");
    EXPECT_EQ(ArmPath("/h"), c.arm) << c.value.value_or("(unset)");
  }
}

TEST(Credential, WhatReadingRefuses) {
  lib::testing::TempDir dir;
  std::string path = dir.str() + "/telemetry.json";
  auto missing = LoadCredential(path);
  ASSERT_FALSE(missing);
  const auto* sys = missing.error().As<secretfile::SysError>();
  ASSERT_NE(sys, nullptr) << "a missing file is told apart from other failures";
  EXPECT_EQ(sys->code(), ENOENT);

  struct Case {
    std::string text, error;
  };
  // The errors are compared as prefixes, since what follows comes from the parser or names the
  // kind of value. The array, string and number parse well and fail only the object check; the
  // last text is cut short and fails in the parser.
  const std::vector<Case> cases = {
      {"null", path + " is not a JSON object"},
      {"[]", path + " is not valid JSON: "},
      {"\"tok\"", path + " is not valid JSON: "},
      {"5", path + " is not valid JSON: "},
      {"{\"refresh_token\":", path + " is not valid JSON: "},
  };
  for (const Case& c : cases) {
    // An lib::Error is true when it holds a failure, so ASSERT_FALSE here means the write
    // succeeded.
    ASSERT_FALSE(WritePrivate(path, c.text));
    auto got = LoadCredential(path);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.text << ": " << got.error().Message();
    EXPECT_EQ(lib::testing::ReadText(path), c.text) << "never repaired";
  }
}

// What goes into a header or an address refuses the whole file when it holds a control
// character; other keys and values of other types are not this reader's to judge.
TEST(Credential, ATokenIdOrBaseWithAControlCharacterIsRefusedNamingTheFileAndTheKey) {
  lib::testing::TempDir dir;
  std::string path = dir.str() + "/telemetry.json";
  const std::string good =
      R"("access_token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1In0.c2ln","api_base":"https://v.example",)"
      R"("credential_id":"c-0123abcd","org_id":"org_1","refresh_token":"YWJj-_==")";
  ASSERT_FALSE(WritePrivate(path, "{" + good + "}"));
  ASSERT_TRUE(LoadCredential(path)) << "everyday tokens, ids and bases read as they are";
  for (const char* key : {"access_token", "refresh_token", "api_base", "org_id", "credential_id"}) {
    // These are raw strings, so the file holds the escapes as plain text and the control
    // characters appear only once the JSON is parsed; a check of the file's bytes would miss them.
    // The last one, U+009B, lies outside ASCII and takes two bytes in UTF-8, so a test for bytes
    // below 0x20 would not catch it.
    for (const char* bad : {R"(v\r\nX-Evil: 1)", R"(v\n)", R"(v\u0000X-Evil)", R"(v\u001b[2JX-Evil)", R"(v\u009bX-Evil)"}) {
      // The bad value follows the good members, so its key stands twice in the text and the
      // refusal depends on the later one being the one judged.
      const std::string text = fmt::format(R"({{{},"{}":"{}"}})", good, key, bad);
      ASSERT_FALSE(WritePrivate(path, text));
      auto got = LoadCredential(path);
      ASSERT_FALSE(got) << key << " " << bad;
      EXPECT_TRUE(got.error().Holds<DamagedCredentialError>());
      EXPECT_EQ(got.error().Message(), path + ": " + key + " holds a control character");
      EXPECT_EQ(lib::testing::ReadText(path), text) << "never repaired";
    }
  }
  // The control characters here sit in an array and in a key outside the checked five, and org_id
  // is a number, so the file must load.
  ASSERT_FALSE(WritePrivate(path, R"({"refresh_token":"r","agents":["a\nb"],"note":"x\u001by","org_id":5})"));
  EXPECT_TRUE(LoadCredential(path));
}

TEST(Credential, UnknownKeysAndNumberTextSurviveAndKeysAreWrittenInByteOrder) {
  lib::testing::TempDir dir;
  std::string path = dir.str() + "/telemetry.json";
  // The mix is deliberate: an id that is a number, an array with a stray number, a string where an
  // array is expected, and numbers that a trip through a double would change.
  ASSERT_FALSE(WritePrivate(path, R"({
    "refresh_token": "r1", "api_base": "https://v.example/", "org_id": 7,
    "agents": ["codex", 5, "gemini"], "claude_settings_keys": "env.X",
    "access_expires_at_epoch": 1800000000.50, "Zeta": {"n": 1.0, "big": 123456789012345678901234567890}
  })"));
  auto c = LoadCredential(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->RefreshToken(), "r1");
  EXPECT_EQ(c->APIBase(), "https://v.example/");
  EXPECT_EQ(c->OrgID(), "") << "not a string";
  EXPECT_EQ(c->CredentialID(), "") << "absent";
  EXPECT_EQ(c->Agents(), (std::vector<std::string>{"codex", "gemini"}));
  EXPECT_TRUE(c->SettingsKeys().empty()) << "not an array";

  // Members() gives access to the map itself, so this assignment is what the save below writes.
  c->Members()["refresh_token"] = "r2";
  ASSERT_FALSE(SaveCredential(path, *c));
  // "Zeta" comes first because an upper-case Z (0x5A) sorts before a lower-case a (0x61). The 1.0,
  // the trailing zero of 1800000000.50 and the 30-digit integer must come back digit for digit.
  EXPECT_EQ(lib::testing::ReadText(path),
            R"({"Zeta":{"n":1.0,"big":123456789012345678901234567890},"access_expires_at_epoch":1800000000.50,)"
            R"("agents":["codex",5,"gemini"],"api_base":"https://v.example/","claude_settings_keys":"env.X",)"
            R"("org_id":7,"refresh_token":"r2"})");
}

TEST(WritePrivate, OwnerOnlyWhateverTheMaskAndNeverThroughALink) {
  lib::testing::TempDir dir;
  fs::path target = dir.path() / "a/b/telemetry.json";
  // With a mask of 0 nothing is taken away from the requested modes, so 0600 and 0700 below can
  // only come from the writer. The old mask is put back before the first assertion, which could
  // otherwise leave the test with the mask still changed.
  mode_t old = ::umask(0);
  lib::Error err = WritePrivate(target.string(), "{}");
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(Mode(dir.path() / "a"), 0700u);
  EXPECT_EQ(Mode(dir.path() / "a/b"), 0700u);
  EXPECT_EQ(Names(dir.path() / "a/b"), std::vector<std::string>{"telemetry.json"}) << "no temporary file left";

  // The second half puts a link where the credential belongs. Writing through it would change a
  // file that belongs to someone else, so both the link's place and its target are checked.
  fs::path elsewhere = dir.path() / "elsewhere.json";
  std::ofstream(elsewhere) << "theirs";
  fs::remove(target);
  fs::create_symlink(elsewhere, target);
  ASSERT_FALSE(WritePrivate(target.string(), "{\"a\":1}"));
  EXPECT_FALSE(fs::is_symlink(target)) << "the link is replaced";
  EXPECT_EQ(lib::testing::ReadText(target.string()), "{\"a\":1}");
  EXPECT_EQ(lib::testing::ReadText(elsewhere.string()), "theirs") << "and what it pointed at is untouched";
}

TEST(WritePrivate, AFailedWriteLeavesTheOldFileAndNoTemporaryOne) {
  lib::testing::TempDir dir;
  std::string path = dir.str() + "/telemetry.json";
  ASSERT_FALSE(WritePrivate(path, "old"));
  {
    // The new text is 22 bytes. A writer that carries on after each short write gets 2 bytes out
    // at a time until 2 are left, and that call fails with ENOSPC. The failure thus comes after
    // data has gone out, when a writer working on the real file would already have damaged it. The
    // braces end the replacement before the file is read back.
    lib::ScopedFileWriteCall broken([](int, const void*, std::size_t n) -> ssize_t {
      if (n > 2) return 2;  // a part goes out, then the disk is full
      errno = ENOSPC;
      return -1;
    });
    lib::Error err = WritePrivate(path, "a much longer new text");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("no space left on device"), std::string::npos) << err.Message();
  }
  EXPECT_EQ(lib::testing::ReadText(path), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"telemetry.json"});
}

TEST(LockCredential, OneHolderAtATimeAndTheWaitEndsWithTheCaller) {
  lib::testing::TempDir dir;
  std::string path = dir.str() + "/v/telemetry.json";
  // The directory "v" does not exist yet, so this also shows that locking creates it, before any
  // credential was ever saved. The empty stop token never asks to stop.
  auto first = LockCredential({}, path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Mode(dir.path() / "v"), 0700u);
  EXPECT_EQ(Mode(path + ".lock"), 0600u);

  {
    lib::Deadline limit(std::chrono::milliseconds(60));
    // Each call opens the lock file anew, and flock treats separate opens as rivals even within
    // one process, so no second process is needed to test this.
    auto waited = LockCredential(limit.Token(), path);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Matches(lib::Cancelled())) << waited.error().Message();
  }

  // Atomic because the second thread sets it while this one reads it.
  std::atomic<bool> taken = false;
  std::thread second([&] {
    auto l = LockCredential({}, path);
    ASSERT_TRUE(l);
    taken = true;
    (*l)();
  });
  // Gives the second thread time to reach the lock. If it starts late the check below still
  // passes, so a slow machine cannot make the test fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken) << "held by the first";
  (*first)();
  (*first)();  // released once; the second call does nothing
  // Joined before taken is read: the thread sets it only once it has the lock, and by then it has
  // released the lock for the steps below.
  second.join();
  EXPECT_TRUE(taken);

  {
    auto dropped = LockCredential({}, path);
    ASSERT_TRUE(dropped);
  }  // never called: released with the function
  // Were the dropped lock still held, this call would have to wait for it, as no stop is ever
  // requested.
  auto again = LockCredential({}, path);
  EXPECT_TRUE(again) << "a lock whose function was dropped is free";
}

}  // namespace
}  // namespace velmoratelemetry
