/*
 * Writes text and logs a failure instead of returning it.
 */
#include "lib/log.h"
#include "proc/proc.h"

namespace proc {

void TryWrite(lib::Writer& w, std::string_view text) {
  if (lib::Error e = w.Write(text)) lib::Logf("write failed: {}", e.Message());
}

}  // namespace proc
