// tessarin init: the document of its result lives with the work in cli/init_project.h,
// which the full-screen interface shares.
#pragma once

#include "workspace/init_project.h"

namespace configcmd {

using workspace::initDoc;

}  // namespace configcmd
