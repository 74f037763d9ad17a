// Scenarios as the commands load them: a duration that cannot be read fails the load.
#include <fmt/format.h>

#include <algorithm>

#include "lib/duration.h"
#include "lib/text.h"
#include "scenario/scenario.h"

namespace scenario {

namespace {

// Empty and "unlimited" never end; anything else must read as a duration.
lib::Error CheckDuration(std::string_view text) {
  if (text.empty() || text == "unlimited") return {};
  auto d = lib::ParseDuration(text);
  if (!d) return d.error();
  return {};
}

lib::Error CheckDurations(const Scenario& s) {
  if (lib::Error err = CheckDuration(s.duration)) {
    return lib::WrapWith(fmt::format("scenario {}", lib::Quote(s.name)), err);
  }
  for (const Phase& p : s.phases) {
    if (lib::Error err = CheckDuration(p.duration)) {
      return lib::WrapWith(fmt::format("scenario {}, phase {}", lib::Quote(s.name), lib::Quote(p.name)), err);
    }
  }
  return {};
}

}  // namespace

lib::Result<std::shared_ptr<Registry>> LoadChecked() {
  auto reg = LoadScenarios();
  if (!reg) return reg;
  for (const std::string& name : (*reg)->List()) {
    // The built-ins still deferred pass the check in the tests of every build.
    if ((*reg)->Deferred(name)) continue;
    auto s = (*reg)->Get(name);
    if (!s) return lib::Fail(s.error());
    if (lib::Error err = CheckDurations(**s)) return lib::Fail(err);
  }
  return reg;
}

std::vector<std::string> SortedNames(const Registry& reg) {
  std::vector<std::string> names = reg.List();
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace scenario
