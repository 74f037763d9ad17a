// Where the local platform keeps what it reads and what it receives, for every way of
// starting it (the command line and the full-screen interface alike).
#pragma once

#include <string>

namespace localserver {

// "data" when that directory exists (relative to the working directory), else
// "internal/local/data" when that one does, else "data".
std::string resolveProfilesDir();
// "ingested" in "local" in ".tessarin" under the home directory (relative to the
// working directory when no home directory is known).
std::string resolveIngestDir();

}  // namespace localserver
