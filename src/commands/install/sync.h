// The commands that work from what a project already pins or holds: sync and the
// runtime group, with the directory helpers they share for writing beneath a project
// without following links. Internal to the cli package (and its tests).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "commands/install/door.h"
#include "commands/install/install.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "ui/blocks.h"

namespace installcmd {

// ---- Writing beneath a directory ----

// Creates rel ("/"-separated, no "." or ".." parts) and its parents under root with
// mode, opening every part without following a link; the open descriptor of the last
// part, or an error naming the part that was a link or not a directory.
lib::Result<int> mkdirBeneath(const std::string& root, const std::string& rel, mode_t mode);
// Removes the entry name of the directory dirfd and everything below it, never
// following a link (a link is removed itself). A missing entry is no failure.
lib::Error removeTreeAt(int dirfd, const std::string& name);

// ---- sync ----

struct SyncOptions {
  std::string project_dir = ".";
  TransferCallback transfer;  // this run's progress reports; not a flag
};
SyncOptions& syncOpts();
// The whole run over syncOpts(); stop ends it as an interrupt would.
lib::Error runSyncDirect(std::stop_token stop = {});
// The same over o.
lib::Error runSyncWith(const SyncOptions& o, std::stop_token stop = {});
// The name to give `tessarin install` for a pinned package.
std::string packageAliasFromCanonical(const std::string& name);
// A cloned repository's lock file is outside input: names must be package names and
// versions one path segment. The failure names the offending pin.
lib::Error checkSyncPins(const lockfile::PackageLocks& packages);
// "v1.2.3" -> "1.2.3"; empty when nothing is left.
std::string normalizePinnedVersion(const std::string& v);

// ---- runtime ----

struct RuntimeOptions {
  std::string install_from;
  std::string install_project = ".";
  std::string current_project = ".";
  std::string upgrade_project = ".";
  std::string upgrade_platform;
};
RuntimeOptions& runtimeOpts();

// The variant of a core runtime package ("edge", "stable", "lab"; "" for the plain
// core package and for every other name).
std::string coreVariantOf(const std::string& package);
// The install handler with one target; runtime upgrade calls it (tests replace it).
using InstallRunFunc = std::function<lib::Error(const std::vector<std::string>& words)>;
InstallRunFunc& runtimeInstallRun();
lib::Error runRuntimeUpgrade();
lib::Error runRuntimeInstall();
// Refuses a build directory that is the destination, holds it or lies inside it (both
// compared where their links lead; dest need not exist yet).
lib::Error checkFromOutsideDest(const std::string& from, const std::string& dest);

// Checks the files of dir named by the checksum file; the number that matched.
lib::Result<int> verifySHA256SUMS(const std::string& sums_path, const std::string& dir);
// Copies the tree at src into dest_name beneath the directory dest_fd (dest_abs its
// absolute path), recreating links whose targets stay inside dest and refusing others.
lib::Error copyTreeInto(const std::string& src, int dest_fd, const std::string& dest_name, const std::string& dest_abs);
// Copies the content of src (a top-level link is followed) to name beneath dest_fd with
// src's mode; an entry already at name is replaced, never written through.
lib::Error copyFileAt(const std::string& src, int dest_fd, const std::string& name);
ui::Doc runtimeInstalledDoc(const std::string& location, const std::vector<std::string>& copied, int matched);
ui::Doc runtimeCurrentDoc(const lockfile::Lockfile& lock, const std::string& variant, const std::string& lock_path);

}  // namespace installcmd
