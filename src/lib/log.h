// The process's standard logger. Library and server code log through it; the frame
// routes it into the UI (so log lines show only with --verbose, warnings unless quiet).
// Before that, lines go to standard error.
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace lib {

using LogSink = std::function<void(std::string_view text)>;

// Replaces the destination; returns the previous one. An empty sink restores stderr.
LogSink SetLogSink(LogSink sink);
// Writes text (one or more lines) to the current destination.
void LogWrite(std::string_view text);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogWrite(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace lib
