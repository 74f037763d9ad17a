// The Cursor hook adapter: one Cursor hook payload in, Cursor's permission reply out.
//
// Cursor runs the guard before shell commands, MCP calls, file reads and file writes
// (preToolUse), after shell and MCP calls and tool uses, and at the start and end of a
// session. Unlike Claude Code it waits for a reply to every checked call, "allow"
// included, and it can put a question to the person only before shell and MCP calls:
// where the rules would ask before a read or a write, the guard stops the call and
// says why. Shell and MCP events carry no call id, so the events before and after one
// call meet under a digest of the conversation, the turn and the call (CursorCorr).
#pragma once

#include <string>
#include <string_view>

#include "guard/check.h"
#include "lib/json.h"

namespace guard {

// What a person reads when a read or write that the rules would ask about was stopped.
inline constexpr const char* kCursorCannotAsk =
    "Tessarin guard would ask you first, but Cursor cannot ask before this kind of action, so it stopped it.";
// The message of a call stopped because the guard could not read all of it: Cursor
// runs an asked shell command on the person's say-so without the guard's reading.
inline constexpr const char* kCursorCouldNotCheck =
    "Tessarin guard could not check this call (it could not read the whole command or its target), so it stopped "
    "it.";

// Handles one payload (the first JSON value of input) and appends the reply, if any,
// to out. Never throws.
void CursorHook(std::string_view input, std::string& out, const HookEnv& env);

// Appends Cursor's reply: permission, then the person's and the agent's messages
// where not empty, keys in the order Cursor documents them.
void WriteCursorReply(std::string& out, const std::string& permission, const std::string& user,
                      const std::string& agent);

// The arguments of an MCP call as Cursor reports them: an object as it is; a string
// holding a JSON object as that object, any other non-empty string as {"input": it};
// null (no arguments to scan) for anything else.
lib::json::Value CursorArgs(const lib::json::Value& raw);

}  // namespace guard
