// File access of the settings package.
#pragma once

#include <string>

#include "lib/error.h"

namespace config::files {

// An errno value as an error text in lower case ("permission denied").
lib::Error Errno(int err);

struct ReadOutcome {
  bool missing = false;  // the file does not exist
  std::string text;
  lib::Error error;      // any other failure
};

// Reads a whole settings file. Only a regular file is read (anything else, a FIFO
// included, is an error and never blocks), and files above a few megabytes are refused:
// a settings file is read on every run and never needs to be large.
ReadOutcome ReadFile(const std::string& path);

// Writes text to path as an owner-only file (mode 0600) with lib::WriteFileAtomic;
// missing directories are created with mode 0700. On failure the old file is left
// untouched and the temporary removed.
lib::Error WriteFileAtomic(const std::string& path, const std::string& text);

}  // namespace config::files
