// The `update auto` command and the documents it prints (exposed for their tests).
#pragma once

#include <memory>
#include <string>

#include "lib/cmd.h"
#include "lib/timefmt.h"
#include "ui/blocks.h"
#include "update/auto.h"
#include "update/install_method.h"
#include "update/state.h"

namespace updatecmd {

std::unique_ptr<lib::cmd::Command> newUpdateAutoCmd();

// What the status weighs, gathered by the command.
struct AutoStatusFacts {
  update::AutoSwitch enabled;
  update::AutoState state;
  update::InstallMethod method;
  bool writable = false;
  bool ci = false;
  bool can_verify = false;
  lib::Time now;
  std::string current;
  std::string minimum;  // the organisation's, empty without one
};

ui::Doc AutoStatusDoc(const AutoStatusFacts& facts);
// env_off: TESSARIN_NO_AUTO_UPDATE=1 is set.
ui::Doc AutoSwitchDoc(bool on, const std::string& settings_path, bool env_off);
// "Mon, 02 Jan 2006 15:04:05 MST" in local time.
std::string RFC1123Local(const lib::Time& t);

}  // namespace updatecmd
