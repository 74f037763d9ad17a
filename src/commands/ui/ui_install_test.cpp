/*
 * Checks the install glue in four parts: the lock file summary, the size of the vendor tree, the
 * progress hook's lifetime, and the translation of form options into run records. The summary and
 * size tests work on real files in temporary folders. The run tests replace the process-wide
 * registry::installRuns() with functions that record their argument and return a chosen error, so
 * no install takes place. Both fixtures change state of the whole process, the run table or the
 * working folder, and put it back in TearDown.
 */
#include "commands/ui/ui_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "lib/testutil.h"
#include "registry/install_runs.h"
#include "ui/doc_testutil.h"

namespace uicmd {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders and replaces an existing file. Binary mode keeps the byte count equal
// to the text's length, and the temporary stream is closed at the end of the statement, so the
// file is complete before anything reads it.
void lockTestWrite(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A successful card as the runner would hand it over, whose body should end up as the text to
// copy.
tui::ActionResult summaryBase(const std::string& body) {
  tui::ActionResult r;
  r.Title = "Sync";
  r.OK = true;
  r.Body = body;
  return r;
}

// A lock file of the first version: one package at the top level.
const char* kLockV1 = R"({"version":"1","package":"tessarin-core-runtime","resolved_version":"1.4.0","channel":"latest",
  "artifacts":{"android":[{"path":"a/libcore.so","sha256":"00"},{"path":"b/libcore.so","sha256":"01"}],
               "ios":[{"path":"c.xcframework/core","sha256":"02"}]}})";
// The second version: several packages, one with its files under an empty platform key.
const char* kLockV2 = R"({"version":"2","packages":{
  "tessarin-core-runtime":{"resolved_version":"1.4.0","channel":"latest",
    "artifacts":{"android":[{"path":"a","sha256":"00"},{"path":"b","sha256":"01"}],"ios":[{"path":"c","sha256":"02"}]}},
  "orvi-spec":{"resolved_version":"0.12.3","channel":"stable","artifacts":{" ":[{"path":"spec.json","sha256":"03"},{"path":"x","sha256":"04"}]}}}})";

TEST(LockSummary, BothLockFileVersions) {
  struct Case {
    const char* name;
    const char* lock;
    std::int64_t vendorBytes;
    std::vector<std::string> shown;
  };
  // In the second case the files are 3 + 2 = 5, and the blank platform key shows as "all". Names
  // are padded to the longest, 21 characters, plus a gap of three, and the space after "1.4.0" is
  // padding to the width of "0.12.3".
  const std::vector<Case> cases = {
      {"first version",
       kLockV1,
       0,
       {"Synced 1 package", "3 files", "PACKAGES", "tessarin-core-runtime   1.4.0", "latest · android, ios · 3 files"}},
      {"second version",
       kLockV2,
       1536,
       {"Synced 2 packages", "1.5 KB · 5 files", "orvi-spec               0.12.3", "stable · all · 2 files",
        "tessarin-core-runtime   1.4.0 ", "latest · android, ios · 3 files"}},
  };
  for (const auto& c : cases) {
    lib::testing::TempDir dir;
    lockTestWrite(dir.path() / "tessarin.lock", c.lock);
    // The folder exists in both cases, so the first one covers an empty vendor tree and not a
    // missing one.
    fs::create_directories(dir.path() / "tessarin/vendor");
    if (c.vendorBytes > 0) {
      // The two files lie at different depths in different packages: 1000 + 536 = 1536 bytes,
      // shown as 1.5 KB.
      lockTestWrite(dir.path() / "tessarin/vendor/runtime/a", std::string(1000, 'x'));
      lockTestWrite(dir.path() / "tessarin/vendor/orvi-spec/deep/b", std::string(536, 'y'));
    }
    tui::ActionResult r = lockSummary(dir.str(), "Synced", summaryBase("Synced tessarin-core-runtime 1.4.0"));
    const std::string text = ui::testing::Plain(r.Doc);
    for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << c.name << ": " << s << "\n" << text;
    if (c.vendorBytes == 0) {
      EXPECT_EQ(text.find("0 B"), std::string::npos) << c.name << ": no size at 0 bytes\n" << text;
    }
    EXPECT_NE(text.find("Lockfile"), std::string::npos) << c.name;
    EXPECT_NE(text.find("tessarin.lock"), std::string::npos) << c.name;
    EXPECT_EQ(r.Copy, "Synced tessarin-core-runtime 1.4.0") << c.name << ": the captured output is what y copies";
    EXPECT_TRUE(r.OK);
  }
}

TEST(LockSummary, LeavesTheCardAloneWhenItDoesNotApply) {
  lib::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string lock;  // empty: no file
    bool ok;
  };
  // The first case has a good lock, so only the failed run can hold the summary back. In the
  // others the run succeeded and the lock is at fault: absent, cut short, without packages, 17 MiB
  // of spaces, or brackets nested 100 deep. None of these may turn a successful card into a failed
  // one.
  const std::vector<Case> cases = {
      {"failed run", kLockV1, false},
      {"no lock file", "", true},
      {"not JSON", "{\"version\": \"2\", \"packages\": {", true},
      {"no packages", R"({"version":"2","packages":{}})", true},
      {"over the size budget", std::string(17u << 20, ' '), true},
      {"too deep", std::string(100, '[') + std::string(100, ']'), true},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so the previous lock has to go first; removing a file that is
    // not there is no error.
    fs::remove(dir.path() / "tessarin.lock");
    if (!c.lock.empty()) lockTestWrite(dir.path() / "tessarin.lock", c.lock);
    tui::ActionResult in = summaryBase("out");
    in.OK = c.ok;
    // A marker paragraph: if the document were replaced or added to, the exact comparison below
    // would fail.
    in.Doc.Add(ui::Para{.text = "the runner's own"});
    tui::ActionResult r = lockSummary(dir.str(), "Installed", in);
    EXPECT_EQ(r.OK, c.ok) << c.name;
    EXPECT_EQ(ui::testing::Plain(r.Doc), "the runner's own") << c.name;
    EXPECT_EQ(r.Copy, "") << c.name;
  }
}

TEST(DirSize, CountsRegularFilesOnlyAndNeverFollowsLinks) {
  lib::testing::TempDir dir;
  const fs::path root = dir.path() / "vendor";
  lockTestWrite(root / "a", std::string(100, 'a'));
  lockTestWrite(root / "sub/b", std::string(20, 'b'));
  lockTestWrite(dir.path() / "outside", std::string(5000, 'o'));
  // Each special entry would show up in the total or the run time if it were handled wrongly: the
  // loop would count files again, the outside file would add 5000 bytes, and opening a pipe for
  // reading could block for want of a writer.
  fs::create_symlink(root, root / "sub/loop");          // a loop back to the top
  fs::create_symlink(dir.path() / "outside", root / "big");  // a file elsewhere
  fs::create_symlink(root / "nowhere", root / "dangling");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // Only the two regular files count: 100 + 20.
  EXPECT_EQ(dirSize(root.string()), 120);
  EXPECT_EQ(dirSize((dir.path() / "missing").string()), 0);
  fs::create_symlink(root, dir.path() / "vendor-link");
  EXPECT_EQ(dirSize((dir.path() / "vendor-link").string()), 0) << "a link in the folder's place is not walked";
}

TEST(DirSize, PassesOverWhatItCannotRead) {
  // Root is not held back by permission bits, so the closed folder would be read and the total
  // would be 109.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  lib::testing::TempDir dir;
  lockTestWrite(dir.path() / "open/a", std::string(10, 'a'));
  lockTestWrite(dir.path() / "shut/b", std::string(99, 'b'));
  // Closed only after its file has been written, since creating the file needs access to the
  // folder.
  fs::permissions(dir.path() / "shut", fs::perms::none);
  EXPECT_EQ(dirSize(dir.str()), 10);
  // Opened again so that the temporary folder can be deleted.
  fs::permissions(dir.path() / "shut", fs::perms::owner_all);
}

// The hook of one run: reports reach the sink with that run's number while it runs,
// and nothing after it returned or threw.
TEST(WithTransfers, TheHookBelongsToOneRun) {
  struct Report {
    std::uint64_t seq;
    std::string artifact;
    std::int64_t done;
  };
  std::vector<Report> got;
  TransferSink sink = [&got](std::uint64_t seq, const std::string&, const std::string& a, std::int64_t d, std::int64_t) {
    got.push_back({seq, a, d});
  };
  // Keeps a copy of the hook beyond the run, as a download thread might.
  registry::TransferReport kept;
  tui::ActionResult r = withTransfers(7, sink, [&kept](const registry::TransferReport& hook) {
    EXPECT_TRUE(static_cast<bool>(hook));
    hook("core", "a.so", 0, 10);
    hook("core", "a.so", 10, 10);
    kept = hook;
    tui::ActionResult card;
    card.OK = true;
    return card;
  });
  EXPECT_TRUE(r.OK);
  kept("core", "late.so", 1, 10);  // a download of the finished run still winding down
  // Only the two reports made during the run arrived; the late one was dropped without an error.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 7u);
  EXPECT_EQ(got[1].done, 10);

  registry::TransferReport thrown;
  EXPECT_THROW(withTransfers(8, sink,
                             [&thrown](const registry::TransferReport& hook) -> tui::ActionResult {
                               // The copy is taken before the throw, so the hook can be tried
                               // again once the exception has been caught.
                               thrown = hook;
                               throw std::runtime_error("boom");
                             }),
               std::runtime_error);
  thrown("core", "after-throw.so", 1, 10);
  EXPECT_EQ(got.size(), 2u) << "closed on the way out of a throw too";

  // Starts as true so that false at the end proves two things: fn was called even without an
  // action, and the hook it got was empty.
  bool hooked = true;
  (void)withTransfers(0, sink, [&hooked](const registry::TransferReport& hook) {
    hooked = static_cast<bool>(hook);
    return tui::ActionResult{};
  });
  EXPECT_FALSE(hooked) << "no action, no hook";
}

// Fills only these four fields; platform, variant and cache folder keep their defaults.
tui::InstallOpts formValues(std::vector<std::string> args, std::string version, std::string channel,
                            std::string project) {
  tui::InstallOpts o;
  o.Args = std::move(args);
  o.Version = std::move(version);
  o.Channel = std::move(channel);
  o.Project = std::move(project);
  return o;
}

// The install code replaced by one that records what it was given.
class FakeRuns : public ::testing::Test {
 protected:
  // Copied while the fixture is constructed, before SetUp overwrites the entries. The replacements
  // capture this, so leaving them in place after the test would leave calls into a destroyed
  // object.
  registry::InstallRuns saved = registry::installRuns();
  std::vector<registry::InstallRun> installs;
  std::vector<registry::SyncRun> syncs;
  std::vector<registry::RuntimeInstallRun> copies;
  std::vector<registry::RuntimeUpgradeRun> upgrades;
  // Returned by all four replacements. Empty means success, so a test makes its runs fail by
  // assigning an error here.
  lib::Error fail;
  void SetUp() override {
    registry::installRuns().install = [this](const registry::InstallRun& r) {
      // Recorded first and failed last: a run that returns an error has still been noted and has
      // still printed its line, which the failure test relies on.
      installs.push_back(r);
      // The hook may be empty, as when tuiInstallRun is called directly without one.
      if (r.on_transfer) r.on_transfer("core", "lib.so", 5, 5);
      // The line is printed to the current UI, from where it reaches the card's body, or its log
      // when the run fails.
      if (ui::UI* u = ui::Current()) u->Println("Installed core 1.4.0");
      return fail;
    };
    registry::installRuns().sync = [this](const registry::SyncRun& r) {
      syncs.push_back(r);
      return fail;
    };
    registry::installRuns().runtime_install = [this](const registry::RuntimeInstallRun& r) {
      copies.push_back(r);
      return fail;
    };
    registry::installRuns().runtime_upgrade = [this](const registry::RuntimeUpgradeRun& r) {
      upgrades.push_back(r);
      return fail;
    };
  }
  void TearDown() override { registry::installRuns() = saved; }
};

TEST_F(FakeRuns, InstallOptionsBecomeTheRunRecord) {
  struct Case {
    tui::InstallOpts in;
    std::string title;
    std::vector<std::string> targets;
    std::string channel, project, version;
  };
  // The first case is an untouched form: the title names the runtime while the target list stays
  // empty. The second has spaces around its values, which must go, and the third has blank ones,
  // which must turn into "latest" and ".".
  const std::vector<Case> cases = {
      {{}, "Install · runtime", {}, "latest", ".", ""},
      {formValues({"orvi", " runtime "}, " v1.2 ", " stable ", " /p "),
       "Install · orvi runtime",
       {"orvi", "runtime"},
       "stable",
       "/p",
       "v1.2"},
      {formValues({"interaction"}, "", "  ", "  "), "Install · interaction", {"interaction"}, "latest", ".", ""},
  };
  for (const auto& c : cases) {
    // The fixture lives through the whole loop, so records of the previous case are dropped before
    // counting.
    installs.clear();
    tui::ActionResult r = tuiInstallRun({}, c.in, {}, {});
    EXPECT_EQ(r.Title, c.title);
    ASSERT_EQ(installs.size(), 1u) << c.title;
    EXPECT_EQ(installs[0].targets, c.targets);
    EXPECT_EQ(installs[0].channel, c.channel);
    EXPECT_EQ(installs[0].project_dir, c.project);
    EXPECT_EQ(installs[0].version, c.version);
    EXPECT_EQ(r.Body, "Installed core 1.4.0") << "the run's output is the card's body";
  }
}

TEST_F(FakeRuns, AFailedInstallHasNoSummary) {
  lib::testing::TempDir dir;
  // The lock is good from the start, so the missing summary can only come from the failed run.
  lockTestWrite(dir.path() / "tessarin.lock", kLockV1);
  fail = lib::Err("registry refused orvi");
  tui::InstallOpts o;
  o.Args = {"orvi"};
  o.Project = dir.str();
  tui::ActionResult r = tuiInstall({}, o, {});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Title, "Install · orvi");
  EXPECT_EQ(r.Log, "Installed core 1.4.0") << "the output before the failure";
  EXPECT_TRUE(r.Doc.blocks.empty());

  // Same options and folder with the error cleared: now the summary appears, which shows that the
  // folder given in the form is the one read.
  fail = {};
  r = tuiInstall({}, o, {});
  EXPECT_TRUE(r.OK);
  EXPECT_NE(ui::testing::Plain(r.Doc).find("Installed 1 package"), std::string::npos) << ui::testing::Plain(r.Doc);
}

TEST_F(FakeRuns, SyncAndRuntimeRecords) {
  (void)tuiSyncRun({}, tui::SyncOpts{.Project = "  "}, {}, {});
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].project_dir, ".");

  tui::ActionResult r = tuiRuntimeInstall({}, tui::RuntimeInstallOpts{.From = "  ", .Project = "/p"}, {});
  // The source folder is trimmed before the check, so spaces alone count as missing and the
  // install function is not reached.
  EXPECT_TRUE(copies.empty()) << "nothing runs without a build folder";
  EXPECT_EQ(r.Title, "Runtime install");
  EXPECT_EQ(r.ErrText, "an artifacts directory is required");
  r = tuiRuntimeInstall({}, tui::RuntimeInstallOpts{.From = " /build ", .Project = ""}, {});
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].from, "/build");
  EXPECT_EQ(copies[0].project, ".");
  // This replacement prints nothing, so the body is the runner's own closing line.
  EXPECT_EQ(r.Body, "Runtime install complete.");

  r = tuiRuntimeUpgrade({}, tui::RuntimeUpgradeOpts{.Project = "/p", .Platform = " ios "}, {});
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].project, "/p");
  EXPECT_EQ(upgrades[0].platform, "ios");
  EXPECT_EQ(r.Title, "Runtime upgrade");
}

TEST_F(FakeRuns, WithoutTheInstallCodeTheCardSaysSo) {
  // Empties all four entries at once; TearDown restores them. Each call then has to return an
  // error card and not call an empty function.
  registry::installRuns() = {};
  EXPECT_EQ(tuiInstallRun({}, {}, {}, {}).ErrText, "install is not available");
  EXPECT_EQ(tuiSyncRun({}, {}, {}, {}).ErrText, "sync is not available");
}

// The pinned-runtime card reads the working folder.
class InFolder : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  // Read before SetUp changes the folder. TearDown goes back before dir is destroyed, so the
  // process is not left standing in a deleted folder.
  fs::path saved = fs::current_path();
  void SetUp() override { fs::current_path(dir.path()); }
  void TearDown() override { fs::current_path(saved); }
};

TEST_F(InFolder, RuntimeCurrent) {
  tui::ActionResult r = tuiRuntimeCurrent({});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Title, "What's pinned");
  EXPECT_EQ(r.Code, "KQ-RT-NOLOCK");
  EXPECT_EQ(r.ErrText, "Nothing installed in this app project");
  EXPECT_EQ(r.Body, "There is no tessarin.lock here yet.");
  EXPECT_EQ(r.Hint, "tessarin install runtime");
  EXPECT_EQ(r.Goto, "install");

  // Text that does not parse must give the same card as the missing file checked above.
  lockTestWrite(dir.path() / "tessarin.lock", "not json");
  EXPECT_EQ(tuiRuntimeCurrent({}).Code, "KQ-RT-NOLOCK") << "a lock file that does not read is no lock";

  lockTestWrite(dir.path() / "tessarin.lock", kLockV1);
  // One file of 2048 bytes gives the "2.0 KB", while the three files come from the lock's entries:
  // the count is not taken from the disk.
  lockTestWrite(dir.path() / "tessarin/vendor/runtime/a/libcore.so", std::string(2048, 'x'));
  r = tuiRuntimeCurrent({});
  EXPECT_TRUE(r.OK);
  const std::string text = ui::testing::Plain(r.Doc);
  EXPECT_NE(text.find("Pinned 1 package"), std::string::npos) << text;
  EXPECT_NE(text.find("2.0 KB · 3 files"), std::string::npos) << text;
}

}  // namespace
}  // namespace uicmd
