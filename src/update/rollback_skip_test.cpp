/*
 * Tests rolling back to the archived binary together with recording the version left behind as one
 * to skip. Each test gets its own temporary tree with a running binary and an archived one, points
 * the home at it and calls RollbackAndSkip. The checks then read the file contents, the saved
 * auto-update state and the lock file, for one success and two refusals.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "lib/testutil.h"
#include "update/apply.h"
#include "update/state.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// A home whose archive slot holds the previous binary, and the running one in bin/.
class RollbackSkip : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessarin-rollback-skip-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/home/.tessarin/bin");
    exe_ = root_ + "/bin/tessarin";
    // The two files hold different text, so a later read shows which binary ended up at which
    // path.
    std::ofstream(exe_, std::ios::binary) << "rolled away from";
    std::ofstream(root_ + "/home/.tessarin/bin/tessarin.prev", std::ios::binary) << "previous";
    ::chmod(exe_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, exe_;
};

lib::Error Runs(const std::string&) { return {}; }

TEST_F(RollbackSkip, SwapsUnderTheLockAndSkipsTheVersionLeft) {
  config::ScopedHome home(root_ + "/home");
  // Every variable looked up through this reads as unset, so the environment of the machine
  // running the test cannot change the outcome.
  config::ScopedEnv env([](std::string_view) { return std::optional<std::string>(); });
  auto r = RollbackAndSkip(exe_, "2.0.0", Runs);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(lib::testing::ReadText(exe_), "previous");
  EXPECT_EQ(lib::testing::ReadText(r->RestoredFromPath), "rolled away from");
  AutoState s = LoadAutoState(AutoStatePath());
  EXPECT_EQ(s.SkipVersion, "2.0.0");
  EXPECT_FALSE(fs::exists(LockPath())) << "the lock is given back";
}

TEST_F(RollbackSkip, RefusedWhileAnUpdateHoldsTheLockAndWithNothingArchived) {
  config::ScopedHome home(root_ + "/home");
  config::ScopedEnv env([](std::string_view) { return std::optional<std::string>(); });
  auto held = AcquireLock(LockPath(), lib::UtcTime(std::chrono::system_clock::now()));
  ASSERT_TRUE(held) << held.error().Message();
  auto busy = RollbackAndSkip(exe_, "2.0.0", Runs);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Matches(ErrUpdateRunning()));
  EXPECT_EQ(lib::testing::ReadText(exe_), "rolled away from");
  // Without this release the next call would be refused for the lock again and never get as far as
  // the missing archive.
  Release(*held);

  fs::remove(root_ + "/home/.tessarin/bin/tessarin.prev");
  auto none = RollbackAndSkip(exe_, "2.0.0", Runs);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Matches(ErrNoPrevBinary()));
  EXPECT_EQ(LoadAutoState(AutoStatePath()).SkipVersion, "") << "a failed rollback skips nothing";
}

}  // namespace
}  // namespace update
