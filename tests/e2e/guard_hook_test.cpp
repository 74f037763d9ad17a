// tessarin guard hook with Claude Code's payloads on standard input, under a temporary
// HOME with a rules file: the answers, the event log, session approvals, prompts and
// the guard's own stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kRules =
    "rules: [{id: t.write, action: file.write, verdict: ask, say: w}, "
    "{id: t.rm, action: shell.rm_recursive, verdict: ask, say: r}]\n";

class GuardHook : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  std::string H = home.string();

  void SetUp() override { Rules(kRules); }

  void Rules(const std::string& yaml) {
    fs::create_directories(home / ".tessarin/guard");
    std::ofstream(home / ".tessarin/guard/rules.yaml") << yaml;
  }

  // The hook's answer; it always exits 0 and writes nothing on standard error.
  std::string Hook(const std::string& payload, std::map<std::string, std::string> env = {}) {
    e2e::Options o;
    o.stdin_text = payload;
    o.env = std::move(env);
    auto r = e2e::Run(home, {"guard", "hook"}, o);
    EXPECT_EQ(r.exit_code, 0) << payload << "\n" << r.err;
    EXPECT_EQ(r.err, "") << payload;
    return r.out;
  }

  std::vector<lib::json::Value> Events() { return e2e::GuardEvents(home); }
  lib::json::Value Last() {
    auto ev = Events();
    EXPECT_FALSE(ev.empty());
    return ev.empty() ? lib::json::Value() : ev.back();
  }

  static std::string Pre(const std::string& tool, const std::string& input, const std::string& id = "t1",
                         const std::string& mode = "default") {
    return R"({"session_id":"s1","transcript_path":"/x/t.jsonl","cwd":"/tmp","permission_mode":")" + mode +
           R"(","hook_event_name":"PreToolUse","tool_name":")" + tool + R"(","tool_input":)" + input +
           R"(,"tool_use_id":")" + id + R"("})";
  }
  static std::string Post(const std::string& tool, const std::string& input, const std::string& id) {
    return R"({"session_id":"s1","cwd":"/tmp","permission_mode":"default","hook_event_name":"PostToolUse",)"
           R"("tool_name":")" + tool + R"(","tool_input":)" + input + R"(,"tool_response":{"success":true},)"
           R"("tool_use_id":")" + id + R"("})";
  }
  static std::string Prompt(const std::string& text) {
    lib::json::Value v = lib::json::Value::object();
    v["session_id"] = "s1";
    v["cwd"] = "/tmp";
    v["permission_mode"] = "default";
    v["hook_event_name"] = "UserPromptSubmit";
    v["prompt"] = text;
    return lib::json::Dump(v);
  }
  static std::string Verdict(const std::string& answer) {
    auto v = lib::json::Parse(answer);
    if (!v || !v->contains("hookSpecificOutput")) return "";
    return (*v)["hookSpecificOutput"].value("permissionDecision", "");
  }
};

const std::string kWriteA = R"({"file_path":"a.txt","content":"x"})";

TEST_F(GuardHook, AnApprovedAskIsRememberedForTheSession) {
  std::string out = Hook(Pre("Write", kWriteA));
  EXPECT_THAT(out, StartsWith(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask",)"
                              R"("permissionDecisionReason":"Tessarin guard [t.write]: w)"));
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  auto ev = Last();
  EXPECT_EQ(ev["ev"], "pre");
  EXPECT_EQ(ev["kinds"], e2e::ParseJSON(R"(["file.write"])"));
  EXPECT_EQ(ev["rules"], e2e::ParseJSON(R"(["t.write"])"));
  EXPECT_EQ(ev["verdict"], "ask");
  EXPECT_EQ(ev["mode"], "default");
  EXPECT_EQ(ev["session"], "s1");
  EXPECT_FALSE(ev.contains("host"));

  EXPECT_EQ(Hook(Post("Write", kWriteA, "t1")), "");
  EXPECT_EQ(Hook(Pre("Write", kWriteA, "t2")), "");
  ev = Last();
  EXPECT_EQ(ev["remembered"], e2e::ParseJSON(R"(["t.write"])"));
  EXPECT_FALSE(ev.contains("verdict"));
  EXPECT_FALSE(ev.contains("rules"));

  EXPECT_EQ(Verdict(Hook(Pre("Write", R"({"file_path":"b.txt","content":"x"})", "t3"))), "ask") << "another path";

  fs::path store = home / ".tessarin/guard/seen/s1.approvals.json";
  ASSERT_TRUE(fs::exists(store));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(store.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Hook(R"({"session_id":"s1","hook_event_name":"SessionEnd","reason":"exit"})"), "");
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(Verdict(Hook(Pre("Write", kWriteA, "t4"))), "ask") << "a new session asks again";
}

TEST_F(GuardHook, WhatIsNeverRemembered) {
  struct Case {
    std::string name, tool, input, mode;
  };
  const std::vector<Case> cases = {
      {"a mode in which Claude Code does not ask", "Write", kWriteA, "bypassPermissions"},
      {"a glob", "Bash", R"({"command":"rm -rf build*"})", "default"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "c" + std::to_string(++n);
    EXPECT_EQ(Verdict(Hook(Pre(c.tool, c.input, id, c.mode))), "ask") << c.name;
    Hook(Post(c.tool, c.input, id));
    EXPECT_EQ(Verdict(Hook(Pre(c.tool, c.input, id + "b", c.mode))), "ask") << c.name;
  }
}

TEST_F(GuardHook, AgentsCannotReachTheSessionStores) {
  Hook(Pre("Write", kWriteA));
  std::string store = H + "/.tessarin/guard/seen/s1.approvals.json";
  for (const auto& [tool, input] : std::vector<std::pair<std::string, std::string>>{
           {"Bash", R"({"command":"echo '{}' > )" + store + R"("})"},
           {"Bash", R"({"command":"cat )" + store + R"("})"},
           {"Read", R"({"file_path":")" + store + R"("})"},
           {"Write", R"({"file_path":")" + store + R"(","content":"{}"})"},
       }) {
    EXPECT_EQ(Verdict(Hook(Pre(tool, input, "x"))), "deny") << tool << " " << input;
  }
}

TEST_F(GuardHook, InputThatCannotBeJudgedIsNeverAnAllow) {
  EXPECT_EQ(Verdict(Hook(R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":"rm -rf /"})")), "ask");
  EXPECT_EQ(Last()["err"], "bad hook input");
  EXPECT_EQ(Hook("not json"), "");
  EXPECT_EQ(Hook(R"({"hook_event_name":"Stop"})"), "");
  EXPECT_EQ(Hook(Pre("Bash", R"({"command":"ls"})")), "");
  // A payload beyond what the hook reads is not judged from a part: a tool call is
  // asked about, anything else gets no answer.
  std::string filler(9u << 20, 'a');
  EXPECT_EQ(Verdict(Hook(Pre("Write", R"({"file_path":"/tmp/x","content":")" + filler + R"("})"))), "ask");
  EXPECT_EQ(Last()["err"], "bad hook input");
  EXPECT_EQ(Hook(Prompt(filler)), "");
  EXPECT_EQ(Last()["err"], "bad hook input");
}

TEST_F(GuardHook, StartUpSettingsThatFailDoNotStopTheHook) {
  fs::path keys = home / "broken-keys.json";
  std::ofstream(keys) << "{not keys";
  std::string out = Hook(Pre("Write", kWriteA), {{"TESSARIN_REGISTRY_PINNED_KEYS_FILE", keys.string()}});
  EXPECT_EQ(Verdict(out), "ask");
  fs::create_directories(home / ".tessarin");
  std::ofstream(home / ".tessarin/config.yaml") << "theme: [";
  EXPECT_EQ(Verdict(Hook(Pre("Write", kWriteA, "t2"))), "ask");
}

TEST_F(GuardHook, UnreadableRulesAskAndLogTheError) {
  Rules("rules: [{id: broken}]\n");
  auto v = e2e::ParseJSON(Hook(Pre("Write", kWriteA)));
  EXPECT_THAT(v["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>(),
              StartsWith("Tessarin guard could not read its rules (" + H + "/.tessarin/guard/rules.yaml: "));
  EXPECT_THAT(Last()["err"].get<std::string>(), StartsWith("rules: " + H));
  EXPECT_EQ(Last()["ev"], "error");
}

TEST_F(GuardHook, PromptsWithASecret) {
  const std::string prompt = "deploy with key AKIAIOSFODNN7EXAMPLE to prod";
  auto blocked = e2e::ParseJSON(Hook(Prompt(prompt)));
  EXPECT_EQ(blocked["decision"], "block");
  EXPECT_THAT(blocked["reason"].get<std::string>(),
              StartsWith("Tessarin guard held this prompt back before it was sent. It contains: AWS access key ID at "
                         "characters 17–36."));

  EXPECT_EQ(Hook(Prompt(prompt + " nosecretcheck.")),
            R"({"systemMessage":"Tessarin guard: sent as you asked, with AWS access key ID at characters 17–36."})"
            "\n");
  auto ev = Events();
  ASSERT_GE(ev.size(), 2u);
  auto pre = ev[ev.size() - 2], post = ev.back();
  EXPECT_EQ(pre["tool"], "prompt");
  EXPECT_EQ(pre["ev"], "pre");
  std::string id = pre["tool_use_id"].get<std::string>();
  EXPECT_THAT(id, ::testing::MatchesRegex("prompt:[0-9a-f]{16}"));
  EXPECT_EQ(post["ev"], "post");
  EXPECT_EQ(post["tool_use_id"], id);
  std::ifstream log(home / ".tessarin/guard/events.jsonl");
  std::string all((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(all.find("AKIA"), std::string::npos) << "the found value is never logged";
  EXPECT_EQ(all.find("deploy"), std::string::npos) << "nor the prompt";

  Rules("rules: [{id: guard.secrets, action: data.secret, verdict: deny, say: never}]\n");
  auto denied = e2e::ParseJSON(Hook(Prompt(prompt + " nosecretcheck")));
  EXPECT_EQ(denied["decision"], "block");
  EXPECT_THAT(denied["reason"].get<std::string>(), HasSubstr("guard.secrets cannot be overridden from the prompt"));
}

TEST_F(GuardHook, AllowValuesOfPrompts) {
  const std::string prompt = "deploy with key AKIAIOSFODNN7EXAMPLE to prod";
  Rules("allow_values: [\"AKIA*\"]\n");
  EXPECT_EQ(Hook(Prompt(prompt)), "");
  Rules("allow_values: [\"*?*\"]\n");
  auto v = e2e::ParseJSON(Hook(Prompt(prompt)));
  EXPECT_EQ(v["decision"], "block");
  EXPECT_THAT(v["reason"].get<std::string>(), StartsWith("Tessarin guard could not read its rules ("));
  EXPECT_EQ(Last()["ev"], "error");
  EXPECT_THAT(Last()["err"].get<std::string>(), StartsWith("rules: "));
}

TEST_F(GuardHook, PersonalDataInMCPArguments) {
  Rules("rules: [{id: t.pii, action: data.personal, verdict: ask, say: p}]\n");
  auto v = e2e::ParseJSON(Hook(Pre("mcp__mail__send", R"({"to":["x","bob@example.com"]})")));
  EXPECT_THAT(v["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>(),
              HasSubstr("email address at argument to[1], characters 1–15"));
  EXPECT_EQ(Last()["kinds"], e2e::ParseJSON(R"(["mcp.call","data.personal"])"));
  EXPECT_EQ(Last()["findings"], e2e::ParseJSON(R"({"email":1})"));
}

}  // namespace

namespace {

// The rules of a team that keeps its main branches safe.
constexpr const char* kPushRules =
    "rules:\n"
    "  - {id: no-force-main, action: git.push, where: {branch: \"main|master|production\", force: \"true\"},"
    " verdict: deny, say: Force-pushing a main branch rewrites history others build on.}\n"
    "  - {id: ask-push-main, action: git.push, where: {branch: \"main|master|production\"}, verdict: ask,"
    " say: Pushing to a main branch ships it.}\n"
    "  - {id: ask-rm, action: shell.rm_recursive, unless: {path: \"/tmp/*|*/node_modules\"}, verdict: ask,"
    " say: Recursive removal.}\n";

class GuardHookTeamRules : public GuardHook {
 protected:
  void SetUp() override { Rules(kPushRules); }
};

TEST_F(GuardHookTeamRules, AForcePushToMainIsDeniedWithBothRules) {
  std::string out = Hook(Pre("Bash", R"({"command":"git push --force origin main"})"));
  auto v = e2e::ParseJSON(out);
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  EXPECT_EQ(v["hookSpecificOutput"]["permissionDecision"], "deny");
  std::string reason = v["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>();
  EXPECT_THAT(reason, StartsWith("Tessarin guard [no-force-main]: Force-pushing"));
  EXPECT_THAT(reason, HasSubstr("tessarin guard allow no-force-main --for 1h)\nTessarin guard [ask-push-main]: "));
  EXPECT_THAT(reason, ::testing::EndsWith("tessarin guard allow ask-push-main --for 1h)"));
  auto ev = Last();
  EXPECT_EQ(ev["ev"], "pre");
  EXPECT_EQ(ev["tool"], "Bash");
  EXPECT_EQ(ev["kinds"], e2e::ParseJSON(R"(["git.push"])"));
  EXPECT_EQ(ev["verdict"], "deny");
  EXPECT_EQ(ev["rules"], e2e::ParseJSON(R"(["no-force-main","ask-push-main"])"));
  // A check done within a millisecond (a release build) writes no "ms" at all.
  if (ev.contains("ms")) EXPECT_TRUE(ev["ms"].is_number_integer() && ev["ms"].get<long>() >= 1) << ev;
  EXPECT_FALSE(ev.contains("host"));
}

TEST_F(GuardHookTeamRules, EditsOfTheAgentsSettingsKeepItsHooks) {
  fs::create_directories(home / ".claude");
  std::ofstream(home / ".claude/settings.json") << R"({"model":"a"})";
  std::string settings = H + "/.claude/settings.json";
  EXPECT_EQ(Hook(Pre("Edit", R"({"file_path":")" + settings + R"(","old_string":"\"a\"","new_string":"\"b\""})")),
            "");
  auto v = e2e::ParseJSON(Hook(Pre(
      "Edit", R"({"file_path":")" + settings +
                  R"(","old_string":"\"model\":\"a\"","new_string":"\"model\":\"a\",\"hooks\":{}"})")));
  EXPECT_EQ(v["hookSpecificOutput"]["permissionDecision"], "deny");
  std::string reason = v["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>();
  EXPECT_THAT(reason, StartsWith("Tessarin guard [guard.protect-hooks]"));
  EXPECT_THAT(reason, HasSubstr(" (Matched " + settings + ".)"));
}

TEST_F(GuardHookTeamRules, ASecretInMCPArgumentsIsAsked) {
  std::string token = "ghp_" + std::string("A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8");
  auto v = e2e::ParseJSON(Hook(Pre("mcp__slack__post_message", R"({"channel":"C1","text":"token )" + token + R"("})")));
  EXPECT_EQ(v["hookSpecificOutput"]["permissionDecision"], "ask");
  EXPECT_THAT(v["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>(),
              HasSubstr("Found: GitHub token at argument text, characters 7–46."));
  auto ev = Last();
  EXPECT_EQ(ev["kinds"], e2e::ParseJSON(R"(["mcp.call","data.secret"])"));
  EXPECT_EQ(ev["findings"], e2e::ParseJSON(R"({"github_token":1})"));
}

}  // namespace

namespace {

TEST_F(GuardHook, IdsAnMCPServerReturnedAreNotAskedAboutWhenSentBack) {
  const std::string id = "Zq8pX2vLm4Rt7Wn1Ks9Bd3Hf6Jy0Tc5a";
  std::string search = R"({"session_id":"s1","cwd":"/tmp","hook_event_name":"PostToolUse",)"
                       R"("tool_name":"mcp__notion__search","tool_input":{"query":"roadmap"},)"
                       R"("tool_response":{"results":[{"id":")" + id + R"("}]},"tool_use_id":"t1"})";
  EXPECT_EQ(Hook(search), "");
  fs::path seen = home / ".tessarin/guard/seen/s1.json";
  auto store = e2e::ParseJSON([&] {
    std::ifstream in(seen);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }());
  EXPECT_THAT(store["key"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(Hook(Pre("mcp__notion__fetch", R"({"id":")" + id + R"("})", "t2")), "");
  EXPECT_EQ(Last()["kinds"], e2e::ParseJSON(R"(["mcp.call"])"));
  auto v = e2e::ParseJSON(Hook(Pre("mcp__other__fetch", R"({"id":")" + id + R"("})", "t3")));
  EXPECT_EQ(v["hookSpecificOutput"]["permissionDecision"], "ask");
  EXPECT_THAT(v["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>(),
              HasSubstr("high-entropy token (possible secret) at argument id"));

  Hook(Pre("Write", kWriteA, "t4"));
  fs::path approvals = home / ".tessarin/guard/seen/s1.approvals.json";
  ASSERT_TRUE(fs::exists(approvals));
  EXPECT_EQ(Hook(R"({"session_id":"s1","hook_event_name":"SessionEnd"})"), "");
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_FALSE(fs::exists(approvals));
}

}  // namespace
