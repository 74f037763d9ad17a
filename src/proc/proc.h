// Process services shared across the program: best-effort writes, the path under which
// other programs should start this program again, and detached children that outlive
// this process.
#pragma once

#include <limits.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstddef>

#include <chrono>
#include <functional>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/error.h"
#include "lib/writer.h"

namespace proc {

// ---- Best-effort writes ---------------------------------------------------------------
// A failed write is reported as "write failed: <error>" through the process logger and
// never stops the caller.

void TryWrite(lib::Writer& w, std::string_view text);

// The values separated by spaces, then a newline.
template <class... A>
void TryWriteln(lib::Writer& w, const A&... values) {
  std::string line;
  ((line += (line.empty() ? "" : " "), line += fmt::format("{}", values)), ...);
  line += '\n';
  TryWrite(w, line);
}

template <class... A>
void TryWritef(lib::Writer& w, fmt::format_string<A...> f, A&&... args) {
  TryWrite(w, fmt::format(f, std::forward<A>(args)...));
}

// ---- Own executable -------------------------------------------------------------------

inline constexpr std::string_view kProgramName = "tessarin";

// The path that hooks, MCP entries and child commands should record or run: a link on
// the search path or a package manager's stable link when it leads to the running file,
// else the running file itself. Fails only when the system cannot name the running
// executable.
lib::Result<std::string> TessarinExecutable();

// Chooses among path_hit (the program's name found on the search path, or empty) and the
// package-manager links the first whose real file is exe's real file; returns the
// candidate as given, or exe when none matches or exe cannot be resolved.
std::string StableExecutable(const std::string& exe, const std::string& path_hit,
                             const std::vector<std::string>& links);

// Package-manager links for the running executable: for a real path under Homebrew's
// "/Cellar/" or "/Caskroom/", "<prefix>/bin/<file name>". Empty when exe cannot be
// resolved or lies in neither.
std::vector<std::string> PackageLinks(const std::string& exe);

// Whether path lies in a versioned install directory (Homebrew's Cellar or Caskroom),
// whatever the letter case and separators; such paths break on the next upgrade.
bool VersionedInstallPath(std::string_view path);

// The first executable regular file called name in the absolute directories of
// path_list (a PATH-style list). Empty and relative entries are skipped: they depend on
// the working directory.
std::optional<std::string> LookPath(std::string_view name, std::string_view path_list);

// The whole target of the symbolic link at path, however long; initial is the first
// buffer size tried.
lib::Result<std::string> ReadLink(const std::string& path, std::size_t initial = PATH_MAX);

// Replaceable lookups (tests replace them).
using ExecutableFunc = std::function<lib::Result<std::string>()>;
// The running executable as the system names it (/proc/self/exe).
ExecutableFunc& ExecutableLookup();
using LookPathFunc = std::function<std::optional<std::string>(std::string_view name)>;
// The program's name on the search path ($PATH).
LookPathFunc& PathLookup();

// ---- Children ------------------------------------------------------------------------

// Prepares attr so that a child started with posix_spawn begins with no blocked signals
// and SIGINT, SIGTERM and SIGPIPE at their default actions, and sets attr's flags to
// `flags` plus the two this needs. This process keeps SIGINT and SIGTERM blocked for its
// interrupt watcher and ignores SIGPIPE; exec would hand both on, and a child that
// cannot be interrupted or dies quietly on a closed pipe is not what its user expects.
void ResetChildSignals(posix_spawnattr_t& attr, short flags = 0);

// ---- Programs run to their end ---------------------------------------------------------

struct Ran {
  std::string output;  // standard output and standard error together, as they came
  int exit_code = -1;  // -1 when it did not exit normally
  bool timed_out = false;
  lib::Error error;  // it could not start
};

// Runs the program at path with args (argv[0] is name), never through a shell, input
// from /dev/null, standard output and standard error on one pipe (at most output_limit
// bytes kept), in a process group of its own that is killed at the time limit or when
// stop fires. extra_env ("NAME=value") is added to this process's environment, each
// entry replacing a variable of the same name.
Ran RunCombined(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                std::chrono::milliseconds limit, std::stop_token stop = {}, std::size_t output_limit = 1u << 20,
                const std::vector<std::string>& extra_env = {});

// ---- git --------------------------------------------------------------------------

// Runs git with args (after "git --no-pager"), from the PATH and never through a shell,
// with no prompt, pager or editor and input from /dev/null; returns its standard output
// (at most output_limit bytes kept), or nullopt when it could not start, failed or ran
// past timeout_ms (it is then killed with its process group).
std::optional<std::string> RunGit(const std::vector<std::string>& args, int timeout_ms,
                                  std::size_t output_limit = 64 * 1024);

// ---- Detached children ----------------------------------------------------------------

// A child process to start.
struct Child {
  std::string path;                              // the program to run
  std::vector<std::string> args;                 // argv; args[0] is the program's name
  std::optional<std::vector<std::string>> env;   // "NAME=value"; nullopt: this process's
  std::string dir;                               // working directory; empty: this process's
  // Standard streams to hand the child; -1 gives it /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A new session: no controlling terminal, untouched by the terminal's job control
  // and hang-ups.
  bool new_session = true;
};

struct Detached {
  Child child;      // what was started: the given description or the fallback's
  pid_t pid = -1;   // the running child
  lib::Error error;
};

// Starts child so that it survives this process: a new session, standard streams on
// /dev/null unless given, no other inherited descriptors, signal dispositions and mask
// reset, and never a zombie of ours (the child is re-parented at once). When that
// fails, starts the fallback once: the same program, arguments, environment and
// directory, no standard streams, and no new session.
Detached StartDetached(const Child& child);

// Starts one child as described, returning its pid. StartDetached calls this through
// Spawner(), which tests may replace.
lib::Result<pid_t> SpawnDetached(const Child& child);
using SpawnFunc = std::function<lib::Result<pid_t>(const Child&)>;
SpawnFunc& Spawner();

}  // namespace proc
