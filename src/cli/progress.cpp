/*
 * Feeds the run's quiet flag and output format to the ui progress rules.
 */
#include "cli/progress.h"

#include "cli/options.h"

namespace cli {

ui::ProgressSwitches progressSwitches() { return ui::ProgressSwitches{Opts().quiet, Opts().format}; }

bool spinnerEnabled() { return ui::SpinnerEnabled(progressSwitches()); }

}  // namespace cli
