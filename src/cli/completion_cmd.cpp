// tessarin completion <shell>: the parser's completion script for one shell.
#include "cli/completion_cmd.h"

#include "cli/options.h"
#include "lib/completion.h"

namespace cli {

namespace {

// Picks the generator by the shell's name and feeds it the root, so that the script covers the
// whole command tree and not just this command.
lib::Error runCompletion(lib::cmd::Command& c, const lib::cmd::Args& args) {
  // A script is no JSON document; only an explicit request for JSON is refused, so the
  // command still works in an agent's shell.
  if (lib::Error e = rejectJSON(c)) return e;
  // ExactArgs(1), set in newCompletionCmd, is what makes index 0 valid here.
  const std::string& shell = args.at(0);
  lib::cmd::Command& root = c.Root();
  std::string script;
  if (shell == "bash") {
    script = lib::cmd::BashCompletion(root);
  } else if (shell == "zsh") {
    script = lib::cmd::ZshCompletion(root, true);
  } else if (shell == "fish") {
    script = lib::cmd::FishCompletion(root, true);
  } else if (shell == "powershell") {
    script = lib::cmd::PowerShellCompletion(root, true);
  } else {
    // ExactArgs checks the count and not the word, so a name such as tcsh can get this far.
    return lib::Err("unsupported shell: " + shell + " (use bash, zsh, fish or powershell)");
  }
  // The script is complete before anything is written, and a failed write becomes the command's
  // own error.
  return c.OutOrStdout().Write(script);
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newCompletionCmd() {
  auto c = std::make_unique<lib::cmd::Command>("completion [bash|zsh|fish|powershell]",
                                                "Generate a shell completion script");
  c->long_help =
      "Prints a completion script for your shell to stdout. Load it once per\n"
      "shell, or save it where your shell reads completions, to complete commands,\n"
      "flags and arguments. Supports bash, zsh, fish and powershell. Needs no login and\n"
      "no network.";
  c->example =
      "  # Load completions in the current zsh session\n"
      "  source <(tessarin completion zsh)\n"
      "\n"
      "  # Install them for bash on Linux\n"
      "  tessarin completion bash | sudo tee /etc/bash_completion.d/tessarin\n"
      "\n"
      "  # fish\n"
      "  tessarin completion fish > ~/.config/fish/completions/tessarin.fish";
  c->disable_flags_in_use_line = true;
  c->args = lib::cmd::ExactArgs(1);
  // The same four names stand in runCompletion's branches, the use line and the help text; a new
  // shell has to be added to each.
  c->valid_args = {"bash", "zsh", "fish", "powershell"};
  c->run = runCompletion;
  return c;
}

}  // namespace cli
