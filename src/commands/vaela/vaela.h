// vaela connect and disconnect: the steps of one run, the document that shows them, and
// the outside effects they reach through replaceable values.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/error.h"
#include "ui/blocks.h"

namespace vaelacmd {

// One line of the result.
struct vaelaStep {
  std::string What;  // "MCP server" or "Hook"
  ui::Level Level = ui::Level::OK;
  std::string Text;
  std::string Path;    // the settings file; empty for Claude Code's MCP server
  std::string Diff;    // the line diff of a previewed change
  std::string Backup;  // the backup written
  std::string Run;     // a command line for the person to run by hand
  bool Changed = false;
};

struct vaelaResult {
  std::string host;
  bool add = true;
  bool write = false;
  std::vector<vaelaStep> steps;
  bool appNotSharing = false;
  bool fromInterface = false;
};

// "claude-code", "cursor" or "codex", or the usage error naming the value.
lib::Result<std::string> normalizeVaelaHost(const std::string& value);

lib::Result<vaelaResult> vaelaConnect(std::stop_token stop, const std::string& host, bool add, bool write);
std::vector<ui::Block> vaelaConnectDoc(const vaelaResult& r);

// A line diff as people read one: within each run of changed lines the removed ones
// ("- ") come before the added ones ("+ "), each side in its own order; unchanged lines
// and folds stay where they are.
std::string removedFirst(std::string_view diff);

// True when two paths name the same program (an empty first path counts as the same).
bool sameExecutable(const std::string& a, const std::string& b);

// The outside effects (tests replace them).
struct VaelaOps {
  std::function<bool()> human;                             // a person at the terminal
  std::function<lib::Result<std::string>()> executable;    // the program's own path
  std::function<lib::Result<std::string>()> home;          // the home directory
};
VaelaOps& Ops();

}  // namespace vaelacmd
