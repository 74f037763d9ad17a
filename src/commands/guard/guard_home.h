// Helpers of the guard commands: the home directory, the repository root above a
// directory, and writing a document to a writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/writer.h"
#include "ui/blocks.h"

namespace cli {

// The user's home directory, or the coded KQ-CFG-HOME error.
lib::Result<std::string> homeDir();

// The first directory at or above dir that holds a ".git" entry (a directory or a file),
// or "" when none does. Works on the path as given and resolves no links.
std::string repoRootOf(const std::string& dir);

// A block of preformatted lines (trailing newlines dropped), never painted, wrapped or cut.
ui::Block rawBlock(std::string_view text);

// Writes the blocks as one document: through the process's UI when w is standard output
// (shown even when quiet), else plainly with no colour and no width limit.
lib::Error emit(lib::Writer& w, const std::vector<ui::Block>& blocks);

}  // namespace cli
