#include "cli/install_runs.h"

namespace cli {

InstallRuns& installRuns() {
  static InstallRuns runs;
  return runs;
}

}  // namespace cli
