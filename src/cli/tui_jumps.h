// Which screen of the full-screen interface does the job of a command: the jump a
// result card offers for a hint that names a command, or the advice to run it in a
// terminal when no screen does.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace cli {

// The command words of a line without the program name ("install --channel latest",
// "doctor'."): the screen key of the longest command path that has a screen, or empty
// (also when a longer path is one of the commands without a screen).
std::string screenForCommand(std::string_view words);

// The text a card shows for a hint and the screen to jump to (empty: none). A hint that
// names a command with a screen keeps its text ("tessarin login" reads "Sign in, then
// try again."); one that starts with a command without a screen says to run it in a
// terminal.
std::pair<std::string, std::string> tuiHint(std::string_view hint);

}  // namespace cli
