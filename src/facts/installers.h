// The facts hook's entries in the agents' hook files: adding them, taking them out and
// telling whether they are there. Pure functions of the file's bytes; the caller reads
// the file and writes the result back with a backup. Numbers keep their text, and a
// file that is not valid JSON is never replaced (its error is returned).
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace facts {

// The entry's command: the executable (single-quoted when it holds any byte outside
// [A-Za-z0-9_./+-], for every host) and " velmora telemetry facts hook", with
// " --host cursor" or " --host droid" for those hosts.
std::string HookCommand(std::string_view host, std::string_view exe);

struct HookEdit {
  std::string text;
  bool changed = false;
};
// host: "claude-code", "cursor" or "droid".
lib::Result<HookEdit> MergeHooks(std::string_view host, std::string_view text, std::string_view exe);
lib::Result<HookEdit> RemoveHooks(std::string_view host, std::string_view text);
// Every event of the host holds one of our entries.
bool HooksInstalled(std::string_view host, std::string_view text);

}  // namespace facts
