// The install command and what it shares with the commands that download packages:
// targets, the parallel runner, progress printing, registry and sign-in error mapping,
// address renewal and the project lock file. Internal to the cli package (and its tests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/auth_errors.h"
#include "cli/tui_runner.h"
#include "config/paths.h"
#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/strutil.h"
#include "lockfile/lockfile.h"
#include "registry/registry.h"

namespace installcmd {

std::unique_ptr<lib::cmd::Command> newInstallCmd();
// Gives the interface's runs (cli::installRuns) this group's code; the door's makers
// call it.
void fillInstallRuns();
// The install run over installOpts() for the given target words.
lib::Error runInstallTargets(const std::vector<std::string>& words);

// ---- Options and targets ----

// The full-screen interface's transfer view (empty in a command-line run).
using TransferCallback = std::function<void(const std::string& pkg, const std::string& artifact, std::int64_t done,
                                            std::int64_t total)>;

struct InstallOptions {
  std::string version;
  std::string channel = "latest";
  std::string platform;
  std::string project_dir = ".";
  std::string cache_dir;
  std::string variant;
  TransferCallback transfer;  // this run's progress reports; not a flag
};
InstallOptions& installOpts();
// The install run over o; stop ends it as an interrupt would.
lib::Error runInstallWith(const InstallOptions& o, const std::vector<std::string>& words, std::stop_token stop = {});

struct installTarget {
  std::string product;
  std::string component;
  std::string canonical;
};

struct resolvedTargets {
  std::vector<installTarget> targets;
  bool expanded = false;
};

lib::Result<resolvedTargets> resolveInstallTargets(const std::vector<std::string>& args);
std::string resolvePackage(const std::string& word);
lib::Error unknownNounError(const std::string& word);
bool isInstallSyncAlias(const std::vector<std::string>& args);
std::string ensureVPrefix(const std::string& v);
std::string labelForTarget(const std::string& product, const std::string& component, const std::string& pkg);
std::string queryNameForTarget(const installTarget& t, const std::string& variant);
std::string vendorDestForTarget(const std::string& vendor_root, const installTarget& t, const std::string& manifest_pkg);
lib::Error checkVariant(const std::string& raw, const std::vector<installTarget>& targets);
// A version of dots only ("." or ".."): as a path segment of a request it would name
// another address.
bool allDots(std::string_view v);
// The --version value without its "v"; an error when nothing is left.
lib::Result<std::string> normalizeVersionFlag(const std::string& raw);

// ---- Runner and progress ----

int installJobs();
// Runs step for 0..n-1 on a pool of at most jobs worker threads (on the calling thread
// when one suffices); the first failure stops the rest. A step that throws fails the run
// with the internal error; a worker that cannot be started, with KQ-INST-THREADS.
lib::Error runParallel(std::stop_token stop, int n, int jobs, const std::function<lib::Error(std::stop_token, int)>& step);
// How the runner starts a worker (tests make it fail).
using RunnerThreadStart = std::function<std::jthread(std::function<void()>)>;
RunnerThreadStart& runnerThreadStart();
void installPrintf(const std::string& line);
void installSuccessf(const std::string& line);
std::string humanBytes(std::int64_t n);

// Reports each artifact at 0 bytes to cb (when set) before a package's downloads start.
void announceTransfers(const TransferCallback& cb, const std::string& pkg, const std::vector<registry::Artifact>& artifacts);

// ---- Error mapping ----

using cli::registryFailure;
using cli::registryFailureDetail;
lib::Error mapRegistryError(const std::string& base, const lib::Error& err);
std::string registryDetail(const std::string& base, const lib::Error& err);
lib::Error forbiddenInstallError(const registry::RequestError& e, const std::string& variant, const std::string& channel);

// ---- Address renewal ----

class urlRefresher {
 public:
  using Fetch = std::function<lib::Result<registry::ClientManifest>(std::stop_token)>;
  explicit urlRefresher(Fetch fetch) : fetch_(std::move(fetch)) {}
  registry::Artifact Fresh(std::stop_token stop, const registry::Artifact& a);

 private:
  Fetch fetch_;
  std::mutex mu_;
  std::optional<registry::ClientManifest> refreshed_;
  lib::Error err_;
  bool fetched_ = false;
};

// The downloader behind downloadWithRefresh (tests count or fake transfers through it).
using DownloadFunc = std::function<lib::Result<registry::DownloadResult>(std::stop_token, const std::string& dest,
                                                                         const registry::Artifact&)>;
std::pair<lib::Result<registry::DownloadResult>, registry::Artifact> downloadWithRefresh(
    std::stop_token manifest_stop, std::stop_token transfer_stop, const DownloadFunc& download, urlRefresher& refresher,
    const std::string& dest, const registry::Artifact& a);

// ---- Archives and pruning ----

// The artifacts that are unpacked after a download: gzip-compressed tar archives,
// known by name (".tar.gz", ".tgz", any case). Anything else is stored as downloaded.
bool isTarball(const std::string& path);
bool unsafeArchivePath(const std::string& name);
// Budgets of one extraction: regular-file entries, directories made or named, bytes
// written.
struct ArchiveLimits {
  std::size_t files = 100000;
  std::size_t dirs = 100000;
  std::int64_t bytes = 1073741824;
};
// Unpacks a gzip tar into dest; the regular files written, cleaned and sorted. A stop
// request ends it between entries or chunks, as a failure. A failure removes what this
// call wrote and every directory it made.
lib::Result<std::vector<std::string>> extractArchive(const std::string& archive_path, const std::string& dest,
                                                     const ArchiveLimits& limits = {}, std::stop_token stop = {});
// A staging directory beside a package directory ("<parent>/.<package>.unpack-<random>"
// beneath the project), removed with the object.
class ArchiveStage {
 public:
  static lib::Result<std::unique_ptr<ArchiveStage>> Make(const std::string& project, const std::string& pkg_rel);
  ~ArchiveStage();
  ArchiveStage(const ArchiveStage&) = delete;
  ArchiveStage& operator=(const ArchiveStage&) = delete;
  const std::string& Path() const { return path_; }
  // Moves what the stage holds into the package directory, replacing files of the same
  // names; checks first that nothing stands in the way, so a refused move moves nothing.
  lib::Error Commit();

 private:
  ArchiveStage() = default;
  int parent_fd_ = -1;
  std::string name_;
  std::string pkg_name_;
  std::string path_;
};
// One artifact downloaded into the package directory project/pkg_rel (through the
// refresher). An archive goes through a stage: downloaded and unpacked there and moved
// into the package only when both succeeded, so a failure leaves the package as it was.
struct PlacedArtifact {
  lib::Result<registry::DownloadResult> download;  // Path: where the file lies in the package
  registry::Artifact used;
  std::vector<std::string> names;  // the archive's files, cleaned and sorted
  lib::Error unpack_err;           // also a stage that could not be made
};
PlacedArtifact placeArtifact(std::stop_token manifest_stop, std::stop_token transfer_stop, const DownloadFunc& download,
                             urlRefresher& refresher, const std::string& project, const std::string& pkg_rel,
                             const registry::Artifact& a);
lib::Result<std::vector<std::string>> archiveFileNames(const std::string& path);
std::vector<std::string> filesBesideArchive(const std::string& artifact_path, const std::vector<std::string>& names);
std::vector<std::string> lockedPaths(const lockfile::ArtifactLock& a);
using CachedLookup = std::function<std::string(const std::string& path, const std::string& sha256)>;
lockfile::PackageLock withArchiveFiles(const lockfile::PackageLock& lock, const CachedLookup& cached);
struct PruneResult {
  std::vector<std::string> removed;
  lib::Error err;
};
PruneResult pruneStaleArtifacts(const std::string& vendor_dir, const lockfile::PackageLock& prev, const lockfile::PackageLock& next,
                                const std::string& platform);
bool withinDir(const std::string& root, const std::string& path);
void removeEmptyParents(const std::string& root, const std::string& dir);

// ---- ABI changes ----

std::string abiMajor(const std::string& version);
// The warning for an ABI major version move; empty when there is none.
std::string abiChangeWarning(const std::string& name, const std::string& old_abi, const std::string& new_abi);

// ---- Path and count formatting ----

}  // namespace installcmd
