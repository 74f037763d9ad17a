// `mock start`: its flag values and marks (read by the full-screen interface to fill
// its mock form) and the way a mock stream reports in this frame (NDJSON events or
// text documents).
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "lib/error.h"
#include "lib/writer.h"
#include "mockstream/mockstream.h"
#include "proc/browser.h"

namespace mockcmd {

// The values of the `mock start` flags as the last run (or the defaults) left them.
struct MockStartFlags {
  std::string host;
  int port = 8787;
  std::string scenario;
  std::string duration;
  std::string rate;
  std::int64_t seed = 0;
  std::string out;
  std::string vendor;
  bool web = false;
  int web_port = 8790;
};
const MockStartFlags& mockStartFlags();
// Whether the last `mock start` run was given --seed, and --web-port.
bool mockStartSeedGiven();
bool mockStartWebPortGiven();

// Reports a mock stream through the process's event emitter when there is one,
// else as the start document and outcome on `w` (when not null).
std::unique_ptr<mockstream::Reporter> newMockStartReporter(lib::Writer* w);


}  // namespace mockcmd
