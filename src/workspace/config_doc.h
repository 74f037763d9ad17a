// The document of `config show`: the settings files in effect, each appearance setting
// with where it came from, the platform identifiers and the project's sections. The
// command prints it and the full-screen interface's config card shows it.
#pragma once

#include "ui/blocks.h"
#include "workspace/config_show.h"

namespace workspace {

ui::Doc configDoc(const configShowJSON& r);

}  // namespace workspace
