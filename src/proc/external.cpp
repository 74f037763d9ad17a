/*
 * Runs another program to its end and picks values out of what it printed. A bare name is resolved
 * through the replaceable FindProgram() before RunCombined starts it, and the outcome is folded
 * into one ProgramRun whose error is empty only for exit status 0. The output readers split text
 * with OutputLines, whose views point into the caller's text, so they return copies.
 */
#include "proc/external.h"

#include <cstdlib>

#include <fmt/format.h>

#include "lib/duration.h"
#include "lib/text.h"
#include "proc/proc.h"

namespace proc {

std::vector<std::string_view> OutputLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

FindProgramFunc& FindProgram() {
  // PATH is read at each call, so a later change to it takes effect.
  static FindProgramFunc f = [](std::string_view name) -> std::optional<std::string> {
    const char* path = std::getenv("PATH");
    return proc::LookPath(name, path ? path : "");
  };
  return f;
}

RunProgramFunc& RunProgram() {
  static RunProgramFunc f = runSetupCommand;
  return f;
}

ProgramRun runSetupCommand(std::stop_token stop, const std::string& program, const std::vector<std::string>& args) {
  const std::chrono::seconds limit(!args.empty() && args[0] == "plugin" ? 180 : 60);
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = FindProgram()(program);
    if (!found) return {{}, lib::Err("exec: \"" + program + "\": executable file not found in $PATH")};
    path = *found;
  }
  // argv[0] is the last path component: "/bin/sh" runs as "sh", while a bare name stays as given.
  auto slash = program.find_last_of('/');
  proc::Ran r = proc::RunCombined(path, slash == std::string::npos ? program : program.substr(slash + 1), args,
                                  limit, stop);
  // Tested before the exit code: a killed program has exit_code -1 and would otherwise be reported
  // as "signal: killed".
  if (r.timed_out) {
    return {{}, lib::Err(fmt::format("timed out after {} (a slow network?); run it again", lib::FormatDuration(limit)))};
  }
  if (r.error) return {std::move(r.output), r.error};
  if (r.exit_code != 0) {
    return {std::move(r.output),
            lib::Err(r.exit_code < 0 ? std::string("signal: killed") : fmt::format("exit status {}", r.exit_code))};
  }
  return {std::move(r.output), {}};
}

std::string mcpGetField(std::string_view output, std::string_view key) {
  for (std::string_view line : OutputLines(output)) {
    line = lib::TrimSpace(line);
    // Only the first colon splits, so "Args: a:b" yields "a:b".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (lib::EqualFold(lib::TrimSpace(line.substr(0, colon)), key)) {
      return std::string(lib::TrimSpace(line.substr(colon + 1)));
    }
  }
  return {};
}

std::string firstLine(std::string_view output, const lib::Error& err) {
  for (std::string_view line : OutputLines(output)) {
    if (!lib::TrimSpace(line).empty()) return std::string(lib::TrimSpace(line));
  }
  return err ? err.Message() : std::string();
}

}  // namespace proc
