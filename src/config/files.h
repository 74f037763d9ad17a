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

// Reads a whole settings file. Files above a few megabytes are refused: a settings file
// is read on every run and never needs to be large.
ReadOutcome ReadFile(const std::string& path);

// Writes text to path through a uniquely named temporary file in the same directory
// (mode 0600), flushed to disk and renamed over path. Missing directories are created
// with mode 0700. On failure the old file is left untouched and the temporary removed.
lib::Error WriteFileAtomic(const std::string& path, const std::string& text);

}  // namespace config::files
