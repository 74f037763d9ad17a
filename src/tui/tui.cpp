/*
 * Decides whether the full-screen interface may start: the environment can refuse first, then both
 * standard streams must pass a replaceable terminal test.
 */
#include "tui/tui.h"

#include <unistd.h>

#include "config/config.h"

namespace tui {

std::function<bool(int fd)>& IsTerminal() {
  static std::function<bool(int)> f = [](int fd) { return ::isatty(fd) == 1; };
  return f;
}

bool ShouldRun() {
  // An unset variable reads as empty, so an empty CI does not refuse.
  auto env = [](const char* name) {
    auto v = config::EnvLookup()(name);
    return v ? *v : std::string();
  };
  if (!env("CI").empty() || env("TESSARIN_NO_TUI") == "1" || env("TERM") == "dumb") return false;
  return IsTerminal()(STDIN_FILENO) && IsTerminal()(STDOUT_FILENO);
}

}  // namespace tui
