// tessarin env: the report of cli/env_info.h as a document or one JSON object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"
#include "cli/env_info.h"
#include "cli/paths.h"

namespace configcmd {

lib::Error runEnv(lib::cmd::Command& c);

// The document of `env`. cwd (empty: the process's working directory) is where relative
// paths are made absolute from, and paths inside it are shown relative to it.
ui::Doc envDoc(const cli::envInfo& e, const std::string& cwd = {});

}  // namespace configcmd
