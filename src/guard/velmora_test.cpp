// The Velmora intent context, hints and nudges: the scope, the prompt tests, the arm,
// the per-session record, the search detectors on real directory trees, and the shell
// text splitters.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "guard/check_testutil.h"
#include "guard/team.h"
#include "guard/velmora.h"
#include "lib/text.h"

namespace guard {
namespace {

namespace fs = std::filesystem;
using testing::Sh;
using testing::WriteFile;

// An environment of only these variables.
agentenv::Lookup VelmoraEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A resolver that answers from a table of directories (the longest prefix wins).
RepoResolver TableResolver(std::map<std::string, std::pair<std::string, std::string>> table) {
  return [table = std::move(table)](const std::string& dir) -> std::pair<std::string, std::string> {
    std::pair<std::string, std::string> best;
    std::size_t len = 0;
    for (const auto& [d, answer] : table) {
      if ((dir == d || dir.starts_with(d + "/")) && d.size() >= len) {
        best = answer;
        len = d.size();
      }
    }
    return best;
  };
}

void WriteArm(const std::string& home, const std::string& arm, double fetched_at) {
  lib::json::Value v = lib::json::Value::object();
  v["arm"] = arm;
  v["fetched_at"] = fetched_at;
  WriteFile(home + "/.claude/velmora-arm.json", lib::json::Dump(v));
}

TEST(VelmoraTexts, HaveTheirLengths) {
  EXPECT_EQ(kPromptIntentText.size(), 1118u);
  EXPECT_EQ(kSessionStartText.size(), 1321u);
  EXPECT_EQ(kVelmoraLongHint.size(), 790u);
  EXPECT_EQ(kVelmoraShortHint.size(), 271u);
  EXPECT_TRUE(kVelmoraNudgeText.starts_with("Tessarin guard (once per session): this looks like a search"));
}

TEST(VelmoraScope, OrganisationsComeFromTheVariableThenTheTeam) {
  lib::testing::TempDir dir;
  std::string home = dir.str();
  {
    agentenv::ScopedLookup env(VelmoraEnv({{"VELMORA_HOOK_ORGS", "acme , ,Beta"}}));
    IntentOrgList l = IntentOrgs(home);
    EXPECT_EQ(l.orgs, (std::vector<std::string>{"acme", "Beta"}));
    EXPECT_EQ(l.source, "env");
    EXPECT_TRUE(IntentInScope(home, "/w", TableResolver({{"/w", {"beta/site", "main"}}})));
    EXPECT_FALSE(IntentInScope(home, "/w", TableResolver({{"/w", {"gamma/site", "main"}}})));
    EXPECT_FALSE(IntentInScope(home, "/w", TableResolver({{"/w", {"/site", "main"}}}))) << "no owner";
    EXPECT_FALSE(IntentInScope(home, "/w", nullptr)) << "no resolver";
    EXPECT_FALSE(IntentInScope(home, "", TableResolver({{"", {"beta/site", "main"}}}))) << "no directory";
  }
  TeamConfig t;
  t.Org = "o1";
  t.API = "https://v.example";
  t.IntentOrgs = {"beta"};
  ASSERT_FALSE(SaveTeam(home, t));
  agentenv::ScopedLookup env(VelmoraEnv({{"VELMORA_HOOK_ORGS", "  "}}));
  EXPECT_EQ(IntentOrgs(home).source, "default") << "not known: nothing, whatever intent_orgs holds";
  EXPECT_TRUE(IntentOrgs(home).orgs.empty());
  t.IntentOrgsKnown = true;
  ASSERT_FALSE(SaveTeam(home, t));
  EXPECT_EQ(IntentOrgs(home).source, "velmora");
  EXPECT_EQ(IntentOrgs(home).orgs, std::vector<std::string>{"beta"});
  EXPECT_TRUE(IntentInScope(home, "/w", TableResolver({{"/w", {"Beta/Site", "x"}}})));
}

TEST(VelmoraScope, WhatReadsAsAnInstruction) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"add a retry to the upload client", true},
      {"  add a retry to the upload client  ", true},
      {"fix it?", false},
      {"please fix the retry loop?", false},
      {"Why does the build fail on main again", false},
      {"should we move the cache to redis", false},
      {"thanks, looks good, ship it now", false},
      {"one two three four thanks six seven eight nine", true},  // only the edge text is searched
      {"one two three four thanks six seven eight", false},
      {"https://a.example/x http://b.example/y HTTPS://c.example/z https://d.example/w", false},
      {"look at https://a.example/pr/7 and merge it", false},  // the link is left out of the chatter test
      {"look at https://a.example/pr/7 and rename it", true},
      {"lgtm", false},
      {"src/a.go src/b.go src/c.go src/d.go", true},
  };
  for (const auto& [prompt, want] : cases) EXPECT_EQ(IsInstruction(prompt), want) << prompt;
}

TEST(VelmoraScope, AFreshOffArmMutes) {
  lib::testing::TempDir dir;
  std::string home = dir.str();
  lib::Time now = testing::At(1'800'000'000);
  agentenv::ScopedLookup env(VelmoraEnv({}));
  EXPECT_FALSE(ArmOffToday(home, now)) << "no arm file";
  struct Case {
    std::string arm;
    double fetched_at;
    bool off;
  };
  const std::vector<Case> cases = {
      {"off", 1'800'000'000 - 2100, true}, {"off", 1'800'000'000 - 2101, false}, {"off", 1'800'000'000, true},
      {"off", 1'800'000'000 + 10, false},  {"off", 1'799'999'999.5, true},      {"on", 1'800'000'000 - 5, false},
      {"OFF", 1'800'000'000 - 5, false},
  };
  for (const Case& c : cases) {
    WriteArm(home, c.arm, c.fetched_at);
    EXPECT_EQ(ArmOffToday(home, now), c.off) << c.arm << " " << c.fetched_at;
  }
  for (const char* text : {"{\"arm\":\"off\"}", "{\"arm\":\"off\",\"fetched_at\":\"1800000000\"}", "[", "null"}) {
    WriteFile(home + "/.claude/velmora-arm.json", text);
    EXPECT_FALSE(ArmOffToday(home, now)) << text;
  }
  agentenv::ScopedLookup moved(VelmoraEnv({{"VELMORA_ARM_FILE", "~/elsewhere.json"}}));
  WriteFile(home + "/elsewhere.json", R"({"arm":"off","fetched_at":1800000000})");
  EXPECT_TRUE(ArmOffToday(home, now));
}

TEST(VelmoraScope, TheTaskSentence) {
  auto resolver = TableResolver({{"/w", {"Beta/Site", "main"}}, {"/f", {"beta/site", "feature/x<1>"}}});
  task::Hint h = IntentTask("/w", "s1", resolver);
  EXPECT_EQ(h.Repo, "beta/site");
  EXPECT_EQ(h.Branch, "") << "a default branch is dropped";
  EXPECT_EQ(TaskContext(h),
            " Pass `task` = {\"repo\":\"beta/site\",\"session_id\":\"s1\"} to `related_context`. Call `record` with "
            "`kind` \"verdict\" and that `task` only when the developer explicitly accepts or rejects your edit in "
            "their own words; never because a tool call, test or build succeeded.");
  EXPECT_EQ(TaskContext(IntentTask("/w", "", resolver)), "") << "only a repository on its default branch";
  EXPECT_TRUE(TaskContext(IntentTask("/f", "", resolver))
                  .starts_with(R"( Pass `task` = {"repo":"beta/site","branch":"feature/x\u003c1\u003e"} to)"));
}

TEST(VelmoraScope, PromptIntentAndCursorSessionStart) {
  lib::testing::TempDir dir;
  std::string home = dir.str();
  agentenv::ScopedLookup env(VelmoraEnv({{"VELMORA_HOOK_ORGS", "beta"}}));
  auto resolver = TableResolver({{"/w", {"beta/site", "main"}}, {"/o", {"other/site", "main"}}});
  const std::string task = TaskContext(IntentTask("/w", "s1", resolver));
  EXPECT_EQ(PromptIntent(home, "add a retry to the upload client", "/w", "s1", resolver),
            std::string(kPromptIntentText) + task);
  for (const char* p : {"", "/review add a retry to the upload client", "add a retry NoVelmora to the client",
                        "fix it?", "thanks, looks good, ship it now"}) {
    EXPECT_EQ(PromptIntent(home, p, "/w", "s1", resolver), "") << p;
  }
  EXPECT_EQ(PromptIntent(home, "add a retry to the upload client", "/o", "s1", resolver), "") << "out of scope";
  // The arm is read against the system clock.
  double now = static_cast<double>(SystemNow().UnixSeconds());
  WriteArm(home, "off", now - 100);
  EXPECT_EQ(PromptIntent(home, "add a retry to the upload client", "/w", "s1", resolver), "");

  lib::json::Value start = CursorSessionStart(home, "/w", "c1", resolver);
  EXPECT_EQ(start["additional_context"],
            std::string(kSessionStartText) + TaskContext(IntentTask("/w", "c1", resolver)))
      << "the session start does not look at the arm";
  EXPECT_EQ(CursorSessionStart(home, "/o", "c1", resolver), lib::json::Value::object());
  EXPECT_EQ(CursorSessionStart(home, "", "c1", resolver), lib::json::Value::object());
}

class VelmoraRecord : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  lib::Time now = testing::AtText("2027-01-15T08:00:00.120+01:00");
  std::string Path() { return VelmoraUsePath(home, "s1"); }
};

TEST_F(VelmoraRecord, OnlySafeSessionIdsHaveOne) {
  EXPECT_EQ(Path(), home + "/.tessarin/guard/velmora/s1.json");
  for (const std::string& s : std::vector<std::string>{"", "../x", "a/b", "a.b", std::string(129, 'a'),
                                                       std::string("a\0b", 3)}) {
    EXPECT_EQ(VelmoraUsePath(home, s), "") << s;
    UpdateVelmoraUse(home, s, now, [](VelmoraUse& u) { u.on = true; });
    EXPECT_FALSE(LoadVelmoraUse(home, s).on);
  }
  EXPECT_EQ(VelmoraUsePath(home, std::string(128, 'a')), VelmoraUseDir(home) + "/" + std::string(128, 'a') + ".json");
  EXPECT_FALSE(fs::exists(VelmoraUseDir(home))) << "nothing written for a bad id";
}

TEST_F(VelmoraRecord, WrittenWholeOwnerOnlyAndOnlyWhenAFlagChanges) {
  UpdateVelmoraUse(home, "s1", now, [](VelmoraUse& u) { u.on = true; });
  EXPECT_EQ(lib::testing::ReadText(Path()), R"({"on":true,"updated":"2027-01-15T07:00:00.12Z"})");
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(VelmoraUseDir(home)).permissions() & fs::perms::all, fs::perms::owner_all);

  UpdateVelmoraUse(home, "s1", now.Add(std::chrono::seconds(5)), [](VelmoraUse& u) { u.on = true; });
  EXPECT_EQ(lib::testing::ReadText(Path()), R"({"on":true,"updated":"2027-01-15T07:00:00.12Z"})") << "no change";
  UpdateVelmoraUse(home, "s1", now.Add(std::chrono::seconds(5)), [](VelmoraUse& u) {
    u.on = false;  // flags are never cleared
    u.hinted = true;
  });
  EXPECT_EQ(lib::testing::ReadText(Path()), R"({"on":true,"hinted":true,"updated":"2027-01-15T07:00:05.12Z"})");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(VelmoraUseDir(home))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"s1.json"}) << "no temporary file left";

  // A link at the record's name is replaced, never written through.
  fs::path theirs = dir.path() / "theirs.json";
  WriteFile(theirs, "keep");
  fs::remove(Path());
  fs::create_symlink(theirs, Path());
  UpdateVelmoraUse(home, "s1", now, [](VelmoraUse& u) { u.used = true; });
  EXPECT_EQ(lib::testing::ReadText(theirs.string()), "keep");
  EXPECT_FALSE(fs::is_symlink(Path()));
}

TEST_F(VelmoraRecord, WhatReadsAsAllFalseAndWhatIsKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "----"},
      {"{\"on\":tr", "----"},
      {"[true]", "----"},
      {R"({"on":"yes","used":true,"nudged":1,"hinted":true})", "-u-h"},
      {R"({"ON":true,"nudged":true,"updated":"not a time"})", "o-n-"},
  };
  for (const auto& [text, want] : cases) {
    WriteFile(Path(), text);
    VelmoraUse u = LoadVelmoraUse(home, "s1");
    std::string got = std::string(u.on ? "o" : "-") + (u.used ? "u" : "-") + (u.nudged ? "n" : "-") +
                      (u.hinted ? "h" : "-");
    EXPECT_EQ(got, want) << text;
  }
  fs::remove(Path());
  fs::create_directory(Path());
  EXPECT_FALSE(LoadVelmoraUse(home, "s1").on) << "not a regular file";
  WriteFile(Path() + "x", std::string(70 << 10, ' ') + R"({"on":true})");
  fs::rename(Path() + "x", home + "/.tessarin/guard/velmora/big.json");
  EXPECT_FALSE(LoadVelmoraUse(home, "big").on) << "over the size limit";
}

TEST_F(VelmoraRecord, ForgottenAtTheEndAndPrunedAfterADay) {
  for (const char* s : {"s1", "old", "young"}) UpdateVelmoraUse(home, s, now, [](VelmoraUse& u) { u.on = true; });
  auto age = [&](const char* s, std::int64_t seconds) {
    fs::path p = VelmoraUsePath(home, s);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  age("old", 24 * 3600 + 5);
  age("young", 24 * 3600 - 60);
  ForgetVelmoraUse(home, "s1");
  EXPECT_FALSE(fs::exists(Path()));
  PruneVelmoraUse(home, SystemNow());
  EXPECT_FALSE(fs::exists(VelmoraUsePath(home, "old")));
  EXPECT_TRUE(fs::exists(VelmoraUsePath(home, "young")));
}

class VelmoraPrompts : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  std::string checkout = home + "/site";
  lib::Time now = testing::At(1'800'000'000);
  agentenv::ScopedLookup env{VelmoraEnv({{"VELMORA_HOOK_ORGS", "beta"}})};
  RepoResolver resolver = TableResolver({{checkout, {"beta/site", "main"}}});

  void SetUp() override { fs::create_directories(checkout + "/.git"); }
  std::string Context(const std::string& prompt, const std::string& cwd = "", bool intent = true) {
    return VelmoraPromptContext(home, intent, resolver, now, {"s1", cwd.empty() ? checkout : cwd, prompt});
  }
};

TEST_F(VelmoraPrompts, TheIntentTextThenTheLongHintOnceThenTheShortOne) {
  EXPECT_EQ(Context("add a retry to the upload client"),
            std::string(kPromptIntentText) + TaskContext(IntentTask(checkout, "s1", resolver)));
  EXPECT_TRUE(LoadVelmoraUse(home, "s1").on);
  EXPECT_FALSE(LoadVelmoraUse(home, "s1").hinted);
  EXPECT_EQ(Context("fix it?"), kVelmoraLongHint);
  EXPECT_TRUE(LoadVelmoraUse(home, "s1").hinted);
  EXPECT_EQ(Context("why is the cache keyed this way"), kVelmoraShortHint);
  EXPECT_EQ(Context("fix it?"), kVelmoraShortHint);
}

TEST_F(VelmoraPrompts, WhatGetsNothing) {
  EXPECT_EQ(Context("thanks, looks good, ship it now"), "");
  EXPECT_TRUE(LoadVelmoraUse(home, "s1").on) << "chatter still marks the session on";
  for (const char* p : {"/review this", "fix it? NoVelmora", "ok", "   "}) EXPECT_EQ(Context(p), "") << p;

  lib::testing::TempDir other;
  std::string h2 = home;
  home = other.str();
  EXPECT_EQ(Context("fix it?", "", false), "") << "intent off";
  EXPECT_EQ(Context("fix it? novelmora"), "");
  EXPECT_FALSE(fs::exists(VelmoraUseDir(home))) << "neither marks the session";
  WriteArm(home, "off", 1'800'000'000 - 100);
  EXPECT_EQ(Context("fix it?"), "") << "muted by the arm";
  EXPECT_FALSE(fs::exists(VelmoraUseDir(home)));
  home = h2;
}

TEST_F(VelmoraPrompts, AFolderOutsideEveryCheckoutCountsOnlyWithOrganisationsInScope) {
  std::string folder = home + "/work";
  fs::create_directories(folder);
  EXPECT_TRUE(VelmoraInScope(home, folder, resolver));
  EXPECT_FALSE(VelmoraInScope(home, checkout + "/sub", TableResolver({}))) << "inside a checkout git cannot place";
  EXPECT_EQ(Context("fix it?", folder), kVelmoraLongHint);
  agentenv::ScopedLookup none(VelmoraEnv({}));
  EXPECT_FALSE(VelmoraInScope(home, folder, resolver));
  EXPECT_EQ(Context("fix it? again", folder), "") << "a machine without Velmora never hears of it";
}

TEST_F(VelmoraPrompts, AFailureIsLoggedAndGivesNoContext) {
  resolver = [](const std::string&) -> std::pair<std::string, std::string> { throw std::runtime_error("boom"); };
  EXPECT_EQ(Context("add a retry to the upload client"), "");
  auto ev = testing::Events(home);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(lib::json::Dump(ev[0]),
            R"({"ts":"2027-01-15T08:00:00Z","ev":"error","session":"s1","err":"velmora prompt context panicked"})");
}

TEST(VelmoraHints, ChatterAndHintable) {
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      // text, chatter, hintable
      {"thanks, ship it", true, false},
      {"lgtm?", false, true},
      {"one two three four five six seven eight thanks", false, true},
      {"fix it?", false, true},
      {"fix it", false, false},
      {"fix the upload client", false, true},
      {"/compact", false, false},
      {"tell me about NOVELMORA things", false, false},
  };
  for (const auto& [text, chatter, hintable] : cases) {
    EXPECT_EQ(IsChatter(text), chatter) << text;
    EXPECT_EQ(Hintable(text), hintable) << text;
  }
}

TEST(VelmoraTools, WhichCallsAreVelmoras) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mcp__velmora__recall", true},        {"mcp__Velmora-Prod__related_context", true},
      {"mcp__velmora__record", false},       {"mcp__velmora__recall_more", false},
      {"mcp__other__recall", false},         {"mcp__velmora", false},
      {"velmora__recall", false},            {"mcp__x__velmora__recall", false},
  };
  for (const auto& [tool, want] : cases) EXPECT_EQ(IsVelmoraTool(tool), want) << tool;
}

TEST(VelmoraSearches, HistorySearches) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gh search prs retry", true},
      {"gh -R acme/site issue list", true},
      {"gh --repo=acme/site pr list --state merged", true},
      {"gh pr list --head my-branch", false},
      {"gh pr list -H my-branch", false},
      {"gh pr view 12", false},
      {"gh api -X GET search/issues?q=retry", true},
      {"git log --grep=retry", true},
      {"git -C ../x log -S parseConfig", true},
      {"git --no-pager log --oneline -G retry", true},
      {"git log --oneline", false},
      {"FOO=1 env gh search code x", true},
      {"env -i FOO=1 nohup gh search code x", true},
      {"nice -n 5 gh search code x", false},  // a wrapper's option value is not stripped
      {"cd repo && git log --grep retry", true},
      {"echo $(gh search issues x)", true},
      {"(gh issue list)", true},
      {"ls | grep gh", false},
      {"echo gh search prs", false},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(IsHistorySearch(command), want) << command;
}

TEST(VelmoraSearches, DocsGlobs) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"docs/**", true},        {"**/rfcs/*.md", true},  {"{docs,src}/**", true}, {"!docs/**", false},
      {"docs", false},          {"CHANGELOG.md", true},  {"**/HISTORY", true},    {"src/**/*.go", false},
      {"", false},              {"changes.TXT", true},   {"Changes", false},      {"ADR/*", true},
  };
  for (const auto& [glob, want] : cases) EXPECT_EQ(DocsGlob(glob), want) << glob;
}

TEST(VelmoraShellText, Segments) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {R"(echo "a; b" && ls | wc -l)", {R"(echo "a; b")", "ls", "wc -l"}},
      {"x=$((1+2)); grep foo", {"x=", "grep foo"}},
      {"echo $(grep -r x docs)", {"echo", "grep -r x docs"}},
      {"cat <<'EOF' | sh\ngrep -r x docs\nEOF\nls", {"cat", "sh", "ls"}},
      {"cat <<-END\n\tgrep x\n\tEND\nrg y", {"cat", "rg y"}},
      {"a#b", {"a#b"}},
      {"ls # grep -r x docs\nrg y", {"ls", "rg y"}},
      {"grep x <<< 'a|b' || rg y", {"grep x <<< 'a|b'", "rg y"}},
      {R"(echo a\;b; `rg x`)", {R"(echo a\;b)", "rg x"}},
      {"echo 'it''s' \"q\\\"x\" &", {"echo 'it''s' \"q\\\"x\" &"}},
      {"trailing\\", {"trailing\\"}},
      {"(cd x); true", {"cd x", "true"}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(ShellSegments(line), want) << line;
}

TEST(VelmoraShellText, Words) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {R"('a b' "c\"d" e\ f '')", {"a b", "c\"d", "e f", ""}},
      {"  -rn\tretry   docs/ ", {"-rn", "retry", "docs/"}},
      {R"('a\b' "a\b")", {R"(a\b)", "ab"}},
      {R"(x"y"'z')", {"xyz"}},
      {"", {}},
  };
  for (const auto& [segment, want] : cases) EXPECT_EQ(ShellWords(segment), want) << segment;
}

// Real trees: a checkout with docs, code and a changelog, a sibling checkout of another
// repository, a second worktree of the same one, and a folder of checkouts.
class VelmoraDocsHunt : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string top = dir.str() + "/checkouts";  // lies in no checkout
  std::string site = top + "/site";
  std::string api = top + "/api";
  std::string wt = top + "/site-wt";

  void SetUp() override {
    Sh("git init -q -b main " + site + " && git init -q -b main " + api);
    for (const char* f : {"docs/guide.md", "src/upload.go", "CHANGELOG.md", "node_modules/docs/a.md", "rfcs/1.md"}) {
      WriteFile(site + "/" + f, "x");
    }
    Sh("git -C " + site + " add -A && git -C " + site + " commit -qm init && git -C " + site +
       " worktree add -q " + wt);
    fs::create_symlink(site + "/docs", site + "/manual");
  }
  bool Bash(const std::string& command, const std::string& cwd) {
    lib::json::Value in = lib::json::Value::object();
    in["command"] = command;
    return IsDocsHunt("Bash", in, cwd);
  }
  bool Grep(const std::string& cwd, const std::string& path, const std::string& glob = "") {
    lib::json::Value in = lib::json::Value::object();
    in["pattern"] = "retry";
    if (!path.empty()) in["path"] = path;
    if (!glob.empty()) in["glob"] = glob;
    return IsDocsHunt("Grep", in, cwd);
  }
};

TEST_F(VelmoraDocsHunt, ShellSearchesInACheckout) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"grep -rn retry docs/", true},
      {"grep -rn retry src/upload.go", false},
      {"grep retry CHANGELOG.md", true},
      {"grep -r retry node_modules/docs", false},
      {"rg retry", false},
      {"rg -g 'docs/**' retry", true},
      {"rg --glob=docs/** retry", true},
      {"rg -g '!docs/**' retry", false},
      {"rg -E utf-16 retry docs", true},
      {"grep -E retry", false},
      {"grep -e retry -- docs", true},
      {"grep -A 3 retry rfcs", true},
      {"grep retry manual", true},  // through a link to docs
      {"grep -r retry ../api", true},
      {"grep -r retry ../site-wt/docs", false},  // another worktree of the same repository
      {"grep -r retry ..", true},               // the folder of checkouts
      {"FOO=1 git --no-pager grep retry -- docs", true},
      {"cat x | grep retry", false},
      {"git grep retry", false},
      {"ls && ag retry docs > out.txt", true},
      {"echo grep -r retry docs", false},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(Bash(command, site), want) << command;
  HomeFunc saved = HomeLookup();
  HomeLookup() = [this]() -> std::optional<std::string> { return dir.str(); };
  EXPECT_TRUE(Bash("grep -r retry ~/checkouts/api", site)) << "a target under the home directory";
  EXPECT_FALSE(Bash("grep -r retry ~/checkouts/site/src", site));
  HomeLookup() = saved;
}

TEST_F(VelmoraDocsHunt, GrepToolSearches) {
  EXPECT_TRUE(Grep(site, "docs"));
  EXPECT_TRUE(Grep(site, site + "/docs/guide.md"));
  EXPECT_FALSE(Grep(site, "src"));
  EXPECT_FALSE(Grep(site, "")) << "no path: the checkout itself";
  EXPECT_TRUE(Grep(site, "", "**/CHANGELOG.md"));
  EXPECT_TRUE(Grep(top, "")) << "a folder of checkouts";
  EXPECT_TRUE(Grep(site, api));
  EXPECT_FALSE(Grep(site, wt));
  std::string empty = dir.str() + "/empty";
  fs::create_directories(empty);
  EXPECT_FALSE(Grep(empty, "")) << "no checkout below";
}

TEST_F(VelmoraDocsHunt, TheFileSystemHelpers) {
  EXPECT_EQ(CheckoutRoot(site + "/docs/x/y"), site);
  EXPECT_EQ(CheckoutRoot(top), "");
  EXPECT_EQ(CheckoutRoot(""), "");
  EXPECT_EQ(CommonGitDir(wt), CommonGitDir(site));
  EXPECT_EQ(CommonGitDir(site), site + "/.git");
  EXPECT_NE(CommonGitDir(api), CommonGitDir(site));
  EXPECT_EQ(CommonGitDir(top), top) << "no .git";
  EXPECT_EQ(RealPath(site + "/manual/new/../deeper/x.md"), site + "/docs/deeper/x.md");
  EXPECT_EQ(RealPath("/nonexistent-velmora/a//b"), "/nonexistent-velmora/a/b");
  EXPECT_TRUE(Within(site + "/docs", site));
  EXPECT_TRUE(Within(site, site));
  EXPECT_FALSE(Within(site + "-wt", site));
  EXPECT_FALSE(Within(top, site));
  EXPECT_TRUE(HasChildCheckout(top));
  EXPECT_FALSE(HasChildCheckout(site + "/docs"));
  EXPECT_FALSE(HasChildCheckout(dir.str() + "/missing"));
  for (const auto& [layout, want] : std::vector<std::pair<std::string, bool>>{
           {"a/sub/x", false}, {"a/sub/x b/.jj/x", true}, {"a/.hg/x", true}, {"a/.git", true}, {"a/.svn/wc.db", true}}) {
    lib::testing::TempDir folder;
    for (std::string_view f : lib::Fields(layout)) WriteFile(folder.path() / f, "");
    EXPECT_EQ(HasChildCheckout(folder.str()), want) << layout;
  }
  EXPECT_TRUE(GrepHunt({"-r", "retry"}, top, "grep"));
  EXPECT_FALSE(GrepHunt({"retry"}, top, "grep")) << "not recursive, no target";
}

class VelmoraNudge : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  lib::Time now = testing::At(1'800'000'000);
  lib::json::Value input = lib::json::Value::object({{"command", "gh search prs retry"}});
  ToolCall call;

  void SetUp() override {
    call.tool = "Bash";
    call.session = "s1";
    call.cwd = home;
    call.tool_use_id = "t1";
    call.input = &input;
  }
  void On() { UpdateVelmoraUse(home, "s1", now, [](VelmoraUse& u) { u.on = true; }); }
};

TEST_F(VelmoraNudge, OncePerSessionAfterAPromptInScope) {
  EXPECT_FALSE(NudgeHistorySearch(home, now, call)) << "never marked on";
  On();
  EXPECT_TRUE(NudgeHistorySearch(home, now, call));
  EXPECT_TRUE(LoadVelmoraUse(home, "s1").nudged);
  EXPECT_FALSE(NudgeHistorySearch(home, now, call)) << "the same call goes through the second time";
}

TEST_F(VelmoraNudge, WhatIsNeverNudged) {
  On();
  ToolCall other = call;
  other.tool = "Read";
  EXPECT_FALSE(NudgeHistorySearch(home, now, other));
  other = call;
  other.session = "";
  EXPECT_FALSE(NudgeHistorySearch(home, now, other));
  lib::json::Value plain = lib::json::Value::object({{"command", "gh pr list --head x"}});
  other = call;
  other.input = &plain;
  EXPECT_FALSE(NudgeHistorySearch(home, now, other));

  WriteArm(home, "off", 1'800'000'000 - 60);
  EXPECT_FALSE(NudgeHistorySearch(home, now, call)) << "muted by the arm";
  fs::remove(home + "/.claude/velmora-arm.json");

  EXPECT_EQ(VelmoraToolStep(home, now, call, "ask"), "") << "a call the rules ask about is not nudged";
  ToolCall recall = call;
  recall.tool = "mcp__velmora__recall";
  EXPECT_EQ(VelmoraToolStep(home, now, recall, ""), "");
  EXPECT_TRUE(LoadVelmoraUse(home, "s1").used);
  EXPECT_FALSE(NudgeHistorySearch(home, now, call)) << "the agent already used Velmora";
}

TEST_F(VelmoraNudge, NotGivenWhenTheMarkCannotBeSaved) {
  On();
  // Files may not grow past a few bytes (permissions would not stop a test run as
  // root): the record still reads, but the nudged mark cannot be saved, and a nudge
  // without it would deny the same search for ever.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  bool nudged = NudgeHistorySearch(home, now, call);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_FALSE(nudged);
  EXPECT_TRUE(LoadVelmoraUse(home, "s1").on);
  EXPECT_FALSE(LoadVelmoraUse(home, "s1").nudged);
  EXPECT_TRUE(NudgeHistorySearch(home, now, call)) << "once it can be saved";
}

}  // namespace
}  // namespace guard
