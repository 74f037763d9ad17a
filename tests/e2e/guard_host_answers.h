// The answers of the three hosts' hooks to one shell command: tessarin guard hook is fed
// the call as Claude Code (Bash), Factory Droid (Execute) and Cursor
// (beforeShellExecution) send it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "lib/json.h"

namespace e2e {

struct HostAnswers {
  std::string claude, droid, cursor;  // "deny", "ask" or "" for the first two; Cursor's permission
};

// tessarin guard hook for one payload (host "" is Claude Code), with env added.
inline std::string GuardHook(const std::filesystem::path& home, const std::string& payload, const std::string& host,
                             const std::map<std::string, std::string>& env) {
  Options o;
  o.stdin_text = payload;
  o.env = env;
  std::vector<std::string> args = {"guard", "hook"};
  if (!host.empty()) args.insert(args.end(), {"--host", host});
  auto r = Run(home, args, o);
  EXPECT_EQ(r.exit_code, 0) << payload << "\n" << r.err;
  return r.out;
}

inline HostAnswers JudgeShell(const std::filesystem::path& home, const std::filesystem::path& cwd,
                              const std::string& command, const std::map<std::string, std::string>& env = {}) {
  auto call = [&](const std::string& tool) {
    lib::json::Value v = lib::json::Value::object();
    v["session_id"] = "s1";
    v["cwd"] = cwd.string();
    v["permission_mode"] = "default";
    v["hook_event_name"] = "PreToolUse";
    v["tool_name"] = tool;
    v["tool_input"] = lib::json::Value::object();
    v["tool_input"]["command"] = command;
    v["tool_use_id"] = "t1";
    return lib::json::Dump(v);
  };
  HostAnswers a;
  a.claude = HookDecision(GuardHook(home, call("Bash"), "", env));
  a.droid = HookDecision(GuardHook(home, call("Execute"), "droid", env));
  lib::json::Value c = lib::json::Value::object();
  c["hook_event_name"] = "beforeShellExecution";
  c["conversation_id"] = "c1";
  c["generation_id"] = "g1";
  c["command"] = command;
  c["cwd"] = cwd.string();
  a.cursor = CursorPermission(GuardHook(home, lib::json::Dump(c), "cursor", env));
  return a;
}

}  // namespace e2e
