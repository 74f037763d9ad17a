#include <cstdio>
#include <unistd.h>

#include "cli/root.h"

int main(int argc, char** argv) {
  int code = cli::Main(argc, argv);
  // Background work (a profiling server, an update-cache refresh) may still run: end
  // the process without running static destructors under its feet.
  std::fflush(nullptr);
  _exit(code);
}
