// Command traits: what running a command does (needs an account, uses the network,
// writes files, removes something, runs until stopped, needs a person). They are
// published in the command map and decide whether a suggested fix may be run unprompted.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "lib/coded.h"

namespace lib::cmd {
class Command;
}

namespace cli {

struct cmdTraits {
  bool RequiresAuth = false;
  bool Network = false;
  bool WritesFiles = false;
  bool Destructive = false;
  bool LongRunning = false;
  bool Interactive = false;
};

bool safeToRun(const cmdTraits& t);
bool needsHuman(const cmdTraits& t);

// The command path without the root's name: "mock start"; "" for the root.
std::string helpKey(lib::cmd::Command& c);
// helpKey(child) for a child of `parent` whose own help key is `key`, made from that key
// (a walk down the tree need not go up to the root again for every command).
std::string childHelpKey(lib::cmd::Command& parent, const std::string& key, lib::cmd::Command& child);
// Stamps the six trait annotations on every command of the tree found in the table.
void applyTraits(lib::cmd::Command& root);
std::pair<cmdTraits, bool> traitsOf(lib::cmd::Command& c);
// The traits table's row for a command path without the root's name ("mock start"),
// without a tree: (none, false) for a path the table does not hold.
std::pair<cmdTraits, bool> traitsOfPath(std::string_view path);
// The traits of what a suggested command line would do; resolved against the tree that
// SetTraitsRoot names (none: nothing is found).
std::pair<cmdTraits, bool> traitsForLine(const std::string& line);
// (safe to run, needs a person) of a command line.
std::pair<bool, bool> classifyFix(const std::string& line);
// traitsForLine in the general form that coded errors and services read (lib/coded.h).
lib::LineTraits lineTraits(const std::string& line);
std::pair<std::string, std::set<std::string>> splitCommand(const std::string& line);

void SetTraitsRoot(lib::cmd::Command* root);
// Called before a line is looked up: a root that was built with only the command that
// runs grows the rest of its tree there, so that any command line can be classified.
void SetTraitsTreeCompleter(void (*complete)());

}  // namespace cli
