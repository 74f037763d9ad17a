// Scenario loading for the commands and the scenario-name errors.
#include <fmt/format.h>

#include <algorithm>

#include "cli/errors.h"
#include "cli/mock.h"
#include "lib/duration.h"
#include "lib/text.h"

namespace cli {

namespace {

// Empty and "unlimited" never end; anything else must read as a duration.
lib::Error CheckDuration(std::string_view text) {
  if (text.empty() || text == "unlimited") return {};
  auto d = lib::ParseDuration(text);
  if (!d) return d.error();
  return {};
}

lib::Error CheckDurations(const scenario::Scenario& s) {
  if (lib::Error err = CheckDuration(s.duration)) {
    return lib::WrapWith(fmt::format("scenario {}", lib::Quote(s.name)), err);
  }
  for (const scenario::Phase& p : s.phases) {
    if (lib::Error err = CheckDuration(p.duration)) {
      return lib::WrapWith(fmt::format("scenario {}, phase {}", lib::Quote(s.name), lib::Quote(p.name)), err);
    }
  }
  return {};
}

}  // namespace

lib::Result<std::shared_ptr<scenario::Registry>> loadScenarios() {
  auto reg = scenario::LoadScenarios();
  if (!reg) return reg;
  for (const std::string& name : (*reg)->List()) {
    auto s = (*reg)->Get(name);
    if (!s) return lib::Fail(s.error());
    if (lib::Error err = CheckDurations(**s)) return lib::Fail(err);
  }
  return reg;
}

lib::Error scenarioNotFound(const std::string& name) {
  return NewUserError("KQ-MOCK-NOTFOUND", fmt::format("There is no scenario called {}.", lib::Quote(name)))
      .WithHint("tessarin mock list-scenarios");
}

std::vector<std::string> sortedNames(const scenario::Registry& reg) {
  std::vector<std::string> names = reg.List();
  std::sort(names.begin(), names.end());
  return names;
}

lib::Error unknownScenario(const std::string& name, const scenario::Registry* reg) {
  lib::Error base = scenarioNotFound(name);
  const CLIError* coded = dynamic_cast<const CLIError*>(base.get());
  if (coded == nullptr || reg == nullptr) return base;
  CLIError e = *coded;
  std::vector<std::string> names = sortedNames(*reg);
  e.DidYouMean = lib::ClosestNames(name, names);
  e.ValidValues = names;
  e.Detail = fmt::format("Scenarios: {}.", fmt::join(names, ", "));
  return e;
}

}  // namespace cli
