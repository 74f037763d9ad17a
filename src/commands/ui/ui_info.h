// The interface's doctor card, appearance and the small info cards (who am I, usage,
// env, config, version, MCP, sign-in status).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "tui/deps.h"
#include "workspace/config_show.h"

namespace uicmd {

// The account line of home: from the stored tokens and their claims; the user-info
// call is held to 5 s besides the HTTP client's own limits.
tui::Status tuiStatus();

// Signs out (revoking at the server first when asked); nothing without a session.
lib::Error tuiLogout(tui::Ctx ctx, const tui::LogoutOpts& opts);

tui::ActionResult tuiDoctor(tui::Ctx ctx, const tui::DoctorOpts& opts);
tui::Appearance tuiAppearance();
// The appearance part of a `config show` report.
tui::Appearance appearanceFrom(const workspace::configShowJSON& c);
// Writes the non-empty ones of theme, mode and motion into the user settings file and
// leaves its other keys (the other two of these included) as they are; with all three
// empty nothing is written. Returns the file's path.
lib::Result<std::string> tuiSaveAppearance(const tui::Appearance& a);
// The note for the first of theme, mode and motion that a flag, a variable or the
// project's settings set ("TESSARIN_THEME sets theme for this session").
std::string appearanceOverride(const std::string& key, const std::string& source, const std::string& from);

// The command at words in the program's tree (never the root), or null when there is
// no tree or no such command.
lib::cmd::Command* treeCommand(std::initializer_list<const char*> words);

// Flag values an in-process run sets on the shared command tree, each put back as it
// was when this goes out of scope (the run holds the runner's lock throughout).
class runFlags {
 public:
  runFlags() = default;
  runFlags(const runFlags&) = delete;
  runFlags& operator=(const runFlags&) = delete;
  ~runFlags();
  // Gives f the value for the run and marks it given when changed is set, as on the
  // command line (some commands read only a given flag). f holds a value and a setter.
  lib::Error Set(lib::cmd::Flag& f, const std::string& value, bool changed = true);

 private:
  struct saved {
    lib::cmd::Flag* flag;
    std::string value;
    bool changed;
  };
  std::vector<saved> saved_;
};

// The command at `words` of the process's tree run in-process, its output as the card;
// `flags` are set for the run (as if given) and put back after it.
tui::ActionResult treeCard(tui::Ctx ctx, const std::string& title, std::initializer_list<const char*> words,
                           std::initializer_list<std::pair<const char*, std::string>> flags = {});
// The same with flags built at run time, the output passed on line by line, and
// positional arguments.
using flagValues = std::vector<std::pair<std::string, std::string>>;
tui::ActionResult treeRun(tui::Ctx ctx, const std::string& title, std::initializer_list<const char*> words,
                          flagValues flags, const tui::LineFn& on_line, lib::cmd::Args args = {});

tui::ActionResult tuiUsage(tui::Ctx ctx, const tui::UsageOpts& opts);
tui::ActionResult tuiWhoami(tui::Ctx ctx);
tui::ActionResult tuiEnv(tui::Ctx ctx);
tui::ActionResult tuiConfigShow(tui::Ctx ctx);
tui::ActionResult tuiConfigPath(tui::Ctx ctx);
tui::ActionResult tuiVersion(tui::Ctx ctx);
tui::ActionResult tuiMCPInfo(tui::Ctx ctx);
tui::ActionResult tuiAuthStatus(tui::Ctx ctx);

}  // namespace uicmd
