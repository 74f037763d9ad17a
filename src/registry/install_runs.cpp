/*
 * Hands every caller the same InstallRuns object, built on first use.
 */
#include "registry/install_runs.h"

namespace registry {

InstallRuns& installRuns() {
  static InstallRuns runs;
  return runs;
}

}  // namespace registry
