// A command tree for the help tests: the real root with its global flags, help,
// version, completion and explain commands, plus stand-ins for command groups that
// other parts of the program register (mock, org, a hidden one, an ungrouped one).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/help_overrides.h"
#include "app/root.h"
#include "lib/cmd.h"

namespace cli::testing {

inline lib::Error Noop(lib::cmd::Command&, const lib::cmd::Args&) { return {}; }

inline lib::cmd::Command& AddCmd(lib::cmd::Command& parent, std::string use, std::string short_help,
                                 bool runnable = true) {
  auto c = std::make_unique<lib::cmd::Command>(std::move(use), std::move(short_help));
  // A real command of the same name gives way to the stand-in.
  if (lib::cmd::Command* real = parent.FindChild(c->Name())) parent.RemoveChild(real);
  if (runnable) c->run = Noop;
  return parent.Add(std::move(c));
}

struct HelpTree {
  std::unique_ptr<lib::cmd::Command> root = app::NewRoot();
  std::string scenario;
  int port = 0;

  // Builds the stand-ins; `apply` runs applyHelp as the program does before parsing.
  explicit HelpTree(bool apply = true) {
    // Keep only the frame's own commands of the real tree, so that groups other parts of
    // the program register later do not change what these tests expect.
    std::vector<lib::cmd::Command*> others;
    for (lib::cmd::Command* c : root->Commands()) {
      const std::string name = c->Name();
      if (name != "version" && name != "completion" && name != "explain" && name != "help") others.push_back(c);
    }
    for (lib::cmd::Command* c : others) root->RemoveChild(c);
    auto& mock = AddCmd(*root, "mock", "Stream simulated wearable data", false);
    auto& start = AddCmd(mock, "start", "Start the mock stream");
    start.annotations["events"] = "stream";
    start.LocalFlagsOwn().String(&scenario, "scenario", "s", "baseline", "Scenario to play");
    auto& port_flag = start.LocalFlagsOwn().Int(&port, "port", "", 8765, "Port to listen on");
    port_flag.annotations["cobra_annotation_bash_completion_one_required_flag"] = {"true"};
    start.LocalFlagsOwn().String(&scenario, "legacy", "", "", "Old spelling").hidden = true;
    AddCmd(mock, "describe <scenario>", "Describe a scenario").annotations["supports_json"] = "true";
    auto& inst = AddCmd(*root, "install", "Install the runtime");
    inst.annotations["events"] = "oneshot";
    inst.aliases = {"add"};
    auto& org = AddCmd(*root, "org", "placeholder", false);
    AddCmd(org, "list", "placeholder");
    AddCmd(org, "delete <id>", "placeholder");
    auto& secret = AddCmd(*root, "secret", "Hidden group", false);
    secret.hidden = true;
    AddCmd(secret, "inner", "Below a hidden command");
    AddCmd(*root, "zeta", "A command no help group names");
    AddCmd(*root, "alpha", "Another command no help group names");
    root->InitDefaultHelpCmd();
    if (apply) applyHelp(*root);
  }

  lib::cmd::Command& Find(const std::string& path) {
    lib::cmd::Args words;
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find(' ', i);
      if (j == std::string::npos) j = path.size();
      words.push_back(path.substr(i, j - i));
      i = j + 1;
    }
    return *root->Find(words).cmd;
  }
};

}  // namespace cli::testing
