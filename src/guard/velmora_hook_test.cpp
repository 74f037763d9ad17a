// Velmora in the three hook adapters: the prompt context and hints of Claude Code, the
// nudge on its Bash and Grep calls, the session's end, Cursor's session start and
// Factory Droid's prompt.
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "guard/check_testutil.h"
#include "guard/cursor_hook.h"
#include "guard/droid_hook.h"
#include "guard/velmora.h"

namespace guard {
namespace {

namespace fs = std::filesystem;

class VelmoraHooks : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  std::string checkout = home + "/site";
  testing::TestClock clock;
  ScopedScanner fake{testing::FakeScan};
  agentenv::ScopedLookup env{[](std::string_view name) -> std::optional<std::string> {
    if (name == "VELMORA_HOOK_ORGS") return "acme , ,Beta";
    return std::nullopt;
  }};
  RepoResolver resolver = [this](const std::string& d) -> std::pair<std::string, std::string> {
    if (d == checkout || d.starts_with(checkout + "/")) return {"beta/site", "main"};
    return {};
  };

  void SetUp() override { fs::create_directories(checkout + "/.git"); }

  HookEnv Env() { return HookEnv{home, clock.fn(), resolver, nullptr}; }
  std::string Claude(const lib::json::Value& payload, bool intent = true) {
    std::string out;
    HookWithOptions(lib::json::Dump(payload), out, Env(), intent);
    return out;
  }
  lib::json::Value Prompt(const std::string& text, const std::string& session = "s1") {
    return lib::json::Value::object({{"hook_event_name", "UserPromptSubmit"},
                                     {"session_id", session},
                                     {"cwd", checkout},
                                     {"permission_mode", "default"},
                                     {"prompt", text}});
  }
  lib::json::Value Pre(const std::string& tool, lib::json::Value input, const std::string& id = "t1") {
    return lib::json::Value::object({{"hook_event_name", "PreToolUse"},
                                     {"session_id", "s1"},
                                     {"cwd", checkout},
                                     {"permission_mode", "default"},
                                     {"tool_name", tool},
                                     {"tool_input", std::move(input)},
                                     {"tool_use_id", id}});
  }
  static std::string Context(const std::string& answer) {
    auto v = lib::json::Parse(answer);
    if (!v || !v->contains("hookSpecificOutput")) return "";
    return (*v)["hookSpecificOutput"].value("additionalContext", "");
  }
};

TEST_F(VelmoraHooks, APromptInScopeGetsTheIntentContext) {
  std::string out = Claude(Prompt("add a retry to the upload client"));
  std::string want = std::string(kPromptIntentText) +
                     " Pass `task` = {\"repo\":\"beta/site\",\"session_id\":\"s1\"} to `related_context`. Call "
                     "`record` with `kind` \"verdict\" and that `task` only when the developer explicitly accepts or "
                     "rejects your edit in their own words; never because a tool call, test or build succeeded.";
  EXPECT_EQ(out, lib::json::Dump(lib::json::Value::object({{"hookSpecificOutput",
                                                            lib::json::Value::object({{"additionalContext", want},
                                                                                      {"hookEventName",
                                                                                       "UserPromptSubmit"}})}}),
                                 lib::json::WriteOptions{.escape_html = true}) +
                     "\n");
  EXPECT_NE(out.find(R"(\u003csource_type\u003e:\u003cid\u003e)"), std::string::npos);
  EXPECT_EQ(Claude(Prompt("add a retry to the upload client"), false), "") << "--no-intent";
  lib::json::Value continued = Prompt("add a retry to the upload client", "s2");
  continued["is_continuation"] = true;
  EXPECT_EQ(Claude(continued), "");
  EXPECT_FALSE(fs::exists(VelmoraUsePath(home, "s2")));
}

TEST_F(VelmoraHooks, HintsAndTheRecord) {
  EXPECT_EQ(Context(Claude(Prompt("fix it?"))), kVelmoraLongHint);
  EXPECT_EQ(Context(Claude(Prompt("fix it?"))), kVelmoraShortHint);
  EXPECT_EQ(lib::testing::ReadText(VelmoraUsePath(home, "s1")),
            R"({"on":true,"hinted":true,"updated":"2027-01-15T08:00:00Z"})");
  EXPECT_EQ(Claude(Prompt("/review this", "s3")), "");
  EXPECT_EQ(Claude(Prompt("fix it? NoVelmora", "s4")), "");
  EXPECT_EQ(Claude(Prompt("thanks, looks good, ship it now", "s5")), "");
  EXPECT_TRUE(LoadVelmoraUse(home, "s5").on);
  EXPECT_FALSE(LoadVelmoraUse(home, "s4").on);
}

TEST_F(VelmoraHooks, ASecretCheckMessageSurvivesAContextThatFails) {
  testing::WriteRules(home, "rules: [{id: t.key, action: data.secret, verdict: ask, say: k}]\n");
  int calls = 0;
  // The secret check asks the resolver first; the context's own look-ups fail.
  resolver = [&calls](const std::string&) -> std::pair<std::string, std::string> {
    if (++calls > 1) throw std::runtime_error("boom");
    return {"beta/site", "main"};
  };
  auto v = lib::json::Parse(Claude(Prompt("add the key AKIAIOSFODNN7EXAMPLE to the client nosecretcheck")));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->contains("hookSpecificOutput"));
  EXPECT_TRUE((*v)["systemMessage"].get<std::string>().starts_with("Tessarin guard: sent as you asked")) << *v;
  bool logged = false;
  for (const auto& e : testing::Events(home)) {
    if (e.value("err", "") == "velmora prompt context panicked") logged = e.value("session", "") == "s1";
    EXPECT_FALSE(e.value("err", "").starts_with("panic")) << e;
  }
  EXPECT_TRUE(logged);
}

TEST_F(VelmoraHooks, TheNudgeIsGivenOncePerSession) {
  lib::json::Value search = Pre("Bash", lib::json::Value::object({{"command", "gh search prs retry"}}));
  EXPECT_EQ(Claude(search), "") << "no prompt in scope yet";
  Claude(Prompt("add a retry to the upload client"));
  std::string out = Claude(search);
  auto v = lib::json::Parse(out);
  ASSERT_TRUE(v) << out;
  EXPECT_EQ((*v)["hookSpecificOutput"]["permissionDecision"], "deny");
  EXPECT_EQ((*v)["hookSpecificOutput"]["permissionDecisionReason"], kVelmoraNudgeText);
  auto ev = testing::Events(home);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(lib::json::Dump(ev.back()), R"({"ts":"2027-01-15T08:00:00Z","ev":"pre","tool_use_id":"t1","session":"s1",)"
                                        R"("tool":"Bash","kinds":["velmora_nudge"],"verdict":"deny"})");
  EXPECT_EQ(Claude(search), "") << "the same call again goes through";
  EXPECT_EQ(Claude(Pre("Grep", lib::json::Value::object({{"pattern", "retry"}, {"path", "docs"}}))), "")
      << "one nudge a session, whatever the search";
}

TEST_F(VelmoraHooks, GrepIsJudgedFirstAndThenNudged) {
  testing::WriteRules(home, "rules: [{id: t.read, action: file.read, where: {path: \"*/secret*\"}, verdict: ask, say: r}]\n");
  Claude(Prompt("fix it?"));
  lib::json::Value secret = Pre("Grep", lib::json::Value::object({{"pattern", "retry"}, {"path", "docs/secret"}}));
  auto v = lib::json::Parse(Claude(secret));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["hookSpecificOutput"]["permissionDecision"], "ask") << "the rules' ask, not the nudge";
  v = lib::json::Parse(Claude(Pre("Grep", lib::json::Value::object({{"pattern", "retry"}, {"path", "docs"}}))));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["hookSpecificOutput"]["permissionDecisionReason"], kVelmoraNudgeText);
  EXPECT_FALSE(v->contains("systemMessage"));
  EXPECT_EQ(testing::Events(home).back()["kinds"], lib::json::Value::array({"velmora_nudge"}));
  EXPECT_EQ(testing::Events(home).back()["tool"], "Grep");
}

TEST_F(VelmoraHooks, AnAskOrAVelmoraCallComesBeforeTheNudge) {
  testing::WriteRules(home, "rules: [{id: t.rm, action: shell.rm_recursive, verdict: ask, say: r}]\n");
  Claude(Prompt("fix it?"));
  lib::json::Value both =
      Pre("Bash", lib::json::Value::object({{"command", "rm -rf build && git log --grep retry"}}));
  auto v = lib::json::Parse(Claude(both));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["hookSpecificOutput"]["permissionDecision"], "ask") << "the rules' ask, not the nudge";
  EXPECT_FALSE(LoadVelmoraUse(home, "s1").nudged);

  EXPECT_EQ(Claude(Pre("mcp__velmora__recall", lib::json::Value::object({{"query", "retry"}}))), "");
  EXPECT_TRUE(LoadVelmoraUse(home, "s1").used);
  EXPECT_EQ(Claude(Pre("Bash", lib::json::Value::object({{"command", "gh search prs retry"}}))), "");
}

TEST_F(VelmoraHooks, TheSessionsEndDeletesItsRecordAndOldOnes) {
  Claude(Prompt("fix it?"));
  UpdateVelmoraUse(home, "old", clock.now, [](VelmoraUse& u) { u.on = true; });
  fs::last_write_time(VelmoraUsePath(home, "old"), fs::file_time_type::clock::now() - std::chrono::hours(25));
  clock.now = SystemNow();
  EXPECT_EQ(Claude(lib::json::Value::object({{"hook_event_name", "SessionEnd"}, {"session_id", "s1"}})), "");
  EXPECT_FALSE(fs::exists(VelmoraUsePath(home, "s1")));
  EXPECT_FALSE(fs::exists(VelmoraUsePath(home, "old")));
}

TEST_F(VelmoraHooks, CursorsSessionStart) {
  auto start = [&](lib::json::Value roots, const std::string& cwd = "") {
    lib::json::Value p = lib::json::Value::object(
        {{"hook_event_name", "sessionStart"}, {"session_id", "c1"}, {"workspace_roots", std::move(roots)}});
    if (!cwd.empty()) p["cwd"] = cwd;
    std::string out;
    CursorHook(lib::json::Dump(p), out, Env());
    return out;
  };
  std::string out = start(lib::json::Value::array({"", checkout}), "/elsewhere");
  auto v = lib::json::Parse(out);
  ASSERT_TRUE(v) << out;
  EXPECT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)["additional_context"],
            std::string(kSessionStartText) + TaskContext(IntentTask(checkout, "c1", resolver)));
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(start(lib::json::Value::array({home})), "{}\n") << "out of scope";
  EXPECT_EQ(start(lib::json::Value::array(), checkout), "{}\n") << "cwd is not consulted";
}

TEST_F(VelmoraHooks, DroidsPromptGetsTheContextAtTheTopLevel) {
  auto prompt = [&](const std::string& text) {
    lib::json::Value p = Prompt(text);
    std::string out;
    DroidHook(lib::json::Dump(p), out, Env());
    return out;
  };
  auto v = lib::json::Parse(prompt("add a retry to the upload client"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 1u);
  EXPECT_TRUE((*v)["additionalContext"].get<std::string>().starts_with(kPromptIntentText));
  EXPECT_EQ(prompt("fix it?"), "") << "no hints for Droid";
  EXPECT_EQ(prompt("deploy with key AKIAIOSFODNN7EXAMPLE now please"), "") << "chatter; never a block";
  EXPECT_FALSE(fs::exists(VelmoraUseDir(home))) << "no record for Droid";
}

}  // namespace
}  // namespace guard
