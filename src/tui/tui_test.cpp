/*
 * Runs ShouldRun over a table of environments and terminal states, with the two process-wide hooks
 * replaced for each case. An empty CI and a TESSARIN_NO_TUI other than "1" must not refuse.
 */
#include "tui/tui.h"

#include <gtest/gtest.h>

#include <map>

#include "config/config.h"

namespace tui {
namespace {

TEST(ShouldRun, NeedsTwoTerminalsAndNoOptOut) {
  struct Case {
    std::map<std::string, std::string> env;
    bool in_tty, out_tty, want;
  };
  const Case cases[] = {
      {{}, true, true, true},
      {{}, false, true, false},
      {{}, true, false, false},
      {{{"CI", "true"}}, true, true, false},
      {{{"CI", ""}}, true, true, true},
      {{{"TESSARIN_NO_TUI", "1"}}, true, true, false},
      {{{"TESSARIN_NO_TUI", "true"}}, true, true, true},
      {{{"TERM", "dumb"}}, true, true, false},
      {{{"TERM", "xterm"}}, true, true, true},
  };
  // Both hooks outlive the test, and the replacements refer to the loop's current case, so the
  // saved ones must be put back before the table goes away.
  auto saved_env = config::EnvLookup();
  auto saved_tty = IsTerminal();
  for (const Case& c : cases) {
    config::EnvLookup() = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    IsTerminal() = [&](int fd) { return fd == 0 ? c.in_tty : c.out_tty; };
    EXPECT_EQ(ShouldRun(), c.want);
  }
  config::EnvLookup() = saved_env;
  IsTerminal() = saved_tty;
}

}  // namespace
}  // namespace tui
