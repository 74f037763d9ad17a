// Running a command's own code inside the full-screen interface: one run at a time,
// quiet text output, everything it prints captured (and passed on line by line), the
// standard logger silenced, and every swapped value put back; and the error card of a
// failure.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/writer.h"
#include "registry/registry.h"
#include "tui/deps.h"

namespace cli {

using RunFn = std::function<lib::Error(lib::cmd::Command&)>;

// Runs `run` on `cmd` under the runner's lock with the quiet switch on, the format
// "text", a capturing UI (colour off, both streams into one buffer in write order) and
// the logger silenced, and puts all four back on every way out, also when `run`
// throws (the exception becomes an error card). `on_line` gets every complete line as
// it is written. The card: the captured text as its body (or "<title> complete."), or
// the error card of the failure with the text in its log.
tui::ActionResult tuiRunCommandActionOn(lib::cmd::Command& cmd, const std::string& title, std::stop_token ctx,
                                        const tui::LineFn& on_line, const RunFn& run);

// The context of the in-process run on this thread (a token that never stops outside
// one): long commands (record, replay) end their run when the interface stops it.
std::stop_token runnerStop();

// Runs fn under the runner's lock, so no in-process command runs meanwhile.
void withRunnerLock(const std::function<void()>& fn);

// The captured text of a run is kept up to this size; beyond it the head stays, then one
// "[output cut]" line and the last 200 lines.
inline constexpr std::size_t kCaptureLimit = 8u << 20;

// A writer that passes every complete line (carriage returns count as line ends,
// escape sequences removed, trimmed, empty ones dropped) to on_line. Text after the
// last line end waits for the next write.
class lineForwarder final : public lib::Writer {
 public:
  explicit lineForwarder(tui::LineFn on_line) : onLine_(std::move(on_line)) {}
  lib::Error Write(std::string_view s) override;

 private:
  tui::LineFn onLine_;
  std::string partial_;
};

// s without its ESC "[" ... final-byte sequences; an unfinished one stays as it is.
std::string stripANSI(std::string_view s);
// Captured output as plain text (lib::PlainText: whole escape sequences and every other
// control removed), with every carriage return turned into a line feed first.
std::string stripControl(std::string_view s);

// The card of a failure: the coded error's parts (a CLIError, then the platform's
// APIError, then the registry's RequestError in the chain), the hint with its jump, and
// the captured output as the log; any other error shows only its scrubbed text.
tui::ActionResult tuiErrorResult(const std::string& title, const lib::Error& err, const std::string& output);

// The registry's refusal as an error code and a hint, and its detail lines.
std::pair<std::string, std::string> registryFailure(const registry::RequestError& e);
std::string registryFailureDetail(const registry::RequestError& e);

}  // namespace cli
