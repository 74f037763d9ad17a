// tessarin init: the project settings file from cli/init_project.h, reported as a
// document or one JSON object.
#include <filesystem>

#include "cli/options.h"
#include "commands/config/door.h"
#include "commands/config/init.h"
#include "config/paths.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/writer.h"

namespace configcmd {
using namespace cli;

namespace {

namespace fs = std::filesystem;

struct InitOptions {
  std::string project_dir = ".";
  bool force = false;
};
// Shared by newInitCmd, which binds the flags to these fields by pointer, and runInit, which reads
// them. The object is static so that the pointers outlive the function that sets up the command.
InitOptions& initOpts() {
  static InitOptions o;
  return o;
}

// Does the work first and reports second: initProject fills r, and its error is returned before
// anything is printed, so a failed run shows no result. Both output forms are built from the same
// r.
lib::Error runInit() {
  workspace::initResult r;
  // The sign-in state is looked up here and passed in, because it decides which next steps end up
  // in r: a signed-in user is not told to log in.
  if (lib::Error e = workspace::initProject(initOpts().project_dir, initOpts().force, workspace::loggedIn(), r)) return e;
  if (Opts().format == "json") {
    if (ui::UI* u = ui::Current()) return u->PrintJSON(workspace::initResultJSON(r));
    return {};
  }
  return ui::renderDoc(workspace::initDoc(r));
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newInitCmd() {
  auto c = std::make_unique<lib::cmd::Command>("init", "Set up this directory as a Tessarin app project");
  c->long_help =
      "Creates .tessarin/config.yaml in the current directory (or --project-dir) with\nevery setting the CLI reads "
      "from it, commented out at its default (mock, local,\nreceiver, ui and platform). Uncommenting a line changes "
      "that default for\neveryone working on the app project; flags and environment variables still\nwin. It also "
      "detects the kind of app in the directory (ios, android, flutter,\nmulti or none) the same way tessarin env "
      "does and prints what to do next.\n\nRunning it again is safe: an existing config is left alone and reported, "
      "and\nthe command exits 0. --force rewrites it, keeping the old file as\nconfig.yaml.bak (or config.yaml.bak.1, "
      ".2 and so on when that exists, so no\nbackup is ever overwritten).\n\nRun it inside your app's folder, not your "
      "home directory: ~/.tessarin/config.yaml\nholds your personal settings, and init refuses to touch it. It needs "
      "no login\nand no network and never prompts. With --json it prints created, path,\nproject_type and the next "
      "steps as an object.";
  c->example =
      "  # Set up the app in this directory\n  tessarin init\n\n  # Set up another directory, as JSON\n  tessarin init "
      "--project-dir ../my-app --json\n\n  # Start over from the defaults (the old file is kept as config.yaml.bak)\n  "
      "tessarin init --force";
  c->args = lib::cmd::NoArgs();
  // The command and its arguments are dropped because runInit takes its input from initOpts and
  // prints through the UI. The directory can therefore be chosen only with --project-dir.
  c->run = [](lib::cmd::Command&, const lib::cmd::Args&) { return runInit(); };
  auto& f = c->LocalFlagsOwn();
  // The defaults given to the flags repeat the initial values in InitOptions, "." and false.
  // Change both places together, or the help text and the stored value may disagree.
  f.String(&initOpts().project_dir, "project-dir", "", ".", "Directory to set up");
  f.Bool(&initOpts().force, "force", "", false,
         "Rewrite an existing .tessarin/config.yaml, keeping the old one as config.yaml.bak (never overwriting an older "
         "backup)");
  return c;
}

}  // namespace configcmd
