/*
 * Gets the home directory from config and turns a missing one into a user error with a hint to set
 * HOME.
 */
#include "cli/guard_home.h"

#include "cli/errors.h"
#include "config/config.h"

namespace cli {

lib::Result<std::string> homeDir() {
  if (auto home = config::HomeDir()) return *home;
  return lib::Fail(NewUserError("KQ-CFG-HOME", "Couldn't find your home directory.")
                       .WithDetail("The guard keeps its rules and log under your home directory.")
                       .WithHint("set HOME and retry"));
}

}  // namespace cli
