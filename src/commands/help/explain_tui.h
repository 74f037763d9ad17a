// What the explain primers give the full-screen interface: its topic records, result
// cards and the three operations it calls. The interface itself is built elsewhere; it
// takes these function values as its ListExplain, Explain and RunExample.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui_runner.h"
#include "tui/deps.h"
#include "ui/blocks.h"

namespace helpcmd {

// The interface's own records: one result card for every screen.
using ExplainExample = tui::ExplainExample;
using ExplainTopic = tui::ExplainTopic;
using ActionResult = tui::ActionResult;

// The caller's limits for an operation: a run ends at the deadline when there is one.
struct RunContext {
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct ExplainDeps {
  std::function<std::vector<ExplainTopic>()> ListExplain;
  std::function<ActionResult(const RunContext&, const std::string& topic)> Explain;
  std::function<ActionResult(const RunContext&, const std::string& line)> RunExample;
};

std::vector<ExplainTopic> tuiListExplain();
ActionResult tuiExplain(const RunContext& ctx, const std::string& topic);
// Runs an example command line of a primer as a child process and shows its output;
// commands that run until stopped or change the installation are not run.
ActionResult tuiRunExample(const RunContext& ctx, const std::string& line);
ExplainDeps explainDeps();

// The screen of the full-screen interface that does the job of a command (the command
// words without the program's name); empty when none. cli::screenForCommand unless a
// test replaces it.
using ScreenForCommandFn = std::function<std::string(std::string_view words)>;
ScreenForCommandFn& ScreenForCommand();

// The text without terminal control sequences (ESC "[" ... final byte); an unterminated
// sequence stays as it is.
using cli::stripANSI;

}  // namespace helpcmd
