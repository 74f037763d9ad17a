// The run's side of transient progress: the root options that decide whether spinners
// and bars draw. Commands make ui::Spinner, ui::DownloadBar and ui::BarSet with these.
#pragma once

#include "ui/progress.h"

namespace cli {

// --quiet and the output format of this run.
ui::ProgressSwitches progressSwitches();

// Whether spinners and bars draw for this run: not with --quiet, JSON or NDJSON output,
// under a coding agent, or when standard error is not a terminal.
bool spinnerEnabled();

}  // namespace cli
