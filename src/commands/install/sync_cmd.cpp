// tessarin sync: reinstalls exactly what tessarin.lock pins. Every pin is checked
// against the registry's signed manifest before a byte is downloaded; the lock file is
// only read, never written, and nothing is pruned.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

#include "auth/manager.h"
#include "cli/errors.h"
#include "cli/events.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "commands/install/sync.h"
#include "lib/signals.h"
#include "lib/text.h"
#include "ui/global.h"
#include "ui/progress.h"
#include "ui/redact.h"
#include "ui/writer.h"

namespace installcmd {
using namespace cli;

namespace {

namespace fs = std::filesystem;

// Where a changed pinned artifact is to be reported.
constexpr const char* kSupportEmail = "support@tessarin.dev";

// One pinned artifact matched by path to the registry's entry for it. lock stays as pinned, while
// artifact is overwritten by syncOneJob with the entry that was really used.
struct syncJob {
  std::string platform;
  lockfile::ArtifactLock lock;
  registry::Artifact artifact;
};

// What one package contributes to the result: the number of its jobs and the sum of their download
// sizes.
struct syncCounts {
  int artifacts = 0;
  std::int64_t bytes = 0;
};

// The loop variable is unsigned so that UTF-8 text passes: byte 0xC3 is 195 here, but as a signed
// char it would be -61, below 0x20, and be flagged.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool TextOutput() { return Opts().format != "json" && Opts().format != "ndjson"; }

// Only the hint depends on the failure. A requested stop is tested first, because a download cut
// off by it also arrives here as an error; then comes a status answered by the server, and the
// rest is put down to the network. err is kept as the cause.
lib::Error SyncDownloadError(std::stop_token st, const registry::Artifact& a, const std::string& platform,
                             const lib::Error& err) {
  std::string hint = st.stop_requested() ? "run tessarin sync again to resume where it stopped"
                     : err.Holds<registry::DownloadStatusError>()
                         ? "run tessarin sync again; files already downloaded are reused"
                         : "check your network and try tessarin sync again";
  return NewTransientError("KQ-NET-003", fmt::format("Couldn't download {}.", a.ID))
      .WithDetail(fmt::format("Platform: {}\n{}", platform, ui::SafeErr(err)))
      .WithHint(hint)
      .WithCause(err);
}

// One artifact of a package: download (renewing an expired address), unpack, report.
lib::Error syncOneJob(const TransferCallback& transfer, std::stop_token run_stop, std::stop_token st,
                      registry::Downloader& downloader,
                      urlRefresher& refresher, progressThrottle& throttle, const std::string& pkg,
                      const std::string& project, const std::string& pkg_rel, syncJob& job, ui::BarRow* row, bool several,
                      std::atomic<std::int64_t>& bytes) {
  // A copy, which the progress callbacks capture by value in turn, so they keep the ID and size
  // known at the start even after a is replaced below.
  registry::Artifact a = job.artifact;
  const std::string& plat = job.platform;
  std::string label = fmt::format("Syncing {} ({})", a.ID, plat);
  ui::ProgressSwitches sw = progressSwitches();
  std::vector<ProgressFn> fns;
  if (const TransferCallback& cb = transfer) {
    fns.push_back([&cb, &throttle, pkg, a](std::int64_t done, std::int64_t total) {
      // When the download reports no total, the size from the manifest stands in for it.
      std::int64_t tot = total >= 1 ? total : a.SizeBytes;
      // The "tui:" prefix gives this callback its own key in the shared throttle, apart from the
      // event stream's, which uses the bare ID for the same artifact.
      if (throttle.allow("tui:" + a.ID, done, tot)) cb(pkg, a.ID, done, tot);
    });
  }
  if (Emitter()) {
    fns.push_back([&throttle, pkg, a](std::int64_t done, std::int64_t total) {
      std::int64_t tot = total > 0 ? total : a.SizeBytes;
      if (!throttle.allow(a.ID, done, tot)) return;
      Fields f{{"package", pkg}, {"bytes_done", done}};
      if (!a.ID.empty()) f["artifact"] = a.ID;
      // With neither a reported total nor a manifest size, the event carries bytes only, which
      // also avoids a division by zero.
      if (tot > 0) {
        f["bytes_total"] = tot;
        // Capped because done may exceed the announced size. The next line cuts to one decimal
        // without rounding up: 1234 of 5000 is 24.68 and is sent as 24.6, and 99.96 stays 99.9.
        double pct = std::min(100.0, static_cast<double>(done) * 100.0 / static_cast<double>(tot));
        f["percent"] = std::trunc(pct * 10.0) / 10.0;
      }
      if (auto* e = Emitter()) e->Progress(f);
    });
  }
  std::unique_ptr<ui::Spinner> spinner;
  std::unique_ptr<ui::DownloadBar> bar;
  // One display is chosen. A row from the package's bar set comes first; several jobs without rows
  // print a plain line each, since they run side by side; a lone job gets a bar when its size is
  // known and a spinner otherwise.
  if (row) {
    row->Begin();
    fns.push_back([row](std::int64_t done, std::int64_t total) { row->Update(done, total); });
  } else if (several) {
    installPrintf(fmt::format("↓ Syncing {} ({})…\n", a.ID, plat));
  } else if (spinnerEnabled() && a.SizeBytes >= 1) {
    bar = std::make_unique<ui::DownloadBar>(label, sw);
    // The callback holds a plain pointer; bar is owned by this function and outlives the download
    // below.
    fns.push_back([b = bar.get()](std::int64_t done, std::int64_t total) { b->Update(done, total); });
  } else {
    spinner = std::make_unique<ui::Spinner>(label, sw);
    spinner->Start();
  }
  registry::ProgressFunc progress = combineProgress(std::move(fns));
  // The artifact is a parameter, not captured, so placeArtifact can pass a renewed one while the
  // progress reporting stays the same.
  DownloadFunc dl = [&downloader, progress](std::stop_token s, const std::string& d, const registry::Artifact& art) {
    return downloader.Download(s, d, art, progress);
  };
  // Both tokens go along: run_stop belongs to the whole run, st is the one runParallel handed to
  // this job.
  PlacedArtifact placed = placeArtifact(run_stop, st, dl, refresher, project, pkg_rel, a);
  auto& res = placed.download;
  // The artifact used may differ from the one passed in, so the job and the messages below switch
  // to it.
  job.artifact = placed.used;
  a = placed.used;
  // The bar and the spinner end before any outcome is reported, so a result line does not land in
  // a live display.
  if (bar) bar->Clear();
  if (spinner) spinner->Stop();
  if (!res) {
    if (row) row->Fail(fmt::format("Couldn't download {}", a.ID));
    return SyncDownloadError(st, a, plat, res.error());
  }
  std::int64_t n = res->SizeBytes;
  // The download can succeed and the unpacking still fail, so this is checked separately and
  // wrapped with its own "extract" message.
  if (placed.unpack_err) {
    if (row) row->Fail(fmt::format("Couldn't extract {}", a.ID));
    return lib::Wrap(fmt::format("extract {}: {}", a.ID, placed.unpack_err.Message()), placed.unpack_err);
  }
  // Jobs add to this sum from parallel workers, hence the atomic. It is reached only after
  // download and unpacking, so a failed artifact adds nothing.
  bytes.fetch_add(n);
  if (auto* e = Emitter()) {
    e->Item(Fields{{"kind", "artifact"},
                   {"status", "synced"},
                   {"package", pkg},
                   {"artifact", a.ID},
                   {"platform", plat},
                   {"bytes", n},
                   {"sha256", job.lock.sha256}});
  }
  std::string done = fmt::format("Synced {}", a.ID);
  // The success line goes to the display in use. A lone bar was cleared above and, like a job
  // without a row, falls through to the plain message.
  if (row) row->Done(done);
  else if (spinner) spinner->Success(done);
  else installSuccessf(done);
  return {};
}

// Takes one package from pin to unpacked files: fetch the manifest, create the directory, match
// each pin, then run the jobs. Counts come back only when every job succeeded; otherwise the
// caller gets an error and no partial figures.
lib::Result<syncCounts> syncOnePackage(const TransferCallback& transfer, std::stop_token stop,
                                       const registry::Client& client,
                                       registry::Downloader& downloader, const std::string& project,
                                       const std::string& name, const lockfile::PackageLock& pin) {
  // A pin of just "v" normalizes to nothing and is refused before the registry is asked.
  std::string version = normalizePinnedVersion(pin.resolved_version);
  if (version.empty())
    return lib::Fail(lib::Err(fmt::format("invalid lockfile: {} resolved_version is empty after normalization", name)));

  ui::ProgressSwitches sw = progressSwitches();
  ui::Spinner fetching(fmt::format("Fetching manifest for {} {}", name, pin.resolved_version), sw);
  fetching.Start();
  auto manifest = client.GetVersion(stop, name, version, "");
  // Stopped before the result is looked at, so the spinner is gone on the error paths as well.
  fetching.Stop();
  if (!manifest) {
    // A RequestError is passed on unchanged; other failures are first translated by
    // mapRegistryError.
    if (manifest.error().Holds<registry::RequestError>()) return lib::Fail(manifest.error());
    return lib::Fail(mapRegistryError(registry::DefaultConfig(), manifest.error()));
  }
  // The map points into manifest->Artifacts, so the manifest must stay alive and unchanged while
  // it is used. If two entries share a path, emplace keeps the first.
  std::map<std::string, const registry::Artifact*> by_path;
  for (const auto& a : manifest->Artifacts) by_path.emplace(a.Path, &a);

  std::string rel = lockfile::vendorDirForPackage("tessarin/vendor", name);
  bool any = false;
  // A platform with an empty list counts as nothing. Refusing a pin without entries here means at
  // least one job exists further down.
  for (const auto& [plat, list] : pin.artifacts) any = any || !list.empty();
  if (!any) return lib::Fail(lib::Err(fmt::format("lockfile has no artifact entries for {}", name)));

  // The descriptor that comes back belongs to this function. Only the directory's existence is
  // wanted here, so it is closed right away; the jobs receive the relative path instead.
  auto dir_fd = mkdirBeneath(project, rel, 0755);
  if (!dir_fd) return lib::Fail(lib::Wrap("failed to create package dir: " + dir_fd.error().Message(), dir_fd.error()));
  ::close(*dir_fd);

  // Every pin is checked before anything is fetched: a drifted or changed package
  // leaves the vendor directory as it was.
  std::vector<syncJob> jobs;
  for (const auto& [plat, list] : pin.artifacts) {
    for (const lockfile::ArtifactLock& l : list) {
      // The path must match exactly; it is what ties a lock entry to a manifest entry.
      auto it = by_path.find(l.path);
      if (it == by_path.end()) {
        return lib::Fail(
            NewUserError("KQ-INST-004", "Lockfile drift detected.")
                .WithDetail(fmt::format("{} references {} but it's not in the current manifest. The pinned version may "
                                        "have been retracted, or the lockfile is from a different package.",
                                        name, lib::Quote(l.path)))
                .WithHint(fmt::format("tessarin install {} --version {}   # to re-pin", packageAliasFromCanonical(name),
                                      pin.resolved_version)));
      }
      // The lock stores digests in lower case; a registry may answer in upper case.
      if (!registry::SameDigest(it->second->SHA256, l.sha256)) {
        return lib::Fail(NewServerError("KQ-INST-005", "Artifact SHA-256 mismatch.")
                             .WithDetail(fmt::format("Package: {}\nPath: {}\nLockfile SHA: {}\nRegistry SHA: {}\n\nThis "
                                                     "means the registry's content for a pinned version changed. Do "
                                                     "not run sync until you have investigated.",
                                                     name, l.path, l.sha256, it->second->SHA256))
                             .WithHint(fmt::format("contact {} with this error before re-installing", kSupportEmail)));
      }
      // The manifest entry is copied, so each job can replace its own artifact without touching
      // the manifest.
      jobs.push_back(syncJob{plat, l, *it->second});
    }
  }

  int n = static_cast<int>(jobs.size());
  int parallel = 1;
  if (n > 1) {
    // The printed figure is the smaller of jobs and workers: 3 artifacts with 8 workers read "3
    // parallel". A single artifact skips this and runs with one worker.
    parallel = installJobs();
    installPrintf(fmt::format("Syncing {} artifacts for {} ({} parallel)…\n", n, name, std::min(n, parallel)));
  }
  std::shared_ptr<ui::BarSet> bars;
  // One slot per job, under the same index. A null slot makes syncOneJob choose another display,
  // which covers both a single job and disabled bars.
  std::vector<ui::BarRow*> rows(jobs.size(), nullptr);
  if (n > 1) {
    bars = std::make_shared<ui::BarSet>(sw);
    if (bars->enabled) {
      // Rows are added here, in job order, before any worker starts, so their order does not
      // depend on which download begins first.
      ui::SetActiveBars(bars);
      for (std::size_t i = 0; i < jobs.size(); ++i)
        rows[i] = &bars->Add(fmt::format("{} ({})", jobs[i].artifact.ID, jobs[i].platform), jobs[i].artifact.SizeBytes);
    }
  }
  ui::ClosesBars close_bars{bars};

  auto throttle = newProgressThrottle();
  {
    std::vector<registry::Artifact> arts;
    for (const auto& j : jobs) arts.push_back(j.artifact);
    // The whole list is announced before the first transfer, so the receiver can know every
    // artifact before progress arrives.
    announceTransfers(transfer, name, arts);
  }
  // Asks for the same version again, which yields fresh artifact entries. One refresher serves all
  // jobs of the package.
  urlRefresher refresher(
      [&client, name, version](std::stop_token s) { return client.GetVersion(s, name, version, ""); });
  std::atomic<std::int64_t> bytes{0};
  // Each job touches only its own index in jobs and rows, so the vectors need no lock. The lambda
  // refers to locals of this function, so the work must be over when runParallel returns; the byte
  // sum is read right after.
  lib::Error err = runParallel(stop, n, parallel, [&](std::stop_token st, int i) {
    auto idx = static_cast<std::size_t>(i);
    return syncOneJob(transfer, stop, st, downloader, refresher, *throttle, name, project, rel, jobs[idx], rows[idx], n > 1, bytes);
  });
  if (err) return lib::Fail(err);
  return syncCounts{n, bytes.load()};
}

}  // namespace

// A function-local static: the command's flag writes into the same object that runSyncDirect later
// reads.
SyncOptions& syncOpts() {
  static SyncOptions o;
  return o;
}

// Trims, drops one leading "v" or "V" and trims again: " v1.2.3 " gives "1.2.3", and "vv1" gives
// "v1".
std::string normalizePinnedVersion(const std::string& v) {
  std::string s(lib::TrimSpace(v));
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s = std::string(lib::TrimSpace(std::string_view(s).substr(1)));
  return s;
}

// Four spellings of the core package share the short name "runtime"; other names come back trimmed
// and in lower case. The result goes into the re-pin command shown on lockfile drift.
std::string packageAliasFromCanonical(const std::string& name) {
  std::string n = lib::AsciiLower(lib::TrimSpace(name));
  if (n == "runtime" || n == "tessarin-core" || n == "tessarin-runtime" || n == "tessarin-core-runtime") return "runtime";
  return n;
}

// Returns at the first offending package. runSyncWith calls it before signing in or contacting the
// registry, so a bad lock file causes no requests.
lib::Error checkSyncPins(const lockfile::PackageLocks& packages) {
  for (const auto& [name, pin] : packages) {
    if (!lockfile::validPackageName(name))
      return lib::Err(fmt::format("lockfile package {} is not a valid package name", lib::Quote(name)));
    std::string v = normalizePinnedVersion(pin.resolved_version);
    // The explicit length 5 keeps the NUL in the set; built from the plain literal, the view would
    // end before it. A slash would make the version more than one path segment, and "?" or "#"
    // would end a URL path.
    if (v.find_first_of(std::string_view("/\\?#\0", 5)) != std::string::npos || HasControl(v) || allDots(v))
      return lib::Err(fmt::format("lockfile package {} has an invalid resolved_version {}", name,
                                  lib::Quote(pin.resolved_version)));
    // Every other pinned text ends up in progress lines and error messages on a terminal.
    for (const auto& [plat, list] : pin.artifacts) {
      // The message below names only the package, already validated above, so the control
      // characters themselves are not printed.
      bool bad = HasControl(plat);
      for (const auto& a : list) bad = bad || HasControl(a.path) || HasControl(a.sha256);
      if (bad) return lib::Err(fmt::format("lockfile package {} has control characters in its artifacts", name));
    }
  }
  return {};
}

lib::Error runSyncDirect(std::stop_token stop) { return runSyncWith(syncOpts(), stop); }

// The steps run from cheap to costly: resolve the directory, read and check the lock file, obtain
// a token, then sync the packages.
lib::Error runSyncWith(const SyncOptions& o, std::stop_token outer) {
  lib::InterruptWatcher interrupt;
  // Feeds the caller's stop into the watcher, so one token covers both sources. If outer has
  // already been stopped, the callback runs at once. Declared after interrupt, it is destroyed
  // first and cannot reach a watcher that is gone.
  std::stop_callback relay(outer, [&interrupt] { interrupt.Stop().request_stop(); });
  std::stop_token stop = interrupt.Token();

  std::string raw = o.project_dir;
  std::error_code ec;
  fs::path abs = fs::absolute(raw.empty() ? "." : raw, ec);
  // System calls end a path at a NUL byte, so a name holding one would quietly refer to another
  // directory.
  if (ec || raw.find('\0') != std::string::npos) {
    std::string why = ec ? ec.message() : "path holds a NUL byte";
    return NewUserError("KQ-INST-PROJECT", "Couldn't resolve the project directory.")
        .WithDetail(fmt::format("--project-dir {}: {}", lib::Quote(raw), ui::SafeErr(lib::Err(why))))
        .WithHint("pass --project-dir <path> pointing at your app folder");
  }
  std::string project = abs.lexically_normal().string();
  // lexically_normal keeps a trailing slash, so "/work/app/" becomes "/work/app"; the size test
  // leaves the root "/" alone.
  if (project.size() > 1 && project.back() == '/') project.pop_back();

  lockfile::ProjectLock pl = lockfile::loadProjectLockPackages(project);
  std::error_code exists_ec;
  if (!pl.packages) {
    // The link itself is examined, not its target: a dangling link counts as present and gets the
    // read error below, not the advice to install.
    if (!fs::exists(fs::symlink_status(pl.path, exists_ec))) {
      return NewUserError("KQ-INST-002", "No tessarin.lock found.")
          .WithDetail(fmt::format("Looked at: {}\nThe lockfile is created by tessarin install.", pl.path))
          .WithHint("tessarin install runtime");
    }
  }
  // A lock file that cannot be loaded and one with unacceptable pins share one report. pl.packages
  // is dereferenced only after this has passed.
  lib::Error read_err = pl.packages ? checkSyncPins(*pl.packages) : pl.packages.error();
  if (read_err) {
    return NewUserError("KQ-INST-003", "Couldn't read the lockfile.")
        .WithDetail(fmt::format("Path: {}\n{}", pl.path, ui::SafeErr(read_err)))
        .WithHint(fmt::format("check file permissions on {}", pl.path))
        .WithCause(read_err);
  }
  const lockfile::PackageLocks& packages = *pl.packages;

  auto tm = std::make_shared<auth::TokenManager>(auth::DefaultConfig(), std::chrono::seconds(30));
  // A token is requested up front, so a sign-in problem is reported before the started event and
  // any package output.
  if (auto tok = tm->GetValidAccessToken(stop); !tok) return auth::mapAuthError(tok.error());
  std::string base = registry::DefaultConfig();
  if (base.ends_with("/")) base.pop_back();
  // The lambda holds its own share of tm, and the client can ask it for a token whenever it needs
  // one.
  registry::Client client(base, [tm](std::stop_token s) { return tm->GetValidAccessToken(s); });
  registry::Downloader downloader;

  std::vector<std::string> names;
  for (const auto& [name, pin] : packages) names.push_back(name);  // a std::map is already in name order
  if (auto* e = Emitter()) {
    lib::json::Value list = lib::json::Value::array();
    for (const auto& n : names) list.push_back(n);
    e->Started(Fields{{"packages", list}, {"lockfile", pl.path}, {"project_dir", project}});
  }
  if (names.size() > 1) installPrintf(fmt::format("Syncing {} packages from {}…\n", names.size(), pl.path));

  lib::json::Value result = lib::json::Value::object();
  result["ok"] = true;
  result["lockfile"] = pl.path;
  result["total_bytes"] = 0;
  lib::json::Value list = lib::json::Value::array();
  std::int64_t total = 0;
  // Packages go one after another; only the artifacts within a package run in parallel. The first
  // failure ends the run without a result object, and packages synced before it stay in place.
  for (const auto& name : names) {
    const lockfile::PackageLock& pin = packages.at(name);
    auto r = syncOnePackage(o.transfer, stop, client, downloader, project, name, pin);
    if (!r) return r.error();
    // JSON and NDJSON output must stay machine-readable, so this line for people is left out
    // there.
    if (TextOutput()) {
      if (ui::UI* u = ui::Current()) u->Success(fmt::format("Synced {} {}", name, pin.resolved_version));
    }
    lib::json::Value p = lib::json::Value::object();
    p["package"] = name;
    p["version"] = pin.resolved_version;
    p["artifacts"] = r->artifacts;
    p["bytes"] = r->bytes;
    list.push_back(std::move(p));
    total += r->bytes;
  }
  result["total_bytes"] = total;
  result["packages"] = std::move(list);
  // The emitted result may itself fail, and that error becomes the command's. Whether it was
  // handled makes no difference here.
  auto [handled, err] = emitResult(result);
  (void)handled;
  return err;
}

std::unique_ptr<lib::cmd::Command> newSyncCmd() {
  fillInstallRuns();
  auto c = std::make_unique<lib::cmd::Command>("sync", "Reinstall exactly what tessarin.lock pins");
  c->long_help =
      "Reads tessarin.lock in the project directory and installs the versions it\npins, so every machine and CI run "
      "gets the same artifacts. Use it after cloning\na project or pulling a lockfile change. It works with "
      "single-package and\nmulti-package lockfiles.\n\nNeeds: you are signed in, network access, and a tessarin.lock "
      "(created by\ntessarin install).";
  c->example =
      "  # Restore the artifacts pinned in this project\n  tessarin sync\n\n  # Restore them for a project in another "
      "directory\n  tessarin sync --project-dir ../my-app";
  c->args = lib::cmd::ArbitraryArgs();
  // The options are read when the command runs, after the flags have been parsed, not when it is
  // built.
  c->run = [](lib::cmd::Command&, const lib::cmd::Args&) { return runSyncDirect(); };
  // The flag keeps a pointer into syncOpts(), whose static storage outlives the command.
  c->LocalFlagsOwn().String(&syncOpts().project_dir, "project-dir", "", ".", "Project directory containing tessarin.lock");
  return c;
}

}  // namespace installcmd
