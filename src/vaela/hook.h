// The prompt hook (`tessarin vaela hook`): the person's current instruction from the app
// put in front of the agent as additional context. It never fails its agent and waits
// at most 800 ms for the app; without an answer it prints nothing (Cursor: {}).
#pragma once

#include <string>
#include <string_view>

#include "vaela/client.h"

namespace vaela {

// The hook reads at most this much of its input.
inline constexpr std::size_t kHookInputLimit = 1u << 20;

// "claude-code", "cursor" or "codex" for a --host value: lower-cased, "cursor" and
// "codex" stand for themselves, every other value is Claude Code.
std::string HookHost(std::string_view flag);

// The hook's output for the payload (its "session_id", else its "conversation_id") and
// host: one line of compact JSON, or "" when there is nothing to say.
std::string Hook(std::string_view input, const std::string& host, const Client& client);

}  // namespace vaela
