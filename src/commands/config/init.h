// tessarin init: the document of its result (cli/init_project.h does the work).
#pragma once

#include "cli/init_project.h"
#include "ui/blocks.h"

namespace configcmd {

ui::Doc initDoc(const cli::initResult& r);

}  // namespace configcmd
