// tessarin env: the report of cli/env_info.h as a document or one JSON object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"
#include "workspace/env_doc.h"
#include "workspace/env_info.h"

namespace configcmd {

lib::Error runEnv(lib::cmd::Command& c);

using workspace::envDoc;

}  // namespace configcmd
