// tessarin guard hook --host droid with Factory Droid's payloads on standard input,
// under a temporary HOME with a rules file and a real checkout: Droid's tools judged
// as the Claude Code calls they amount to, patches, approvals and the event log.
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

class GuardHookDroid : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  std::string H = home.string();
  std::string W = H + "/work";

  void SetUp() override {
    Rules("rules:\n"
          "  - {id: no-force-main, action: git.push, where: {branch: main, force: \"true\"}, verdict: deny,"
          " say: Force-pushing a main branch rewrites history others build on.}\n"
          "  - {id: t.rm, action: shell.rm_recursive, verdict: ask, say: r}\n");
    fs::create_directories(W);
    std::string git = "cd '" + W +
                      "' && export GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@x "
                      "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@x && git init -q -b main && "
                      "git remote add origin git@github.com:acme/app.git && git commit -q --allow-empty -m one";
    ASSERT_EQ(std::system(git.c_str()), 0);
  }
  void Rules(const std::string& yaml) {
    fs::create_directories(home / ".tessarin/guard");
    std::ofstream(home / ".tessarin/guard/rules.yaml") << yaml;
  }

  std::string Hook(const std::string& payload, const std::string& host = "droid") {
    e2e::Options o;
    o.stdin_text = payload;
    auto r = e2e::Run(home, {"guard", "hook", "--host", host}, o);
    EXPECT_EQ(r.exit_code, 0) << payload << "\n" << r.err;
    EXPECT_EQ(r.err, "") << payload;
    return r.out;
  }
  lib::json::Value Last() {
    std::vector<lib::json::Value> out = e2e::GuardEvents(home);
    EXPECT_FALSE(out.empty());
    return out.empty() ? lib::json::Value() : out.back();
  }
  std::string Call(const std::string& event, const std::string& tool, const lib::json::Value& input,
                   const std::string& mode = "auto-low") const {
    lib::json::Value v = lib::json::Value::object();
    v["session_id"] = "d1";
    v["transcript_path"] = "/x/t.jsonl";
    v["cwd"] = W;
    v["permission_mode"] = mode;
    v["hook_event_name"] = event;
    v["tool_name"] = tool;
    v["tool_input"] = input;
    return lib::json::Dump(v);
  }
  static lib::json::Value Command(const std::string& command) {
    lib::json::Value v = lib::json::Value::object();
    v["command"] = command;
    return v;
  }
};

TEST_F(GuardHookDroid, AForcePushIsDeniedAsForClaudeCode) {
  std::string droid = Hook(Call("PreToolUse", "Execute", Command("git push --force origin main")));
  EXPECT_THAT(droid, StartsWith(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                                R"("permissionDecisionReason":"Tessarin guard [no-force-main]: Force-pushing)"));
  auto ev = Last();
  EXPECT_EQ(ev["host"], "droid");
  EXPECT_EQ(ev["tool"], "Execute");
  EXPECT_EQ(ev["mode"], "auto-low");
  EXPECT_EQ(ev["repo"], "acme/app");
  EXPECT_THAT(ev["tool_use_id"].get<std::string>(), ::testing::MatchesRegex("droid:[0-9a-f]{16}"));

  std::string claude = R"({"session_id":"d1","cwd":")" + W +
                       R"(","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash",)"
                       R"("tool_input":{"command":"git push --force origin main"},"tool_use_id":"t1"})";
  EXPECT_EQ(droid, Hook(claude, "claude-code"));
}

TEST_F(GuardHookDroid, APatchIsOneWritePerFile) {
  lib::json::Value input = lib::json::Value::object();
  input["patch"] =
      "*** Begin Patch\r\n*** Add File: a.txt\r\n+hello\r\n*** Update File: .factory/settings.json\r\n@@\r\n"
      "-{}\r\n+{\"hooks\":{}}\r\n*** End Patch\r\n";
  auto v = e2e::ParseJSON(Hook(Call("PreToolUse", "ApplyPatch", input)));
  EXPECT_EQ(v["hookSpecificOutput"]["permissionDecision"], "deny");
  EXPECT_THAT(v["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>(),
              HasSubstr(" (Matched " + W + "/.factory/settings.json, via apply_patch.)"));
  EXPECT_EQ(Last()["kinds"], e2e::ParseJSON(R"(["file.write","file.write"])"));
  EXPECT_EQ(Last()["tool"], "ApplyPatch");

  input["patch"] = "*** Update File: sub/../../.tessarin/guard/rules.yaml\n";
  v = e2e::ParseJSON(Hook(Call("PreToolUse", "ApplyPatch", input)));
  EXPECT_EQ(v["hookSpecificOutput"]["permissionDecision"], "deny") << "a path climbing out is cleaned, then judged";
  EXPECT_THAT(v["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>(),
              StartsWith("Tessarin guard [guard.no-edit-own-files]"));
}

TEST_F(GuardHookDroid, AnApprovedAskIsRememberedForTheSession) {
  auto rm = Command("rm -rf build/out");
  EXPECT_EQ(e2e::ParseJSON(Hook(Call("PreToolUse", "Execute", rm, "")))["hookSpecificOutput"]["permissionDecision"],
            "ask");
  std::string id = Last()["tool_use_id"].get<std::string>();
  std::string post = Call("PostToolUse", "Execute", rm, "");
  EXPECT_EQ(Hook(post.substr(0, post.size() - 1) + R"(,"tool_response":{"stdout":""}})"), "");
  EXPECT_EQ(Last()["ev"], "post");
  EXPECT_EQ(Last()["tool_use_id"], id);
  EXPECT_EQ(Hook(Call("PreToolUse", "Execute", rm, "")), "");
  EXPECT_EQ(Last()["remembered"], e2e::ParseJSON(R"(["t.rm"])"));

  lib::json::Value prompt = lib::json::Value::object();
  prompt["session_id"] = "d1";
  prompt["hook_event_name"] = "UserPromptSubmit";
  prompt["prompt"] = "deploy with key AKIAIOSFODNN7EXAMPLE";
  EXPECT_EQ(Hook(lib::json::Dump(prompt)), "");
  EXPECT_EQ(Hook(R"({"session_id":"d1","hook_event_name":"SessionEnd"})"), "");
  EXPECT_FALSE(fs::exists(home / ".tessarin/guard/seen/d1.approvals.json"));
  std::ifstream log(home / ".tessarin/guard/events.jsonl");
  std::string all((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(all.find("deploy"), std::string::npos) << "a prompt is never logged";
}

TEST_F(GuardHookDroid, InputThatCannotBeJudgedIsNeverAnAllow) {
  auto v = e2e::ParseJSON(Hook(R"({"hook_event_name":"PreToolUse","tool_name":"Execute","tool_input":"rm -rf /"})"));
  EXPECT_EQ(v["hookSpecificOutput"]["permissionDecision"], "ask");
  EXPECT_EQ(Last()["err"], "bad hook input");
  EXPECT_EQ(Last()["host"], "droid");
  EXPECT_EQ(Hook("[1]"), "");
}

}  // namespace
