/*
 * Pins down how commands map to screens, from two sides. Whole hints go through tuiHint and are
 * compared on both the text shown and the jump target, while bare command words go through
 * screenForCommand. In both, an empty screen key means that there is nothing to jump to.
 */
#include "cli/tui_jumps.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(TUIHint, JumpsAndTerminalAdvice) {
  struct Case {
    const char* hint;
    const char* text;
    const char* screen;
  };
  const Case cases[] = {
      {"tessarin login", "Sign in, then try again.", "login"},
      {"tessarin login   # try again", "Sign in, then try again.", "login"},
      {"tessarin install --channel latest --platform ios", "tessarin install --channel latest --platform ios", "install"},
      {"Run 'tessarin doctor'.", "Run 'tessarin doctor'.", "doctor"},
      {"tessarin update auto off", "In a terminal, run:  tessarin update auto off", ""},
      {"tessarin auth login", "In a terminal, run:  tessarin auth login", ""},
      {"export TESSARIN_API_KEY=...", "export TESSARIN_API_KEY=...", ""},
      {"try: tessarin frobnicate", "try: tessarin frobnicate", ""},
      {"tessarin --help", "In a terminal, run:  tessarin --help", ""},
      {"  ", "", ""},
      {"tessarin velmora telemetry facts on", "In a terminal, run:  tessarin velmora telemetry facts on", ""},
  };
  // The hint is streamed into both checks because a failed EXPECT does not stop the loop, and the
  // message has to name its row.
  for (const Case& c : cases) {
    auto [text, screen] = tuiHint(c.hint);
    EXPECT_EQ(text, c.text) << c.hint;
    EXPECT_EQ(screen, c.screen) << c.hint;
  }
}

TEST(ScreenForCommand, LongestPathWins) {
  EXPECT_EQ(screenForCommand("velmora telemetry facts"), "telemetryhub");
  EXPECT_EQ(screenForCommand("guard rules add pack"), "guardpack");
  // Words after the known path, here the key's id, do not spoil the match.
  EXPECT_EQ(screenForCommand("api-key revoke key_1"), "apikeys");
  EXPECT_EQ(screenForCommand("mcp serve"), "");
  EXPECT_EQ(screenForCommand("orvi personas show p1"), "orvi");
  EXPECT_EQ(screenForCommand(""), "");
}

}  // namespace
}  // namespace cli
