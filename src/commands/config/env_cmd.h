// tessarin env: the report of cli/env_info.h as a document or one JSON object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"
#include "cli/env_doc.h"
#include "cli/env_info.h"
#include "cli/paths.h"

namespace configcmd {

lib::Error runEnv(lib::cmd::Command& c);

using cli::envDoc;

}  // namespace configcmd
