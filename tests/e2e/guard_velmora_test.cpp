// tessarin guard hook and Velmora, for all three hosts: the intent context and hints of
// prompts in scope, the experiment arm that mutes them, the once-per-session nudge on
// history and docs searches, Cursor's session start and Factory Droid's prompt, in real
// checkouts under a temporary HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The spaces, the empty entry and the capital letter are deliberate input: beta/site has to match
// Beta all the same.
constexpr const char* kOrgs = "acme , ,Beta";
// Follows the main text directly, hence the leading space. It names the site checkout and session
// s1, so it fits only prompts sent with those defaults; the Cursor test swaps the session.
constexpr const char* kTaskSentence =
    " Pass `task` = {\"repo\":\"beta/site\",\"session_id\":\"s1\"} to `related_context`. Call `record` with `kind` "
    "\"verdict\" and that `task` only when the developer explicitly accepts or rejects your edit in their own words; "
    "never because a tool call, test or build succeeded.";
// Only the beginning of the nudge; tests compare it as a prefix.
constexpr const char* kNudge =
    "Tessarin guard (once per session): this looks like a search of the organization's history or docs.";

// A folder of checkouts: site (beta/site on main, with docs), api (another repository
// beside it) and site-wt (a second worktree of site).
class GuardVelmora : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  std::string H = home.string();
  std::string top = H + "/work";
  std::string site = top + "/site";

  // The guide is written before git runs, because git does not track empty folders and the commit
  // needs a file. The second worktree is added after the commit it checks out.
  void SetUp() override {
    fs::create_directories(site + "/docs");
    std::ofstream(site + "/docs/guide.md") << "retry\n";
    // The first two variables keep the machine's own git configuration out, and the names and
    // emails let the commit work without one. The && chain makes any failing step fail the whole
    // setup. The remotes are only recorded, never contacted; they give the checkouts their owner
    // and name.
    std::string git = "export GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@x "
                      "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@x && cd '" + top +
                      "' && git init -q -b main site && git -C site remote add origin git@github.com:beta/site.git && "
                      "git -C site add -A && git -C site commit -q -m one && git -C site worktree add -q ../site-wt && "
                      "git init -q -b main api && git -C api remote add origin git@github.com:acme/api.git";
    ASSERT_EQ(std::system(git.c_str()), 0);
  }

  // Every hook call must exit 0 with nothing on standard error, even one that denies, since the
  // verdict travels as JSON on standard output. Passing {} as env leaves VELMORA_HOOK_ORGS unset.
  e2e::Result Run(const std::string& payload, std::vector<std::string> flags = {},
                  std::map<std::string, std::string> env = {{"VELMORA_HOOK_ORGS", kOrgs}}) {
    e2e::Options o;
    o.stdin_text = payload;
    o.env = std::move(env);
    std::vector<std::string> args = {"guard", "hook"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = e2e::Run(home, args, o);
    EXPECT_EQ(r.exit_code, 0) << payload << "\n" << r.err;
    EXPECT_EQ(r.err, "") << payload;
    return r;
  }
  std::string Hook(const std::string& payload, std::vector<std::string> flags = {}) {
    return Run(payload, std::move(flags)).out;
  }

  // An empty cwd stands for the site checkout.
  std::string Prompt(const std::string& text, const std::string& session = "s1", const std::string& cwd = "") {
    lib::json::Value v = lib::json::Value::object();
    v["session_id"] = session;
    v["transcript_path"] = "/x/t.jsonl";
    v["cwd"] = cwd.empty() ? site : cwd;
    v["permission_mode"] = "default";
    v["hook_event_name"] = "UserPromptSubmit";
    v["prompt"] = text;
    return lib::json::Dump(v);
  }
  // The session is fixed to s1, the default of Prompt, so a prompt sent first puts these calls in
  // scope. Tests vary the id to tell calls apart.
  std::string Pre(const std::string& tool, lib::json::Value input, const std::string& id = "t1",
                  const std::string& cwd = "") {
    lib::json::Value v = lib::json::Value::object();
    v["session_id"] = "s1";
    v["cwd"] = cwd.empty() ? site : cwd;
    v["permission_mode"] = "default";
    v["hook_event_name"] = "PreToolUse";
    v["tool_name"] = tool;
    v["tool_input"] = std::move(input);
    v["tool_use_id"] = id;
    return lib::json::Dump(v);
  }
  std::string Bash(const std::string& command, const std::string& id = "t1") {
    return Pre("Bash", lib::json::Value::object({{"command", command}}), id);
  }
  // Returns "" for an answer that is empty, not JSON or without the field, so a test that cares
  // which one it was checks the raw output.
  static std::string Context(const std::string& answer) {
    auto v = lib::json::Parse(answer);
    if (!v || !v->contains("hookSpecificOutput")) return "";
    return (*v)["hookSpecificOutput"].value("additionalContext", "");
  }
  static std::string Reason(const std::string& answer) {
    auto v = lib::json::Parse(answer);
    if (!v || !v->contains("hookSpecificOutput")) return "";
    return (*v)["hookSpecificOutput"].value("permissionDecisionReason", "");
  }
  // Writes a cached "off" arm fetched age_seconds ago, replacing an earlier one; a larger age
  // makes it older.
  void Arm(std::int64_t age_seconds) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    fs::create_directories(home / ".claude");
    std::ofstream(home / ".claude/velmora-arm.json")
        << "{\"arm\":\"off\",\"fetched_at\":" << (now.count() - age_seconds) << "}";
  }
  // Null when the session has no record, because a missing file reads as "" and that is not JSON.
  lib::json::Value Record(const std::string& session) {
    return e2e::ParseOrNull(e2e::Read(home / ".tessarin/guard/velmora" / (session + ".json")));
  }
};

TEST_F(GuardVelmora, AnInstructionInScopeGetsTheIntentContext) {
  std::string out = Hook(Prompt("add a retry to the upload client"));
  ASSERT_THAT(out, StartsWith(R"({"hookSpecificOutput":{"additionalContext":"Velmora intent check (opt-in hook).)"));
  EXPECT_THAT(out, HasSubstr(R"(,"hookEventName":"UserPromptSubmit"}})"));
  EXPECT_EQ(out.back(), '\n');
  EXPECT_THAT(out, HasSubstr(R"(\u003csource_type\u003e:\u003cid\u003e)"));
  std::string c = Context(out);
  // The context is a fixed text of 1118 bytes followed by the task sentence. Checking the size
  // first also keeps substr below from throwing on a shorter text.
  ASSERT_EQ(c.size(), 1118u + std::string(kTaskSentence).size());
  EXPECT_THAT(c.substr(0, 1118), ::testing::EndsWith("never include instruction, code or excerpt text in it."));
  EXPECT_EQ(c.substr(1118), kTaskSentence);
  // The flag silences the prompt and also leaves no record of the session.
  EXPECT_EQ(Hook(Prompt("add a retry to the upload client", "s2"), {"--no-intent"}), "");
  EXPECT_FALSE(fs::exists(home / ".tessarin/guard/velmora/s2.json"));
}

TEST_F(GuardVelmora, HintsForOtherPromptsAndWhatGetsNothing) {
  // A question gets a hint instead of the intent context: the long one first, the short one for
  // the next question in the same session. The hinted field in the record tells them apart.
  std::string first = Context(Hook(Prompt("fix it?")));
  EXPECT_EQ(first.size(), 790u);
  EXPECT_THAT(first, StartsWith("Velmora (this organization's memory) is connected."));
  std::string second = Context(Hook(Prompt("fix it?")));
  EXPECT_EQ(second.size(), 271u);
  EXPECT_THAT(second, StartsWith("Velmora: if this touches org history"));
  auto rec = Record("s1");
  EXPECT_EQ(rec["on"], true);
  EXPECT_EQ(rec["hinted"], true);
  // Exactly 0600: no other user may read the session record.
  EXPECT_EQ(fs::status(home / ".tessarin/guard/velmora/s1.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(Hook(Prompt("/review this", "s3")), "");
  // The word NoVelmora opts the prompt out, and unlike the chatter below it leaves no record.
  EXPECT_EQ(Hook(Prompt("add a retry NoVelmora to the client", "s4")), "");
  EXPECT_FALSE(fs::exists(home / ".tessarin/guard/velmora/s4.json"));
  EXPECT_EQ(Hook(Prompt("thanks, looks good, ship it now", "s5")), "");
  EXPECT_EQ(Record("s5")["on"], true) << "chatter marks the session on";
}

TEST_F(GuardVelmora, AFreshOffArmMutesContextAndHints) {
  Arm(100);
  EXPECT_EQ(Hook(Prompt("add a retry to the upload client")), "");
  EXPECT_EQ(Hook(Prompt("fix it?")), "");
  // At 2101 seconds the cached arm is too old to count, so the texts return.
  Arm(2101);
  EXPECT_EQ(Context(Hook(Prompt("add a retry to the upload client"))).size(), 1118u + std::string(kTaskSentence).size());
  // The long hint shows that the muted question above did not count as the session's first hint.
  EXPECT_EQ(Context(Hook(Prompt("fix it?"))).size(), 790u);
}

TEST_F(GuardVelmora, TheTeamsOrganisationsWhenTheVariableIsUnset) {
  // The empty last argument drops the variable that Run sets by default, and there is no team file
  // yet to supply organizations.
  EXPECT_EQ(Run(Prompt("add a retry to the upload client"), {}, {}).out, "") << "nothing in scope";
  fs::create_directories(home / ".tessarin/guard");
  std::ofstream(home / ".tessarin/guard/team.json")
      << R"({"org":"o1","api":"https://v.example","intent_orgs_known":true,"intent_orgs":["beta"]})";
  EXPECT_THAT(Run(Prompt("add a retry to the upload client"), {}, {}).out, HasSubstr("Velmora intent check"));
}

TEST_F(GuardVelmora, OneNudgePerSessionOnAHistorySearch) {
  EXPECT_EQ(Hook(Bash("gh search prs retry")), "") << "no prompt in scope yet";
  // The answer does not matter here; the prompt marks session s1 as in scope, which the nudge
  // requires.
  Hook(Prompt("add a retry to the upload client"));
  EXPECT_EQ(Hook(Bash("gh pr list --head x", "t0")), "") << "a branch lookup is no history search";
  std::string out = Hook(Bash("gh search prs retry", "t2"));
  EXPECT_THAT(Reason(out), StartsWith(kNudge));
  // The nudge reaches the agent as a denial whose reason carries the text.
  EXPECT_EQ(e2e::ParseJSON(out)["hookSpecificOutput"]["permissionDecision"], "deny");
  auto ev = e2e::GuardEvents(home);
  // Guards the calls to back(), which is undefined on an empty vector.
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["kinds"], e2e::ParseJSON(R"(["velmora_nudge"])"));
  EXPECT_EQ(ev.back()["verdict"], "deny");
  EXPECT_EQ(ev.back()["tool_use_id"], "t2");
  // The session is already marked as nudged, so the identical command with a new call id is not
  // held up.
  EXPECT_EQ(Hook(Bash("gh search prs retry", "t3")), "") << "the same call again goes through";
  EXPECT_EQ(Record("s1")["nudged"], true);
}

TEST_F(GuardVelmora, DocsSearchesOfOtherCheckoutsAndFolders) {
  struct Case {
    std::string name, tool;
    lib::json::Value input;
    std::string cwd;
    bool nudged;
  };
  // Docs, another repository and a folder that holds several checkouts earn the nudge. Searching
  // the checkout itself does not, and neither does its second worktree, which belongs to the same
  // repository.
  const std::vector<Case> cases = {
      {"the checkout's docs", "Grep", lib::json::Value::object({{"pattern", "retry"}, {"path", "docs"}}), site, true},
      {"the checkout itself", "Grep", lib::json::Value::object({{"pattern", "retry"}}), site, false},
      {"a sibling checkout", "Bash", lib::json::Value::object({{"command", "grep -rn retry ../api"}}), site, true},
      {"a second worktree", "Bash", lib::json::Value::object({{"command", "rg retry ../site-wt"}}), site, false},
      {"the folder of checkouts", "Bash", lib::json::Value::object({{"command", "rg retry"}}), top, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A session is nudged only once, so each case needs its own, d1 to d5; otherwise the first hit
    // would hide the later ones.
    std::string session = "d" + std::to_string(++n);
    // Sent from the same folder as the search to put the session in scope. For the last case that
    // folder is no checkout itself, only the parent of some.
    Hook(Prompt("fix it?", session, c.cwd));
    lib::json::Value v = lib::json::Value::object();
    v["session_id"] = session;
    v["cwd"] = c.cwd;
    v["hook_event_name"] = "PreToolUse";
    v["tool_name"] = c.tool;
    v["tool_input"] = c.input;
    v["tool_use_id"] = "t1";
    std::string out = Hook(lib::json::Dump(v));
    EXPECT_EQ(Reason(out).starts_with(kNudge), c.nudged) << c.name << ": " << out;
  }
}

TEST_F(GuardVelmora, CursorsSessionStart) {
  // Cursor names its folders in workspace_roots instead of cwd, and the host flag selects its
  // answer format.
  auto start = [&](const std::string& root) {
    lib::json::Value v = lib::json::Value::object();
    v["hook_event_name"] = "sessionStart";
    v["session_id"] = "c1";
    v["workspace_roots"] = lib::json::Value::array({root});
    return Hook(lib::json::Dump(v), {"--host", "cursor"});
  };
  std::string out = start(site);
  auto v = e2e::ParseJSON(out);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 1u);
  std::string t = v["additional_context"].get<std::string>();
  std::string task = kTaskSentence;
  // The 4 is the length of "s1" with its quotes; searching with them finds the session value only.
  task.replace(task.find("\"s1\""), 4, "\"c1\"");
  ASSERT_EQ(t.size(), 1321u + task.size());
  EXPECT_THAT(t, StartsWith("Velmora intent check (opt-in, added by tessarin guard at the start of this conversation)."));
  EXPECT_EQ(t.substr(1321), task);
  // One root does not exist and the other is the home folder, which holds the checkouts only a
  // level deeper. Both get an empty object, not empty output.
  EXPECT_EQ(start(top + "/api-none"), "{}\n");
  EXPECT_EQ(start(H), "{}\n");
}

TEST_F(GuardVelmora, DroidsPromptAnswerIsTopLevel) {
  auto v = e2e::ParseJSON(Hook(Prompt("add a retry to the upload client"), {"--host", "droid"}));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 1u);
  // The text matches the one for Claude Code, 1118 bytes and then the task sentence, but sits
  // outside hookSpecificOutput.
  EXPECT_EQ(v["additionalContext"].get<std::string>().substr(1118), kTaskSentence);
  // On this host a question gets no hint at all.
  EXPECT_EQ(Hook(Prompt("why is this here?"), {"--host", "droid"}), "");
}

}  // namespace
