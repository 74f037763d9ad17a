// Automatic updates: the switch, the cheap starter that runs after ordinary commands and
// guard hooks, the detached background run that installs a verified minor or patch
// release, the staged check of a new executable, and the notices.
//
// The starter does local work only (environment, settings, state and team files); the
// network, the download and the swap happen in a detached `tessarin update --auto-run`
// that takes the automatic-update lock and records everything in the state file.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "lib/error.h"
#include "lib/timefmt.h"
#include "proc/proc.h"
#include "update/apply.h"
#include "update/install_method.h"
#include "update/manifest.h"

namespace update {

// The running executable with symbolic links resolved; the unresolved path when
// resolving fails; an error only when the system cannot name it at all.
lib::Result<std::string> ResolveExecPath();

// Whether automatic updates are on, and why, as the status shows it.
struct AutoSwitch {
  bool on = false;
  std::string reason;
};
AutoSwitch AutoUpdateEnabled();

// Whether a file can be created beside path: a uniquely named file is created in its
// directory and removed again (an immutable directory reads as not writable, for root
// too).
bool DirWritable(const std::string& path);

// The organisation's minimum version from the guard's team state; empty without one.
std::string OrgMinimumVersion();

// "the check could not run": the staged executable timed out or could not be started;
// such a failure says nothing about the release itself.
const lib::Error& ErrCheckCouldNotRun();

// Runs the staged executable in self-check mode (60 seconds, then killed) and fails
// unless it reports the wanted version (any version when want is empty).
lib::Error SelfCheck(std::stop_token stop, const std::string& staged, const std::string& want);
// The same with another time limit (tests).
lib::Error SelfCheckWithin(std::stop_token stop, const std::string& staged, const std::string& want,
                           std::chrono::milliseconds limit);

// The outside effects of the automatic updater, replaceable by tests.
struct AutoOps {
  std::function<lib::Result<Manifest>(std::stop_token, const std::string& manifest_url, const std::string& channel)>
      fetch_verified;
  std::function<lib::Result<ApplyResult>(std::stop_token, const Manifest&, const std::string& exec_path,
                                         const StagedCheck&)>
      apply;
  std::function<lib::Error(std::stop_token, const std::string& staged, const std::string& want)> self_check;
  std::function<lib::Result<std::string>()> exec_path;
  std::function<bool()> has_pinned_key;
  std::function<InstallMethod()> install_method;
  std::function<bool(const std::string& path)> dir_writable;
  std::function<std::string()> org_minimum;
  std::function<std::string()> version;  // the running version
  std::function<lib::Time()> now;
  // Starts the detached run. Nothing until EnableBackgroundRefresh (notify.h): the
  // child is this executable run again, and a test binary must never start copies of
  // itself.
  std::function<void(const proc::Child&)> start_detached;
};
AutoOps& Ops();
// Makes start_detached really start the run; only the program's own entry asks for it
// (through EnableBackgroundRefresh).
void EnableDetachedAutoUpdate();
// The defaults, for tests that replace a few and restore them.
AutoOps DefaultOps();

// After a command: starts the background run when a check is due. Never fails, prints
// nothing.
void MaybeStartAutoUpdate();

// The background run (`update --auto-run`); every problem ends it quietly and is only
// recorded in the state.
void RunAutoUpdate(std::stop_token stop);

// The one-time notice of an update that the running version is the result of; showing
// it clears the installed fields. Empty otherwise.
std::string AutoUpdateNotice();
// The organisation-minimum notice, or empty; advice is the command that upgrades.
std::string OrgMinimumNotice(const std::string& advice);

}  // namespace update
