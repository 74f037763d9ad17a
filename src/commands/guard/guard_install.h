// The guard commands that change what the guard enforces or which hooks the agents run:
// guard allow, guard rules add, guard init and guard install, and the pieces other
// commands reuse (the refusal to agents, the Claude Code settings write).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "ui/blocks.h"

namespace guardcmd {

// The refusal of a command that only a person at a terminal may run: KQ-GUARD-HUMAN,
// "tessarin guard <what>, so it refuses to run from an agent's shell.", with the guard's
// not-a-person error as its cause.
lib::Error humanOnlyError(const std::string& what);

// "claude-code", "cursor" or "droid" for the names people type (any case, blanks
// trimmed), or the usage error "unknown --host "x": use claude-code, cursor or droid".
lib::Result<std::string> normalizeHost(const std::string& host);

// A write of the guard's hook entries into a settings file.
struct hookWrite {
  std::string path;
  std::string backup;      // "" when no backup was made
  bool unchanged = false;  // the file already ran the guard and was not written
  bool replaced = false;   // the retired intent script's entry was replaced

  std::string String() const;
  std::vector<ui::Block> doc(const std::string& title, const std::string& note) const;
};

// Whether the Claude Code settings file runs the guard's intent check on prompts.
bool claudeIntentOn(const std::string& settings_path);
lib::Result<hookWrite> mergeClaudeSettings(const std::string& settings_path, const std::string& exe, bool intent,
                                           bool replace_legacy);
lib::Result<std::string> writeClaudeSettingsReplacing(const std::string& settings_path, const std::string& exe,
                                                      bool intent, bool replace_legacy);

// guard install: a preview, or with write the merge into the host's file. intent is
// absent unless --intent was given; apply_hint replaces the "run ... --write" text.
lib::Error guardInstall(lib::Writer& w, const std::string& host, bool project, bool write,
                        std::optional<bool> intent, const std::string& apply_hint);

lib::Error guardAllow(lib::Writer& w, const std::string& rule, std::chrono::nanoseconds duration,
                      const std::string& repo, const std::string& branch, const std::string& path,
                      const std::string& note);
lib::Error guardAddPack(lib::Writer& w, const std::string& pack, bool to_repo);
std::vector<ui::Block> packAddedDoc(const std::vector<std::string>& added,
                                    const std::map<std::string, std::string>& skipped, const std::string& target);
lib::Error guardInit(lib::Writer& w, const std::string& from);

// The rules file that guard init writes without --from.
const std::string& starterRules();

std::unique_ptr<lib::cmd::Command> newGuardAllowCmd();
std::unique_ptr<lib::cmd::Command> newGuardRulesAddCmd();
std::unique_ptr<lib::cmd::Command> newGuardInitCmd();
std::unique_ptr<lib::cmd::Command> newGuardInstallCmd();

}  // namespace guardcmd
