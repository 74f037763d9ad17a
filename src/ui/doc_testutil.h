// Helpers shared by the command tests (test code only).
#pragma once

#include <memory>
#include <string>

#include "lib/writer.h"
#include "theme/theme.h"
#include "ui/blocks.h"
#include "ui/global.h"
#include "ui/painter.h"
#include "ui/writer.h"

namespace ui::testing {

// A document as plain text: no colour, ASCII profile.
inline std::string Plain(const ui::Doc& doc) {
  return doc.Render(ui::Painter{theme::Theme{}, false, theme::Profile::Ascii}, 0);
}

// Swaps in a UI that writes to memory, and restores the previous one.
struct MemoryUI {
  lib::StringWriter out, err;
  std::shared_ptr<ui::UI> saved;
  explicit MemoryUI(bool quiet = false) { saved = ui::SetCurrent(std::make_unique<ui::UI>(out, err, true, quiet, false)); }
  ~MemoryUI() { ui::SetCurrent(std::move(saved)); }
};

}  // namespace ui::testing
