// The machine-readable help that coding agents read: the full command map, the compact
// command index and one command's entry. These documents are an interface: their keys,
// key order and nesting stay fixed, and lists are written as [] when empty, never null.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/writer.h"

namespace cli {

struct flagInfo {
  std::string name;       // long name without dashes
  std::string shorthand;  // one letter or empty
  std::string type;       // "string", "bool", "int", "duration", "stringSlice", ...
  std::string def;        // the default value as text
  std::string usage;
  bool required = false;
};

struct exampleInfo {
  std::string description;
  std::string command;  // one command line, or several joined by newlines
};

struct commandInfo {
  std::string path;
  std::string short_help;
  std::string long_help;
  std::string usage;
  std::vector<std::string> aliases;
  std::vector<flagInfo> flags;
  std::vector<exampleInfo> examples;
  bool supports_json = false;
  bool hidden = false;
  std::vector<std::string> subcommands;
  std::string group;
  std::vector<std::string> formats;
  bool requires_auth = false;
  bool network = false;
  bool writes_files = false;
  bool destructive = false;
  bool long_running = false;
  bool interactive = false;
};

struct mapEnvVar {
  std::string name;
  std::string description;
};

struct indexEntry {
  std::string path;
  std::string short_help;
};

struct indexGroup {
  std::string id;
  std::string name;
  std::vector<indexEntry> commands;
};

struct commandMap {
  std::string name;
  std::string version;
  std::vector<commandInfo> commands;
  std::vector<flagInfo> global_flags;
  std::vector<std::pair<std::string, std::string>> exit_codes;
  std::vector<mapEnvVar> env;
};

struct commandIndex {
  std::string name;
  std::string version;
  std::vector<indexGroup> groups;
  std::string next;
  std::string full;
  std::vector<std::pair<std::string, std::string>> exit_codes;
  std::vector<mapEnvVar> env;
};

// Subcommands in the parser's (name) order, without hidden ones and without "help".
std::vector<lib::cmd::Command*> visibleSubcommands(lib::cmd::Command& c);
// The visible flags of a set in name order, without "help".
std::vector<flagInfo> collectFlags(const lib::cmd::FlagSet& flags);
// A command's example text split into examples.
std::vector<exampleInfo> examplesOf(std::string_view text);
// Whether a command line is one plain invocation of the program (no pipes, lists,
// redirections or substitutions).
bool standaloneTessarin(std::string_view line);
commandInfo describeCommand(lib::cmd::Command& c);
// Appends the record of every visible descendant, depth first, parent before children.
void walkCommands(lib::cmd::Command& c, std::vector<commandInfo>& out);
// The help group title of a top-level command; empty for deeper ones and for none.
std::string groupTitle(lib::cmd::Command& c);
std::vector<std::pair<std::string, std::string>> exitCodeMap();
const std::vector<mapEnvVar>& envVars();

commandMap buildCommandMap(lib::cmd::Command& root);
commandIndex buildCommandIndex(lib::cmd::Command& root);

lib::json::Value ToJSON(const flagInfo& f);
lib::json::Value ToJSON(const commandInfo& c);
lib::json::Value ToJSON(const commandMap& m);
// The map of the tree below `root` as `help --json` prints it (without the final line
// feed): the same text as the indented writer makes of ToJSON(buildCommandMap(root)),
// written from the tree itself, without the descriptions or the document.
std::string commandMapText(lib::cmd::Command& root);
lib::json::Value ToJSON(const commandIndex& ix);

// Writers of the three documents: two-space indentation, no HTML escaping, one newline.
lib::Error printFullCommandMap(lib::Writer& w, lib::cmd::Command& root);
// Reads the map this very program kept in the cache folder on an earlier run; when there
// is one, printFullCommandMap prints it instead of walking the tree (which then need not
// be built). False when there is none (another build's, damaged, unreadable).
bool loadCachedCommandMap();
lib::Error printCommandMap(lib::Writer& w, lib::cmd::Command& root);  // the index
lib::Error printCommandInfo(lib::Writer& w, lib::cmd::Command& c);

// Installs the printers above as the help function's JSON printer.
void installHelpJSON();

}  // namespace cli
