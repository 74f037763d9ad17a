/*
 * Exercises the first-run marks, the choice of the next step, the overview built from a doctor
 * state, the mock address and the port claims. Tests that touch the marks file or build an
 * overview run in a fixture with a temporary home, so they read and write only there. The doctor
 * states are mostly put together by hand with small helpers, which lets the rules be checked
 * without running the doctor; the last test alone goes through tuiOverview and a real collection.
 */
#include "commands/ui/ui_firstrun.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "lib/testutil.h"

namespace uicmd {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh home folder. Members are destroyed in reverse order, so the home and
// environment overrides end before the folder itself is removed.
class Milestones : public ::testing::Test {
 protected:
  lib::testing::TempDir home;
  std::optional<config::ScopedEnv> env;
  std::optional<config::ScopedHome> scopedHome;
  void SetUp() override {
    env.emplace(lib::testing::Env({{"HOME", home.str()}}));
    scopedHome.emplace(home.str());
  }
  fs::path file() const { return home.path() / ".tessarin" / "firstrun.json"; }
  std::string text() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes the file directly, past saveMilestone, so a test can start from content that
  // saveMilestone would not produce.
  void put(const std::string& content) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << content;
  }
  static unsigned mode(const fs::path& p) {
    // lstat reports on a link itself rather than its target, and the mask drops the file type,
    // leaving only permission and special bits.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(Milestones, MarksAreWrittenOnceSortedAndOwnerOnly) {
  EXPECT_EQ(milestonesPath(), file().string());
  EXPECT_TRUE(loadMilestones().empty()) << "no file, no milestones";
  // Neither the folder nor the file exists yet, so this one call has to create both with their
  // modes.
  saveMilestone("mock");
  EXPECT_EQ(text(), "{\n  \"mock\": true\n}\n");
  EXPECT_EQ(mode(file().parent_path()), 0700u);
  EXPECT_EQ(mode(file()), 0600u);
  // Reached already: the file is left as it is (here, a form of our own that a rewrite
  // would change).
  put("{\"mock\":true}");
  saveMilestone("mock");
  EXPECT_EQ(text(), "{\"mock\":true}");
  // A name not yet reached forces a rewrite, which also turns the compact form above back into the
  // indented one.
  saveMilestone("app");
  EXPECT_EQ(text(), "{\n  \"app\": true,\n  \"mock\": true\n}\n");
  EXPECT_EQ(loadMilestones(), (std::map<std::string, bool>{{"app", true}, {"mock", true}}));
}

TEST_F(Milestones, OnlyTrueCountsAndOddFilesReadAsNone) {
  struct Case {
    const char* content;
    std::map<std::string, bool> want;
  };
  // Two kinds of content: objects, whose keys are all kept with anything but true read as false,
  // and text that is no JSON object, which gives an empty map.
  const Case cases[] = {
      {R"({"mock": false, "app": true})", {{"app", true}, {"mock", false}}},
      {R"({"mock": "yes", "app": 1})", {{"app", false}, {"mock", false}}},
      {"not json", {}},
      {R"(["mock"])", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    put(c.content);
    EXPECT_EQ(loadMilestones(), c.want) << c.content;
  }
  // A false entry becomes true and every other entry read is written back.
  put(R"({"mock": false, "zeta": true, "odd": 3})");
  // The number under "odd" was read as false, so it is written back as false and not as 3.
  saveMilestone("mock");
  EXPECT_EQ(text(), "{\n  \"mock\": true,\n  \"odd\": false,\n  \"zeta\": true\n}\n");
}

TEST_F(Milestones, NeverWritesThroughALink) {
  fs::create_directories(file().parent_path());
  fs::path target = home.path() / "elsewhere.json";
  // The target holds a valid empty object, so any write that followed the link would show up as a
  // changed text.
  std::ofstream(target) << "{}";
  fs::create_symlink(target, file());
  saveMilestone("mock");
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "{}") << "the link's target is untouched";
}

// An empty fix leaves the check's fix unset, which stands for a problem the doctor has no command
// for.
doctor::doctorCheck failing(const std::string& status, const std::string& fix) {
  doctor::doctorCheck c;
  c.id = "x";
  c.status = status;
  if (!fix.empty()) c.fix = doctor::doctorFix{.command = fix};
  return c;
}

// Each row sets only what nextStep reads. Rows that suggest the doctor also have the mock port
// busy, to show that errors are looked at first.
TEST(NextStep, FirstMatchingRuleWins) {
  struct Case {
    std::vector<doctor::doctorCheck> checks;
    int errors;
    std::vector<int> missing;  // Missing of each package
    bool busy;
    int scenarios;
    tui::NextStep want;
  };
  const Case cases[] = {
      {{failing("error", "tessarin sync")}, 1, {1}, false, 4, {"sync", "Sync runtime files", "1 file missing in 1 package"}},
      {{failing("error", "tessarin sync")}, 1, {2, 0, 3}, false, 4,
       {"sync", "Sync runtime files", "5 files missing in 2 packages"}},
      {{failing("warn", "tessarin install runtime --channel latest")}, 0, {}, false, 4,
       {"install", "Install the runtime", "no tessarin.lock in this app project"}},
      {{failing("error", "tessarin runtime install --from <build dir>")}, 1, {}, false, 4,
       {"install", "Reinstall the runtime", "the local build changed"}},
      // The first error's fix comes before a warning's, whatever their order.
      {{failing("warn", "tessarin sync"), failing("error", "tessarin login")}, 1, {}, false, 4,
       {"login", "Sign in", "cloud commands need an account"}},
      {{failing("error", "")}, 1, {}, true, 4, {"doctor", "Run doctor", "1 problem found"}},
      {{failing("error", "tessarin doctor --fix"), failing("error", "")}, 2, {}, true, 4,
       {"doctor", "Run doctor", "2 problems found"}},
      {{}, 0, {}, true, 4, {"mock", "Open mock data", "something is listening on 127.0.0.1:8787"}},
      {{}, 0, {}, false, 4, {"mock", "Start mock data", "4 scenarios ready"}},
      {{}, 0, {}, false, 1, {"mock", "Start mock data", "1 scenario ready"}},
  };
  for (const Case& c : cases) {
    doctor::doctorState s;
    s.checks = c.checks;
    // The count is set by hand because nextStep takes it from the summary and does not count the
    // failing checks itself.
    s.summary.errors = c.errors;
    tui::Overview o;
    for (int n : c.missing) {
      tui::PackageState ps;
      // A package with 0 here must not be counted: 2, 0 and 3 make 5 files in 2 packages.
      ps.Missing = n;
      o.Packages.push_back(ps);
    }
    o.MockBusy = c.busy;
    o.MockAddr = "127.0.0.1:8787";
    o.Scenarios = c.scenarios;
    tui::NextStep got = nextStep(s, o);
    EXPECT_EQ(got.Key, c.want.Key) << c.want.Reason;
    EXPECT_EQ(got.Label, c.want.Label) << c.want.Reason;
    EXPECT_EQ(got.Reason, c.want.Reason);
  }
}

// Repeats one path as often as asked, since the overview uses only how many files are listed, not
// which.
doctor::doctorRuntimePackage pkg(const std::string& name, int missing, int modified, const std::string& symbols = "ok") {
  doctor::doctorRuntimePackage p;
  p.name = name;
  p.version = "1.2.0";
  p.files.missing.assign(static_cast<std::size_t>(missing), "lib/a.so");
  p.files.modified.assign(static_cast<std::size_t>(modified), "lib/b.so");
  p.symbols.push_back(doctor::doctorSymbolCheck{.path = "lib/a.so", .status = symbols});
  return p;
}

// Uses the fixture because overviewFromState reads the marks file, here holding the one mark saved
// first.
TEST_F(Milestones, OverviewFromTheDoctorState) {
  saveMilestone("mock");
  doctor::doctorState s;
  s.host = "::1";
  s.port = 9000;
  s.port_free = true;
  s.scenarios = {"a", "b", "c"};
  s.summary = {.passed = 3, .warnings = 2, .errors = 1};
  s.runtime = doctor::doctorRuntime{.project = "/work/apps/heart-app/", .lockfile_found = true};
  // One package per rule: both kinds of file trouble, modified files only, a bare prefix that
  // leaves an empty name, a symbol mismatch alone, and a missing file together with a mismatch,
  // where the file note wins.
  s.runtime->packages = {pkg("tessarin-core", 2, 1), pkg("tessarin-ml", 0, 2), pkg("tessarin-", 0, 0),
                         pkg("vendor-x", 0, 0, "missing_groups"), pkg("tessarin-io", 1, 0, "missing_groups")};
  tui::Overview o = overviewFromState(s);
  EXPECT_EQ(o.MockAddr, "[::1]:9000");
  EXPECT_FALSE(o.MockBusy);
  EXPECT_EQ(o.Scenarios, 3);
  EXPECT_EQ(o.Problems, 1);
  EXPECT_EQ(o.Warnings, 2);
  EXPECT_EQ(o.Project, "heart-app");
  EXPECT_TRUE(o.Lockfile);
  EXPECT_EQ(o.Milestones, (std::set<std::string>{"mock"}));
  struct Want {
    const char* name;
    const char* level;
    const char* note;
    int missing;
  };
  const Want want[] = {{"core", "error", "3 missing", 3},
                       {"ml", "error", "2 modified", 2},
                       {"", "ok", "", 0},
                       {"vendor-x", "error", "ABI mismatch", 0},
                       {"io", "error", "1 missing", 1}};
  // An assertion that stops the test, as the loop below indexes want by the number of packages.
  ASSERT_EQ(o.Packages.size(), std::size(want));
  for (std::size_t i = 0; i < o.Packages.size(); ++i) {
    EXPECT_EQ(o.Packages[i].Name, want[i].name) << i;
    EXPECT_EQ(o.Packages[i].Version, "1.2.0") << i;
    EXPECT_EQ(o.Packages[i].Level, want[i].level) << i;
    EXPECT_EQ(o.Packages[i].Note, want[i].note) << i;
    EXPECT_EQ(o.Packages[i].Missing, want[i].missing) << i;
  }
  // Six files count as missing in the packages, yet no sync is suggested: that takes a matching
  // fix, and this state has no checks.
  EXPECT_EQ(o.Next.Key, "doctor") << "no fix among the checks, one error";

  s.host = "127.0.0.1";
  s.port_free = false;
  s.summary.errors = 0;
  // Without a runtime report the lockfile flag keeps its default and the project name comes from
  // the working folder.
  s.runtime.reset();
  o = overviewFromState(s);
  EXPECT_EQ(o.MockAddr, "127.0.0.1:9000");
  EXPECT_TRUE(o.MockBusy);
  EXPECT_FALSE(o.Lockfile);
  EXPECT_EQ(o.Project, fs::current_path().filename().string()) << "the working folder without a runtime report";
  // With no errors left and the port taken, the choice falls through to the mock server.
  EXPECT_EQ(o.Next.Reason, "something is listening on 127.0.0.1:9000");
}

TEST(OverviewAddress, ProjectSettingsReplaceOnlyWhatTheySet) {
  // Always creates the mock settings, so an unset host or port inside them is tested apart from a
  // project that has none.
  auto with = [](std::optional<std::string> host, std::optional<int> port) {
    config::ProjectConfig p;
    p.mock.emplace();
    p.mock->port = port;
    p.mock->host = host;
    return std::optional<config::ProjectConfig>(p);
  };
  using Addr = std::pair<std::string, int>;
  EXPECT_EQ(overviewMockAddress(std::nullopt), Addr("127.0.0.1", 8787));
  EXPECT_EQ(overviewMockAddress(config::ProjectConfig{}), Addr("127.0.0.1", 8787));
  EXPECT_EQ(overviewMockAddress(with("", 9000)), Addr("127.0.0.1", 9000));
  // The host is trimmed and used while port 0 falls back to 8787, so each half is decided on its
  // own.
  EXPECT_EQ(overviewMockAddress(with("  0.0.0.0 ", 0)), Addr("0.0.0.0", 8787));
  EXPECT_EQ(overviewMockAddress(with(std::nullopt, std::nullopt)), Addr("127.0.0.1", 8787));
}

TEST_F(Milestones, TheOwnStreamsPortsAreReportedTakenWithoutAProbe) {
  EXPECT_FALSE(ownStreamOn(8787));
  {
    // Two claims on one port, so that the end of a third further down has others to leave in
    // place.
    ownStreamClaim a(8787);
    ownStreamClaim b(8787);
    for (int p : {8787, 8788, 8789}) EXPECT_TRUE(ownStreamOn(p)) << p;
    // The neighbours just outside 8787 to 8789 pin both ends of the claimed range.
    for (int p : {8786, 8790}) EXPECT_FALSE(ownStreamOn(p)) << p;
    {
      ownStreamClaim gone(8787);
    }
    EXPECT_TRUE(ownStreamOn(8787)) << "one claim ending leaves the others";
    // The port is free (nothing listens), yet the overview reports it taken.
    tui::Overview o = tuiOverview();
    EXPECT_TRUE(o.MockBusy);
  }
  // With both claims gone the set is empty again, so nothing carries over to later tests in the
  // process.
  EXPECT_FALSE(ownStreamOn(8787));
}

}  // namespace
}  // namespace uicmd
