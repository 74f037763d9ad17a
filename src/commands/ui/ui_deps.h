// The service record the full-screen interface runs with, filled from the glue that has
// landed; the fields without glue stay empty and the interface shows their fallbacks.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "lib/cmd.h"
#include "tui/deps.h"

namespace uicmd {

// The form defaults read from the commands' option values in `root` (each flag's
// current value), taken once before the loop starts: reading them later, while an
// in-process run holds its temporary values, would race with that run. Where the
// project's settings set a mock value and its flag was not given, the mock forms start
// from the setting, as the commands themselves do.
tui::Defaults tuiDefaults(lib::cmd::Command& root, const std::optional<config::ProjectConfig>& project = std::nullopt);

// The replay speed as the form shows it: empty for 0 and 1, else the shortest text
// that reads back to the same number.
std::string speedIfExplicit(double speed);

// The organisation of this session: TESSARIN_ORG_ID at start, then what the
// organisation switch sets. Read and written under one lock.
std::string SessionOrg();
void SetSessionOrg(std::string org);

// The record, with `defaults` as the answer of Defaults.
tui::Deps buildTUIDeps(const tui::Defaults& defaults);

}  // namespace uicmd
