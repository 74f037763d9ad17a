// Scenario loading for the commands and the scenario-name errors.
#include <fmt/format.h>

#include <algorithm>

#include "cli/errors.h"
#include "commands/mock/mock.h"
#include "lib/duration.h"
#include "lib/text.h"

namespace mockcmd {
using namespace cli;

namespace {

}  // namespace

// Builds the error for a scenario name that doesn't exist: a coded base error, extended with close
// matches and the full sorted name list when a registry is at hand.
lib::Error scenarioNotFound(const std::string& name) {
  return NewUserError("KQ-MOCK-NOTFOUND", fmt::format("There is no scenario called {}.", lib::Quote(name)))
      .WithHint("tessarin mock list-scenarios");
}

lib::Error unknownScenario(const std::string& name, const scenario::Registry* reg) {
  lib::Error base = scenarioNotFound(name);
  const CLIError* coded = dynamic_cast<const CLIError*>(base.get());
  // Without a registry there are no names to offer, so the plain error with its hint goes back.
  if (coded == nullptr || reg == nullptr) return base;
  CLIError e = *coded;
  std::vector<std::string> names = scenario::SortedNames(*reg);
  e.DidYouMean = lib::ClosestNames(name, names);
  e.ValidValues = names;
  e.Detail = fmt::format("Scenarios: {}.", fmt::join(names, ", "));
  return e;
}

}  // namespace mockcmd
