// tessarin config: the group and its two reports.
#include "commands/config/config_cmd.h"

#include "cli/errors.h"
#include "cli/options.h"
#include "cli/render_error.h"
#include "commands/config/door.h"
#include "ui/docs_util.h"
#include "ui/global.h"

namespace configcmd {
using namespace cli;

namespace {

// One JSON document on standard output: through the UI when there is one.
lib::Error PrintReport(lib::cmd::Command& c, const lib::json::Value& v) {
  // Both routes hand back the write error, so a failed write reaches the caller. Without a UI the
  // text is indented and gets its closing newline here.
  if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
  return c.OutOrStdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
}

bool JSONOutput() { return Opts().format == "json"; }

}  // namespace

// One collected report feeds both the JSON and the document, so the two forms cannot disagree
// about where a setting came from.
lib::Error runConfigShow(lib::cmd::Command& c) {
  workspace::configShowJSON r = cli::collectConfigShow();
  if (JSONOutput()) return PrintReport(c, r.ToJSON());
  return ui::renderDoc(workspace::configDoc(r));
}

// Succeeds with the path when a project config is in effect and returns an error when there is
// none, which lets a shell conditional test the result. The path comes from the current settings;
// no file is opened here.
lib::Error runConfigPath(lib::cmd::Command& c) {
  const Settings& st = CurrentSettings();
  if (st.project) {
    if (JSONOutput()) {
      lib::json::Value v = lib::json::Value::object();
      v["config_path"] = st.project_path;
      v["loaded"] = true;
      return PrintReport(c, v);
    }
    // The UI branch has no error to pass on and falls through to the success return; the plain
    // branch returns the result of its write.
    if (ui::UI* u = ui::Current()) {
      u->Println(st.project_path);
    } else {
      return c.OutOrStdout().Write(st.project_path + "\n");
    }
    return {};
  }
  // Skipped for JSON, where a bare "(none)" line would spoil the output for a parser.
  if (!JSONOutput()) {
    // A line on standard output for shell scripts, before the error block on stderr.
    if (ui::UI* u = ui::Current()) {
      u->Println("(none)");
    } else {
      (void)c.OutOrStdout().Write("(none)\n");
    }
  }
  // The same two keys as in the success case, so a script can read "loaded" and "config_path"
  // without first checking which case it got.
  lib::json::Value status = lib::json::Value::object();
  status["config_path"] = "";
  status["loaded"] = false;
  return failWithStatus(status,
                        NewUserError("KQ-CFG-002", "No project config found.")
                            .WithDetail("Walked up from cwd looking for a .tessarin/ directory, but found none.")
                            .WithHint("mkdir -p .tessarin && touch .tessarin/config.yaml"));
}

// Builds the group with its two subcommands and passes ownership to the caller.
std::unique_ptr<lib::cmd::Command> newConfigCmd() {
  auto group = std::make_unique<lib::cmd::Command>("config", "Show how the CLI resolves its settings");
  // The order listed here is the one the config show tests check, so a change to the precedence
  // has to be made in the resolver, this text and those tests together.
  group->long_help =
      "Shows how the CLI resolves its settings. A setting comes from the first of these\n"
      "that sets it, highest first:\n\n"
      "  1. a command-line flag\n"
      "  2. an environment variable\n"
      "  3. the project settings (.tessarin/config.yaml in this directory or a parent)\n"
      "  4. the user settings (~/.tessarin/config.yaml: ui.theme, ui.mode, ui.motion, and\n"
      "     platform.org, tenant and project as a fallback)\n"
      "  5. the built-in default\n\n"
      "Run tessarin config show to see every resolved value and where it came from, and\n"
      "tessarin config path to print the project settings file in effect.";
  group->example =
      "  # Where every setting comes from\n  tessarin config show\n\n"
      "  # The same as JSON\n  tessarin config show --json\n\n"
      "  # The project settings file in effect\n  tessarin config path\n\n"
      "  # In a script\n  tessarin config path --json || echo \"no project config\"";

  auto show = std::make_unique<lib::cmd::Command>("show", "Show the resolved project configuration");
  show->long_help =
      "Shows the settings files in effect (the project's and your user file), each\n"
      "appearance setting (theme, mode, motion) with the place it came from, the\n"
      "platform identifiers and the project settings' mock, local, receiver and\n"
      "scenarios sections. It needs no sign-in and no network. With --json it prints\n"
      "the same as an object.";
  show->example = "  # Where every setting comes from\n  tessarin config show\n\n"
                  "  # The same as JSON\n  tessarin config show --json";
  show->args = lib::cmd::NoArgs();
  // The arguments can be dropped because NoArgs admits none. The lambda captures nothing, so it
  // does not depend on any local of this function.
  show->run = [](lib::cmd::Command& c, const lib::cmd::Args&) { return runConfigShow(c); };

  auto path = std::make_unique<lib::cmd::Command>("path", "Print the path of the project config file");
  // Scripts rely on what this text promises: the "(none)" line, the failing exit and the two JSON
  // keys all come from runConfigPath and must change with it.
  path->long_help =
      "Prints the absolute path of the project settings file in effect. When there is\n"
      "none it prints \"(none)\" and exits 1, so a shell conditional can test it. With\n"
      "--json it prints \"loaded\" and \"config_path\".";
  path->example = "  # The project settings file in effect\n  tessarin config path\n\n"
                  "  # In a script\n  tessarin config path --json || echo \"no project config\"";
  path->args = lib::cmd::NoArgs();
  path->run = [](lib::cmd::Command& c, const lib::cmd::Args&) { return runConfigPath(c); };

  // Ownership moves into the group here, so each subcommand must be fully set up before this point
  // and its local pointer not used afterwards.
  group->Add(std::move(show));
  group->Add(std::move(path));
  return group;
}

}  // namespace configcmd
