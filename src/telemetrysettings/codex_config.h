// Codex's ~/.codex/config.toml as setup reads it: the part of TOML such files use,
// flattened to key paths. Reading never fails and never writes: a missing, unreadable
// or malformed file yields what could be read before the problem, possibly nothing.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace telemetrysettings {

// The character that joins the parts of a key path.
inline constexpr char kKeySep = '\x1f';

// Tables nested deeper than this (arrays and inline tables inside each other) end the
// reading as a syntax error: the reader recurses once per level.
inline constexpr int kTomlDepthLimit = 64;
// A settings file is small and hand-edited; anything larger is not read.
inline constexpr std::size_t kCodexConfigLimit = 4u << 20;

struct codexConfig {
  // Joined key path -> value: strings unescaped, other scalars as written (trimmed).
  std::map<std::string, std::string> values;
  // Joined key paths that are tables: headers, array-of-tables entries, inline tables.
  std::set<std::string> tables;

  // Whether the Velmora plug-in is on in Codex.
  bool velmoraPlugin() const;
  // The MCP server entries that reach url (by "url" or an element of "args") and are
  // not switched off; sorted, without repeats.
  std::vector<std::string> serversAt(std::string_view url) const;
};

// The parts joined with kKeySep.
std::string joinKey(const std::vector<std::string>& parts);

// Reads TOML text; everything stored before a syntax error stays.
codexConfig parseCodexConfig(std::string_view text);
// <home>/.codex/config.toml, read as a regular file of at most kCodexConfigLimit bytes.
codexConfig readCodexConfig(const std::string& home);

}  // namespace telemetrysettings
