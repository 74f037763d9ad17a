// Rule packs: named, opt-in sets of rules that a person adds to their rules file (or a
// repository's) with one command. Adding splices the pack's rules into the file's text
// after its own rules, so its comments, key order and formatting stay as they were, and
// skips every pack rule that a rule already in the file covers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "guard/rules.h"
#include "lib/error.h"

namespace guard {

struct Pack {
  std::string name;
  std::string summary;
  std::string rules;  // a rules file: comment lines, then the rules list
};

// The built-in packs, sorted by name.
const std::vector<Pack>& Packs();

// The pack's rules, parsed from its text. An unknown name: "unknown pack "x"
// (available: [personal-data risky-changes])".
lib::Result<std::vector<Rule>> PackRules(const std::string& name);

struct PackAdded {
  std::vector<std::string> added;               // in pack order
  std::map<std::string, std::string> skipped;   // pack rule id -> the file's covering rule id
};

// Adds the pack's uncovered rules to the rules file at path (a missing file is an empty
// one), creating its directory (0700) and the file (0600) when needed. Nothing is
// written when nothing is added or anything fails.
lib::Result<PackAdded> AddPack(const std::string& path, const std::string& name);

// The id of the first file rule that covers the pack rule: the same id, or a rule that is
// no shadow, has exactly the same action text, a verdict at least as strong, no unless and
// no where or exactly the pack rule's where. "" when none does.
std::string CoveredBy(const std::vector<Rule>& file_rules, const Rule& pack_rule);

}  // namespace guard
