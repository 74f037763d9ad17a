// The facts hook: one agent event in, micro-facts appended to the session's file, and at
// the session's end its facts finished into the outbox. One handler per agent host. A
// handler never fails its agent: bad input is logged as "facts: bad hook input" and
// nothing is printed; Claude Code may get one nudge line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard.h"
#include "lib/timefmt.h"

namespace facts {

// The most a hook reads of its input; a longer one is bad input.
inline constexpr std::size_t kHookInputLimit = 8u << 20;

struct HookEnv {
  std::string home;
  std::function<lib::Time()> clock;  // read once per event; empty: the system clock in UTC
  guard::RepoResolver resolver;      // empty: no repository root, no repository name
  // The environment (Cursor's CURSOR_PROJECT_DIR); empty: the process's.
  std::function<std::string(const char*)> getenv;
};

// Claude Code: out receives at most one nudge line.
void ClaudeHookTo(std::string_view input, std::string& out, const HookEnv& env);
void CursorHook(std::string_view input, const HookEnv& env);
void DroidHook(std::string_view input, const HookEnv& env);

// Records an "ask" for the call with this tool-use id or correlation key: what the
// guard's hooks report when their answer is to ask the person.
void NoteAsk(const std::string& home, const std::string& session, const std::string& key, const lib::Time& at);

// The nudges: text to show the person before a prompt and after a tool call, or "".
// PromptNudgeFor and ToolNudgeFor (nudges.h) unless a test puts in others.
struct PromptNudgeInput {
  std::string home, session, transcript, prompt;
  lib::Time at;
};
struct ToolNudgeInput {
  std::string home, session, transcript, tool;
  const lib::json::Value* input = nullptr;  // the tool input (an object or null)
  std::string_view raw_response;            // tool_response as the agent wrote it
  lib::Time at;
};
std::function<std::string(const PromptNudgeInput&)>& PromptNudge();
std::function<std::string(const ToolNudgeInput&)>& ToolNudge();

// The paths a patch names, in order of first appearance, without repeats, "" or
// "/dev/null".
std::vector<std::string> PatchPaths(std::string_view patch);
// The nearest directory at or above dir that holds ".git"; "" when none.
std::string RepoRoot(const std::string& dir);
// A tool's path argument made absolute against cwd ("~", "$HOME" and "${HOME}" expanded
// when home is known) and cleaned.
std::string AbsPath(std::string_view path, const std::string& cwd, const std::string& home);

}  // namespace facts
