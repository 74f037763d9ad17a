// What a person sees as help before anything is parsed: the root's commands sorted into
// help groups, hand-written help texts for the platform-resource command groups, and the
// command traits stamped on the tree.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/cmd.h"

namespace cli {

// Replacement help texts of one command (views of the program's own constant texts).
struct helpEntry {
  std::string_view Short;
  std::string_view Long;
  std::string_view Example;
};

// The hand-written help texts, keyed by help key ("api-key list").
const std::map<std::string, helpEntry, std::less<>>& helpOverrides();

// Sorts the root's commands into the help groups, applies the help overrides over the
// whole tree and stamps the command traits. Runs once, after every command is
// registered and before the command line is parsed.
void applyHelp(lib::cmd::Command& root);

}  // namespace cli
