/*
 * Tests the updater against real state, lock and cache files in a temporary directory. The AutoRun
 * fixture replaces the entries of the shared Ops() table with fakes that read its members, so a
 * test sets members such as now, minimum or fetched, calls RunAutoUpdate or MaybeStartAutoUpdate,
 * and then looks at the saved state and at the recorded calls. The table is put back after each
 * test. The probe and self-check tests at the end use no fakes: they create files and run small
 * shell scripts as staged executables.
 */
#include "update/auto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "lib/testutil.h"
#include "lib/writer.h"
#include "ui/global.h"
#include "ui/writer.h"
#include "update/notify.h"
#include "update/policy.h"
#include "update/state.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

// The automatic updater with every outside effect replaced: a fixed clock, version and
// executable, a fake fetch and apply, and a recorder in place of the detached start.
class AutoRun : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the scoped environment and home that point into
  // it.
  lib::testing::TempDir dir{"tessarin-auto"};
  std::map<std::string, std::string> vars;
  std::optional<config::ScopedEnv> env;
  std::optional<config::ScopedHome> home;
  // A copy taken while the fixture is constructed, before SetUp changes the table.
  AutoOps saved = Ops();
  // The fake clock returns this member, so a test moves time by assigning to it.
  lib::Time now = *lib::ParseRFC3339("2026-12-01T12:00:00Z");
  std::string minimum;
  bool managed = false;
  lib::Result<Manifest> fetched = Published("1.2.4");
  int fetches = 0;
  // Stands in for the install: it only runs the staged check. The path is never opened, because
  // self_check is a fake as well.
  std::function<lib::Error(const StagedCheck&)> apply = [](const StagedCheck& check) -> lib::Error {
    if (auto err = check("/bin/staged")) return StagedCheckError(err);  // as the real apply does
    return {};
  };
  // Empty means that the staged check passes.
  lib::Error check_result;
  std::vector<std::string> checked;  // "<staged> <version>" per staged check
  std::vector<proc::Child> started;

  // The URL and checksum only have to be non-empty for the release to count as having an artifact;
  // nothing is downloaded.
  static Manifest Published(const std::string& v) {
    Manifest m;
    m.Version = v;
    m.URL = "https://h/v" + v + "/tessarin_" + v + "_linux_amd64.tar.gz";
    m.SHA256 = std::string(64, 'a');
    m.PublishedAt = *lib::ParseRFC3339("2026-11-30T08:00:00Z");
    return m;
  }

  void SetUp() override {
    // The cache directory holds the state file, the lock and the notice cache, so each test starts
    // without any of them.
    vars = {{"XDG_CACHE_HOME", dir.str() + "/cache"}, {"TESSARIN_UPDATE_MANIFEST_URL", "https://h/latest/manifest.json"}};
    Env();
    home.emplace(dir.str());
    AutoOps& o = Ops();
    o.version = [] { return std::string("1.2.3"); };
    o.now = [this] { return now; };
    o.has_pinned_key = [] { return true; };
    o.exec_path = [this]() -> lib::Result<std::string> { return dir.str() + "/bin/tessarin"; };
    o.install_method = [this] {
      InstallMethod m;
      // Looked up on each call, so a test can switch managed on and off between runs.
      if (managed) m = {"mise", true, "mise upgrade tessarin"};
      return m;
    };
    o.dir_writable = [](const std::string&) { return true; };
    o.org_minimum = [this] { return minimum; };
    // Counts its calls, so that a test can tell whether a run got as far as the network, and
    // checks that the address from the environment and the channel arrive unchanged.
    o.fetch_verified = [this](std::stop_token, const std::string& url, const std::string& channel) {
      ++fetches;
      EXPECT_EQ(url, "https://h/latest/manifest.json");
      EXPECT_EQ(channel, "latest");
      return fetched;
    };
    o.apply = [this](std::stop_token, const Manifest& m, const std::string& exe, const StagedCheck& check) -> lib::Result<ApplyResult> {
      EXPECT_EQ(exe, dir.str() + "/bin/tessarin");
      if (auto err = apply(check)) return lib::Fail(err);
      return ApplyResult{m.Version, ""};
    };
    o.self_check = [this](std::stop_token, const std::string& staged, const std::string& want) {
      checked.push_back(staged + " " + want);
      return check_result;
    };
    o.start_detached = [this](const proc::Child& c) { started.push_back(c); };
  }
  // The table is one static object for the whole process; without this the fakes, which hold a
  // pointer to this fixture, would outlive it.
  void TearDown() override { Ops() = saved; }

  // Installs vars as the environment; a test that changes vars calls this again.
  void Env() {
    env.reset();
    env.emplace(lib::testing::Env(vars));
  }
  // Spelled out instead of asking AutoStatePath, so the tests also pin where the file lies.
  std::string StatePath() { return dir.str() + "/cache/tessarin/auto-update.json"; }
  AutoState State() { return LoadAutoState(StatePath()); }
  // SaveAutoState returns an error object, so false is success.
  void Save(const AutoState& s) { ASSERT_FALSE(SaveAutoState(StatePath(), s)); }
};

TEST_F(AutoRun, InstallsAVerifiedPatchReleaseAndRecordsIt) {
  RunAutoUpdate({});
  // One entry shows that the check ran exactly once and was asked for the version in the manifest.
  ASSERT_EQ(checked, std::vector<std::string>{"/bin/staged 1.2.4"});
  AutoState s = State();
  EXPECT_EQ(s.LastCheck, now);
  EXPECT_EQ(s.InstalledFrom, "1.2.3");
  EXPECT_EQ(s.InstalledTo, "1.2.4");
  EXPECT_EQ(s.InstalledAt, now);
  EXPECT_EQ(s.LatestVerified, "1.2.4");
  EXPECT_EQ(lib::FormatRFC3339(s.LatestPublishedAt), "2026-11-30T08:00:00Z");
  EXPECT_EQ(s.LastError, "");
  // The notice cache learns of the release, and the lock is gone.
  auto cache = ReadCache(CachePath(), "https://h/latest/manifest.json");
  ASSERT_TRUE(cache && cache->manifest);
  EXPECT_EQ(cache->manifest->Version, "1.2.4");
  EXPECT_FALSE(fs::exists(LockPath()));

  // The check is done for the day: a second run (a starter that raced) ends at once.
  RunAutoUpdate({});
  // The clock has not moved since LastCheck was saved, so the second run stops before the fetch.
  EXPECT_EQ(fetches, 1);
}

// Each row breaks one stage. Only the unverifiable manifest sets a retry time and only a failed
// verdict on the release sets a skip; a check that could not run and a failed download leave both
// empty.
TEST_F(AutoRun, FailuresAreRecordedWithTheirRetryOrSkip) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
    bool retry_in_an_hour;
    bool skipped;
  } cases[] = {
      {"unverifiable manifest", [&] { fetched = lib::Fail(lib::Err("no valid signature by a pinned release key")); },
       "could not verify the release manifest: no valid signature by a pinned release key", true, false},
      {"staged check fails",
       [&] { check_result = lib::Err("it reports version \"9.9.9\", want \"1.2.4\""); },
       "install 1.2.4: apply: the new binary failed its check: it reports version \"9.9.9\", want \"1.2.4\"", false, true},
      {"staged check could not run",
       [&] { check_result = lib::Wrap("the check could not run: timed out", ErrCheckCouldNotRun()); },
       "install 1.2.4: apply: the new binary failed its check: the check could not run: timed out", false, false},
      {"download fails", [&] { apply = [](const StagedCheck&) { return lib::Err("download: SHA-256 mismatch"); }; },
       "install 1.2.4: download: SHA-256 mismatch", false, false},
  };
  for (const auto& c : cases) {
    // Without this the LastCheck of the previous row would make the next run end as not due.
    fs::remove(StatePath());
    // The rows edit the fixture's own members, so each starts again from a release that would
    // install.
    fetched = Published("1.2.4");
    check_result = {};
    apply = [](const StagedCheck& check) -> lib::Error {
    if (auto err = check("/bin/staged")) return StagedCheckError(err);  // as the real apply does
    return {};
  };
    c.setup();
    RunAutoUpdate({});
    AutoState s = State();
    EXPECT_EQ(s.LastError, c.error) << c.name;
    // One hour after the fixed clock, 13:00 on the same day.
    EXPECT_EQ(s.RetryAt, c.retry_in_an_hour ? now.Add(hours(1)) : lib::Time()) << c.name;
    EXPECT_EQ(s.SkipVersion, c.skipped ? "1.2.4" : "") << c.name;
    // Seven days on: 12:00 on 8 December.
    EXPECT_EQ(s.SkipUntil, c.skipped ? now.Add(hours(24 * 7)) : lib::Time()) << c.name;
    EXPECT_EQ(s.InstalledTo, "") << c.name;
    // The lock must be released on the failing paths too.
    EXPECT_FALSE(fs::exists(LockPath())) << c.name;
  }
}

TEST_F(AutoRun, EndsBeforeTheNetworkWhenNothingCouldInstall) {
  // A managed installation gives the first decision a reason other than the missing release, so
  // the run ends before the fetch.
  managed = true;
  RunAutoUpdate({});
  EXPECT_EQ(fetches, 0);
  AutoState s = State();
  EXPECT_EQ(s.LastCheck, now);  // the check happened, its answer was "no"
  EXPECT_EQ(s.LastError, "");

  // A release that the policy refuses (a new major) is recorded but not installed.
  managed = false;
  // Past the last check by more than a day, so that a new one is due; the later steps do the same.
  now = now.Add(hours(25));
  fetched = Published("2.0.0");
  RunAutoUpdate({});
  EXPECT_EQ(fetches, 1);
  // The second decision refused the release before apply, so no staged check took place.
  EXPECT_TRUE(checked.empty());
  EXPECT_EQ(State().LatestVerified, "2.0.0");
  // ...unless the organisation demands that very major version.
  minimum = "2.0.0";
  now = now.Add(hours(25));
  RunAutoUpdate({});
  EXPECT_EQ(State().InstalledTo, "2.0.0");

  // An executable that cannot be found is the recorded problem.
  now = now.Add(hours(25));
  // This failure returns before any decision is made, but the state is still saved on the way out.
  Ops().exec_path = []() -> lib::Result<std::string> { return lib::Fail(lib::Err("find own executable: gone")); };
  RunAutoUpdate({});
  EXPECT_EQ(State().LastError, "find own executable: gone");
}

TEST_F(AutoRun, AHeldLockEndsTheRunAndStaysWithItsHolder) {
  auto held = AcquireLock(LockPath(), now);
  ASSERT_TRUE(held);
  RunAutoUpdate({});
  EXPECT_EQ(fetches, 0);
  // A run that does not get the lock leaves before it loads or saves any state.
  EXPECT_FALSE(fs::exists(StatePath()));
  // The run must not remove a lock that it did not take.
  EXPECT_TRUE(fs::exists(LockPath()));
  Release(*held);
}

TEST_F(AutoRun, StarterStartsOneDetachedRunWhenDue) {
  MaybeStartAutoUpdate();
  ASSERT_EQ(started.size(), 1u);
  const proc::Child& c = started[0];
  EXPECT_EQ(c.args, (std::vector<std::string>{"tessarin", "update", "--auto-run"}));
  ASSERT_TRUE(c.env);
  // Exactly one entry: a value already in the environment would be replaced, not repeated.
  EXPECT_EQ(std::count(c.env->begin(), c.env->end(), "TESSARIN_NO_UPDATE_CHECK=1"), 1);
  // The starter sets neither the descriptors nor new_session, so these pin the defaults of
  // proc::Child it relies on.
  EXPECT_EQ(c.stdin_fd, -1);
  EXPECT_EQ(c.stdout_fd, -1);
  EXPECT_TRUE(c.new_session);
  EXPECT_EQ(State().LastAttempt, now);

  // Five minutes later nothing starts, however overdue the check is.
  now = now.Add(minutes(5));
  // No run really takes place, so LastCheck stays empty and the check stays due; only the
  // ten-minute guard holds this call back.
  MaybeStartAutoUpdate();
  EXPECT_EQ(started.size(), 1u);
  // A last attempt in the future (the clock set back) holds nothing back.
  now = now.Add(-hours(2));
  // The clock now reads 10:05 against a last attempt at 12:00.
  MaybeStartAutoUpdate();
  EXPECT_EQ(started.size(), 2u);
}

// Each row gives one reason not to start, on top of surroundings in which a run would start.
TEST_F(AutoRun, StarterStaysStill) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool key = true;
    std::function<void(AutoState&)> state = {};
  } cases[] = {
      {"CI", {{"CI", "true"}}},
      {"no update check", {{"TESSARIN_NO_UPDATE_CHECK", "1"}}},
      {"switched off for the environment", {{"TESSARIN_NO_AUTO_UPDATE", "1"}}},
      {"no pinned key", {}, false},
      {"checked an hour ago", {}, true, [&](AutoState& s) { s.LastCheck = now.Add(-hours(1)); }},
  };
  auto base = vars;
  for (const auto& c : cases) {
    fs::remove(StatePath());
    // Drops the variable added by the row before.
    vars = base;
    for (const auto& [k, v] : c.vars) vars[k] = v;
    Env();
    // Refers to the loop's c, so it is replaced after the loop before the starter is called again.
    Ops().has_pinned_key = [&] { return c.key; };
    AutoState s;
    if (c.state) {
      c.state(s);
      Save(s);
    }
    MaybeStartAutoUpdate();
    EXPECT_TRUE(started.empty()) << c.name;
    // An untouched LastAttempt shows that the starter stopped before recording an attempt.
    EXPECT_EQ(State().LastAttempt, lib::Time()) << c.name;
  }
  // A state that cannot be saved cannot hold the next command back: nothing starts.
  vars = base;
  Env();
  Ops().has_pinned_key = [] { return true; };
  fs::remove(StatePath());
  // A directory in place of the state file makes the save fail, even for root.
  fs::create_directories(StatePath());
  MaybeStartAutoUpdate();
  EXPECT_TRUE(started.empty());
  // Works because the directory is empty.
  fs::remove(StatePath());
  // Switched off in the settings file.
  vars = base;
  Env();
  Ops().has_pinned_key = [] { return true; };
  fs::create_directories(dir.path() / ".tessarin");
  // The fixture's home is dir, so this is the user's settings file.
  std::ofstream(dir.path() / ".tessarin/config.yaml") << "update: {auto: false}\n";
  MaybeStartAutoUpdate();
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(AutoUpdateEnabled().reason, "update.auto: false in ~/.tessarin/config.yaml");
  // An unclosed list is not valid YAML. The switch must then read as off and name the file, so the
  // user can see why.
  std::ofstream(dir.path() / ".tessarin/config.yaml") << "update: [\n";
  AutoSwitch broken = AutoUpdateEnabled();
  EXPECT_FALSE(broken.on);
  EXPECT_TRUE(broken.reason.starts_with(dir.str() + "/.tessarin/config.yaml could not be read: ")) << broken.reason;
}

TEST_F(AutoRun, InstalledNoticeShowsOnceForTheRunningVersion) {
  AutoState s;
  s.InstalledFrom = "1.2.2";
  // Stored with a leading v while the running version has none; the comparison must ignore that,
  // and the text shows it as stored.
  s.InstalledTo = "v1.2.4";
  s.InstalledAt = now;
  s.LatestVerified = "1.2.4";
  Save(s);
  EXPECT_EQ(AutoUpdateNotice(), "");  // 1.2.3 runs: the notice waits
  EXPECT_EQ(State().InstalledTo, "v1.2.4");
  Ops().version = [] { return std::string("1.2.4"); };
  EXPECT_EQ(AutoUpdateNotice(),
            "✓ tessarin updated itself from 1.2.2 to v1.2.4 · tessarin update auto off to stop, tessarin update --rollback "
            "to go back");
  AutoState after = State();
  EXPECT_EQ(after.InstalledFrom, "");
  EXPECT_EQ(after.InstalledTo, "");
  EXPECT_EQ(after.InstalledAt, lib::Time());
  // Only the three installed fields are cleared; what is known about releases stays.
  EXPECT_EQ(after.LatestVerified, "1.2.4");
  // The same version is still running, but the notice has been used up.
  EXPECT_EQ(AutoUpdateNotice(), "");
}

TEST_F(AutoRun, OrganisationMinimumNotice) {
  EXPECT_EQ(OrgMinimumNotice("tessarin update"), "");
  minimum = "1.3.0";
  // With no verified release on record, the given command is shown.
  EXPECT_EQ(OrgMinimumNotice("brew upgrade tessarin"),
            "↑ your organization asks for tessarin 1.3.0 or newer (you have 1.2.3) · brew upgrade tessarin");
  AutoState s;
  // The newest verified release, 1.2.9, is below 1.3.0, so no command could satisfy the minimum
  // and the advice gives way to another ending.
  s.LatestVerified = "1.2.9";
  Save(s);
  EXPECT_EQ(OrgMinimumNotice("tessarin update"),
            "↑ your organization asks for tessarin 1.3.0 or newer (you have 1.2.3); no release meets it yet");
  // Equal to the running version, which is enough.
  minimum = "1.2.3";
  EXPECT_EQ(OrgMinimumNotice("tessarin update"), "");
}

TEST_F(AutoRun, NoticesAfterACommand) {
  lib::StringWriter out, err;
  // SetCurrent hands back the previous interface, which is kept so the end of the test can restore
  // it.
  auto saved_ui = ui::SetCurrent(std::make_unique<ui::UI>(out, err, true, false, false));
  Manifest newer;
  newer.Version = "1.9.0";
  ASSERT_FALSE(WriteCache(CachePath(), "https://h/latest/manifest.json", newer));
  AutoState s;
  s.InstalledFrom = "1.2.2";
  s.InstalledTo = "1.2.3";
  Save(s);
  minimum = "1.5.0";
  MaybeNotifyUpdate("version");
  std::string text = err.str();
  EXPECT_NE(text.find("✓ tessarin updated itself from 1.2.2 to 1.2.3"), std::string::npos) << text;
  EXPECT_NE(text.find("↑ your organization asks for tessarin 1.5.0 or newer"), std::string::npos) << text;
  EXPECT_EQ(text.find("available"), std::string::npos) << text;  // the minimum's notice stands alone
  // The call that prints the notices also starts the background run.
  EXPECT_EQ(started.size(), 1u);

  // Without a minimum the available-update line follows; in quiet mode nothing is
  // printed, yet the installed notice is consumed.
  minimum.clear();
  MaybeNotifyUpdate("version");
  // err still holds the text of the first call, but that was shown above not to contain
  // "available", so a match must come from the second.
  EXPECT_NE(err.str().find("↑ 1.9.0 available · tessarin update  (you have 1.2.3)"), std::string::npos) << err.str();
  // The first call cleared the installed fields on disk, so they are saved again for the quiet
  // case.
  s.InstalledTo = "1.2.3";
  Save(s);
  lib::StringWriter qout, qerr;
  ui::SetCurrent(std::make_unique<ui::UI>(qout, qerr, true, true, false));
  MaybeNotifyUpdate("auto");
  EXPECT_EQ(qerr.str(), "");
  EXPECT_EQ(State().InstalledTo, "");
  // Done while the local writers still exist, so the current interface never refers to destroyed
  // ones.
  ui::SetCurrent(std::move(saved_ui));
}

TEST(AutoProbe, DirWritableLeavesNothingBehind) {
  lib::testing::TempDir dir{"tessarin-probe"};
  EXPECT_TRUE(DirWritable(dir.str() + "/tessarin"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The directory does not exist, so the probe file cannot be created; the probe does not create
  // directories.
  EXPECT_FALSE(DirWritable(dir.str() + "/missing/tessarin"));
}

TEST(AutoSelfCheck, RunsTheStagedExecutableInSelfCheckMode) {
  lib::testing::TempDir dir{"tessarin-selfcheck"};
  // Writes an executable shell script and returns its absolute path, which the self-check needs
  // because the child changes directory first.
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = dir.str() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  // The environment a staged executable must see, and nothing on its standard input.
  std::string good = script("good",
                            "[ \"$TESSARIN_SELF_CHECK\" = 1 ] && [ \"$TESSARIN_NO_UPDATE_CHECK\" = 1 ] && "
                            "[ \"$TESSARIN_NO_AUTO_UPDATE\" = 1 ] && [ $# = 0 ] || exit 9\n"
                            "cat >/dev/null\n"
                            "echo '{\"commit\":\"abc\",\"version\":\"v1.2.4\"}'");
  // An empty error is a pass. The script's cat returns only because standard input is at its end,
  // and the reported "v1.2.4" has to match "1.2.4".
  EXPECT_FALSE(SelfCheck({}, good, "1.2.4"));
  // Here the executable did run, so each failure is a verdict on the release and must not match
  // ErrCheckCouldNotRun.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"echo '{\"version\":\"9.9.9\",\"commit\":\"x\"}'", "it reports version \"9.9.9\", want \"1.2.4\""},
      {"exit 3", "it exited with an error: exit status 3"},
      {"kill -9 $$", "it exited with an error: signal: killed"},
      {"echo 'tessarin 1.2.4'", "tessarin version: unreadable output: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto err = SelfCheck({}, script("case" + std::to_string(n++), c.body), "1.2.4");
    ASSERT_TRUE(err) << c.body;
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_FALSE(err.Matches(ErrCheckCouldNotRun())) << c.body;
  }
  // posix_spawn itself fails for a missing file, so this counts as a check that could not run.
  auto missing = SelfCheck({}, dir.str() + "/none", "1.2.4");
  EXPECT_TRUE(missing.Matches(ErrCheckCouldNotRun())) << missing.Message();
  EXPECT_TRUE(missing.Message().starts_with("the check could not run: ")) << missing.Message();
  // A hang is killed at the limit, with whatever it started.
  std::string pidfile = dir.str() + "/child.pid";
  auto start = std::chrono::steady_clock::now();
  // The shell waits for a background sleep in its own process group, so only a kill of the whole
  // group ends both. The 300 ms limit against a 30-second sleep leaves the 5-second bound plenty
  // of room.
  auto hung = SelfCheckWithin({}, script("hang", "sleep 30 & echo $! > " + pidfile + "\nwait"), "1.2.4",
                              std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(hung.Message(), "the check could not run: timed out");
  EXPECT_TRUE(hung.Matches(ErrCheckCouldNotRun()));
  pid_t sleeper = std::stoi(lib::testing::ReadText(pidfile));
  // Dead, or a zombie waiting for whoever adopted it.
  auto alive = [&] {
    std::string stat = lib::testing::ReadText("/proc/" + std::to_string(sleeper) + "/stat");
    // The state letter follows the process name, which may itself contain parentheses, so the last
    // one is searched for. In "123 (sleep) S" it is at index 10 and the letter at 12.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  // The sleeper is not this process's child and cannot be waited for, so it is polled for up to 50
  // times 20 ms, one second.
  for (int i = 0; i < 50 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive()) << "the hung check's child still runs";

  // One that closes its output and goes on running is held to the same limit.
  std::string quiet_pid = dir.str() + "/quiet.pid";
  start = std::chrono::steady_clock::now();
  // The redirection closes the script's end of the pipe, so the output ends at once and it is the
  // wait for the exit that runs into the limit.
  auto quiet = SelfCheckWithin({}, script("quiet", "echo $$ > " + quiet_pid + "\nexec >/dev/null\nsleep 30"), "1.2.4",
                               std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(quiet.Message(), "the check could not run: timed out");
  // alive captures by reference, so it now looks at this process.
  sleeper = std::stoi(lib::testing::ReadText(quiet_pid));
  // No polling is needed: the script was the direct child, and SelfCheckWithin reaped it before
  // returning.
  EXPECT_FALSE(alive()) << "the silent check still runs";
}

}  // namespace
}  // namespace update
