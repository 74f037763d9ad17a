// Small text helpers shared by the documents that both commands and screens show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/writer.h"
#include "ui/blocks.h"

namespace ui {

// The texts trimmed, the ones left empty dropped, the rest joined with sep; empty when
// nothing is left.
std::string joinNonEmpty(std::string_view sep, const std::vector<std::string>& parts);

// Prints a document through the process-wide UI (nothing in quiet mode); without a UI,
// plainly on standard output. Never fails.
lib::Error renderDoc(const ui::Doc& doc);
// A block of preformatted lines (trailing newlines dropped), never painted, wrapped or cut.
ui::Block rawBlock(std::string_view text);
// Writes the blocks as one document: through the process's UI when w is standard output
// (shown even when quiet), else plainly with no colour and no width limit.
lib::Error emit(lib::Writer& w, const std::vector<ui::Block>& blocks);

}  // namespace ui
