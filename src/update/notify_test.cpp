/*
 * Checks when the passive update notice speaks and when it asks for a refresh, using cache files
 * in a temporary directory. NoticeFixture supplies that directory and an environment pointing into
 * it; a test installs the environment, may write a cache entry, then calls DecideNotice with a
 * shifted time instead of waiting. The hourly limit goes through MaybeNotifyUpdate, which writes
 * the attempt record that DecideNotice only reads. There a counter replaces the refresh starter,
 * so a start is counted instead of launching a child.
 */
#include "update/notify.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "lib/files.h"
#include "lib/testutil.h"
#include "update/manifest.h"

namespace update {
namespace {

// Each test gets its own root_, so a cache entry or attempt record left by one cannot change what
// the next one sees.
class NoticeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tessarin-update-notice-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // An environment with the cache under root_ plus vars.
  config::EnvFunc EnvWith(std::map<std::string, std::string> vars) {
    // Set after the caller's vars and so override them: whatever a test passes, the cache stays
    // under root_.
    vars["XDG_CACHE_HOME"] = root_;
    vars["TESSARIN_UPDATE_MANIFEST_URL"] = "https://h/m.json";
    return lib::testing::Env(vars);
  }
  // Stores the entry under the URL that EnvWith configures, because an entry for another URL is
  // not used. It installs the environment itself, so a test may call it before setting up its own.
  void Cache(const std::string& version) {
    config::ScopedEnv env(EnvWith({}));
    Manifest m;
    m.Version = version;
    ASSERT_FALSE(WriteCache(CachePath(), "https://h/m.json", m));
  }
  lib::Time Now() const { return lib::UtcTime(std::chrono::system_clock::now()); }

  std::string root_;
};

TEST_F(NoticeFixture, LineForANewerCachedRelease) {
  Cache("2.0.0");
  config::ScopedEnv env(EnvWith({}));
  auto d = DecideNotice("version", "1.0.0", "tessarin update", Now(), false);
  EXPECT_EQ(d.line, "↑ 2.0.0 available · tessarin update  (you have 1.0.0)");
  // The entry is moments old, well short of the 24 hours that call for a refresh.
  EXPECT_FALSE(d.refresh);
  EXPECT_EQ(DecideNotice("auto", "1.0.0", "brew upgrade tessarin", Now(), false).line,
            "↑ 2.0.0 available · brew upgrade tessarin  (you have 1.0.0)");
  // Same or newer running version: nothing to say.
  EXPECT_EQ(DecideNotice("version", "2.0.0", "tessarin update", Now(), false).line, "");
  // A day-old entry still speaks, and asks for a refresh.
  auto old = DecideNotice("version", "1.0.0", "tessarin update", Now().Add(std::chrono::hours(24)), false);
  EXPECT_FALSE(old.line.empty());
  EXPECT_TRUE(old.refresh);
}

// The cached 2.0.0 is newer than the running 1.0.0, so a row that failed to silence the notice
// would produce a line.
TEST_F(NoticeFixture, SilentCasesNeitherPrintNorRefresh) {
  Cache("2.0.0");
  struct Case {
    std::string command;
    std::map<std::string, std::string> env;
    bool json;
  } cases[] = {
      {"version", {{"CI", "true"}}, false},
      {"version", {{"TESSARIN_NO_UPDATE_CHECK", "1"}}, false},
      {"version", {{"TESSARIN_AGENT", "1"}}, false},
      {"version", {}, true},
      {"update", {}, false},
      {"upgrade", {}, false},
      {"doctor", {}, false},
      {"completion", {}, false},
      {"mcp", {}, false},
      {"hook", {}, false},
      {"prompt-hook", {}, false},
  };
  for (const auto& c : cases) {
    config::ScopedEnv env(EnvWith(c.env));
    auto d = DecideNotice(c.command, "1.0.0", "tessarin update", Now(), c.json);
    EXPECT_EQ(d.line, "") << c.command;
    EXPECT_FALSE(d.refresh) << c.command;
  }
  // "0" is not "1": the check stays on.
  config::ScopedEnv env(EnvWith({{"TESSARIN_NO_UPDATE_CHECK", "0"}}));
  EXPECT_FALSE(DecideNotice("version", "1.0.0", "tessarin update", Now(), false).line.empty());
}

TEST_F(NoticeFixture, NoCacheOrAnotherManifestURLAsksForARefresh) {
  config::ScopedEnv env(EnvWith({}));
  // DecideNotice asks for a refresh but records no attempt, which is why the second call below can
  // ask again.
  auto none = DecideNotice("version", "1.0.0", "tessarin update", Now(), false);
  EXPECT_EQ(none.line, "");
  EXPECT_TRUE(none.refresh);
  {
    config::ScopedEnv other(lib::testing::Env({{"XDG_CACHE_HOME", root_}}));
    Manifest m;
    m.Version = "2.0.0";
    ASSERT_FALSE(WriteCache(CachePath(), "https://elsewhere/m.json", m));
  }
  auto stale = DecideNotice("version", "1.0.0", "tessarin update", Now(), false);
  EXPECT_EQ(stale.line, "");
  EXPECT_TRUE(stale.refresh);
}

// A refresh that fails writes no cache; its start is recorded instead, so that the
// commands of the next hour do not each start another.
TEST_F(NoticeFixture, ARefreshIsStartedAtMostOnceAnHour) {
  config::ScopedEnv env(EnvWith({}));
  int started = 0;
  // RefreshStart() hands out one static object for the whole process. The old starter is kept to
  // be put back, since this lambda refers to a local counter.
  RefreshStarter saved = std::exchange(RefreshStart(), [&] { ++started; });
  // The first call finds no cache, records the attempt and bumps the counter; the next two find
  // that record and hold back, whatever the command.
  MaybeNotifyUpdate("version");
  MaybeNotifyUpdate("version");
  MaybeNotifyUpdate("status");
  EXPECT_EQ(started, 1);
  ASSERT_TRUE(std::filesystem::exists(RefreshAttemptPath())) << RefreshAttemptPath();
  EXPECT_EQ(std::filesystem::path(RefreshAttemptPath()).parent_path(), std::filesystem::path(CachePath()).parent_path());
  EXPECT_FALSE(DecideNotice("version", "1.0.0", "tessarin update", Now(), false).refresh);
  // 59 and 61 minutes leave a minute either side of the limit, which absorbs the record's
  // whole-second precision and the test's own running time.
  EXPECT_FALSE(DecideNotice("version", "1.0.0", "tessarin update", Now().Add(std::chrono::minutes(59)), false).refresh);
  EXPECT_TRUE(DecideNotice("version", "1.0.0", "tessarin update", Now().Add(std::chrono::minutes(61)), false).refresh);
  // A clock set back does not hold refreshes off.
  EXPECT_TRUE(DecideNotice("version", "1.0.0", "tessarin update", Now().Add(-std::chrono::hours(2)), false).refresh);
  // A day-old cache still prints its line while the retry waits.
  Cache("2.0.0");
  // Moves the attempt to the same simulated day as the call below. The age of the cache alone
  // would ask for a refresh, but the attempt is then only moments old, so RefreshAllowed refuses.
  ASSERT_FALSE(lib::WriteFileAtomic(RefreshAttemptPath(), lib::FormatRFC3339(Now().Add(std::chrono::hours(24)))));
  auto stale = DecideNotice("version", "1.0.0", "tessarin update", Now().Add(std::chrono::hours(24)), false);
  EXPECT_FALSE(stale.line.empty());
  EXPECT_FALSE(stale.refresh);
  RefreshStart() = saved;
}

}  // namespace
}  // namespace update
