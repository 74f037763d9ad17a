// The build's values as `version --json` prints them: one source for that command and
// the MCP version tool.
#pragma once

#include "buildinfo/buildinfo.h"
#include "lib/json.h"

namespace buildinfo {

// "arch", "build_date", "channel", "commit", the tool chain's key, "name", "os",
// "version", in that (ascending) order.
lib::json::Value versionJSON(const buildinfo::Info& b = buildinfo::Get());

}  // namespace buildinfo
