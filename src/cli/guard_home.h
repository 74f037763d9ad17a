// The home directory as the guard commands need it.
#pragma once

#include <string>

#include "lib/error.h"

namespace cli {

// The user's home directory, or the coded KQ-CFG-HOME error.
lib::Result<std::string> homeDir();

}  // namespace cli
