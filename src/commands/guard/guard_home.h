// Helpers of the guard commands: the home directory, the repository root above a
// directory, and writing a document to a writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "ui/blocks.h"
#include "ui/docs_util.h"

namespace guardcmd {

// The first directory at or above dir that holds a ".git" entry (a directory or a file),
// or "" when none does. Works on the path as given and resolves no links.
std::string repoRootOf(const std::string& dir);

}  // namespace guardcmd
