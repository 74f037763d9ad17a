/*
 * Checks the updater's saved state, its lock file and the mapping from an executable's path to the
 * tool that upgrades it, all on real files in a throwaway directory. The lock test plays several
 * holders inside one process and moves the lock file's modification time back instead of waiting.
 * The install-method test points the process-wide dpkg list path into its own directory, so it has
 * to put the old value back before it ends.
 */
#include "update/state.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/testutil.h"
#include "update/install_method.h"

namespace update {
namespace {

struct StateTempDir {
  std::string path;
  StateTempDir() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tessarin-update-state-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~StateTempDir() { std::filesystem::remove_all(path); }
};

lib::Time StateNow() { return lib::UtcTime(std::chrono::system_clock::now()); }

// AcquireLock judges a holder by when the file was last changed, so backdating that time stands
// for a wait of the same length.
void AgeFile(const std::string& path, std::chrono::minutes age) {
  auto t = std::filesystem::file_time_type::clock::now() - age;
  std::filesystem::last_write_time(path, t);
}

TEST(AutoStateFile, SavesOwnerOnlyAndReadsBack) {
  StateTempDir dir;
  // The "c" directory does not exist yet, so the save must create it.
  std::string path = dir.path + "/c/auto-update.json";
  AutoState s;
  s.SkipVersion = "1.5.0";
  s.SkipUntil = lib::Time::FromUnix(2'000'000'000, 0);
  ASSERT_FALSE(SaveAutoState(path, s));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = lib::testing::ReadText(path);
  EXPECT_FALSE(text.ends_with("\n"));
  // Unset times are written out as year 1 and read back as IsZero, unlike empty texts.
  EXPECT_NE(text.find("\"last_check\": \"0001-01-01T00:00:00Z\""), std::string::npos) << text;
  EXPECT_EQ(text.find("installed_to"), std::string::npos);  // empty texts are left out

  AutoState back = LoadAutoState(path);
  EXPECT_EQ(back.SkipVersion, "1.5.0");
  EXPECT_EQ(back.SkipUntil, s.SkipUntil);
  EXPECT_TRUE(back.LastCheck.IsZero());

  { std::ofstream(path) << R"({"skip_version": 7, "last_error": "boom"})"; }
  // Only the mistyped skip_version is dropped; last_error beside it in the same object survives.
  back = LoadAutoState(path);
  EXPECT_EQ(back.SkipVersion, "");
  EXPECT_EQ(back.LastError, "boom");
  { std::ofstream(path) << "garbage"; }
  EXPECT_EQ(LoadAutoState(path).LastError, "");
}

TEST(UpdateLock, OneHolderAtATimeAndStaleTakeover) {
  StateTempDir dir;
  std::string path = dir.path + "/auto-update.lock";
  auto first = AcquireLock(path, StateNow());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->nonce.size(), 32u);
  EXPECT_EQ(lib::testing::ReadText(path), first->nonce);

  // The lock is not reentrant: the same process is refused too, because the file already exists.
  auto second = AcquireLock(path, StateNow());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Matches(ErrUpdateRunning()));
  EXPECT_EQ(second.error().Message(), "another update is running");

  // A holder that died 16 minutes ago is taken over; its late Release keeps ours.
  AgeFile(path, std::chrono::minutes(16));
  auto successor = AcquireLock(path, StateNow());
  ASSERT_TRUE(successor) << successor.error().Message();
  // The file now holds the successor's nonce, so this release finds no match and must leave it
  // alone.
  Release(*first);
  EXPECT_EQ(lib::testing::ReadText(path), successor->nonce);
  Release(*successor);
  EXPECT_FALSE(std::filesystem::exists(path));
  // No ".stale" leftovers.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 0);

  // 14 minutes is still a live holder.
  auto again = AcquireLock(path, StateNow());
  ASSERT_TRUE(again);
  AgeFile(path, std::chrono::minutes(14));
  EXPECT_FALSE(AcquireLock(path, StateNow()));
}

TEST(InstallMethodDetection, PathRules) {
  StateTempDir dir;
  std::string saved = DpkgListPath();
  // Nothing is written there yet, which is why /usr/bin/tessarin is "manual" in the table.
  DpkgListPath() = dir.path + "/tessarin-cli.list";
  // The system matters as well as the path: a Cellar directory means homebrew on linux, but stays
  // manual on windows.
  struct Case {
    const char* path;
    const char* system;
    const char* method;
    const char* command;
  } cases[] = {
      {"/opt/homebrew/Cellar/tessarin/1.4.0/bin/tessarin", "linux", "homebrew", "brew upgrade tessarin"},
      {"/home/u/.linuxbrew/Caskroom/tessarin/bin/tessarin", "darwin", "homebrew", "brew upgrade tessarin"},
      {"C:\\tools\\Cellar\\tessarin.exe", "windows", "manual", ""},
      {"/usr/bin/tessarin", "linux", "manual", ""},  // no dpkg list yet
      {"/home/u/.local/share/mise/installs/tessarin/1.4.0/bin/tessarin", "linux", "mise", "mise upgrade tessarin"},
      {"/home/u/.asdf/installs/tessarin/1.4.0/bin/tessarin", "linux", "asdf", "asdf install tessarin latest"},
      {"/nix/store/abc-tessarin/bin/tessarin", "linux", "nix", "update tessarin through nix"},
      {"/home/u/.local/share/aquaproj-aqua/pkgs/tessarin", "linux", "aqua", "aqua update tessarin"},
      {"/home/u/scoop/apps/x/../tessarin/current/tessarin", "linux", "scoop", "scoop update tessarin"},
      {"C:\\ProgramData\\Chocolatey\\lib\\tessarin\\tools\\tessarin.exe", "windows", "chocolatey", "choco upgrade tessarin"},
      {"C:\\Users\\u\\AppData\\Local\\Microsoft\\WinGet\\Packages\\T\\tessarin.exe", "windows", "winget",
       "winget upgrade --id TessarinAI.Tessarin"},
      {"/home/u/.local/bin/tessarin", "linux", "manual", ""},
      {"   ", "linux", "manual", ""},
  };
  for (const auto& c : cases) {
    auto got = DetectInstallMethod(c.path, c.system);
    EXPECT_EQ(got.method, c.method) << c.path;
    EXPECT_EQ(got.upgrade_command, c.command) << c.path;
    // The std::string makes this compare characters; two char pointers would compare addresses.
    EXPECT_EQ(got.managed, std::string(c.method) != "manual") << c.path;
  }
  { std::ofstream(DpkgListPath()) << "/usr/bin/tessarin\n"; }
  // The list now names /usr/bin/tessarin, so the path that was manual above becomes apt, while the
  // unlisted /usr/local path stays manual.
  EXPECT_EQ(DetectInstallMethod("/usr/bin/tessarin", "linux").method, "apt");
  EXPECT_EQ(DetectInstallMethod("/usr/local/bin/tessarin", "linux").method, "manual");
  DpkgListPath() = saved;
}

}  // namespace
}  // namespace update
