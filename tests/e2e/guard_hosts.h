// A fixture for the guard's route tests: a temporary home with a work folder, real bash
// run there as an agent's shell would run it, and `tessarin guard hook` fed one command
// as Claude Code, Factory Droid and Cursor send it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "lib/json.h"

namespace e2e {

class GuardHosts : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path home = std::filesystem::canonical(tmp.path());
  std::filesystem::path work = home / "w";

  void SetUp() override { std::filesystem::create_directories(work); }

  // The program's folder first on PATH, as where an agent finds it.
  std::string Path() const {
    const char* p = std::getenv("PATH");
    return std::filesystem::path(Binary()).parent_path().string() + ":" + (p ? p : "/usr/bin:/bin");
  }

  // Runs the command with bash in the work folder.
  int Bash(const std::string& command, std::map<std::string, std::string> env = {}) {
    Options o;
    o.cwd = work;
    o.env = std::move(env);
    o.env["PATH"] = Path();
    return e2e::RunProgram("bash", home, {"-c", command}, o).exit_code;
  }

  std::string Hook(const std::string& payload, const std::string& host = "") {
    Options o;
    o.stdin_text = payload;
    o.env["PATH"] = Path();
    std::vector<std::string> args = {"guard", "hook"};
    if (!host.empty()) args.insert(args.end(), {"--host", host});
    auto r = e2e::Run(home, args, o);
    EXPECT_EQ(r.exit_code, 0) << payload << "\n" << r.err;
    return r.out;
  }
  std::string ToolCall(const std::string& tool, const std::string& command) const {
    lib::json::Value v = lib::json::Value::object();
    v["session_id"] = "s1";
    v["cwd"] = work.string();
    v["permission_mode"] = "default";
    v["hook_event_name"] = "PreToolUse";
    v["tool_name"] = tool;
    v["tool_input"] = lib::json::Value::object();
    v["tool_input"]["command"] = command;
    v["tool_use_id"] = "t1";
    return lib::json::Dump(v);
  }
  static std::string Decision(const std::string& answer) {
    auto v = lib::json::Parse(answer);
    if (!v || !v->contains("hookSpecificOutput")) return "";
    return (*v)["hookSpecificOutput"].value("permissionDecision", "");
  }
  // The answers of the three hosts: Claude Code's, Factory Droid's and Cursor's.
  struct Answers {
    std::string claude, droid, cursor;
  };
  Answers Judge(const std::string& command) {
    Answers a;
    a.claude = Decision(Hook(ToolCall("Bash", command)));
    a.droid = Decision(Hook(ToolCall("Execute", command), "droid"));
    lib::json::Value c = lib::json::Value::object();
    c["hook_event_name"] = "beforeShellExecution";
    c["conversation_id"] = "c1";
    c["generation_id"] = "g1";
    c["command"] = command;
    c["cwd"] = work.string();
    auto v = lib::json::Parse(Hook(lib::json::Dump(c), "cursor"));
    a.cursor = v ? v->value("permission", "") : "";
    return a;
  }
  // Refused by all three hosts (want "deny"), or asked about where the host can ask
  // and refused by Cursor (want "ask").
  void ExpectStopped(const std::string& command, const std::string& want) {
    Answers a = Judge(command);
    EXPECT_EQ(a.claude, want) << command;
    EXPECT_EQ(a.droid, want) << command;
    EXPECT_EQ(a.cursor, "deny") << command;
  }
  // The person's own set-up at a terminal: the starter rules, both rule packs, and a
  // checkout with a git remote in the work folder.
  void StarterCheckout() {
    auto quoted = [](const std::string& w) {
      std::string out = "'";
      for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    };
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"guard", "init"}, {"guard", "rules", "add", "risky-changes"}, {"guard", "rules", "add", "personal-data"}}) {
      std::string line = "exec " + quoted(Binary());
      for (const auto& a : args) line += " " + quoted(a);
      Options o;
      o.cwd = work;
      auto r = RunProgram("script", home, {"-qec", line, "/dev/null"}, o);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    ASSERT_EQ(Bash("git init -q . && git remote add origin https://example.invalid/acme/app.git"), 0);
  }
  // No answer from any host (Cursor: allow).
  void ExpectSilent(const std::string& command) {
    Answers a = Judge(command);
    EXPECT_EQ(a.claude, "") << command;
    EXPECT_EQ(a.droid, "") << command;
    EXPECT_EQ(a.cursor, "allow") << command;
  }
};

}  // namespace e2e
