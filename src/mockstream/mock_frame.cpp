/*
 * Builds the errors and the doctor command line shown around a mock stream. The scenario errors
 * start from one bare not-found error, which gains suggestions when a registry is at hand. Coded
 * errors of the stream are rebuilt as the CLI's own error type, and others pass through.
 */
#include "mockstream/mock_frame.h"

#include <fmt/format.h>

#include "lib/coded.h"
#include "lib/text.h"
#include "mockstream/errors.h"

namespace mockstream {

lib::Error scenarioNotFound(const std::string& name) {
  return lib::NewUserError("KQ-MOCK-NOTFOUND", fmt::format("There is no scenario called {}.", lib::Quote(name)))
      .WithHint("tessarin mock list-scenarios");
}

lib::Error unknownScenario(const std::string& name, const scenario::Registry* reg) {
  lib::Error base = scenarioNotFound(name);
  const lib::CLIError* coded = dynamic_cast<const lib::CLIError*>(base.get());
  if (coded == nullptr || reg == nullptr) return base;
  // Works on a copy, since the original is reached only through a const pointer.
  lib::CLIError e = *coded;
  std::vector<std::string> names = scenario::SortedNames(*reg);
  e.DidYouMean = lib::ClosestNames(name, names);
  e.ValidValues = names;
  e.Detail = fmt::format("Scenarios: {}.", fmt::join(names, ", "));
  return e;
}

lib::Error missingScenarioName() {
  lib::UsageError u("Name a scenario");
  u.Hint = "tessarin mock list-scenarios";
  // If loading fails, the error simply goes out without valid values.
  if (auto reg = scenario::LoadChecked()) u.ValidValues = scenario::SortedNames(**reg);
  return u;
}

lib::Error mockStreamError(lib::Error err) {
  const auto* coded = dynamic_cast<const mockstream::CodedError*>(err.get());
  if (coded == nullptr) return err;
  // Every class other than kTransient becomes a user error.
  lib::CLIError e = coded->cls == mockstream::CodedError::Class::kTransient ? lib::NewTransientError(coded->code, coded->title)
                                                                         : lib::NewUserError(coded->code, coded->title);
  e.Detail = coded->detail;
  e.Hint = coded->hint;
  e.cause = coded->cause;
  return e;
}

std::string examplesCommand(const std::string& host, int port) {
  std::string cmd = "tessarin doctor --examples";
  if (!host.empty() && host != "127.0.0.1" && host != "0.0.0.0") cmd += " --host " + host;
  if (port != 0 && port != 8787) cmd += fmt::format(" --port {}", port);
  return cmd;
}

}  // namespace mockstream
