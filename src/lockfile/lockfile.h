// The project lock file tessarin.lock: what a project pins (package, version, channel,
// ABI and the artifacts with their SHA-256), read with every value treated as outside
// input, and the digests that the lock's artifacts are checked against. The install
// road writes it; sync, runtime, doctor, env and Orvi read it.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.h"

namespace lockfile {

struct ArtifactLock {
  std::string path;
  std::string sha256;
  std::vector<std::string> files;
};

struct PackageLock {
  std::string resolved_version;
  std::string channel;
  std::string abi_version;
  std::map<std::string, std::vector<ArtifactLock>> artifacts;
};

using PackageLocks = std::map<std::string, PackageLock>;

struct Lockfile {
  std::string version = "1";
  std::string abi_version;
  std::string package;
  std::string resolved_version;
  std::string channel;
  std::map<std::string, std::vector<ArtifactLock>> artifacts;
  std::string updated_at;
};

lib::Error writeLockfile(const std::string& path, const PackageLocks& packages);
lib::Result<PackageLocks> loadLockfilePackages(const std::string& path);
struct ProjectLock {
  std::string path;
  lib::Result<PackageLocks> packages;
};
ProjectLock loadProjectLockPackages(const std::string& project_dir);
struct PrimaryRuntime {
  std::string name;
  PackageLock lock;
  bool found = false;
};
PrimaryRuntime primaryRuntimePackage(const PackageLocks& packages);
struct ProjectLockfile {
  std::string path;
  lib::Result<Lockfile> lock;
};
ProjectLockfile readProjectLockfile(const std::string& project_dir);
// Empty for a name that validPackageName refuses.
std::string vendorDirForPackage(const std::string& vendor_root, const std::string& package);
// The old pins merged with a run's new ones. An old package whose vendor directory a
// new package of another name took over (a runtime variant switch) is dropped and named
// in replacements (new name -> old name).
struct MergedLocks {
  PackageLocks packages;
  std::map<std::string, std::string> replacements;
};
MergedLocks mergeLockPackages(const std::string& vendor_root, const PackageLocks& old_locks, const PackageLocks& new_locks);
// The name with the "+" part of its version: tessarin-core-runtime+lab.4.
std::string lockDisplayName(const std::string& name, const PackageLock& lock);
// (from, to) display texts of the pins a run changed in name or "+" suffix.
std::vector<std::pair<std::string, std::string>> variantMigrations(const PackageLocks& old_locks,
                                                                   const PackageLocks& new_locks,
                                                                   const std::map<std::string, std::string>& replacements);
// Package names that may name a directory: [a-z0-9][a-z0-9.-]*.
bool validPackageName(const std::string& name);

// ---- One writer at a time ----

// Holds the exclusive lock of a project's lock file: an flock on ".tessarin.lock.lock"
// beside lock_path, created on first use and never removed. Waits for another holder,
// calling on_wait once if it has to, until stop. The release function drops the lock.
// A link or anything but a regular file at that name is refused.
lib::Result<std::function<void()>> lockForUpdate(std::stop_token stop, const std::string& lock_path,
                                                const std::function<void()>& on_wait = {});

// ---- Digests ----

// The SHA-256 of what is left to read of fd, in lower-case hexadecimal; a read failure
// is "<what>: <errno text>".
lib::Result<std::string> fdSHA256(int fd, const std::string& what);
// The same of a regular file (opened without blocking).
lib::Result<std::string> fileSHA256(const std::string& path);

}  // namespace lockfile
