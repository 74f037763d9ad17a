// tessarin velmora telemetry facts: the session-facts switches, their hook, and the
// facts hook's registration in the agents' hook files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/timefmt.h"
#include "lib/writer.h"
#include "ui/blocks.h"

namespace velmoracmd {

std::unique_ptr<lib::cmd::Command> newFactsCmd();

// The outside effects of the facts commands; tests replace them.
struct FactsEffects {
  std::function<bool()> human;                               // a person at the terminal
  std::function<lib::Time()> now;                            // the consent's time
  std::function<lib::Result<std::string>()> executable;      // the program's own path
};
FactsEffects& factsEffects();

// KQ-GUARD-HUMAN: facts on refuses to run from an agent's shell.
lib::Error factsHumanError();

// Turns facts on (the setup command calls it too): shows the fields, checks for a
// person, asks unless yes, saves the consent and registers the hook.
lib::Error runFactsOn(lib::Writer& out, int in_fd, bool yes);
// "Turn on session facts? [y/N] " on standard error, then one line from in_fd: yes only
// for "y" or "yes" (trimmed, any case).
bool confirmFacts(int in_fd);
// Entries that are not directories and whose names end with none of the suffixes; 0 for
// a directory that cannot be read.
int countFiles(const std::string& dir, const std::vector<std::string>& suffixes);
// Prints the blocks: through the UI when out is standard output (when always, or when
// not quiet), else plainly.
void renderTo(lib::Writer& out, bool always, const std::vector<ui::Block>& blocks);

// The agent's hook file and the directory that tells the agent is installed.
std::pair<std::string, std::string> factsHookFile(const std::string& home, const std::string& host);
bool dirExists(const std::string& path);
// Registers the hook with every agent found; the "Facts hook" section (and a hint with
// the backups made), or the "No supported agent found" outcome.
lib::Result<std::vector<ui::Block>> installFactsHooks(const std::string& home);
// Removes the hook wherever it is; a row per file changed or not editable.
std::vector<ui::Row> removeFactsHooks(const std::string& home);
// A row per agent found, and whether one of them lacks the hook.
std::pair<std::vector<ui::Row>, bool> factsHookRows(const std::string& home);

}  // namespace velmoracmd
