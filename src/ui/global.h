// The process-wide UI of the run: made by the pre-run (or by the failure path when the
// pre-run never ran), replaced by the full-screen interface while it runs a command.
#pragma once

#include <memory>

#include "ui/writer.h"

namespace ui {

UI* Current();
// Replaces the process-wide UI; returns the previous one.
std::unique_ptr<UI> SetCurrent(std::unique_ptr<UI> u);

}  // namespace ui
