// The process-wide UI of the run: made by the pre-run (or by the failure path when the
// pre-run never ran), replaced by the full-screen interface while it runs a command.
//
// The UI is held by shared ownership under a lock: code that may run while another
// thread swaps it (the interface's in-process runner) takes it with Hold() and keeps
// what it took alive until it lets go. Current() is the plain pointer for code on the
// thread that owns the swaps.
#pragma once

#include <memory>

#include "ui/writer.h"

namespace ui {

UI* Current();
std::shared_ptr<UI> Hold();
// Replaces the process-wide UI; returns the previous one.
std::shared_ptr<UI> SetCurrent(std::shared_ptr<UI> u);

}  // namespace ui
