// The version document: the program's name and version, then its build. `version
// --build` prints it and the full-screen interface shows it on its version card.
#pragma once

#include "buildinfo/buildinfo.h"
#include "ui/blocks.h"

namespace buildinfo {

// A title with "tessarin" and the version, then the build rows: commit, channel, the
// build date when known, the toolchain and the platform.
ui::Doc versionDoc(const buildinfo::Info& b = buildinfo::Get());

}  // namespace buildinfo
