// What the automatic updater and `update --rollback` share between processes: the
// automatic-update state file and the lock that lets only one of them run at a time.
#pragma once

#include <string>

#include "lib/error.h"
#include "lib/timefmt.h"

namespace update {

struct AutoState {
  lib::Time LastCheck;
  lib::Time LastAttempt;
  std::string SkipVersion;
  lib::Time SkipUntil;
  std::string InstalledFrom;
  std::string InstalledTo;
  lib::Time InstalledAt;
  std::string LastError;
  lib::Time RetryAt;
  std::string LatestVerified;
  lib::Time LatestPublishedAt;
};

// Beside the update-check cache ("auto-update.json", "auto-update.lock"); in the
// working directory when there is no cache path at all.
std::string AutoStatePath();
std::string LockPath();

// A missing or damaged file is the empty state; a field of the wrong type stays empty.
AutoState LoadAutoState(const std::string& path);
// Owner-only, through a temporary file renamed over the old one.
lib::Error SaveAutoState(const std::string& path, const AutoState& state);

struct Lock {
  std::string path;
  std::string nonce;  // 32 lower-case hex digits, the file's whole content
};

// "another update is running".
const lib::Error& ErrUpdateRunning();

// Takes the lock by creating its file exclusively; a lock file last changed 15 minutes
// or more before now is a dead holder's and is taken over.
lib::Result<Lock> AcquireLock(const std::string& path, lib::Time now);
// Removes the lock file only while it still holds this lock's nonce: a successor that
// took over a stale lock keeps its own.
void Release(const Lock& lock);

}  // namespace update
