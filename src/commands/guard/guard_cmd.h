// The guard's read-only commands (check, rules, report) and their printed shapes, for the
// command tree, the full-screen interface and tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "guard/report.h"
#include "guard/rules.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/writer.h"
#include "ui/blocks.h"

namespace guardcmd {

struct GuardCheckResult {
  std::vector<guard::Action> actions;
  std::string verdict;  // "", "ask" or "deny"
  std::vector<guard::Match> matches;
  std::vector<guard::Match> shadow;
};

// The words without leading and trailing JSON requests, and whether there was one.
std::pair<std::vector<std::string>, bool> checkFormatArgs(std::vector<std::string> words);
// The actions of a shell command run in the working directory and the rules' decision.
lib::Result<GuardCheckResult> evaluateGuardCheck(const std::string& command);
lib::Error writeGuardCheck(lib::Writer& w, const std::string& command);
std::vector<ui::Block> guardCheckDoc(const GuardCheckResult& r);
std::string actionText(const guard::Action& a);
lib::json::Value buildGuardCheckJSON(const std::string& command, const GuardCheckResult& r);
// The same document as two-space-indented text, written straight rather than built as
// a value: the form the command prints.
std::string guardCheckJSONText(const std::string& command, const GuardCheckResult& r);

lib::json::Value buildGuardRulesJSON(const guard::Config& c, const lib::Time& now);
std::vector<ui::Block> guardRulesDoc(const guard::Config& c, const lib::Time& now);
std::string ruleMatch(const guard::Rule& r);
std::string whereText(const guard::Conditions& m);

lib::json::Value buildGuardReportJSON(const guard::EventReport& r);
std::vector<ui::Block> guardReportDoc(const guard::EventReport& r);

}  // namespace guardcmd
