// A scenario as `mock describe --json` shows it, which the MCP describe tool answers too.
#pragma once

#include "lib/json.h"
#include "scenario/scenario.h"

namespace scenario {

// "name", "description", "duration", "default_rate", "signals" (by name, each with the
// settings that are set) and "phases" (each "name", "duration" and "overrides").
lib::json::Value DescribeJSON(const Scenario& s);

}  // namespace scenario
