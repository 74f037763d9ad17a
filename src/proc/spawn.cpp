/*
 * Makes spawned children start with no blocked signals and with default handling of SIGINT,
 * SIGTERM and SIGPIPE.
 */
#include <csignal>

#include "proc/proc.h"

namespace proc {

void ResetChildSignals(posix_spawnattr_t& attr, short flags) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  // setflags replaces earlier flags, so callers pass theirs in.
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace proc
