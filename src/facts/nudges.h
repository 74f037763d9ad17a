// Nudges: short notes for the person (never the model) while a Claude Code session runs,
// about context size, an expired prompt cache, routine lookups on the frontier model,
// repeated file reads and very large tool output. They need the current consent and are
// on unless ~/.tessarin/guard/nudges.off exists; each kind shows at most once per task
// and three show per session.
#pragma once

#include <string>

#include "facts/hooks.h"
#include "lib/error.h"

namespace facts {

std::string NudgesOffPath(const std::string& home);
bool NudgesOn(const std::string& home);
lib::Error SetNudges(const std::string& home, bool on);

// The nudge before a prompt is stored, and after a tool call's facts are; "" for none.
std::string PromptNudgeFor(const PromptNudgeInput& in);
std::string ToolNudgeFor(const ToolNudgeInput& in);

}  // namespace facts
