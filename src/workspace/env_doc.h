// The document of `env`. The command prints it and the full-screen interface's env card
// shows it.
#pragma once

#include <string>

#include "cli/env_info.h"
#include "ui/blocks.h"

namespace cli {

// cwd (empty: the process's working directory) is where relative paths are made
// absolute from, and paths inside it are shown relative to it.
ui::Doc envDoc(const envInfo& e, const std::string& cwd = {});

}  // namespace cli
