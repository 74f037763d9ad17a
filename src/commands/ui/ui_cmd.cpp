// The `ui` command and the opening of the full-screen interface, which the bare program
// shares.
#include <cstdlib>

#include "agentenv/agentenv.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "cli/prerun.h"
#include "cli/tui_glue.h"
#include "commands/ui/door.h"
#include "commands/ui/ui_deps.h"
#include "lib/text.h"
#include "tui/tui.h"
#include "ui/global.h"

namespace uicmd {

using namespace cli;

namespace {

// Swallows what is written to it: the process-wide UI writes here while the interface
// owns the terminal, so that no command output lands on the screen.
class DiscardWriter final : public lib::Writer {
 public:
  lib::Error Write(std::string_view) override { return {}; }
};

lib::Error openTUI(const std::string& boot, const std::vector<std::string>& install_args) {
  TUIOpen() = true;
  const char* org = std::getenv("TESSARIN_ORG_ID");
  SetSessionOrg(org ? std::string(lib::TrimSpace(org)) : std::string());
  // The option values are copied here, once, before anything runs in-process.
  tui::Defaults defaults = RootCommand() ? tuiDefaults(*RootCommand(), CurrentSettings().project) : tui::Defaults{};
  tui::Deps deps = buildTUIDeps(defaults);
  static DiscardWriter discard;
  std::shared_ptr<ui::UI> previous =
      ui::SetCurrent(std::make_unique<ui::UI>(discard, discard, true, Opts().quiet, false));
  lib::Error err = tui::Run(Opts().no_color, boot, install_args, std::move(deps));
  (void)ui::SetCurrent(std::move(previous));
  return err;
}

lib::Error runTUI(lib::cmd::Command&, const lib::cmd::Args&) {
  if (agentenv::Detect().on) {
    CLIError e = NewUserError("KQ-TUI-002", "tessarin ui is off in agent mode.")
                     .WithDetail("Agent mode (TESSARIN_AGENT=1 or a detected agent environment) never opens the TUI. "
                                 "If you are at this terminal yourself, set TESSARIN_AGENT=0 to open it.")
                     .WithHint("tessarin help --json   # machine-readable command map");
    e.Class = ErrorClass::Usage;
    return e;
  }
  if (Opts().format == "json") return lib::Err("TUI is not available with --format json");
  if (Opts().quiet) return lib::Err("TUI is not available with --quiet");
  if (tui::ShouldRun()) return openTUI("", {});
  return NewUserError("KQ-TUI-001", "Interactive TUI requires a terminal.")
      .WithDetail("stdin/stdout must be a TTY; CI and TESSARIN_NO_TUI=1 disable the TUI.")
      .WithHint("tessarin --help");
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newUICmd() {
  auto c = std::make_unique<lib::cmd::Command>("ui", "Open the interactive terminal UI");
  c->aliases = {"tui"};
  c->long_help =
      "Opens the full-screen terminal interface: the home screen and a screen for every\n"
      "command a person runs (sign-in, init, install, sync, the ZXM schema, mock data, the\n"
      "local server, the receiver, organisations, projects, API keys, Orvi, Velmora and its\n"
      "guard, Connect with Vaela, doctor, update and more), each with a field for every flag\n"
      "and the command it is the same as. Running tessarin without arguments in a terminal\n"
      "does the same; tui is an alias.\n\n"
      "It does not open in CI, in pipes, in agent mode, with --json or --quiet, or when\n"
      "TESSARIN_NO_TUI is 1; scripts use the ordinary commands.";
  c->example = "  # Open the UI\n  tessarin ui\n\n  # The same, from a bare command\n  tessarin";
  c->args = lib::cmd::ArbitraryArgs();
  c->run = runTUI;
  // The bare program at a terminal opens the same interface.
  TUIOpener() = [] { return openTUI("", {}); };
  return c;
}

}  // namespace uicmd
