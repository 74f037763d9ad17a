// The commands that work from what a project already pins or holds: sync, the runtime
// group and init, with the directory helpers they share for writing beneath a project
// without following links. Internal to the cli package (and its tests).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/install.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "ui/blocks.h"

namespace cli {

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
};
SyncOptions& syncOpts();
// The whole run over syncOpts().project_dir.
lib::Error runSyncDirect();
// The name to give `tessarin install` for a pinned package.
std::string packageAliasFromCanonical(const std::string& name);
// A cloned repository's lock file is outside input: names must be package names and
// versions one path segment. The failure names the offending pin.
lib::Error checkSyncPins(const PackageLocks& packages);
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

lib::Result<std::string> fileSHA256(const std::string& path);
// The SHA-256 of what is left to read of fd, in lower-case hexadecimal; a read failure
// is "<what>: <errno text>".
lib::Result<std::string> fdSHA256(int fd, const std::string& what);
// Checks the files of dir named by the checksum file; the number that matched.
lib::Result<int> verifySHA256SUMS(const std::string& sums_path, const std::string& dir);
// Copies the tree at src into dest_name beneath the directory dest_fd (dest_abs its
// absolute path), recreating links whose targets stay inside dest and refusing others.
lib::Error copyTreeInto(const std::string& src, int dest_fd, const std::string& dest_name, const std::string& dest_abs);
// Copies the content of src (a top-level link is followed) to name beneath dest_fd with
// src's mode; an entry already at name is replaced, never written through.
lib::Error copyFileAt(const std::string& src, int dest_fd, const std::string& name);
ui::Doc runtimeInstalledDoc(const std::string& location, const std::vector<std::string>& copied, int matched);
ui::Doc runtimeCurrentDoc(const Lockfile& lock, const std::string& variant, const std::string& lock_path);

// ---- init ----

struct initStep {
  std::string command;
  std::string why;
};
struct initResult {
  bool created = false;
  std::string path;
  std::string project_type;
  std::string backup;
  std::vector<initStep> next;
};
std::string projectConfigTemplate(const std::string& project_type);
std::string appTypeLabel(const std::string& project_type);
// The same directory as the user settings file, links resolved.
bool isUserConfig(const std::string& settings_path);
std::string resolveDir(const std::string& dir);
lib::Error initProject(const std::string& dir, bool force, bool signed_in, initResult& out);
lib::json::Value initResultJSON(const initResult& r);
ui::Doc initDoc(const initResult& r);

}  // namespace cli
