// tessarin config show | config path: the report of cli/config_show.h as a document or
// one JSON object, and the settings file in effect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agentenv/agentenv.h"
#include "cli/options.h"
#include "cli/prerun.h"
#include "config/config.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"
#include "workspace/config_doc.h"
#include "workspace/config_show.h"

namespace configcmd {

using workspace::configDoc;

lib::Error runConfigShow(lib::cmd::Command& c);
lib::Error runConfigPath(lib::cmd::Command& c);

}  // namespace configcmd
