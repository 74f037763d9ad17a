// The facts hook in the agents' hook files: registering it with every agent found on
// this machine, taking it out again, and the rows that tell where it is.
#include <sys/stat.h>

#include "commands/velmora/velmora_facts.h"
#include "config/paths.h"
#include "facts/installers.h"
#include "guard/install.h"
#include "lib/files.h"
#include "lib/text.h"

namespace velmoracmd {
using namespace cli;

namespace {

// Sets the order in which agents are handled and rows appear. factsHookFile treats an unknown name
// as claude-code, so a new entry here needs a branch there, and FactsHooksInFiles in
// velmora_setup.cpp keeps its own list of the same three names.
constexpr const char* kHosts[] = {"claude-code", "cursor", "droid"};

// A missing file gives empty text and leaves err alone, so registering can start from nothing. For
// any other read problem err is set, and the caller must test it before using the text.
std::string hostFileRead(const std::string& path, lib::Error& err) {
  lib::FileText f = lib::ReadRegularFile(path, guard::kSettingsFileLimit);
  if (f.missing()) return {};
  if (f.error) err = lib::WrapWith("read " + path, f.error);
  return f.text;
}

ui::Row pathRow(const std::string& host, const std::string& file, const std::string& note) {
  return ui::Row{.label = host, .value = config::tildePath(file), .note = note, .mark = ui::Level::OK, .has_mark = true,
                 .path = true};
}

}  // namespace

std::pair<std::string, std::string> factsHookFile(const std::string& home, const std::string& host) {
  if (host == "cursor") return {home + "/.cursor/hooks.json", home + "/.cursor"};
  if (host == "droid") return {home + "/.factory/hooks.json", home + "/.factory"};
  return {home + "/.claude/settings.json", home + "/.claude"};
}

bool dirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Agents are handled one after another, and the first error ends the run; files rewritten before
// it stay as they are.
lib::Result<std::vector<ui::Block>> installFactsHooks(const std::string& home) {
  if (!factsEffects().human()) return lib::Fail(factsHumanError());
  auto exe = factsEffects().executable();
  if (!exe) return lib::Fail(exe.error());
  std::vector<ui::Row> rows;
  std::vector<std::string> backups;
  for (const char* host : kHosts) {
    auto [file, dir] = factsHookFile(home, host);
    // The agent's directory stands for the agent being installed, so no hook file is written for
    // one that is absent.
    if (!dirExists(dir)) continue;
    lib::Error read_err;
    std::string old = hostFileRead(file, read_err);
    if (read_err) return lib::Fail(read_err);
    auto merged = facts::MergeHooks(host, old, *exe);
    if (!merged) return lib::Fail(lib::WrapWith(file, merged.error()));
    if (merged->changed) {
      // On success the result is text about the backup; when it is blank after trimming, the hint
      // gets no entry for this file.
      auto told = guard::ReplaceFile(file, old, merged->text);
      if (!told) return lib::Fail(told.error());
      std::string t(lib::TrimSpace(*told));
      if (!t.empty()) backups.push_back(config::homeShorten(t));
      rows.push_back(pathRow(host, file, "registered \u00b7 restart the agent to pick it up"));
    } else {
      rows.push_back(pathRow(host, file, "already registered"));
    }
  }
  std::vector<ui::Block> blocks;
  // Each agent found adds one row or returns an error, so no rows here means that none of the
  // directories exists.
  if (rows.empty()) {
    blocks.push_back(ui::Outcome{ui::Level::Warn, "No supported agent found",
                                 "Claude Code, Cursor or Droid; run this again once one is installed"});
    return blocks;
  }
  blocks.push_back(ui::Section{.title = "Facts hook", .rows = std::move(rows)});
  if (!backups.empty()) {
    std::string joined;
    for (const auto& b : backups) joined += (joined.empty() ? "" : "; ") + b;
    blocks.push_back(ui::Hint{joined});
  }
  return blocks;
}

// Asks for no person and does not stop at an error: a file that fails gets an error row and the
// next agent still has its turn. A file that cannot be read is passed over without a row.
std::vector<ui::Row> removeFactsHooks(const std::string& home) {
  std::vector<ui::Row> rows;
  for (const char* host : kHosts) {
    auto [file, dir] = factsHookFile(home, host);
    lib::FileText f = lib::ReadRegularFile(file, guard::kSettingsFileLimit);
    if (f.error) continue;
    auto removed = facts::RemoveHooks(host, f.text);
    lib::Error err;
    if (!removed) {
      err = removed.error();
    } else if (removed->changed) {
      auto told = guard::ReplaceFile(file, f.text, removed->text);
      if (!told) err = told.error();
    }
    // A failed removal has set err, so the branch below reads removed only when it holds a value.
    if (err) {
      rows.push_back(ui::Row{.label = host, .value = "could not edit " + config::tildePath(file) + ": " + err.Message(),
                             .mark = ui::Level::Err, .has_mark = true});
    } else if (removed->changed) {
      rows.push_back(pathRow(host, file, "hook removed"));
    }
  }
  return rows;
}

// A file that cannot be read is judged as empty text. With no agent found the rows are empty and
// the flag is false, so a caller must look at both to tell that apart from hooks registered
// everywhere.
std::pair<std::vector<ui::Row>, bool> factsHookRows(const std::string& home) {
  std::vector<ui::Row> rows;
  bool missing = false;
  for (const char* host : kHosts) {
    auto [file, dir] = factsHookFile(home, host);
    if (!dirExists(dir)) continue;
    lib::FileText f = lib::ReadRegularFile(file, guard::kSettingsFileLimit);
    if (facts::HooksInstalled(host, f.error ? std::string() : f.text)) {
      rows.push_back(ui::Row{.label = host, .value = "registered", .mark = ui::Level::OK, .has_mark = true});
    } else {
      rows.push_back(ui::Row{.label = host, .value = "not registered, so nothing is recorded there",
                             .mark = ui::Level::Warn, .has_mark = true});
      missing = true;
    }
  }
  return {rows, missing};
}

}  // namespace velmoracmd
