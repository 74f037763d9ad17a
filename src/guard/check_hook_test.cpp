// The Claude Code adapter on real payload shapes: decoding, the events it handles, its
// answers, and a fuzzed decoder that must always end in an answer or in silence.
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "guard/approve.h"
#include "guard/check_hook.h"
#include "guard/check_testutil.h"

namespace guard {
namespace {

using testing::Events;

class HookTest : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  testing::TestClock clock;
  ScopedScanner fake{testing::FakeScan};

  std::string Hook(std::string_view payload, RepoResolver resolver = nullptr) {
    HookEnv env{home, clock.fn(), std::move(resolver), nullptr};
    std::string out;
    HookWithOptions(payload, out, env, true);
    return out;
  }
  static std::string Pre(const std::string& tool, const std::string& input, const std::string& extra = "") {
    return R"({"hook_event_name":"PreToolUse","session_id":"s1","cwd":"/w","permission_mode":"default",)"
           R"("tool_name":")" + tool + R"(","tool_input":)" + input + R"(,"tool_use_id":"t1")" + extra + "}";
  }
};

TEST_F(HookTest, InputThatIsNotAPayload) {
  struct Case {
    std::string name, payload, answer;
    bool logged;
  };
  const std::string ask =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":")" +
      std::string(kCouldNotCheck) + "\"}}\n";
  const std::string big(kHookInputLimit, 'a');
  const std::vector<Case> cases = {
      {"no input", "", "", true},
      {"broken JSON", "{\"hook_event_name\":", "", true},
      {"an array", "[1,2]", "", true},
      {"null is an empty payload", "null", "", false},
      {"tool_input not an object", Pre("Bash", R"("ls")"), ask, true},
      {"tool_name not a string, no event name", R"({"tool_name":5})", ask, true},
      {"event name not a string", R"({"hook_event_name":1,"tool_name":"Bash"})", ask, true},
      {"wrong type after the call", R"({"hook_event_name":"PostToolUse","tool_input":[]})", "", true},
      {"unknown event", R"({"hook_event_name":"Notification","tool_name":"Bash","tool_input":{"command":"rm -rf /"}})",
       "", false},
      {"a tool call too large to read", Pre("Write", R"({"file_path":"/w/a","content":")" + big + "\"}"), ask, true},
      {"too large, no event name", R"({"tool_name":"Write","tool_input":{"content":")" + big + "\"}}", ask, true},
      {"a prompt too large to read", R"({"hook_event_name" : "UserPromptSubmit","prompt":")" + big + "\"}", "",
       true},
  };
  for (const auto& c : cases) {
    lib::testing::TempDir h;
    home = h.str();
    EXPECT_EQ(Hook(c.payload), c.answer) << c.name;
    auto ev = Events(home);
    if (c.logged) {
      ASSERT_EQ(ev.size(), 1u) << c.name;
      EXPECT_EQ(lib::json::Dump(ev[0]), R"({"ts":"2027-01-15T08:00:00Z","ev":"error","err":"bad hook input"})");
    } else {
      EXPECT_TRUE(ev.empty()) << c.name;
    }
  }
}

TEST_F(HookTest, PayloadsTheDecoderRefusesAreAskedAbout) {
  const std::string ask =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":")" +
      std::string(kCouldNotCheck) + "\"}}\n";
  std::string deep = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls","x":)" +
                     std::string(1500, '[') + std::string(1500, ']') + "}}";
  EXPECT_EQ(Hook(deep), ask) << "nested beyond the decoder's depth";
  EXPECT_EQ(Hook(R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":)"), ask)
      << "broken after the event name";
  EXPECT_EQ(Hook(Pre("Bash", R"({"command":["rm","-rf","/"]})")), ask) << "a command that is not a text";
  EXPECT_EQ(Hook(R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":)"), "")
      << "nothing waits for an answer after the call";

  // A lone surrogate is read as U+FFFD, as the hosts' encoders write it: the call is
  // judged like any other.
  testing::WriteRules(home, "rules: [{id: t.rm, action: shell.rm_recursive, verdict: deny, say: r}]\n");
  std::string out = Hook(Pre("Bash", R"({"command":"rm -rf /w/b # \ud800"})"));
  EXPECT_NE(out.find(R"("permissionDecision":"deny")"), std::string::npos) << out;
  EXPECT_NE(out.find("t.rm"), std::string::npos) << out;
}

TEST_F(HookTest, WhatTheGuardCannotReadIsAskedAboutAndRemembered) {
  struct Case {
    std::string command, verdict, rule;
  };
  const std::vector<Case> cases = {
      {"ls -la", "", ""},
      {"git status", "", ""},
      {"echo hi > /tmp/x", "", ""},
      {"if true; then", "ask", "guard.unreadable"},
      {"cd $DIR && rm -rf build", "ask", "guard.unreadable"},
      {"echo x > \"$OUT\"", "ask", "guard.unreadable"},
      // The unread part names a hook settings file: refused, not asked.
      {"echo ok\ncat > ~/.claude/settings.json <<E; fi\n{}\nE\n", "deny", "guard.protect-hooks"},
      {"$'rm -rf ~/.claude\\n)'", "", ""},  // a quoted word: one command named by it, nothing runs
  };
  for (const auto& c : cases) {
    lib::testing::TempDir h;
    home = h.str();
    lib::json::Value in = lib::json::Value::object();
    in["command"] = c.command;
    std::string out = Hook(Pre("Bash", lib::json::Dump(in)));
    if (c.verdict.empty()) {
      EXPECT_EQ(out, "") << c.command;
      continue;
    }
    EXPECT_NE(out.find("\"permissionDecision\":\"" + c.verdict + "\""), std::string::npos) << c.command << out;
    EXPECT_NE(out.find("[" + c.rule + "]"), std::string::npos) << c.command << out;
  }

  // An approved run of an unreadable command lets the same text through for the
  // session; another unreadable text is asked about again.
  lib::testing::TempDir h;
  home = h.str();
  std::string pre = Pre("Bash", R"({"command":"rm -rf \"$T\""})");
  std::string post = R"({"hook_event_name":"PostToolUse","session_id":"s1","cwd":"/w","tool_name":"Bash",)"
                     R"("tool_input":{"command":"rm -rf \"$T\""},"tool_use_id":"t1"})";
  std::string first = Hook(pre);
  EXPECT_NE(first.find("\"ask\""), std::string::npos) << first;
  EXPECT_NE(first.find("Approving it lets the same action through"), std::string::npos) << first;
  EXPECT_NE(first.find("tessarin guard allow guard.unreadable"), std::string::npos) << first;
  Hook(post);
  EXPECT_EQ(Hook(pre), "");
  EXPECT_NE(Hook(Pre("Bash", R"({"command":"rm -rf \"$U\""})")).find("\"ask\""), std::string::npos);
}

TEST_F(HookTest, KeysAreReadWithoutRegardToCaseAndExtraValuesIgnored) {
  testing::WriteRules(home, "rules: [{id: t.rm, action: shell.rm_recursive, verdict: ask, say: r}]\n");
  std::string out = Hook(R"({"Hook_Event_Name":"","TOOL_NAME":"Bash","tool_input":{"command":"rm -rf /w/b"},)"
                         R"("unknown":{"x":1}} trailing text)");
  EXPECT_NE(out.find(R"("permissionDecision":"ask")"), std::string::npos) << out;
}

TEST_F(HookTest, AllowedCallsGetNoAnswer) {
  EXPECT_EQ(Hook(Pre("Bash", R"({"command":"ls"})")), "");
  EXPECT_TRUE(Events(home).empty()) << "nothing to judge, nothing logged";
  EXPECT_EQ(Hook(Pre("Grep", R"({"pattern":"AKIAIOSFODNN7EXAMPLE"})")), "");
  EXPECT_EQ(Hook(Pre("Read", R"({"file_path":"/w/a"})")), "");
  ASSERT_EQ(Events(home).size(), 1u) << "a judged action is logged even when allowed";
  EXPECT_FALSE(Events(home)[0].contains("verdict"));
}

TEST_F(HookTest, AnswersAreEscapedAndSorted) {
  testing::WriteRules(home, "rules: [{id: t.push, action: file.write, verdict: deny, say: \"<push> & co\"}]\n");
  std::string out = Hook(Pre("Write", R"({"file_path":"/w/a","content":""})"));
  EXPECT_EQ(out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"Tessarin guard [t.push]: \u003cpush\u003e \u0026 co (The developer can )"
            R"j(allow it once from their terminal: tessarin guard allow t.push --for 1h)"}})j"
            "\n");
}

TEST_F(HookTest, AnAskOutsideThePromptingModesIsNotRemembered) {
  testing::WriteRules(home, "rules: [{id: t.write, action: file.write, verdict: ask, say: w}]\n");
  std::string pre = R"({"hook_event_name":"PreToolUse","session_id":"s1","permission_mode":"bypassPermissions",)"
                    R"("tool_name":"Write","tool_input":{"file_path":"/w/a"},"tool_use_id":"t1"})";
  std::string post = R"({"hook_event_name":"PostToolUse","session_id":"s1","tool_name":"Write",)"
                     R"("tool_input":{"file_path":"/w/a"},"tool_use_id":"t1"})";
  EXPECT_NE(Hook(pre).find("\"ask\""), std::string::npos);
  EXPECT_EQ(Hook(post), "");
  EXPECT_NE(Hook(pre).find("\"ask\""), std::string::npos) << "asked again";
  EXPECT_FALSE(std::filesystem::exists(ApprovalPath(home, "s1")));
}

TEST_F(HookTest, AFailedCallApprovesNothingButIsLogged) {
  testing::WriteRules(home, "rules: [{id: t.write, action: file.write, verdict: ask, say: w}]\n");
  std::string pre = Pre("Write", R"({"file_path":"/w/a"})");
  Hook(pre);
  std::string failed = R"({"hook_event_name":"PostToolUseFailure","session_id":"s1","tool_name":"Write",)"
                       R"("tool_input":{"file_path":"/w/a"},"tool_use_id":"t1"})";
  EXPECT_EQ(Hook(failed), "");
  EXPECT_NE(Hook(pre).find("\"ask\""), std::string::npos);
  auto ev = Events(home);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(lib::json::Dump(ev[1]),
            R"({"ts":"2027-01-15T08:00:00Z","ev":"post","tool_use_id":"t1","session":"s1","tool":"Write"})");
}

TEST_F(HookTest, PromptsAndSessionEnd) {
  std::string prompt = R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","prompt":"key AKIAIOSFODNN7EXAMPLE"})";
  std::string out = Hook(prompt);
  EXPECT_TRUE(out.starts_with(R"({"decision":"block","reason":"Tessarin guard held this prompt back)")) << out;
  std::string resent =
      R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","prompt":"key AKIAIOSFODNN7EXAMPLE nosecretcheck"})";
  EXPECT_EQ(Hook(resent),
            R"({"systemMessage":"Tessarin guard: sent as you asked, with AWS access key ID at characters 5–24."})"
            "\n");

  testing::WriteRules(home, "rules: [{id: t.write, action: file.write, verdict: ask, say: w}]\n");
  Hook(Pre("Write", R"({"file_path":"/w/a"})"));
  ASSERT_TRUE(std::filesystem::exists(ApprovalPath(home, "s1")));
  EXPECT_EQ(Hook(R"({"hook_event_name":"SessionEnd","session_id":"s1"})"), "");
  EXPECT_FALSE(std::filesystem::exists(ApprovalPath(home, "s1")));
}

TEST_F(HookTest, ProvenanceHintWhenTheInstalledHooksCannotRecogniseMCPIds) {
  testing::WriteRules(home, "");
  std::string token = "Zq8pX2vLm4Rt7Wn1Ks9Bd3Hf6Jy0Tc5";
  std::string pre = Pre("mcp__notion__fetch", R"({"id":")" + token + R"("})");
  auto settings = [&](const std::string& matcher) {
    testing::WriteFile(home + "/.claude/settings.json",
                       R"({"hooks":{"PostToolUse":[{"matcher":")" + matcher +
                           R"(","hooks":[{"type":"command","command":"/usr/bin/tessarin guard hook"}]}]}})");
  };
  EXPECT_EQ(Hook(pre).find("systemMessage"), std::string::npos) << "no guard entry at all";
  settings("Write|Edit");
  std::string out = Hook(pre);
  EXPECT_NE(out.find(R"("systemMessage":"Tessarin guard: ids an MCP server returned can be recognised)"),
            std::string::npos)
      << out;
  settings("mcp__.*");
  EXPECT_EQ(Hook(pre).find("systemMessage"), std::string::npos);
}

// Payloads bent out of shape must never crash the hook (a crashed hook lets the call
// through): every run ends in no answer or in exactly one JSON line.
TEST_F(HookTest, FuzzedPayloadsEndInAnAnswerOrSilence) {
  testing::WriteRules(home, "rules: [{id: t.write, action: file.write, verdict: ask, say: w}]\n");
  const std::vector<std::string> seeds = {
      Pre("Write", R"({"file_path":"/w/a","content":"x"})"),
      Pre("Edit", R"({"file_path":"/w/.claude/settings.json","old_string":"a","new_string":"b"})"),
      Pre("Bash", R"({"command":"cat <<EOF > /w/x\n$(echo hi)\nEOF"})"),
      Pre("mcp__mail__send", R"({"to":["x","bob@example.com"],"n":[1,{"a":null}]})"),
      R"({"hook_event_name":"PostToolUse","session_id":"s1","tool_name":"mcp__n__f","tool_input":{"q":"x"},)"
      R"("tool_response":"{\"id\":\"Zq8pX2vLm4Rt7Wn1Ks9Bd3Hf6Jy0Tc5\"}","tool_use_id":"t1"})",
      R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","prompt":"<agent-message>bob@example.com"})",
  };
  std::mt19937 rng(20261219);
  int answered = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string p = testing::Bend(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    std::string out = Hook(p);
    if (out.empty()) continue;
    ++answered;
    ASSERT_EQ(out.back(), '\n') << p;
    ASSERT_EQ(out.find('\n'), out.size() - 1) << p;
    ASSERT_TRUE(lib::json::Parse(out)) << p;
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace guard

namespace guard {
namespace {

class FactsTest : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  testing::SavedFacts saved;
};

TEST_F(FactsTest, AnAskReachesTheDerivationWithinItsBudget) {
  std::string got;
  FactsDerivation() = [&got](const std::string&, const std::string& s, const std::string& id, const lib::Time&) {
    got = s + "/" + id;
  };
  DeriveAfterReply(home, "s1", false, "t1", testing::At(1));
  EXPECT_EQ(got, "s1/t1");
  got.clear();
  DeriveAfterReply(home, "s1", true, "t1", testing::At(1));
  DeriveAfterReply(home, "a/b", false, "t1", testing::At(1));
  DeriveAfterReply(home, std::string(129, 's'), false, "t1", testing::At(1));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(testing::Events(home).empty());
}

TEST_F(FactsTest, AnExceptionOutOfTheDerivationIsLoggedNotThrown) {
  FactsDerivation() = [](const std::string&, const std::string&, const std::string&, const lib::Time&) {
    throw std::runtime_error("x");
  };
  DeriveAfterReply(home, "s1", false, "t1", testing::At(1));
  auto ev = testing::Events(home);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["err"], "facts: panic");
}

TEST_F(FactsTest, OnlyAJudgedAskReachesTheDerivation) {
  int calls = 0;
  FactsDerivation() = [&calls](const std::string&, const std::string&, const std::string&, const lib::Time&) {
    ++calls;
  };
  HookEnv env;
  env.home = home;
  env.clock = [] { return testing::At(1'800'000'000); };
  const std::string payload =
      R"({"hook_event_name":"PreToolUse","session_id":"s1","tool_use_id":"t1","tool_name":"Write",)"
      R"("permission_mode":"default","cwd":"/w","tool_input":{"file_path":"/w/a.txt","content":"x"}})";
  std::string out;
  testing::WriteRules(home, "rules: [{id: t.write, action: file.write, verdict: ask, say: w}]\n");
  HookWithOptions(payload, out, env, false);
  EXPECT_NE(out.find("\"ask\""), std::string::npos) << out;
  EXPECT_EQ(calls, 1);
  // Unreadable rules still ask, but that ask decided nothing.
  testing::WriteRules(home, "rules: [\n");
  out.clear();
  HookWithOptions(payload, out, env, false);
  EXPECT_NE(out.find("could not read its rules"), std::string::npos) << out;
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace guard
