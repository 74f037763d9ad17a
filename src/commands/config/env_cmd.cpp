// tessarin env
#include "commands/config/env_cmd.h"

#include "cli/options.h"
#include "commands/config/door.h"
#include "ui/docs_util.h"
#include "ui/global.h"

namespace configcmd {
using namespace cli;

namespace {

struct EnvOptions {
  std::string project_dir = ".";
};
// The one object holds the flag's storage: newEnvCmd gives the flag set a pointer to project_dir
// and runEnv reads it back during the run. It is a function-local static because that pointer must
// stay valid after newEnvCmd has returned.
EnvOptions& EnvCmdOptions() {
  static EnvOptions o;
  return o;
}

}  // namespace

// Collects the report first, then picks the output. JSON goes through the current UI when there is
// one; without one the same object is written to the command's own output, with the closing
// newline added by hand. Any other format is rendered as a document.
lib::Error runEnv(lib::cmd::Command& c) {
  workspace::envInfo e = workspace::collectEnvInfo(EnvCmdOptions().project_dir);
  if (Opts().format == "json") {
    if (ui::UI* u = ui::Current()) return u->PrintJSON(e.ToJSON());
    return c.OutOrStdout().Write(lib::json::Dump(e.ToJSON(), lib::json::kIndented) + "\n");
  }
  return ui::renderDoc(workspace::envDoc(e));
}

std::unique_ptr<lib::cmd::Command> newEnvCmd() {
  auto c = std::make_unique<lib::cmd::Command>("env", "Show paths, account and app type");
  c->long_help =
      "Shows how the CLI sees a directory: the build (toolchain, OS and architecture),\n"
      "the app project's type (iOS, Android, Flutter or several) with its bundle and\n"
      "application identifiers, the lock file and vendor directory, the runtime pinned\n"
      "in the lock file, whether you are signed in, and the cache and config paths. It\n"
      "reads local files only and needs no network.";
  c->example =
      "  # This directory\n  tessarin env\n\n"
      "  # Another app, as JSON\n  tessarin env --project-dir ../my-app --json";
  c->args = lib::cmd::NoArgs();
  c->run = [](lib::cmd::Command& cmd, const lib::cmd::Args&) { return runEnv(cmd); };
  c->LocalFlagsOwn().String(&EnvCmdOptions().project_dir, "project-dir", "", ".", "Project directory to inspect");
  return c;
}

}  // namespace configcmd
