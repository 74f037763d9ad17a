// The team commands' state changes and documents, guard status, and the background
// sync after a hook.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/guard/guard_team.h"
#include "guard/sync.h"
#include "lib/testutil.h"
#include "proc/proc.h"
#include "ui/doc_testutil.h"

namespace guardcmd {
using namespace cli;
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadText;

// Exercises the team commands, guard status and the background sync against a temporary home
// directory. The TeamCmd fixture replaces the clock, the terminal check and the start of the sync
// child, so that tests can move time and count starts; Status adds identities on top of it. Tests
// usually write a team link, rules or agent settings to disk, call one function, then check the
// files or the rendered text. The replaced functions are process-wide state, so whatever a test
// changes beyond what the fixture restores it must put back itself.
lib::Time At(const char* text) { return *lib::ParseRFC3339(text); }

// Renders blocks as plain text without escape sequences, so the tests can search for whole
// phrases.
std::string Text(const std::vector<ui::Block>& blocks) {
  ui::Doc doc;
  doc.blocks = blocks;
  return lib::testing::WithoutEscapes(ui::testing::Plain(doc));
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next line reads it. Binary mode keeps newlines as given.
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary HOME with the team seams replaced for the test's life.
class TeamCmd : public ::testing::Test {
 protected:
  // Declared first because members are initialised in order and home is built from it.
  lib::testing::TempDir dir;
  std::string home = dir.str();
  // A copy taken at construction, before SetUp replaces the functions, so TearDown can put the
  // earlier ones back.
  guardTeamSeams saved = guardTeamEffects();
  guard::SyncSeams saved_sync = guard::SyncEffects();
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  // The replaced clocks read this member on every call, so assigning to it moves time for the code
  // under test.
  lib::Time now = At("2026-03-10T12:00:00Z");
  int started = 0, updates = 0;

  void SetUp() override {
    // leaveTeam and shareDecisions look the home directory up themselves, unlike joinTeam, which
    // is given it.
    setenv("HOME", home.c_str(), 1);
    guardTeamEffects().human_at_terminal = [] { return true; };
    guardTeamEffects().now = [this] { return now; };
    // Counts starts and reports success without starting a process.
    guardTeamEffects().start_sync = [this] {
      ++started;
      return lib::Error();
    };
    guardTeamEffects().auto_update = [this] { ++updates; };
    // The sync code has a clock of its own. Both must give the same time, or marks written by one
    // would not match checks made through the other.
    guard::SyncEffects().now = [this] { return now; };
  }
  void TearDown() override {
    guardTeamEffects() = saved;
    guard::SyncEffects() = saved_sync;
    setenv("HOME", saved_home.c_str(), 1);
  }
  // A link that has never synced: LastSync stays zero, and the join time lies before the fixture's
  // clock.
  guard::TeamConfig Member() {
    guard::TeamConfig t;
    t.Org = "org_1";
    t.API = "https://velmora.example/velmora";
    t.JoinedAt = At("2026-03-01T00:00:00Z");
    return t;
  }
};

// Follows the saved mark through starts at 12:00, 12:15 and 12:30, the last of which fails.
TEST_F(TeamCmd, BackgroundSyncStartsAtMostOnceIn15Minutes) {
  maybeBackgroundSync(home);
  EXPECT_EQ(started, 0);  // not in a team
  EXPECT_EQ(updates, 1);  // the update check runs whatever the team state

  ASSERT_FALSE(guard::SaveTeam(home, Member()));  // never synced: due at once
  maybeBackgroundSync(home);
  EXPECT_EQ(started, 1);
  // The mark is on disk although the fake child did no work, so it is the parent that writes it.
  EXPECT_EQ(guard::LoadTeam(home)->LastSync, now);
  // At 12:14 only 14 minutes have passed and nothing starts. At 12:15 the gap is exactly 15
  // minutes, which already counts as due.
  now = now.Add(std::chrono::minutes(14));
  maybeBackgroundSync(home);
  EXPECT_EQ(started, 1);
  now = now.Add(std::chrono::minutes(1));
  maybeBackgroundSync(home);
  EXPECT_EQ(started, 2);

  // A child that cannot start leaves the mark, so hooks do not pile up retries.
  guardTeamEffects().start_sync = [this] {
    // Counted before failing, so the test sees attempts and not just successes.
    ++started;
    return lib::Err("no exec");
  };
  // At 12:30 the first call tries, fails and leaves the mark; the second finds that mark fresh and
  // does nothing. The count is therefore 3, not 4.
  now = now.Add(std::chrono::minutes(15));
  maybeBackgroundSync(home);
  maybeBackgroundSync(home);
  EXPECT_EQ(started, 3);
  EXPECT_EQ(guard::LoadTeam(home)->LastSync, now);
}

TEST_F(TeamCmd, TheRealStartRunsThisExecutableDetachedWithQuietSync) {
  // The fixture does not cover the process functions, so this test saves and restores them.
  proc::ExecutableFunc saved_exe = proc::ExecutableLookup();
  proc::SpawnFunc saved_spawn = proc::Spawner();
  std::vector<proc::Child> spawned;
  proc::ExecutableLookup() = [] { return lib::Result<std::string>("/opt/t/tessarin"); };
  // Records the request and returns a made-up process id, so nothing is run.
  proc::Spawner() = [&](const proc::Child& c) -> lib::Result<pid_t> {
    spawned.push_back(c);
    return 4242;
  };
  // Replaces the fixture's counting start_sync with the real one; TearDown undoes that.
  EnableBackgroundSync();
  lib::Error err = guardTeamEffects().start_sync();
  // Restored before the first ASSERT, because a failing ASSERT leaves the test body at once and
  // would skip these lines.
  proc::ExecutableLookup() = saved_exe;
  proc::Spawner() = saved_spawn;
  ASSERT_FALSE(err);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].path, "/opt/t/tessarin");
  // By convention the first argument is the program's own path, so it appears here as well as in
  // path.
  EXPECT_EQ(spawned[0].args, (std::vector<std::string>{"/opt/t/tessarin", "guard", "sync", "--quiet"}));
  // A session of its own separates the child from the terminal of the hook that started it.
  EXPECT_TRUE(spawned[0].new_session);
  EXPECT_EQ(spawned[0].stdin_fd, -1);
  EXPECT_EQ(spawned[0].stdout_fd, -1);
}

// The organisation is given, so no user lookup happens and the base check is the first thing that
// can fail.
TEST_F(TeamCmd, JoinRefusesAnInsecureBaseBeforeWritingAnything) {
  auto r = joinTeam({}, home, "org_1", "http://velmora.example.com/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("http://velmora.example.com/"), std::string::npos);
  // No team file shows that the base was checked before the link was saved.
  EXPECT_FALSE(fs::exists(guard::TeamPath(home)));
}

TEST_F(TeamCmd, JoinWithoutOrgNeedsTheSignInsOrganisation) {
  // The lookup succeeds but names no organisation, which joinTeam must treat like a failed lookup.
  guardTeamEffects().user_info = [](std::stop_token) -> lib::Result<auth::UserInfo> { return auth::UserInfo{}; };
  auto r = joinTeam({}, home, "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not tell which organization you belong to; run tessarin login or pass --org");
  // Even the guard directory is missing, so the refusal came before any write.
  EXPECT_FALSE(fs::exists(guard::GuardDir(home)));
}

TEST_F(TeamCmd, RejoiningKeepsVersionsAndRulesAnotherOrgDropsThem) {
  // Makes every authenticated call fail without using the network. Each join below then returns an
  // error, yet its link is already saved and can be checked.
  guard::SyncEffects().authenticated = [](std::stop_token, const std::function<lib::Error(const std::string&)>&) {
    return lib::Err("offline");
  };
  guard::TeamConfig t = Member();
  // Still an https address, as joinTeam must accept the base to get as far as the failing sync.
  t.API = "https://127.0.0.1:1/velmora";
  t.PolicyVersion = 3;
  t.RejectedPolicyVersion = 4;
  // Switched on so that the check after rejoining can show it being reset.
  t.ShareDecisions = true;
  ASSERT_FALSE(guard::SaveTeam(home, t));
  ASSERT_FALSE(guard::SaveOrgRules(home, "rules: []\n"));

  auto same = joinTeam({}, home, "org_1", t.API);
  // A false result holds an error; here that is expected, and its text shows that only the sync
  // part failed.
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(), "joined, but the first sync failed: fetch policy: offline");
  auto joined = guard::LoadTeam(home);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->PolicyVersion, 3);
  EXPECT_EQ(joined->RejectedPolicyVersion, 4);
  EXPECT_EQ(joined->JoinedAt, t.JoinedAt);
  // Sharing is not carried over, unlike the versions and the join time: rejoining builds a new
  // link, and consent to share has to be given again.
  EXPECT_FALSE(joined->ShareDecisions);
  EXPECT_TRUE(fs::exists(guard::OrgRulesPath(home)));

  // The link on disk names org_1, so this counts as a change of organisation. It fails at the sync
  // too, after the rules file and versions have been dropped.
  ASSERT_FALSE(joinTeam({}, home, "org_2", t.API));
  joined = guard::LoadTeam(home);
  EXPECT_EQ(joined->Org, "org_2");
  EXPECT_EQ(joined->PolicyVersion, 0);
  EXPECT_EQ(joined->JoinedAt, now);
  EXPECT_FALSE(fs::exists(guard::OrgRulesPath(home)));
}

TEST_F(TeamCmd, DecisionsSharedOnlyFromTheMomentTheyAreTurnedOn) {
  lib::StringWriter w;
  // The fixture reports a person at the terminal, so the missing team link is what stops this
  // call.
  EXPECT_EQ(shareDecisions(w, true).Message(), "not in a team (tessarin guard team join)");
  ASSERT_FALSE(guard::SaveTeam(home, Member()));
  // A lib::Error is false when there is no error, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(shareDecisions(w, true));
  // The new link has no mark yet, so turning sharing on sets it to 12:00.
  EXPECT_EQ(guard::LoadTeam(home)->DecisionsSentThrough, now);
  ASSERT_FALSE(shareDecisions(w, false));
  now = now.Add(std::chrono::hours(3));
  // Sharing was off from 12:00 to 15:00, and turning it on again moves the mark to 15:00.
  ASSERT_FALSE(shareDecisions(w, true));
  // What happened while sharing was off is not sent later.
  EXPECT_EQ(guard::LoadTeam(home)->DecisionsSentThrough, now);
  now = now.Add(std::chrono::hours(1));
  ASSERT_FALSE(shareDecisions(w, true));  // already on: the mark stays
  // The clock now shows 16:00; one hour less is the 15:00 mark set before.
  EXPECT_EQ(guard::LoadTeam(home)->DecisionsSentThrough, now.Add(-std::chrono::hours(1)));
  // The writer collects the output of all the calls above, so both messages can be looked for at
  // the end.
  EXPECT_NE(w.str().find("Guard decisions will be shared"), std::string::npos);
  EXPECT_NE(w.str().find("Guard decisions are no longer shared"), std::string::npos);

  guardTeamEffects().human_at_terminal = [] { return false; };
  lib::Error refused = shareDecisions(w, false);
  EXPECT_EQ(refused.Message(), "KQ-GUARD-HUMAN: Only you can change what the guard enforces.");
  // The refused call asked for off. Sharing is still on, so the refusal came before anything was
  // saved.
  EXPECT_TRUE(guard::LoadTeam(home)->ShareDecisions);
}

TEST_F(TeamCmd, LeaveRemovesTheTeamFilesOnly) {
  ASSERT_FALSE(guard::SaveTeam(home, Member()));
  ASSERT_FALSE(guard::SaveOrgRules(home, "rules: []\n"));
  // The user's own rules live in the same directory as the team files and must survive leaving.
  Write(guard::GuardDir(home) + "/rules.yaml", "rules: []\n");
  lib::StringWriter w;
  ASSERT_FALSE(leaveTeam(w));
  EXPECT_FALSE(fs::exists(guard::TeamPath(home)));
  EXPECT_FALSE(fs::exists(guard::OrgRulesPath(home)));
  EXPECT_TRUE(fs::exists(guard::GuardDir(home) + "/rules.yaml"));
  // The link is already gone this time, and leaveTeam accepts that.
  ASSERT_FALSE(leaveTeam(w));  // outside a team too
  EXPECT_NE(w.str().find("Left the team"), std::string::npos);
}

TEST(TeamStatusJSON, ZeroOutsideATeam) {
  guard::TeamConfig t;
  // A leftover name that must not appear while in_team is false. The second half uses the same
  // record with in_team true, where it must.
  t.Org = "stale";
  EXPECT_EQ(lib::json::Dump(buildGuardTeamStatusJSON(false, t)),
            R"({"in_team":false,"org":"","policy_version":0,"last_sync":"","last_error":"","share_decisions":false})");
  t.PolicyVersion = 3;
  // Has an offset and half a second, to show that the output is converted to UTC and cut to whole
  // seconds.
  t.LastSync = At("2026-03-10T12:00:00.5+01:00");
  t.ShareDecisions = true;
  EXPECT_EQ(lib::json::Dump(buildGuardTeamStatusJSON(true, t)),
            R"({"in_team":true,"org":"stale","policy_version":3,"last_sync":"2026-03-10T11:00:00Z","last_error":"",)"
            R"("share_decisions":true})");
}

TEST(TeamLinkDoc, RejectedPolicyAndSignIn) {
  const char* old_tz = getenv("TZ");
  // Copied at once, because the setenv call below may invalidate the pointer from getenv. After
  // that, old_tz is only tested for null.
  std::string saved_tz = old_tz ? old_tz : "";
  // The document prints local time, so the zone has to be fixed for 09:05 to come out on any
  // machine.
  setenv("TZ", "UTC", 1);
  // Makes the C library read the changed TZ; the same is needed after it is put back.
  tzset();
  guard::TeamConfig t;
  t.Org = "org_1";
  t.PolicyVersion = 6;
  t.RejectedPolicyVersion = 7;
  t.LastSync = At("2026-03-10T09:05:00Z");
  std::string text = Text(teamLinkDoc(true, t));
  EXPECT_NE(text.find("In team org_1"), std::string::npos) << text;
  EXPECT_NE(text.find("policy v6 · last sync 2026-03-10 09:05"), std::string::npos) << text;
  EXPECT_NE(text.find("v7 is rejected (this CLI cannot load it); still enforcing v6"), std::string::npos) << text;
  // A rejected policy alone is not cured by signing in, so no login hint is shown.
  EXPECT_EQ(text.find("Fix"), std::string::npos) << text;
  // From here the sign-in has failed, which brings up the login command.
  t.AuthFailed = true;
  t.ShareDecisions = true;
  text = Text(teamLinkDoc(true, t));
  EXPECT_NE(text.find("TESSARIN_AGENT=0 tessarin login"), std::string::npos) << text;
  EXPECT_NE(text.find("shared with Velmora"), std::string::npos) << text;
  EXPECT_NE(Text(teamLinkDoc(false, t)).find("Not in a team"), std::string::npos);
  // An unset TZ differs from an empty one, so a variable that was missing before is removed rather
  // than set to "".
  if (old_tz) setenv("TZ", saved_tz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// Checks both sides of each change of unit.
TEST(AgoString, Boundaries) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Values are cut, not rounded: 59 minutes 59 seconds is still "59m ago". Hours run up to 47, and
  // days start at 48 hours. A negative time, from a mark ahead of the clock, reads as "just now".
  for (const Case& c : std::vector<Case>{{seconds(-5), "just now"},
                                         {seconds(59), "just now"},
                                         {seconds(60), "1m ago"},
                                         {minutes(60) - seconds(1), "59m ago"},
                                         {hours(1), "1h ago"},
                                         {hours(48) - seconds(1), "47h ago"},
                                         {hours(48), "2d ago"}}) {
    EXPECT_EQ(agoString(c.d), c.want) << c.d.count();
  }
}

class Status : public TeamCmd {
 protected:
  // In field order: the user, an active session, "file" as the source, and no error.
  localIdentityResult signed_in{auth::UserInfo{.ID = "u1", .Email = "dev@example.com", .OrgID = "org_1"}, true, "file",
                                {}};
  identityFunc As(localIdentityResult id) {
    // Captures a copy, so the returned function stays valid after the argument is gone. As({})
    // stands for nobody signed in.
    return [id] { return id; };
  }
};

TEST_F(Status, SignInTeamAndPendingCounts) {
  guardStatusJSON out = buildGuardStatus(home, now, As({}));
  EXPECT_FALSE(out.needs_login);  // outside a team nothing is needed
  std::string text = Text(teamStatusDoc(now, out));
  // Compares positions: the sign-in hint has to come before the join hint.
  EXPECT_LT(text.find("TESSARIN_AGENT=0 tessarin login"), text.find("tessarin guard team join")) << text;

  guard::TeamConfig t = Member();
  t.LastSync = At("2026-03-10T11:00:00Z");
  ASSERT_FALSE(guard::SaveTeam(home, t));
  Write(guard::GuardDir(home) + "/events.jsonl",
        R"({"ts":"2026-03-10T10:00:00Z","ev":"pre","rules":["r1","r2"],"verdict":"ask","tool_use_id":"t"})" "\n"
        R"({"ts":"2026-03-10T10:00:01Z","ev":"post","tool_use_id":"t"})" "\n"
        R"({"ts":"2026-03-10T11:30:00Z","ev":"pre","remembered":["r1"]})" "\n"
        R"({"ts":"2026-03-10T11:30:00Z","ev":"pre","rules":["r3"],"verdict":"deny"})" "\n");
  // The last sync stands in for a missing last success: only what came after it counts.
  out = buildGuardStatus(home, now, As(signed_in));
  // Shown as a success because the link has a sync time and no error.
  EXPECT_EQ(out.last_success, "2026-03-10T11:00:00Z");
  // Only the denied r3 counts. The ask lies before 11:00, and the remembered r1 is not counted
  // although it is later.
  EXPECT_EQ(out.pending_counts, 1);
  EXPECT_FALSE(out.needs_login);
  // The JSON keys differ from the field names, such as last_successful_sync for last_success, and
  // an empty last_error is left out.
  EXPECT_EQ(lib::json::Dump(ToJSON(out)),
            R"({"signed_in":true,"credentials_from":"file","email":"dev@example.com","user_id":"u1",)"
            R"("account_org":"org_1","in_team":true,"org":"org_1","last_successful_sync":"2026-03-10T11:00:00Z",)"
            R"("last_sync_attempt":"2026-03-10T11:00:00Z","needs_login":false,"pending_counts":1,"hosts":[]})");

  // With an error the attempt is no success; the window then starts at the upload window.
  t.LastError = "POST /v1/guard/counts: 500 busy";
  ASSERT_FALSE(guard::SaveTeam(home, t));
  out = buildGuardStatus(home, now, As({}));
  EXPECT_EQ(out.last_success, "");
  // The ask names two rules, and the post line with the same tool_use_id counts both again as
  // approved: 2 + 2 + 1 = 5.
  EXPECT_EQ(out.pending_counts, 5);  // asked 2, approved 2, stopped 1; remembered left out
  // Nobody is signed in, as at the start of the test, but now there is a team that needs the
  // sign-in.
  EXPECT_TRUE(out.needs_login);
  text = Text(teamStatusDoc(now, out));
  EXPECT_NE(text.find("never synced successfully"), std::string::npos) << text;
  EXPECT_NE(text.find("5 rule firing(s) not yet reported"), std::string::npos) << text;
  EXPECT_NE(text.find("in Claude Code, prefix it with !"), std::string::npos) << text;

  out = buildGuardStatus(home, now, As(signed_in));
  text = Text(teamStatusDoc(now, out));
  EXPECT_NE(text.find("dev@example.com · org_1 · from file"), std::string::npos) << text;
}

TEST_F(Status, HostsFromTheAgentsSettingsFiles) {
  std::string exe = home + "/bin/tessarin";
  // An empty file is enough here, since the check is whether the path in the hook command exists.
  Write(exe, "");
  Write(home + "/.claude/settings.json",
        R"({"hooks":{"PreToolUse":[{"hooks":[{"command":")" + exe + R"( guard hook"}]}]}})");
  // The hook is set only for sessionStart, which shows an intent to use the guard but does not
  // count as installed.
  Write(home + "/.cursor/hooks.json", R"({"hooks":{"sessionStart":[{"command":"x guard hook --host cursor"}]}})");
  std::string project = home + "/work/repo";
  fs::create_directories(project + "/.git");
  Write(project + "/.factory/settings.json",
        R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"/gone/tessarin guard hook --host droid"}]}]}})");
  // A second Claude settings file whose executable is missing, while the one in the home directory
  // points at a file that exists.
  Write(project + "/.claude/settings.local.json",
        R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"/gone/tessarin guard hook"}]}]}})");
  // Moves the machine-wide paths into the temporary directory, so settings on the machine running
  // the test cannot change the result.
  guardStatusMachineFiles().cursor_hooks = home + "/etc/cursor/hooks.json";
  guardStatusMachineFiles().factory_settings = home + "/etc/factory/settings.json";

  auto hosts = buildHostStatus(home, project);
  ASSERT_EQ(hosts.size(), 3u);
  const hostStatusJSON& claude = hosts[0];
  EXPECT_TRUE(claude.installed);
  EXPECT_EQ(claude.locations, (std::vector<std::string>{home + "/.claude/settings.json",
                                                        project + "/.claude/settings.local.json"}));
  EXPECT_EQ(claude.enforcement, "enforces");
  ASSERT_EQ(claude.gaps.size(), 4u);
  EXPECT_TRUE(claude.gaps[0].starts_with("prompts are not checked for secrets"));
  // The missing executable comes last, after three other gaps. The existing one in the home
  // settings adds none.
  EXPECT_TRUE(claude.gaps[3].starts_with("the hook runs /gone/tessarin, which no longer exists")) << claude.gaps[3];

  const hostStatusJSON& cursor = hosts[1];
  EXPECT_FALSE(cursor.installed);
  EXPECT_TRUE(cursor.intent);
  EXPECT_EQ(cursor.enforcement, "none");
  EXPECT_EQ(cursor.gaps.size(), 3u);  // the fixed ones only

  const hostStatusJSON& droid = hosts[2];
  EXPECT_TRUE(droid.installed);
  EXPECT_EQ(droid.locations, std::vector<std::string>{project + "/.factory/settings.json"});
  // Searched for by its full text, so the test does not depend on where it stands in the list.
  EXPECT_NE(std::find(droid.gaps.begin(), droid.gaps.end(),
                      "an approved read of a secret file is asked about again: run tessarin guard install --host "
                      "droid --write again to fix it"),
            droid.gaps.end());

  // An ask rule on reads is stop-only on Cursor: installed there, the agent is partial.
  Write(home + "/.tessarin/guard/rules.yaml",
        "rules:\n  - id: ask.reads\n    action: file.read\n    verdict: ask\n    say: careful\n");
  // Installs the Cursor hook for a real check this time, through the machine-wide file set above.
  Write(home + "/etc/cursor/hooks.json",
        R"({"hooks":{"beforeShellExecution":[{"command":"x guard hook --host cursor"}]}})");
  // Assigning replaces the vector's elements, so the claude, cursor and droid references must not
  // be used after this line.
  hosts = buildHostStatus(home, project);
  EXPECT_EQ(hosts[1].enforcement, "partial");
  ASSERT_EQ(hosts[1].rules.size(), 1u);
  EXPECT_EQ(hosts[1].rules[0].rule, "ask.reads");
  guardStatusJSON s;
  s.hosts = hosts;
  std::string text = Text(hostStatusDoc(s));
  EXPECT_NE(text.find("stop-only ask.reads — Cursor cannot ask in beforeReadFile"), std::string::npos) << text;
  EXPECT_NE(text.find("not seen the hook runs /gone/tessarin"), std::string::npos) << text;
  // The fixture does not save these paths, so the test puts the defaults back itself.
  guardStatusMachineFiles() = machineFiles{};
}

// Four paths go in and two gaps come out: one missing executable shared by two files, and one
// versioned path.
TEST_F(Status, OneGapPerMissingExecutableAndVersionedPaths) {
  Write(home + "/a.json", R"({"command":"/gone/t guard hook"})");
  // The same executable as in a.json with other arguments; gaps are counted by executable, so this
  // adds none.
  Write(home + "/b.json", R"({"command":"/gone/t guard hook --host droid"})");
  std::string cellar = home + "/linuxbrew/Cellar/tessarin/1.0/bin/tessarin";
  // The file exists, so the gap reported for it comes from the version in its path and not from a
  // missing file.
  Write(cellar, "");
  Write(home + "/c.json", R"({"command":")" + cellar + R"( guard hook"})");
  // The last settings file does not exist; it is passed over without an error or a gap.
  auto gaps = hookBinaryGaps({home + "/a.json", home + "/b.json", home + "/c.json", home + "/missing.json"});
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_NE(gaps[1].find("a versioned path the next upgrade removes"), std::string::npos);
}

}  // namespace
}  // namespace guardcmd
