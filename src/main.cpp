#include <cstdio>
#include <unistd.h>

#include "app/root.h"
#include "auth/manager.h"
#include "commands/guard/door.h"
#include "lib/signals.h"
#include "update/notify.h"

int main(int argc, char** argv) {
  // Before anything else, so that no Ctrl+C or SIGTERM is lost between the start of the
  // process and the moment a long-running command begins to watch for it.
  lib::HoldStopSignals();
  // Only the program itself refreshes the update-check cache in a child of its own.
  update::EnableBackgroundRefresh();
  // ... and starts the background team sync after a guard hook.
  guardcmd::EnableBackgroundSync();
  int code = app::Main(argc, argv);
  // A token refresh already sent is seen through and its answer saved before the process
  // ends: the server rotated the refresh token when it answered, and a process that left
  // early would leave the next run a token that ends the session.
  auth::DrainRefreshes();
  // Background work (a profiling server, an update-cache refresh) may still run: end
  // the process without running static destructors under its feet.
  std::fflush(nullptr);
  _exit(code);
}
