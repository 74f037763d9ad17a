// The mock stream in coded errors, for the mock commands and the MCP mock tools:
// the scenario-name errors, the coded form of the stream's own errors and the command
// line that prints the connection snippets.
#pragma once

#include <string>

#include "lib/error.h"
#include "scenario/scenario.h"

namespace mockstream {

// "KQ-MOCK-NOTFOUND" "There is no scenario called %q.", hint the list command.
lib::Error scenarioNotFound(const std::string& name);
// scenarioNotFound with the closest names as suggestions, every name as valid
// values and the list in its detail; without a registry only the bare error.
lib::Error unknownScenario(const std::string& name, const scenario::Registry* reg);
// The usage error for a describe without a scenario name: "Name a scenario", the list
// command as hint and, when the scenarios load, every name as valid values.
lib::Error missingScenarioName();
// The coded error for a mock stream's coded error (same code, title, detail, hint and
// class, the cause kept); any other error unchanged.
lib::Error mockStreamError(lib::Error err);
// "tessarin doctor --examples" with --host and --port when they differ from the
// defaults.
std::string examplesCommand(const std::string& host, int port);

}  // namespace mockstream
