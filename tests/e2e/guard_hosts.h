// The fixture of the guard's end-to-end tests: a temporary home with a work folder, real
// bash run there as an agent's shell would run it, and `tessarin guard hook` fed one
// command as Claude Code (Bash), Factory Droid (Execute) and Cursor
// (beforeShellExecution) send it, so that a route is judged on all three hosts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "lib/json.h"

namespace e2e {

// The program's folder first on PATH, as where an agent finds it.
inline std::string GuardPath() {
  const char* p = std::getenv("PATH");
  return std::filesystem::path(Binary()).parent_path().string() + ":" + (p ? p : "/usr/bin:/bin");
}

// Claude Code's (and, with its own tool names, Factory Droid's) payload before a tool runs.
inline std::string ToolCallPayload(const std::string& tool, const lib::json::Value& input,
                                   const std::filesystem::path& cwd) {
  lib::json::Value v = lib::json::Value::object();
  v["session_id"] = "s1";
  v["cwd"] = cwd.string();
  v["permission_mode"] = "default";
  v["hook_event_name"] = "PreToolUse";
  v["tool_name"] = tool;
  v["tool_input"] = input;
  v["tool_use_id"] = "t1";
  return lib::json::Dump(v);
}

// The payload for a shell command: tool "Bash" is Claude Code's, "Execute" Factory Droid's.
inline std::string ShellCallPayload(const std::string& tool, const std::string& command,
                                    const std::filesystem::path& cwd) {
  lib::json::Value in = lib::json::Value::object();
  in["command"] = command;
  return ToolCallPayload(tool, in, cwd);
}

// Cursor's payload before it runs a shell command in cwd, the workspace's root.
inline std::string CursorShellPayload(const std::string& command, const std::filesystem::path& cwd) {
  lib::json::Value c = lib::json::Value::object();
  c["hook_event_name"] = "beforeShellExecution";
  c["conversation_id"] = "c1";
  c["generation_id"] = "g1";
  c["command"] = command;
  c["cwd"] = cwd.string();
  c["workspace_roots"] = lib::json::Value::array({cwd.string()});
  return lib::json::Dump(c);
}

// The answer of tessarin guard hook (for host; "" is Claude Code) to the payload, under
// home, run in cwd with env added to its clean environment; a hook that does not exit 0
// fails the test.
inline std::string GuardHook(const std::filesystem::path& home, const std::filesystem::path& cwd,
                             const std::string& payload, const std::string& host,
                             const std::map<std::string, std::string>& env) {
  Options o;
  o.stdin_text = payload;
  o.cwd = cwd;
  o.env = env;
  std::vector<std::string> args = {"guard", "hook"};
  if (!host.empty()) args.insert(args.end(), {"--host", host});
  auto r = Run(home, args, o);
  EXPECT_EQ(r.exit_code, 0) << payload << "\n" << r.err;
  return r.out;
}

// The answers of the three hosts to one shell command.
struct HostAnswers {
  std::string claude, droid, cursor;  // "deny", "ask" or "" for the first two; Cursor's permission
};

class GuardHosts : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path home = std::filesystem::canonical(tmp.path());
  std::filesystem::path work = home / "w";

  void SetUp() override { std::filesystem::create_directories(work); }

  static std::string Path() { return GuardPath(); }

  // Runs the command with bash in the work folder, as an agent's shell would, with env
  // added; git is kept away from this machine's configuration and never prompts.
  Result RunBash(const std::string& command, std::map<std::string, std::string> env = {}) {
    Options o;
    o.cwd = work;
    o.env = {{"PATH", Path()}, {"SHELL", "/bin/bash"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_TERMINAL_PROMPT", "0"}};
    for (auto& [k, v] : env) o.env[k] = std::move(v);
    o.timeout = std::chrono::milliseconds(60000);
    return RunProgram("bash", home, {"-c", command}, o);
  }
  int Bash(const std::string& command, std::map<std::string, std::string> env = {}) {
    return RunBash(command, std::move(env)).exit_code;
  }

  std::string Hook(const std::string& payload, const std::string& host = "") {
    return GuardHook(home, work, payload, host, {{"PATH", Path()}});
  }
  std::string ToolCall(const std::string& tool, const std::string& command) const {
    return ShellCallPayload(tool, command, work);
  }

  using Answers = HostAnswers;
  Answers Judge(const std::string& command) {
    Answers a;
    a.claude = HookDecision(Hook(ToolCall("Bash", command)));
    a.droid = HookDecision(Hook(ToolCall("Execute", command), "droid"));
    a.cursor = CursorPermission(Hook(CursorShellPayload(command, work), "cursor"));
    return a;
  }
  // Refused by all three hosts (want "deny"), or asked about where the host can ask
  // (want "ask") and refused by Cursor unless told otherwise.
  void ExpectStopped(const std::string& command, const std::string& want, const std::string& cursor = "deny") {
    Answers a = Judge(command);
    EXPECT_EQ(a.claude, want) << command;
    EXPECT_EQ(a.droid, want) << command;
    EXPECT_EQ(a.cursor, cursor) << command;
  }
  // No answer from any host (Cursor: allow).
  void ExpectSilent(const std::string& command) {
    Answers a = Judge(command);
    EXPECT_EQ(a.claude, "") << command;
    EXPECT_EQ(a.droid, "") << command;
    EXPECT_EQ(a.cursor, "allow") << command;
  }

  static std::string Quoted(const std::string& w) {
    std::string out = "'";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // tessarin with args, typed at a terminal (script gives it one) in the work folder.
  void AtTerminal(const std::vector<std::string>& args) {
    std::string line = "exec " + Quoted(Binary());
    for (const auto& a : args) line += " " + Quoted(a);
    Options o;
    o.cwd = work;
    auto r = RunProgram("script", home, {"-qec", line, "/dev/null"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // The starter rules and both rule packs, written as a person writes them.
  void StarterRules() {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"guard", "init"}, {"guard", "rules", "add", "risky-changes"}, {"guard", "rules", "add", "personal-data"}}) {
      AtTerminal(args);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // The person's own set-up at a terminal: the starter rules, both rule packs, and a
  // checkout with a git remote in the work folder.
  void StarterCheckout() {
    StarterRules();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(Bash("git init -q . && git remote add origin https://example.invalid/acme/app.git"), 0);
  }
};

}  // namespace e2e
