// The Factory Droid hook adapter: one Droid hook payload in, Claude Code's PreToolUse
// answer out.
//
// Droid's payloads are shaped like Claude Code's but name Droid's own tools (Execute,
// Edit, Create, ApplyPatch, Read and MCP tools), which are translated onto the tool
// calls the canonicaliser knows; a patch becomes one file write per file it names.
// Droid sends no call id, so the events before and after one call meet under a digest
// of the session, the tool and its input (DroidCorr). As for Claude Code, an allowed
// call gets no answer at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "guard/check.h"
#include "lib/json.h"

namespace guard {

// The most files of one patch that are judged one by one. Each is a write the rules
// judge on its own, so a patch naming hundreds of thousands (an 8 MiB payload holds
// that many) would hold the agent for seconds and could outlast its hook timeout; a
// patch beyond this is asked about instead.
inline constexpr std::size_t kMaxPatchFiles = 10000;

// Handles one payload (the first JSON value of input) and appends the answer, if any,
// to out. Never throws.
void DroidHook(std::string_view input, std::string& out, const HookEnv& env);

// The actions of one Droid tool call; input is the tool's input object (null: none).
std::vector<Action> DroidActions(const std::string& tool, const lib::json::Value& input, const std::string& cwd,
                                 const RepoResolver& resolver);

// The files a patch names in its file headers ("*** Add File: ", "*** Update File: ",
// "*** Delete File: ", "*** Move to: ", and a unified diff's "--- " and "+++ " lines),
// in order of first appearance, each once; "/dev/null" and empty names left out. The
// names are returned as written: the caller makes them absolute and cleans them. Stops
// once it holds more than max names.
std::vector<std::string> PatchPaths(std::string_view patch, std::size_t max = SIZE_MAX);

}  // namespace guard
