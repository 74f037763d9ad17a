// The root options (bound to the global flags) and the output-format rules.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lib/cmd.h"

namespace cli {

struct RootOptions {
  std::string format = "text";
  bool json = false;
  std::string theme;
  bool no_color = false;
  bool quiet = false;
  bool verbose = false;
  bool pprof = false;
  std::string pprof_addr = "127.0.0.1:6060";
  std::string cpu_profile;
  std::string mem_profile;
  std::string trace_profile;
  int block_profile_rate = 0;
  int mutex_profile_fraction = 0;
};

// The process-wide root options.
RootOptions& Opts();

// Defines the global flags on the root's persistent set, profiling flags hidden.
void defineRootFlags(lib::cmd::Command& root);

// (takes its value from the next argument, recognised).
std::pair<bool, bool> flagArity(lib::cmd::Command* cmd, const std::string& arg);
// Scans raw arguments for --format/--json; returns whether --format was seen.
bool formatFromArgs(lib::cmd::Command& root, const lib::cmd::Args& args);
// Normalises the output format over a flag set; the --json conflict is a usage error.
lib::Error resolveFormat(lib::cmd::FlagSet& flags);

// --json, or an explicit --format json; JSON that comes from agent mode only is not
// explicit.
bool explicitJSON();
// The usage error for explicit JSON on a command without JSON output.
lib::Error rejectJSON(lib::cmd::Command& c);

// Whether the flag counts as chosen by the user: true for an absent command and for a
// flag the command does not have, else whether it was set on the command line. Callers
// take the flag's value when true, the project setting (if any) when false.
bool userChoseFlag(lib::cmd::Command* c, std::string_view name);

}  // namespace cli
