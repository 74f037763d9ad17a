// The Factory Droid adapter on Droid's payload shapes: the translation of Droid's
// tools, the files a patch names, correlation of calls without ids, the modes in which
// an ask is remembered, and input that cannot be read or judged.
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "guard/approve.h"
#include "guard/check_hook.h"
#include "guard/check_testutil.h"
#include "guard/corr.h"
#include "guard/droid_hook.h"

namespace guard {
namespace {

lib::json::Value DroidJSON(std::string_view text) {
  auto v = lib::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : lib::json::Value();
}

TEST(PatchPathsTest, FileHeaders) {
  struct Case {
    std::string name, patch;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"apply_patch format",
       "*** Begin Patch\n*** Add File: docs/new.md\n+hello\n*** Update File: src/a.go\n*** Move to: src/b.go\n"
       "@@\n-x\n+y\n*** Delete File: old.txt\n*** End Patch\n",
       {"docs/new.md", "src/a.go", "src/b.go", "old.txt"}},
      {"unified diff", "--- a/src/main.c\t2026-01-01\n+++ b/src/main.c\t2026-01-02\n@@ -1 +1 @@\n-a\n+b\n",
       {"src/main.c"}},
      {"new and deleted files", "--- /dev/null\n+++ b/added.txt\n--- a/gone.txt\n+++ /dev/null\n",
       {"added.txt", "gone.txt"}},
      {"CRLF line ends", "*** Add File: a.txt\r\n*** Update File:  b.txt \r\r\n", {"a.txt", "b.txt"}},
      {"headers without a path", "*** Add File: \n*** Update File:\t\n--- \n+++ a/\n", {}},
      {"names kept as written", "*** Update File: ../../etc/x\n*** Add File: /abs/y\n*** Add File: ../../etc/x\n",
       {"../../etc/x", "/abs/y"}},
      {"no headers", "just some text\n***Add File: x\n", {}},
      {"no final line feed", "*** Delete File: last.txt", {"last.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PatchPaths(c.patch), c.paths) << c.name;

  // Many files, each named twice (an update, then a move back onto itself): each once,
  // in the order first named, however large the table of names grows.
  std::string patch;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    std::string name = "src/f" + std::to_string(i) + ".go";
    patch += "*** Update File: " + name + "\n*** Move to: " + (i % 3 ? name : "src/f0.go") + "\n";
    want.push_back(name);
  }
  EXPECT_EQ(PatchPaths(patch), want);
}

TEST(DroidActionsTest, DroidToolsAsTheCallsTheGuardKnows) {
  RepoResolver resolver = [](const std::string& dir) -> std::pair<std::string, std::string> {
    return {dir.starts_with("/w") ? "acme/app" : "", "main"};
  };
  struct Case {
    std::string tool, input;
    std::vector<Action> want;
  };
  const std::vector<Case> cases = {
      {"Create", R"({"path":"sub/n.txt","content":"x"})",
       {{"file.write", {{"path", "/w/sub/n.txt"}, {"repo", "acme/app"}, {"current_branch", "main"}}}}},
      {"Create", R"({"file_path":"","path":"/w/a"})",
       {{"file.write", {{"path", "/w/a"}, {"repo", "acme/app"}, {"current_branch", "main"}}}}},
      {"Read", R"({"file_path":"/etc/hosts"})", {{"file.read", {{"path", "/etc/hosts"}, {"current_branch", "main"}}}}},
      {"Edit", R"({"file_path":7})", {}},
      {"Execute", R"({"command":"rm -rf /w/build"})",
       {{"shell.rm_recursive", {{"dir", "/w"}, {"path", "/w/build"}, {"repo", "acme/app"}, {"current_branch", "main"}}}}},
      {"Execute", R"({"command":["rm","-rf","/"]})", {}},
      {"ApplyPatch", R"({"patch":"*** Add File: a/../b.txt\n*** Update File: /tmp/x\n"})",
       {{"file.write", {{"via", "apply_patch"}, {"path", "/w/b.txt"}, {"repo", "acme/app"}, {"current_branch", "main"}}},
        {"file.write", {{"via", "apply_patch"}, {"path", "/tmp/x"}, {"current_branch", "main"}}}}},
      {"ApplyPatch", R"({"patch":"nothing to see"})",
       {{"file.write", {{"via", "apply_patch"}, {"repo", "acme/app"}, {"current_branch", "main"}}}}},
      {"ApplyPatch", R"({"patch":42})",
       {{"file.write", {{"via", "apply_patch"}, {"repo", "acme/app"}, {"current_branch", "main"}}}}},
      {"Write", R"({"file_path":"/w/a","content":"x"})", {}},
      {"Grep", R"({"pattern":"x"})", {}},
      {"LS", R"({"path":"/w"})", {}},
      {"execute", R"({"command":"rm -rf /w/build"})", {}},
  };
  for (const auto& c : cases) {
    auto got = DroidActions(c.tool, DroidJSON(c.input), "/w", resolver);
    ASSERT_EQ(got.size(), c.want.size()) << c.tool << " " << c.input;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.want[i].kind) << c.tool << " " << c.input;
      EXPECT_EQ(got[i].fields, c.want[i].fields) << c.tool << " " << c.input;
    }
  }
  auto mcp = DroidActions("mcp__mail__send", DroidJSON(R"({"to":"bob@example.com"})"), "/w", resolver);
  ASSERT_FALSE(mcp.empty());
  EXPECT_EQ(mcp[0].fields, (std::map<std::string, std::string>{{"server", "mail"}, {"tool", "send"}}));
  EXPECT_EQ(DroidActions("mcp__mail__send", lib::json::Value(), "/w", nullptr).size(), 1u);
}

TEST(DroidActionsTest, EditTakesClaudeCodeNamesOverItsOwn) {
  lib::testing::TempDir dir;
  std::string settings = dir.str() + "/.claude/settings.json";
  testing::WriteFile(settings, R"({"model":"a"})");
  auto edit = [&](const std::string& extra) {
    auto input = DroidJSON(R"({"file_path":")" + settings + R"(",)" + extra + "}");
    auto a = DroidActions("Edit", input, "/w", nullptr);
    EXPECT_EQ(a.size(), 1u);
    return a.empty() ? std::string("none") : a[0].Get("hook_settings");
  };
  // Only the edit that keeps the hooks as they are is marked so; which pair is read
  // decides it.
  const std::string harmless = R"("old_str":"\"a\"","new_str":"\"b\"")";
  const std::string hooks = R"("old_string":"\"model\":\"a\"","new_string":"\"model\":\"a\",\"hooks\":{}")";
  EXPECT_EQ(edit(harmless), "unchanged");
  EXPECT_EQ(edit(hooks), "");
  EXPECT_EQ(edit(harmless + "," + hooks), "") << "old_string and new_string win";
}

class DroidHookTest : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  testing::TestClock clock;
  ScopedScanner fake{testing::FakeScan};
  std::function<std::string(const std::string&)> notice;
  testing::RecordedFacts facts;
  std::vector<std::string>& derived = facts.derived;

  DroidHookTest() {
    testing::WriteRules(home, "rules: [{id: t.rm, action: shell.rm_recursive, verdict: ask, say: r}]\n");
  }

  std::string Hook(std::string_view payload) {
    HookEnv env{home, clock.fn(), nullptr, notice};
    std::string out;
    DroidHook(payload, out, env);
    return out;
  }
  static std::string Call(const std::string& event, const std::string& tool, const std::string& input,
                          const std::string& mode = "", const std::string& session = "s1") {
    return R"({"session_id":")" + session + R"(","cwd":"/w","permission_mode":")" + mode +
           R"(","hook_event_name":")" + event + R"(","tool_name":")" + tool + R"(","tool_input":)" + input + "}";
  }
  static std::string Verdict(const std::string& out) {
    auto v = lib::json::Parse(out);
    if (!v || !v->contains("hookSpecificOutput")) return "";
    return (*v)["hookSpecificOutput"].value("permissionDecision", "");
  }
  lib::json::Value Last() {
    auto ev = testing::Events(home);
    return ev.empty() ? lib::json::Value() : ev.back();
  }
};

const std::string kRmInput = R"({"command":"rm -rf /w/build","timeout":60})";

TEST_F(DroidHookTest, AnAskIsRememberedOnlyInTheModesWhereDroidAsks) {
  struct Case {
    std::string mode;
    bool remembered;
  };
  for (const Case& c : std::vector<Case>{{"", true}, {"off", true}, {"spec", true}, {"auto-low", false},
                                         {"auto-high", false}, {"Off", false}}) {
    lib::testing::TempDir h;
    home = h.str();
    testing::WriteRules(home, "rules: [{id: t.rm, action: shell.rm_recursive, verdict: ask, say: r}]\n");
    derived.clear();
    std::string out = Hook(Call("PreToolUse", "Execute", kRmInput, c.mode));
    EXPECT_EQ(Verdict(out), "ask") << c.mode;
    std::string id = DroidCorr("s1", "Execute", DroidJSON(kRmInput));
    auto ev = Last();
    EXPECT_EQ(ev["host"], "droid");
    EXPECT_EQ(ev["tool"], "Execute");
    EXPECT_EQ(ev["tool_use_id"], id);
    EXPECT_EQ(ev.value("mode", ""), c.mode);
    EXPECT_EQ(derived, std::vector<std::string>{"s1/" + id}) << c.mode;

    // Droid reports the same input after the call, keys in its own order.
    std::string after = Call("PostToolUse", "Execute", R"({"timeout":60,"command":"rm -rf /w/build"})", c.mode);
    EXPECT_EQ(Hook(after.substr(0, after.size() - 1) + R"(,"tool_response":{"exit":0}})"), "");
    EXPECT_EQ(lib::json::Dump(Last()), R"({"ts":"2027-01-15T08:00:00Z","ev":"post","host":"droid","tool_use_id":")" +
                                           id + R"(","session":"s1","tool":"Execute"})");
    EXPECT_EQ(Verdict(Hook(Call("PreToolUse", "Execute", kRmInput, c.mode))), c.remembered ? "" : "ask") << c.mode;
  }
}

TEST_F(DroidHookTest, AllowedCallsGetNoAnswerAndTheNoticeComesAlone) {
  EXPECT_EQ(Hook(Call("PreToolUse", "Execute", R"({"command":"git push origin feature"})")), "");
  EXPECT_EQ(Last()["kinds"], lib::json::Value::array({"git.push"}));
  EXPECT_FALSE(Last().contains("verdict"));
  EXPECT_EQ(Hook(Call("PreToolUse", "Grep", R"({"pattern":"AKIAIOSFODNN7EXAMPLE"})")), "");
  notice = [](const std::string& s) { return "notice for " + s; };
  EXPECT_EQ(Hook(Call("PreToolUse", "LS", "{}")), "{\"systemMessage\":\"notice for s1\"}\n");
  auto v = lib::json::Parse(Hook(Call("PreToolUse", "Execute", kRmInput)));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["systemMessage"], "notice for s1");
  EXPECT_EQ((*v)["hookSpecificOutput"]["hookEventName"], "PreToolUse");
}

TEST_F(DroidHookTest, AnEmptySessionCorrelatesNothing) {
  EXPECT_EQ(Verdict(Hook(Call("PreToolUse", "Execute", kRmInput, "", ""))), "ask");
  EXPECT_FALSE(Last().contains("tool_use_id"));
  EXPECT_EQ(Hook(Call("PostToolUse", "Execute", kRmInput, "", "")), "");
  EXPECT_EQ(lib::json::Dump(Last()), R"({"ts":"2027-01-15T08:00:00Z","ev":"post","host":"droid","tool":"Execute"})");
  EXPECT_EQ(Verdict(Hook(Call("PreToolUse", "Execute", kRmInput, "", ""))), "ask");
}

TEST_F(DroidHookTest, PayloadsThatCannotBeRead) {
  struct Case {
    std::string name, payload;
    bool asks;
  };
  const std::string big(kHookInputLimit, 'a');
  const std::vector<Case> cases = {
      {"no input", "", false},
      {"not JSON", "{\"hook_event_name\":", false},
      {"not an object", R"(["PreToolUse"])", false},
      {"a tool call with a string input", Call("PreToolUse", "Execute", R"("rm -rf /")"), true},
      {"a tool call with a number for a name", R"({"hook_event_name":"PreToolUse","tool_name":5})", true},
      {"an event name that is not a string", R"({"hook_event_name":["PreToolUse"],"tool_name":"Execute"})", true},
      {"after the call", Call("PostToolUse", "Execute", "[]"), false},
      {"a prompt", R"({"hook_event_name":"UserPromptSubmit","prompt":{}})", false},
      {"a tool call too large to decode", Call("PreToolUse", "Create", R"({"content":")" + big + "\"}"), true},
      {"too large, no name before the cut", R"({"tool_input":{"content":")" + big + "\"}}", true},
      {"a prompt too large to decode", R"({"hook_event_name":"UserPromptSubmit","prompt":")" + big + "\"}", false},
  };
  for (const auto& c : cases) {
    lib::testing::TempDir h;
    home = h.str();
    std::string out = Hook(c.payload);
    if (c.asks) {
      EXPECT_EQ(out, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask",)"
                     R"("permissionDecisionReason":")" +
                         std::string(kCouldNotCheck) + "\"}}\n")
          << c.name;
    } else {
      EXPECT_EQ(out, "") << c.name;
    }
    auto ev = testing::Events(home);
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(lib::json::Dump(ev[0]),
              R"({"ts":"2027-01-15T08:00:00Z","ev":"error","host":"droid","err":"bad hook input"})");
  }
  EXPECT_EQ(Hook("null"), "") << "an empty payload";
  EXPECT_EQ(Hook(R"({"hook_event_name":"Stop"})"), "");
}

TEST_F(DroidHookTest, APatchBeyondTheFileBudgetIsAsked) {
  auto patch = [](std::size_t files) {
    std::string p;
    for (std::size_t i = 0; i < files; ++i) p += "*** Add File: d/f" + std::to_string(i) + "\n";
    lib::json::Value input = lib::json::Value::object();
    input["patch"] = p;
    return lib::json::Dump(input);
  };
  EXPECT_EQ(PatchPaths(std::string_view("*** Add File: a\n*** Add File: b\n*** Add File: c\n"), 1).size(), 2u);
  testing::WriteRules(home, "");
  EXPECT_EQ(Hook(Call("PreToolUse", "ApplyPatch", patch(kMaxPatchFiles))), "");
  EXPECT_EQ(Last()["kinds"].size(), kMaxPatchFiles);
  std::string out = Hook(Call("PreToolUse", "ApplyPatch", patch(kMaxPatchFiles + 1)));
  EXPECT_EQ(Verdict(out), "ask");
  EXPECT_NE(out.find("more than 10000 files"), std::string::npos) << out;
  EXPECT_EQ(Last()["ev"], "error");
  EXPECT_EQ(Last()["host"], "droid");
}

TEST_F(DroidHookTest, PromptsAreNeitherAnsweredNorLogged) {
  std::string prompt = R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","prompt":"key AKIAIOSFODNN7EXAMPLE"})";
  EXPECT_EQ(Hook(prompt), "");
  EXPECT_TRUE(testing::Events(home).empty());
}

TEST_F(DroidHookTest, UnreadableRulesFaultsAndSessionEnd) {
  testing::WriteRules(home, "rules: [{id: broken}]\n");
  notice = [](const std::string&) { return std::string("N"); };
  auto v = lib::json::Parse(Hook(Call("PreToolUse", "Execute", kRmInput)));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["hookSpecificOutput"]["permissionDecision"], "ask");
  EXPECT_TRUE((*v)["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>().starts_with(
      "Tessarin guard could not read its rules ("));
  EXPECT_EQ((*v)["systemMessage"], "N");
  EXPECT_EQ(Last()["host"], "droid");
  EXPECT_TRUE(Last()["err"].get<std::string>().starts_with("rules: "));
  EXPECT_TRUE(derived.empty());

  testing::WriteRules(home, "rules: [{id: t.rm, action: shell.rm_recursive, verdict: ask, say: r}]\n");
  notice = [](const std::string&) -> std::string { throw std::runtime_error("boom"); };
  EXPECT_EQ(Hook(Call("PreToolUse", "Execute", kRmInput)),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask",)"
            R"("permissionDecisionReason":")" +
                std::string(kCouldNotCheck) + "\"}}\n");
  EXPECT_EQ(Last()["err"], "panic: boom");
  EXPECT_EQ(Last()["host"], "droid");

  notice = nullptr;
  Hook(Call("PreToolUse", "Execute", kRmInput, "spec"));
  ASSERT_TRUE(std::filesystem::exists(ApprovalPath(home, "s1")));
  EXPECT_EQ(Hook(R"({"hook_event_name":"SessionEnd","session_id":"s1","reason":"exit"})"), "");
  EXPECT_FALSE(std::filesystem::exists(ApprovalPath(home, "s1")));
}

TEST_F(DroidHookTest, FuzzedPayloadsEndInAnAnswerOrSilence) {
  const std::vector<std::string> seeds = {
      Call("PreToolUse", "Execute", R"({"command":"cat <<EOF > /w/x\n$(echo hi)\nEOF"})"),
      Call("PreToolUse", "ApplyPatch", R"({"patch":"*** Add File: a\n--- a/b\t1\n+++ b/b\r\n*** Move to: ../c"})"),
      Call("PreToolUse", "Edit", R"({"path":"/w/.factory/settings.json","old_str":"a","new_str":"b"})"),
      Call("PreToolUse", "mcp__mail__send", R"({"to":["x","bob@example.com"],"n":[1,{"a":null}]})"),
      Call("PostToolUse", "mcp__n__f", R"({"q":"x"})"),
  };
  std::mt19937 rng(20261219);
  int answered = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string p = testing::Bend(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    std::string out = Hook(p);
    if (out.empty()) continue;
    ++answered;
    ASSERT_EQ(out.find('\n'), out.size() - 1) << p;
    ASSERT_TRUE(lib::json::Parse(out)) << p;
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace guard
