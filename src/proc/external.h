// Other programs that commands drive (an agent's own command line, such as `claude mcp`):
// finding them on the PATH and running them, both replaceable so that tests can stand
// in for the programs; and the two readers of their output that the steps share.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"

namespace proc {

// A program's combined output and how its run ended (a non-zero exit, a failure to
// start, a time-out).
struct ProgramRun {
  std::string output;
  lib::Error error;
};

using FindProgramFunc = std::function<std::optional<std::string>(std::string_view name)>;
using RunProgramFunc =
    std::function<ProgramRun(std::stop_token stop, const std::string& program, const std::vector<std::string>& args)>;

// Find a program on the PATH: by default the first executable file of that name in the
// absolute directories of $PATH.
FindProgramFunc& FindProgram();
// Run a program: by default runSetupCommand.
RunProgramFunc& RunProgram();

// Runs program (a path, or a name looked up on the PATH) with args, never through a
// shell: 180 s when the first argument is "plugin", else 60 s, then its process group is
// killed and the result is no output and "timed out after 1m0s (a slow network?); run it
// again". Otherwise the combined output together with the run's error, if any.
ProgramRun runSetupCommand(std::stop_token stop, const std::string& program, const std::vector<std::string>& args);

// The value of the first "Key: value" line of output whose key equals key without
// regard to case, trimmed; "" when there is none.
std::string mcpGetField(std::string_view output, std::string_view key);
// The output's lines, split at each line feed (the last one after the final line feed
// too, empty when the output ends with one); views into output.
std::vector<std::string_view> OutputLines(std::string_view output);
// The first line of output that is not blank, trimmed; else the error's text.
std::string firstLine(std::string_view output, const lib::Error& err);

// Replaces FindProgram() and RunProgram() for the life of the object (tests).
class ScopedPrograms {
 public:
  ScopedPrograms(FindProgramFunc find, RunProgramFunc run)
      : find_(std::exchange(FindProgram(), std::move(find))), run_(std::exchange(RunProgram(), std::move(run))) {}
  ~ScopedPrograms() {
    FindProgram() = std::move(find_);
    RunProgram() = std::move(run_);
  }
  ScopedPrograms(const ScopedPrograms&) = delete;
  ScopedPrograms& operator=(const ScopedPrograms&) = delete;

 private:
  FindProgramFunc find_;
  RunProgramFunc run_;
};

}  // namespace proc
