// The guard team commands, guard sync and guard status through the program, against a
// local fake of the Velmora guard API. Commands that only a person may run go through a
// pseudo-terminal (script from util-linux).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include "harness.h"
#include "httpc/testing/fake_platform.h"
#include "lib/json.h"
#include "lib/testutil.h"

namespace {

namespace fs = std::filesystem;
using httpc::testing::FakePlatform;
using httpc::testing::MakeJWT;
using httpc::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

using e2e::Read;

// Makes s one word for a POSIX shell, where nothing between single quotes is special. A single
// quote cannot be escaped inside them, so each one closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Compared byte for byte with the installed org-rules.yaml, and its rule id is looked for in the
// output of guard rules, so a change here has to be carried into those checks.
const std::string kTeamRules = "rules:\n  - id: org.no-force\n    action: git.push\n    verdict: deny\n    say: no force\n";

// Members are initialised in the order they are declared: home needs tmp, guard needs home and api
// needs fake, so they cannot be reordered. Each test gets a fresh home and fake, hence no team and
// an empty request log.
class GuardTeam : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path guard = home / ".tessarin/guard";
  FakePlatform fake;
  // The /velmora/ prefix has to agree with the path that Policy scripts: this base plus
  // v1/guard/policy is what the program fetches.
  std::string api = fake.URL() + "/velmora/";

  // Entries in extra are assigned last, so a test can replace a default as well as add a variable.
  // The API address keeps sign-in on the fake.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  e2e::Result Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    e2e::Options o;
    o.env = Env(std::move(env));
    return e2e::Run(home, args, o);
  }
  // The program with standard input on a terminal, as a person runs it.
  e2e::Result RunAtTerminal(const std::vector<std::string>& args) {
    std::string cmd = Quote(e2e::Binary());
    for (const std::string& a : args) cmd += " " + Quote(a);
    e2e::Options o;
    o.env = Env();
    // With -c, script runs the command on a pseudo-terminal; -e passes on its exit status, which
    // the exit code checks rely on; -q drops script's own messages; /dev/null takes the
    // typescript. The terminal merges both output streams, so callers look for error text in out.
    return e2e::RunProgram("script", home, {"-qec", cmd, "/dev/null"}, o);
  }
  void SignIn() {
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The claims name org_1, the organization that Join passes to --org, and the issue time is the
    // present moment.
    std::string token = MakeJWT(R"({"sub":"u1","email":"dev@example.com","org_id":"org_1","iat":)" +
                                std::to_string(now) + "}");
    auto r = Run({"login", "--ci-token", token});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // The YAML travels as a string inside the JSON answer, beside its version. Calling this again
  // after Join makes the next fetch bring a different policy.
  void Policy(int version, const std::string& yaml) {
    lib::json::Value v = lib::json::Value::object();
    v["rules_yaml"] = yaml;
    v["version"] = version;
    fake.Script("GET", "/velmora/v1/guard/policy", Reply(200, lib::json::Dump(v)));
  }
  // Reads the file anew on each call, so it shows what the latest program run left on disk.
  lib::json::Value Team() { return e2e::ParseJSON(Read(guard / "team.json")); }
  // The policy is scripted before the command runs because joining fetches it at once. That leaves
  // one policy request in the fake's log, which later counts include. A failed ASSERT here ends
  // only this helper, not the test that called it.
  void Join() {
    SignIn();
    Policy(3, kTeamRules);
    auto r = RunAtTerminal({"guard", "team", "join", "--org", "org_1", "--api", api});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_THAT(r.out, HasSubstr("Team policy v3 in force; counts shared"));
  }
  // Names of staged policy files left in the guard folder. The iterator throws when the folder
  // does not exist, so call this after Join.
  std::vector<std::string> Staged() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(guard)) {
      if (e.path().filename().string().starts_with(".org-rules-")) out.push_back(e.path().filename());
    }
    return out;
  }
};

TEST_F(GuardTeam, OutsideATeam) {
  auto sync = Run({"guard", "sync"});
  EXPECT_EQ(sync.exit_code, 1);
  EXPECT_THAT(sync.err, HasSubstr("not in a team (tessarin guard team join)"));
  // The same condition that gives exit code 1 above is silent and successful with --quiet.
  auto quiet = Run({"guard", "sync", "--quiet"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");

  auto status = Run({"guard", "team", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // Parsing and dumping again evens out the whitespace. Outside a team every field is still
  // present, with an empty, zero or false value.
  EXPECT_EQ(lib::json::Dump(e2e::ParseJSON(status.out)),
            R"({"in_team":false,"org":"","policy_version":0,"last_sync":"","last_error":"","share_decisions":false})");

  auto all = Run({"guard", "status", "--json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  lib::json::Value v = e2e::ParseJSON(all.out);
  ASSERT_EQ(v["hosts"].size(), 3u);
  std::vector<std::string> ids;
  for (const auto& h : v["hosts"]) {
    ids.push_back(h["host"]);
    EXPECT_EQ(lib::json::Dump(h["locations"]), "[]");
    EXPECT_EQ(h["enforcement"], "none");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "cursor", "droid"}));
  // Placed after sync and both status commands: without a team none of them may contact the
  // server.
  EXPECT_TRUE(fake.Requests().empty());

  // Leaving without having joined succeeds, so the command can be repeated.
  auto leave = RunAtTerminal({"guard", "team", "leave"});
  EXPECT_EQ(leave.exit_code, 0) << leave.out;
  EXPECT_THAT(leave.out, HasSubstr("Left the team"));
}

TEST_F(GuardTeam, JoinInstallsThePolicyAndSyncKeepsItWhenTheNextDoesNotLoad) {
  Join();
  EXPECT_EQ(Read(guard / "org-rules.yaml"), kTeamRules);
  auto got = fake.Requests("GET", "/velmora/v1/guard/policy");
  // Joining fetches the policy itself, exactly once.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].Header("Authorization"), ::testing::StartsWith("Bearer "));
  EXPECT_EQ(got[0].Header("X-Org-ID"), "org_1");
  EXPECT_EQ(got[0].Header("Content-Type"), "");
  EXPECT_EQ(Team()["policy_version"], 3);

  auto rules = Run({"guard", "rules", "--json"});
  ASSERT_EQ(rules.exit_code, 0) << rules.err;
  EXPECT_THAT(rules.out, HasSubstr("org.no-force"));

  // Version 4 is served with a 200 but holds a verdict the program does not accept, so the fetch
  // succeeds and the loading fails.
  Policy(4, "rules:\n  - id: broken\n    verdict: maybe\n");
  auto sync = Run({"guard", "sync"});
  EXPECT_EQ(sync.exit_code, 1);
  EXPECT_THAT(sync.err, HasSubstr("team policy v4 does not load: org-rules.yaml: "));
  EXPECT_THAT(sync.err, HasSubstr("still enforcing v3"));
  // A rejected policy must leave the installed file untouched and no staged copy behind.
  EXPECT_EQ(Read(guard / "org-rules.yaml"), kTeamRules);
  EXPECT_TRUE(Staged().empty());
  EXPECT_EQ(Team()["rejected_policy_version"], 4);

  auto text = Run({"guard", "team", "status"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("v4 is rejected (this CLI cannot load it); still enforcing v3"));
}

TEST_F(GuardTeam, A401AsksThePersonToSignIn) {
  Join();
  fake.Script("GET", "/velmora/v1/guard/policy", Reply(401, ""));
  // With --quiet even a failed fetch exits 0, so the failure has to be kept in team.json, where
  // the status command below finds it.
  auto sync = Run({"guard", "sync", "--quiet"});
  EXPECT_EQ(sync.exit_code, 0);
  EXPECT_EQ(sync.out, "");
  EXPECT_EQ(Team()["last_error"], "fetch policy: 401 unauthorized");
  EXPECT_EQ(Team()["auth_failed"], true);

  auto status = Run({"guard", "status", "--json"}, {{"CLAUDECODE", "1"}});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  lib::json::Value v = e2e::ParseJSON(status.out);
  EXPECT_EQ(v["needs_login"], true);
  EXPECT_EQ(v["last_error"], "fetch policy: 401 unauthorized");
}

TEST_F(GuardTeam, AgentsMayLookButNotChange) {
  Join();
  // Each refused command has to leave this file exactly as it was.
  std::string before = Read(guard / "team.json");
  auto join = Run({"guard", "team", "join", "--org", "org_2", "--api", api}, {{"CLAUDECODE", "1"}});
  EXPECT_EQ(join.exit_code, 1);
  EXPECT_THAT(join.out + join.err, HasSubstr("KQ-GUARD-HUMAN"));
  for (const auto& args : std::vector<std::vector<std::string>>{{"guard", "team", "leave"},
                                                                {"guard", "team", "decisions", "on"}}) {
    auto r = Run(args, {{"CLAUDECODE", "1"}});
    EXPECT_EQ(r.exit_code, 1) << args[2];
    EXPECT_THAT(r.out + r.err, HasSubstr("KQ-GUARD-HUMAN"));
  }
  EXPECT_EQ(Read(guard / "team.json"), before);

  auto status = Run({"guard", "team", "status"}, {{"CLAUDECODE", "1"}});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(e2e::ParseJSON(status.out)["org"], "org_1");  // agent mode prints JSON
}

TEST_F(GuardTeam, UsageErrorsComeFirst) {
  // CLAUDECODE would also earn the refusal meant for agents, with exit code 1. Exit code 2 without
  // that text shows that flags are checked first.
  auto json = Run({"guard", "team", "join", "--json"}, {{"CLAUDECODE", "1"}});
  EXPECT_EQ(json.exit_code, 2);
  EXPECT_THAT(json.out + json.err, Not(HasSubstr("KQ-GUARD-HUMAN")));
  // The second case shows that the argument is case-sensitive: ON is not taken for on.
  for (const auto& args : std::vector<std::vector<std::string>>{{"guard", "team", "decisions"},
                                                                {"guard", "team", "decisions", "ON"}}) {
    auto r = RunAtTerminal(args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_THAT(r.out, HasSubstr("decisions takes on or off"));
  }
  // This home is in no team, where a plain sync exits 1, so 2 shows that usage is checked before
  // membership.
  auto sync = Run({"guard", "sync", "--json"});
  EXPECT_EQ(sync.exit_code, 2);
}

TEST_F(GuardTeam, JoinRefusesAnInsecureAPIBase) {
  SignIn();
  auto r = RunAtTerminal({"guard", "team", "join", "--org", "org_1", "--api", "http://velmora.example.com/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("http://velmora.example.com/"));
  // The refusal comes before anything is saved.
  EXPECT_FALSE(fs::exists(guard / "team.json"));
}

TEST_F(GuardTeam, DecisionsOnThenLeave) {
  Join();
  auto on = RunAtTerminal({"guard", "team", "decisions", "on"});
  ASSERT_EQ(on.exit_code, 0) << on.out;
  EXPECT_THAT(on.out, HasSubstr("Guard decisions will be shared"));
  EXPECT_EQ(Team()["share_decisions"], true);

  auto leave = RunAtTerminal({"guard", "team", "leave"});
  ASSERT_EQ(leave.exit_code, 0) << leave.out;
  EXPECT_THAT(leave.out, HasSubstr("your own rules still apply"));
  // Leaving removes the membership and the team's rules together.
  EXPECT_FALSE(fs::exists(guard / "team.json"));
  EXPECT_FALSE(fs::exists(guard / "org-rules.yaml"));
}


// A Claude Code hook payload for one Bash call. The call id follows from the session, so s1 always
// gives t-s1.
std::string BashCall(const std::string& session, const std::string& command) {
  lib::json::Value p = lib::json::Value::object();
  p["hook_event_name"] = "PreToolUse";
  p["session_id"] = session;
  p["tool_name"] = "Bash";
  p["tool_use_id"] = "t-" + session;
  p["permission_mode"] = "default";
  lib::json::Value in = lib::json::Value::object();
  in["command"] = command;
  p["tool_input"] = in;
  return lib::json::Dump(p);
}

TEST_F(GuardTeam, HooksSyncInTheBackgroundAndShowTheTeamNotice) {
  Join();
  auto hook = [&](const std::string& session) {
    e2e::Options o;
    o.env = Env();
    o.stdin_text = BashCall(session, "ls");
    auto r = e2e::Run(home, {"guard", "hook"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  };
  // Counts from the start of the test, so the request made by Join is the first.
  auto policy_gets = [&] { return fake.Requests("GET", "/velmora/v1/guard/policy").size(); };
  // Polls for at most 100 times 50 ms, about 5 s, and returns the final count so that a failure
  // shows the real number.
  auto wait_for_gets = [&](std::size_t n) {
    for (int i = 0; i < 100 && policy_gets() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return policy_gets();
  };

  // A cleared mark makes the next hook stamp it and start one sync of its own.
  lib::json::Value t = Team();
  // Only the mark changes; the other fields go back as they were read, which keeps the membership
  // intact.
  t["last_sync"] = "0001-01-01T00:00:00Z";
  std::ofstream(guard / "team.json", std::ios::trunc) << lib::json::Dump(t);
  // Must be scripted before the hook runs, or its background sync could still fetch v3.
  Policy(4, "rules:\n  - id: broken\n    verdict: maybe\n");
  EXPECT_EQ(hook("s1").out, "");
  // The hook stamps the mark before it returns, so this needs no waiting.
  EXPECT_NE(Team()["last_sync"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(wait_for_gets(2), 2u);
  // The fake sees the request before the program has judged the answer and saved the result, so
  // the rejection needs a wait of its own.
  for (int i = 0; i < 100 && Team()["rejected_policy_version"] != 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Team()["rejected_policy_version"], 4);

  // Within the quarter hour no hook starts another; each session is told once that
  // the old policy is still enforced.
  auto first = hook("s1");
  EXPECT_THAT(first.out, HasSubstr("team policy v4 does not load on this CLI, so v3 is still enforced"));
  EXPECT_EQ(hook("s1").out, "");
  EXPECT_THAT(hook("s2").out, HasSubstr("team policy v4 does not load on this CLI"));
  // Gives an unwanted sync time to reach the fake. The total stays at two: one from Join and one
  // from the first hook.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(policy_gets(), 2u);
}

}  // namespace
