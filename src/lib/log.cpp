/*
 * Keeps one process-wide sink behind a mutex and hands each log text to it, or to standard error
 * while the sink is empty.
 */
#include "lib/log.h"

#include <mutex>

#include "lib/writer.h"

namespace lib {

namespace {
std::mutex g_mu;
LogSink& Sink() {
  static LogSink s;
  return s;
}
}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(g_mu);
  LogSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

void LogWrite(std::string_view text) {
  LogSink s;
  {
    // Copies the sink so it runs unlocked and can itself log without deadlock.
    std::lock_guard lock(g_mu);
    s = Sink();
  }
  if (s) {
    s(text);
    return;
  }
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  (void)Stderr().Write(line);
}

}  // namespace lib
