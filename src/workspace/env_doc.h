// The document of `env`. The command prints it and the full-screen interface's env card
// shows it.
#pragma once

#include <string>

#include "ui/blocks.h"
#include "workspace/env_info.h"

namespace workspace {

// cwd (empty: the process's working directory) is where relative paths are made
// absolute from, and paths inside it are shown relative to it.
ui::Doc envDoc(const envInfo& e, const std::string& cwd = {});

}  // namespace workspace
