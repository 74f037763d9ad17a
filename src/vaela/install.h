// Connect with Vaela's two entries in a coding agent's own settings: an MCP server that
// starts `tessarin vaela mcp` and a prompt hook that runs `tessarin vaela hook`. Pure
// functions of a file's bytes: they add or remove the entries and say whether anything
// changed; the checks say whether the entries are there. Nothing here reads or writes
// a file.
//
// JSON files are written back as the guard's installers write them (sorted keys, two-
// space indent, final line feed, every number's text kept); Codex's config.toml is
// edited line by line, every byte outside our table kept.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace vaela {

struct Merge {
  std::string text;
  bool changed = false;
};

// The hook command C of an entry: the executable as a shell word (quoted whenever it
// holds a byte outside [A-Za-z0-9_./+-]) followed by " vaela hook" and the host's flag.
std::string HookCommand(std::string_view exe, std::string_view host);

// Each takes the file's bytes ("" for a missing file), the executable E and add (true:
// add or refresh our entry; false: remove it).
lib::Result<Merge> MergeClaudeSettings(std::string_view text, std::string_view exe, bool add);  // .claude/settings.json
lib::Result<Merge> MergeCursorHooks(std::string_view text, std::string_view exe, bool add);     // .cursor/hooks.json
lib::Result<Merge> MergeCursorMCP(std::string_view text, std::string_view exe, bool add);       // .cursor/mcp.json
lib::Result<Merge> MergeCodexHooks(std::string_view text, std::string_view exe, bool add);      // .codex/hooks.json
Merge MergeCodexMCP(std::string_view text, std::string_view exe, bool add);                     // .codex/config.toml

// The read-only checks; input that cannot be read counts as "not present".
struct Command {
  std::string command;
  bool present = false;
};
Command MCPCommand(std::string_view json);       // mcpServers -> tessarin-vaela, an object
Command CodexMCPCommand(std::string_view toml);  // [mcp_servers.tessarin-vaela]
bool ClaudeHookInstalled(std::string_view settings);
bool CodexHookInstalled(std::string_view hooks);
struct CursorState {
  bool hook = false;
  bool mcp = false;
};
CursorState CursorInstalled(std::string_view hooks, std::string_view mcp);

}  // namespace vaela
