// What the rest of the program asks of the full-screen interface's core.
#pragma once

#include <functional>

namespace tui {

// Whether a full-screen interface may start, which is also the test that a person sits
// at the terminal: not under CI (CI set), not with TESSARIN_NO_TUI=1 or TERM=dumb, and
// standard input and output are both terminals.
bool ShouldRun();

// The terminal test of a file descriptor; tests replace it.
std::function<bool(int fd)>& IsTerminal();

}  // namespace tui
