// What the rest of the program asks of the full-screen interface: whether it may run,
// and Run itself with its service record (deps.h).
#pragma once

#include <functional>

#include "tui/deps.h"

namespace tui {

// Whether a full-screen interface may start, which is also the test that a person sits
// at the terminal: not under CI (CI set), not with TESSARIN_NO_TUI=1 or TERM=dumb, and
// standard input and output are both terminals.
bool ShouldRun();

// The terminal test of a file descriptor; tests replace it.
std::function<bool(int fd)>& IsTerminal();

}  // namespace tui
