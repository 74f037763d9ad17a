// tessarin install: words to targets, the project directory, sign-in, then each target's
// verified manifest, its artifacts downloaded in parallel through the shared cache into
// the vendor tree, and the lock file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "auth/manager.h"
#include "cli/errors.h"
#include "cli/events.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "commands/install/install.h"
#include "commands/install/sync.h"
#include "lib/json.h"
#include "lib/queue.h"
#include "lib/signals.h"
#include "lib/text.h"
#include "lib/timefmt.h"
#include "ui/blocks.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/progress.h"
#include "ui/redact.h"
#include "ui/writer.h"

namespace installcmd {
using namespace cli;

namespace {

namespace fs = std::filesystem;

// Products in the order their targets are built and reported. A product word takes each component
// listed here without testing for an empty package name, so each pair added needs a matching entry
// in PackageFor.
const std::vector<std::pair<std::string, std::vector<std::string>>>& ProductComponents() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> t = {{"orvi", {"runtime", "spec"}},
                                                                                  {"core", {"runtime"}}};
  return t;
}
// Doubles as the test for a product word: null means the word is no product. The pointer leads
// into the static table, so it stays valid for the life of the process.
const std::vector<std::string>* ComponentsOf(const std::string& product) {
  for (const auto& [p, c] : ProductComponents())
    if (p == product) return &c;
  return nullptr;
}
// Empty means the product does not ship that component, as with core and spec. Callers use this to
// leave a pair out or to refuse it.
std::string PackageFor(const std::string& product, const std::string& component) {
  static const std::map<std::pair<std::string, std::string>, std::string> t = {
      {{"orvi", "runtime"}, "orvi-runtime"}, {{"orvi", "spec"}, "orvi-spec"}, {{"core", "runtime"}, "tessarin-core-runtime"}};
  auto it = t.find({product, component});
  return it == t.end() ? std::string() : it->second;
}
bool IsComponent(const std::string& w) { return w == "runtime" || w == "spec"; }
// Keys are lower case, so callers trim and lower the flag value before looking it up.
const std::map<std::string, std::string>& VariantPackages() {
  static const std::map<std::string, std::string> t = {{"edge", "tessarin-core-runtime-edge"},
                                                       {"stable", "tessarin-core-runtime-stable"},
                                                       {"lab", "tessarin-core-runtime-lab"}};
  return t;
}

std::string Joined(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

Fields F(std::initializer_list<std::pair<const std::string, lib::json::Value>> init) { return Fields(init); }

// Filled in two stages. The worker for a target sets either the package fields or, for a target
// passed over, skipped and reason; removed and prevVersion come only after the lock file is
// written, when stale files are pruned.
struct targetSummary {
  installTarget target;
  std::string pkg;
  std::string version;
  std::int64_t bytes = 0;
  bool skipped = false;
  std::string reason;
  std::vector<std::string> removed;
  std::string prevVersion;
};

std::string TargetLabel(const installTarget& t) { return labelForTarget(t.product, t.component, t.canonical); }

// What one worker leaves for the run to collect. ok stays false for a skipped target, which keeps
// it out of the new lock while its summary is still reported.
struct outcome {
  lockfile::PackageLock lock;
  std::string name;
  std::string ver;
  targetSummary summary;
  bool ok = false;
};

struct oneResult {
  lockfile::PackageLock lock;
  std::string name;
  std::string version;
  std::int64_t bytes = 0;
};

// The platform class of an artifact within a target.
std::string classifyArtifactPlatform(const installTarget& t, const registry::Artifact& a) {
  // Only runtimes are split by platform; artifacts of other components are grouped under one key
  // in the lock.
  if (t.component != "runtime") return "data";
  std::string p = lib::AsciiLower(lib::TrimSpace(a.Platform));
  // A platform the manifest declares wins over anything the path suggests. Only an empty or
  // "unknown" value falls through to the path tests.
  if (!p.empty() && p != "unknown") return p;
  std::string path = lib::AsciiLower(lib::TrimSpace(a.Path));
  // The path was lowered above, so "lib/jniLibs/arm64-v8a/x.so" matches the first test. The second
  // covers a path that begins with the directory and so has no slash before it.
  if (path.find("/jnilibs/") != std::string::npos || path.starts_with("jnilibs/")) return "android";
  if (path.find(".xcframework/") != std::string::npos) return "ios";
  // Neither declared nor recognisable by path: the artifact counts as common, and selectArtifacts
  // keeps it for each platform choice.
  return "common";
}

// Picks what to download for --platform. With "android" the common and android artifacts stay and
// ios ones go; with no platform both stay. A runtime artifact declared for some other platform is
// dropped in either case.
std::vector<registry::Artifact> selectArtifacts(const InstallOptions& o, const installTarget& t,
                                                const std::vector<registry::Artifact>& arts) {
  if (t.component != "runtime") return arts;
  const std::string& plat = o.platform;
  std::vector<registry::Artifact> out;
  for (const auto& a : arts) {
    std::string c = classifyArtifactPlatform(t, a);
    if (c == "common" || (c == "android" && (plat.empty() || lib::EqualFold(plat, "android"))) ||
        (c == "ios" && (plat.empty() || lib::EqualFold(plat, "ios"))))
      out.push_back(a);
  }
  return out;
}

bool Streaming() { return Emitter() != nullptr; }

// The manifest request of a target: a version when --version is set, else the channel.
lib::Result<registry::ClientManifest> FetchManifest(const InstallOptions& o, const registry::Client& client,
                                                    std::stop_token stop, const std::string& query) {
  // An explicit version overrides the channel. The flag is normalised on each call, and since the
  // refresher calls this again later, a renewed manifest is requested with the same version or
  // channel as the first.
  if (!o.version.empty()) {
    auto v = normalizeVersionFlag(o.version);
    if (!v) return lib::Fail(v.error());
    return client.GetVersion(stop, query, *v, "");
  }
  return client.GetLatest(stop, query, o.channel, "");
}

// Installs one package from start to finish: manifest, checks, destination directory, then one
// step per artifact. It writes no lock file; it returns the lock entry for runInstallDirect to
// merge once all targets are done. On failure, artifacts already placed stay on disk and the
// partial result is dropped.
lib::Result<oneResult> installOneTarget(const InstallOptions& o, std::stop_token stop, const registry::Client& client,
                                        registry::Downloader& downloader, bool one_of_several, const installTarget& t) {
  std::string query = queryNameForTarget(t, o.variant);
  ui::ProgressSwitches sw = progressSwitches();
  auto run_bars = ui::CurrentBars();
  ui::Spinner resolving("Resolving " + query, sw);
  // When several targets share one set of bars, a spinner per target would draw over them, so it
  // is switched off before it starts.
  if (one_of_several && run_bars && run_bars->enabled) resolving.enabled = false;
  resolving.Start();
  auto manifest = FetchManifest(o, client, stop, query);
  resolving.Stop();
  if (!manifest) {
    // A refusal gets its own message naming the variant and channel. It must be tested before the
    // general mapping below, which takes whatever is left.
    if (const auto* re = manifest.error().As<registry::RequestError>(); re && lib::EqualFold(re->Code, "FORBIDDEN"))
      return lib::Fail(forbiddenInstallError(*re, o.variant, o.channel));
    // normalizeVersionFlag produces this text. It is a mistake in the arguments, so it goes back
    // as it is and not as a registry failure; the prefix here and the message there have to change
    // together.
    if (manifest.error().Message().starts_with("invalid --version")) return lib::Fail(manifest.error());
    return lib::Fail(mapRegistryError(client.BaseURL(), manifest.error()));
  }
  const registry::ClientManifest& m = *manifest;
  // The package name names a directory from here on.
  if (!lockfile::validPackageName(m.PackageName))
    return lib::Fail(lib::Err(fmt::format("registry returned an invalid package name {}", lib::Quote(m.PackageName))));
  if (!m.ExpiresAt.empty()) {
    if (auto exp = lib::ParseRFC3339(m.ExpiresAt)) {
      // The manifest must last at least another minute, so that downloads do not start on one
      // about to lapse. At 12:00:00 an expiry of 12:00:30 is refused, because 12:01:00 is later;
      // an expiry of exactly 12:01:00 passes.
      auto soon = lib::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now() + std::chrono::seconds(60)));
      if (soon > *exp) return lib::Fail(lib::Err("manifest expired at " + m.ExpiresAt));
    }
  }
  std::vector<registry::Artifact> arts = selectArtifacts(o, t, m.Artifacts);
  // An empty selection is an error, not an install of nothing. The first message blames the
  // platform filter, the second the manifest itself.
  if (arts.empty()) {
    if (!o.platform.empty())
      return lib::Fail(lib::Err(fmt::format("no {} artifacts found for platform {}", t.component, lib::Quote(o.platform))));
    return lib::Fail(lib::Err(fmt::format("no {} artifacts found in manifest for {}", t.component, m.PackageName)));
  }
  std::string vendor_root = o.project_dir + "/tessarin/vendor";
  std::string dest = vendorDestForTarget(vendor_root, t, m.PackageName);
  // Relative to the project, for the walk below and for placeArtifact. With project "/app" and
  // destination "/app/tessarin/vendor/orvi-spec", cutting 5 characters leaves
  // "tessarin/vendor/orvi-spec". This relies on prepareProjectDir having removed a trailing slash
  // and on the destination starting with the project directory.
  const std::string dest_rel = dest.substr(o.project_dir.size() + 1);
  {
    // Created beneath the project without following links: a link planted at
    // tessarin/ or below would send the files elsewhere.
    int fd = ::open(o.project_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string& rel = dest_rel;
    std::string walked = o.project_dir;
    lib::Error err;
    std::size_t start = 0;
    // Walks one path segment at a time, holding a descriptor for the directory reached so far. For
    // "tessarin/vendor/runtime" it makes and opens "tessarin", then "vendor" inside that
    // descriptor, then "runtime". Since each step is relative to an open directory, swapping an
    // earlier segment afterwards cannot redirect the later ones.
    while (fd >= 0 && !err && start < rel.size()) {
      std::size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      std::string seg = rel.substr(start, end - start);
      start = end + 1;
      walked += "/" + seg;
      // An existing entry is fine at this point, including one that another target's worker has
      // just made. Whether it really is a directory is settled by the open that follows.
      if (::mkdirat(fd, seg.c_str(), 0755) != 0 && errno != EEXIST) err = lib::Err("mkdir " + walked + ": " + std::strerror(errno));
      // O_NOFOLLOW makes the open fail on a symbolic link even when it points to a directory.
      // Depending on the system that shows up as ELOOP or ENOTDIR, hence both in the message
      // below.
      int next = err ? -1 : ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (!err && next < 0)
        err = lib::Err(errno == ELOOP || errno == ENOTDIR ? "refusing to write through a symbolic link or file: " + walked
                                                           : "open " + walked + ": " + std::strerror(errno));
      ::close(fd);
      // The parent is closed on success and failure alike, and a failed step leaves -1 here, which
      // ends the loop with nothing left open.
      fd = next;
    }
    if (fd >= 0) ::close(fd);
    // A failed segment has already set err, so a bad descriptor without one means the project
    // directory itself could not be opened and no segment was walked.
    if (!err && fd < 0 && start < rel.size()) err = lib::Err("open " + o.project_dir);
    if (err) return lib::Fail(lib::Wrap("failed to create package vendor dir: " + err.Message(), err));
  }

  oneResult result;
  result.name = m.PackageName;
  result.version = m.PackageVersion;
  // The lock stores the version with a leading "v", while result.version keeps the manifest's own
  // spelling for display. "1.2.3" is locked as "v1.2.3".
  result.lock.resolved_version = ensureVPrefix(m.PackageVersion);
  result.lock.channel = m.Channel;
  // Without compatibility data the field stays as it was, and an empty ABI version never raises a
  // warning in abiChangeWarning.
  if (m.Compat) result.lock.abi_version = std::string(lib::TrimSpace(m.Compat->ABIVersion));
  // Guards result, which the artifact steps below fill from several threads.
  std::mutex target_mu;

  // A single artifact needs one worker. With more, this limit holds within a target, while
  // runInstallDirect applies the same job count across targets.
  int parallel = arts.size() >= 2 ? installJobs() : 1;
  std::shared_ptr<ui::BarSet> own_bars;
  // Only a lone target opens its own bars. When several run at once, runInstallDirect has already
  // opened a set for the whole run and the rows go there.
  if (arts.size() >= 2 && !one_of_several) {
    installPrintf(fmt::format("Downloading {} artifacts ({} parallel)…\n", arts.size(),
                              std::min<int>(static_cast<int>(arts.size()), parallel)));
    own_bars = std::make_shared<ui::BarSet>(sw);
    if (own_bars->enabled) ui::SetActiveBars(own_bars);
  }
  // Closes the target's own bars on every way out, early errors included. The pointer is null when
  // the bars belong to the run.
  ui::ClosesBars close_bars{own_bars};
  // Read again after the block above, so that it picks up either the set just made or the one
  // shared by the run.
  auto bars = ui::CurrentBars();
  auto throttle = newProgressThrottle();
  announceTransfers(o.transfer, m.PackageName, arts);
  // Fetches this target's manifest again when placeArtifact needs fresh download addresses. o and
  // client are held by reference, which works because the refresher does not outlive this call;
  // query is copied.
  urlRefresher refresher([&o, &client, query](std::stop_token s) { return FetchManifest(o, client, s, query); });
  bool several_artifacts = arts.size() >= 2;

  // Downloads, unpacks and records one artifact. It runs on several threads, so everything it
  // writes outside its own locals is either guarded by target_mu or is a display or event object.
  auto step = [&](std::stop_token st, int i) -> lib::Error {
    // A copy, because the entry is replaced below by the one placeArtifact actually used.
    registry::Artifact a = arts[static_cast<std::size_t>(i)];
    std::string cls = classifyArtifactPlatform(t, a);
    std::string plat(lib::TrimSpace(a.Platform));
    if (plat.empty()) plat = "all";
    // The size is shown only when the manifest gives one; a size of zero stands for unknown here
    // and in the choice of display below.
    std::string label = a.SizeBytes >= 1 ? fmt::format("Downloading {} ({}, {})", a.ID, plat, humanBytes(a.SizeBytes))
                                         : fmt::format("Downloading {} ({})", a.ID, plat);
    std::vector<registry::ProgressFunc> fns;
    if (const TransferCallback& cb = o.transfer) {
      std::string pkg = m.PackageName;
      fns.push_back([&cb, &throttle, pkg, a](std::int64_t done, std::int64_t total) {
        // The server's total is preferred, and the manifest's size fills in when the transfer
        // reports none.
        std::int64_t tot = total >= 1 ? total : a.SizeBytes;
        // The prefix gives this listener its own throttle key. The event stream uses the bare
        // artifact ID, and with a shared key an update let through for one would count against the
        // other.
        if (throttle->allow("tui:" + a.ID, done, tot)) cb(pkg, a.ID, done, tot);
      });
    }
    if (Streaming()) {
      fns.push_back([&throttle, a, pkg = m.PackageName](std::int64_t done, std::int64_t total) {
        std::int64_t tot = total > 0 ? total : a.SizeBytes;
        if (!throttle->allow(a.ID, done, tot)) return;
        Fields f{{"package", pkg}, {"bytes_done", done}};
        if (!a.ID.empty()) f["artifact"] = a.ID;
        if (tot > 0) {
          f["bytes_total"] = tot;
          // Capped at 100 because more bytes can arrive than the total promised, then cut to one
          // decimal and not rounded: 9999 of 10000 bytes is 99.99, reported as 99.9, so 100 never
          // appears before the last byte.
          double pct = std::min(100.0, static_cast<double>(done) * 100.0 / static_cast<double>(tot));
          f["percent"] = std::floor(pct * 10.0) / 10.0;
        }
        if (auto* e = Emitter()) e->Progress(f);
      });
    }
    ui::BarRow* row = nullptr;
    std::unique_ptr<ui::Spinner> spinner;
    std::unique_ptr<ui::DownloadBar> bar;
    // Three displays. Anything running beside other downloads gets a row in the shared bars. If
    // those are off, or the size is unknown, or spinners are disabled, a spinner stands in. Only a
    // lone artifact of known size gets a bar of its own.
    if (bars && bars->enabled && (one_of_several || several_artifacts)) {
      row = &bars->Add(fmt::format("{} ({})", a.ID, plat), a.SizeBytes);
      row->Begin();
      fns.push_back([row](std::int64_t done, std::int64_t total) { row->Update(done, total); });
    } else if (one_of_several || several_artifacts || !spinnerEnabled() || a.SizeBytes < 1) {
      spinner = std::make_unique<ui::Spinner>(label, sw);
      spinner->Start();
    } else {
      bar = std::make_unique<ui::DownloadBar>(label, sw);
      // A raw pointer into bar. It holds because bar lives until this step returns, after the
      // download has ended.
      fns.push_back([b = bar.get()](std::int64_t done, std::int64_t total) { b->Update(done, total); });
    }
    registry::ProgressFunc progress;
    // With no listener, progress stays an empty function, so the downloader is handed nothing to
    // call.
    if (!fns.empty()) {
      progress = [fns](std::int64_t d, std::int64_t tot) {
        for (const auto& f : fns) f(d, tot);
      };
    }
    DownloadFunc dl = [&downloader, progress](std::stop_token s, const std::string& d, const registry::Artifact& art) {
      return downloader.Download(s, d, art, progress);
    };
    // Gets both tokens: stop is the whole target's and st belongs to this group of parallel steps.
    // dl is passed as a function so that a download can be repeated with a renewed artifact entry.
    PlacedArtifact placed = placeArtifact(stop, st, dl, refresher, o.project_dir, dest_rel, a);
    auto& res = placed.download;
    // From here on messages and the lock describe the entry that was really downloaded, which may
    // come from a refreshed manifest.
    a = placed.used;
    // Cleared before the result is looked at, so that an error message and a success line both
    // start on a clean line.
    if (bar) bar->Clear();
    if (spinner) spinner->Stop();
    if (!res) {
      if (row) row->Fail(fmt::format("Couldn't download {}", a.ID));
      // The hint follows the cause: a stop was requested, the server answered with an error
      // status, or something else went wrong, for which the network is the first suspect.
      std::string hint = st.stop_requested() ? "run the same install again to resume where it stopped"
                         : res.error().Holds<registry::DownloadStatusError>()
                             ? "run tessarin install again; files already downloaded are reused"
                             : "check your network and try tessarin install again";
      return NewTransientError("KQ-NET-003", fmt::format("Couldn't download {}.", a.ID))
          .WithDetail(fmt::format("Platform: {}\n{}", a.Platform, ui::SafeErr(res.error())))
          .WithHint(hint)
          .WithCause(res.error());
    }
    // A closing report with done equal to total, sent past the throttle, which may have swallowed
    // the last update. Without it the listener could be left just short of complete.
    if (o.transfer) o.transfer(m.PackageName, a.ID, res->SizeBytes, res->SizeBytes);
    if (placed.unpack_err) {
      if (row) row->Fail(fmt::format("Couldn't extract {}", a.ID));
      return lib::Wrap(fmt::format("extract {}: {}", a.ID, placed.unpack_err.Message()), placed.unpack_err);
    }
    {
      // Steps finish in whatever order the downloads do, so the entries within a platform class
      // follow completion and not the manifest.
      std::lock_guard lock(target_mu);
      result.lock.artifacts[cls].push_back(lockfile::ArtifactLock{a.Path, res->SHA256, filesBesideArchive(a.Path, placed.names)});
      result.bytes += res->SizeBytes;
    }
    if (auto* e = Emitter()) {
      e->Item(F({{"kind", "artifact"},
                 {"status", "installed"},
                 {"package", m.PackageName},
                 {"artifact", a.ID},
                 {"platform", cls},
                 {"bytes", res->SizeBytes},
                 {"sha256", res->SHA256},
                 {"path", res->Path}}));
    }
    std::string done_text = fmt::format("Installed {} ({})", a.ID, humanBytes(res->SizeBytes));
    if (row) row->Done(done_text);
    else if (spinner) spinner->Success(done_text);
    else {
      // Reached when the lone download bar was used: there is neither a row nor a spinner to
      // finish, so a spinner that is disabled and never started prints the closing line.
      ui::Spinner s(label, sw);
      s.enabled = false;
      s.Success(done_text);
    }
    return {};
  };
  if (auto err = runParallel(stop, static_cast<int>(arts.size()), parallel, step)) return lib::Fail(err);
  return result;
}

// Replaces o.project_dir with an absolute, normalised path that names an existing directory. The
// rest of the run builds paths by appending to it and relies on it having no trailing slash,
// except for the root itself.
lib::Error prepareProjectDir(InstallOptions& o) {
  std::string raw = o.project_dir;
  std::error_code ec;
  fs::path abs = fs::absolute(raw.empty() ? "." : raw, ec);
  // A NUL byte is refused because the system calls below take C strings. They would stop at it and
  // check a shorter path than the one given.
  if (ec || raw.find('\0') != std::string::npos) {
    return NewUserError("KQ-INST-PROJECT", "Couldn't resolve the project directory.")
        .WithDetail(fmt::format("--project-dir {}: {}", lib::Quote(raw), ui::SafeErr(lib::Err(ec.message()))))
        .WithHint("pass --project-dir <path> pointing at your app folder");
  }
  // Works on the text alone and does not resolve links. From /home/me, "./app/" becomes
  // "/home/me/./app/", then "/home/me/app/", and the slash is dropped next.
  std::string p = abs.lexically_normal().string();
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  // stat follows links, so the project directory itself may be reached through one.
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return NewUserError("KQ-INST-PROJECT", "Project directory not found.")
        .WithDetail(p + " does not exist or is not a directory")
        .WithHint("cd into your app folder, or pass --project-dir <path>");
  }
  std::string blocker = p + "/tessarin";
  // lstat does not follow links, so a symbolic link named tessarin is refused here even when it
  // points to a directory. That matches the walk in installOneTarget, but fails early and with a
  // clearer message. A missing entry is fine and is created later.
  if (::lstat(blocker.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return NewUserError("KQ-INST-PROJECT", "A file named \"tessarin\" is blocking the install.")
        .WithDetail(fmt::format("Artifacts install under {}, but\n{} already exists as a file (not a directory).\nThis "
                                "usually means the CLI binary — or another file — named \"tessarin\" is sitting in "
                                "this folder.",
                                p + "/tessarin/vendor", blocker))
        .WithHint("run install from your project folder, or move/rename that file\n  (or pass --project-dir <path> to "
                  "install elsewhere)");
  }
  // Stored only after all checks pass, so a failed call leaves the options as they were.
  o.project_dir = p;
  return {};
}

// Tells failures that concern one package from those that concern the whole run. Both forms are
// needed: installOneTarget swaps a FORBIDDEN reply for a CLI error, while other registry errors
// may still carry the request error inside.
bool isFilterableError(const lib::Error& err) {
  if (const auto* re = err.As<registry::RequestError>())
    if (lib::EqualFold(re->Code, "FORBIDDEN") || lib::EqualFold(re->Code, "NOT_FOUND")) return true;
  if (const auto* ce = err.As<CLIError>(); ce && ce->Code == "KQ-INST-FORBIDDEN") return true;
  return false;
}

// Meaningful only after isFilterableError has said yes, since everything that is not NOT_FOUND is
// reported as a missing entitlement.
std::string filterReason(const lib::Error& err) {
  if (const auto* re = err.As<registry::RequestError>(); re && lib::EqualFold(re->Code, "NOT_FOUND"))
    return "not published";
  return "not entitled";
}

std::string renderSkipDetail(const std::vector<targetSummary>& summaries) {
  std::string out;
  for (const auto& s : summaries) {
    if (!s.skipped) continue;
    if (!out.empty()) out += "\n";
    out += "- " + TargetLabel(s.target) + ": " + s.reason;
  }
  return out;
}

// Warns about packages whose ABI major version moved, against the lock file on disk
// before it is rewritten; an unreadable lock warns about nothing.
void warnABIChanges(const std::string& lock_path, const lockfile::PackageLocks& new_locks) {
  auto old = lockfile::loadLockfilePackages(lock_path);
  if (!old) return;
  for (const auto& [name, lock] : new_locks) {
    // Compared by package name, so a first install, or a change to a variant with another name,
    // has no earlier entry and gives no warning.
    auto o = old->find(name);
    if (o == old->end()) continue;
    std::string msg = abiChangeWarning(name, o->second.abi_version, lock.abi_version);
    if (msg.empty()) continue;
    if (ui::UI* u = ui::Current()) u->Warn(msg);
    if (auto* e = Emitter()) e->Warning(msg, F({{"kind", "abi_change"}, {"package", name}}));
  }
}

// One installed package is named in the headline and gets no row of its own. Two or more are
// counted in the headline and listed below it. Skipped targets and removed files follow in both
// layouts, and the lock path comes last.
ui::Doc installSummaryDoc(const std::vector<targetSummary>& summaries, const std::string& lock_path) {
  std::vector<ui::Row> installed, extra;
  std::int64_t total = 0;
  for (const auto& s : summaries) {
    if (s.skipped) continue;
    total += s.bytes;
    installed.push_back({.label = s.pkg,
                         .value = s.version,
                         .note = s.bytes > 0 ? "· " + humanBytes(s.bytes) : "",
                         .mark = ui::Level::OK,
                         .has_mark = true});
  }
  for (const auto& s : summaries) {
    if (s.skipped) {
      extra.push_back({.label = TargetLabel(s.target), .value = "skipped", .note = "· " + s.reason});
    } else if (!s.removed.empty()) {
      auto n = static_cast<long long>(s.removed.size());
      extra.push_back({.label = s.pkg,
                       .value = fmt::format("removed {} from {} that {} no longer ships", lib::plural(n, "file", "files"),
                                            s.prevVersion, s.version)});
    }
  }
  ui::Doc doc;
  std::vector<ui::Row> section;
  if (installed.size() == 1) {
    const targetSummary* one = nullptr;
    for (const auto& s : summaries)
      if (!s.skipped) one = &s;
    doc.Add(ui::Outcome{.level = ui::Level::OK,
                        .state = "Installed " + one->pkg + " " + one->version,
                        .detail = one->bytes > 0 ? humanBytes(one->bytes) : ""});
  } else {
    doc.Add(ui::Outcome{.level = ui::Level::OK,
                        .state = fmt::format("Installed {} packages", installed.size()),
                        .detail = total > 0 ? humanBytes(total) : ""});
    section = installed;
  }
  section.insert(section.end(), extra.begin(), extra.end());
  section.push_back({.label = "Lockfile", .value = lock_path, .path = true});
  doc.Add(ui::Section{.rows = section});
  return doc;
}

// Text output goes through the document renderer; every other format gets one JSON object.
// packages and skipped are present even when empty, whereas removed appears only for a package
// that lost files.
lib::Error reportInstall(const std::vector<targetSummary>& summaries, const std::string& lock_path) {
  if (Opts().format == "text") return ui::renderDoc(installSummaryDoc(summaries, lock_path));
  lib::json::Value v = lib::json::Value::object();
  v["ok"] = true;
  v["lockfile"] = lock_path;
  std::int64_t total = 0;
  lib::json::Value pk = lib::json::Value::array();
  lib::json::Value sk = lib::json::Value::array();
  for (const auto& s : summaries) {
    if (s.skipped) {
      lib::json::Value o = lib::json::Value::object();
      o["package"] = TargetLabel(s.target);
      o["reason"] = s.reason;
      sk.push_back(std::move(o));
      continue;
    }
    total += s.bytes;
    lib::json::Value o = lib::json::Value::object();
    o["package"] = s.pkg;
    o["version"] = s.version;
    o["bytes"] = s.bytes;
    if (!s.removed.empty()) o["removed"] = s.removed;
    pk.push_back(std::move(o));
  }
  v["total_bytes"] = total;
  v["packages"] = std::move(pk);
  v["skipped"] = std::move(sk);
  auto [handled, err] = emitResult(v);
  (void)handled;
  return err;
}

// Takes the options by value, so resolving the project directory here does not change the shared
// flag values. The order matters: arguments are checked first, then the project lock is taken,
// then sign-in, downloads, the lock file, and pruning last.
lib::Error runInstallDirect(lib::cmd::Command& c, const std::vector<std::string>& words, InstallOptions opts,
                            std::stop_token outer = {}) {
  (void)c;
  lib::InterruptWatcher interrupt;
  // A caller's stop (the interface abandoning the run) ends it the way an interrupt does.
  std::stop_callback relay(outer, [&interrupt] { interrupt.Stop().request_stop(); });
  std::stop_token stop = interrupt.Token();

  // The words, project directory and variant are all checked before the run waits for the project
  // lock or contacts anything, so a typing mistake fails quickly.
  auto resolved = resolveInstallTargets(words);
  if (!resolved) return resolved.error();
  if (auto err = prepareProjectDir(opts)) return err;
  if (auto err = checkVariant(opts.variant, resolved->targets)) return err;
  const auto& targets = resolved->targets;
  int jobs = installJobs();
  if (auto* e = Emitter()) {
    lib::json::Value labels = lib::json::Value::array();
    for (const auto& t : targets) labels.push_back(labelForTarget(t.product, t.component, t.canonical));
    e->Started(F({{"targets", labels}, {"project_dir", opts.project_dir}, {"jobs", jobs}}));
  }
  std::string lock_path = opts.project_dir + "/tessarin.lock";
  // From reading the pins to replacing them this run is the project's only writer: two
  // installs at once would otherwise each write the lock without the other's package.
  auto unlock = lockfile::lockForUpdate(stop, lock_path, [] {
    if (ui::UI* u = ui::Current()) u->Notify("Waiting for another install in this project to finish…");
  });
  if (!unlock) return unlock.error();
  // Releases the project lock on each of the many returns below. A plain call at the end would be
  // skipped by the early ones.
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } unlock_at_end{*unlock};
  // Read only after the project lock is held. Read earlier, it could miss a package that another
  // install was still adding.
  auto old = lockfile::loadLockfilePackages(lock_path);
  lockfile::PackageLocks old_locks = old ? *old : lockfile::PackageLocks{};

  auto tm = std::make_shared<auth::TokenManager>(auth::DefaultConfig(), std::chrono::seconds(30));
  // Asked once up front so that a signed-out user gets one clear error instead of one from each
  // worker.
  if (auto tok = tm->GetValidAccessToken(stop); !tok) return auth::mapAuthError(tok.error());

  registry::Client client(registry::DefaultConfig(),
                          [tm](std::stop_token s) { return tm->GetValidAccessToken(s); });
  registry::Downloader downloader(opts.cache_dir);

  bool several = targets.size() > 1;
  std::shared_ptr<ui::BarSet> run_bars;
  if (several) {
    installPrintf(fmt::format("Installing {} packages ({} parallel)…\n", targets.size(),
                              std::min<int>(static_cast<int>(targets.size()), jobs)));
    run_bars = std::make_shared<ui::BarSet>(progressSwitches());
    if (run_bars->enabled) ui::SetActiveBars(run_bars);
  }
  ui::ClosesBars close_bars{run_bars};

  // Sized in advance so that each worker writes only its own element. That needs no mutex, and the
  // report keeps the order of the targets whichever finishes first.
  std::vector<outcome> slots(targets.size());
  const bool expanded = resolved->expanded;
  lib::Error err = runParallel(stop, static_cast<int>(targets.size()), jobs, [&](std::stop_token st, int i) -> lib::Error {
    const installTarget& t = targets[static_cast<std::size_t>(i)];
    outcome& o = slots[static_cast<std::size_t>(i)];
    auto r = installOneTarget(opts, st, client, downloader, several, t);
    if (!r) {
      // A product or component word stands for several packages; one the account may
      // not have, or that is not out yet, is passed over rather than failing the rest.
      if (expanded && isFilterableError(r.error())) {
        std::string reason = filterReason(r.error());
        if (auto* e = Emitter())
          e->Item(F({{"kind", "package"}, {"status", "skipped"}, {"package", TargetLabel(t)}, {"reason", reason}}));
        o.summary.target = t;
        o.summary.skipped = true;
        o.summary.reason = reason;
        // Returning no error matters: a failure here would end the run for the other packages too.
        return {};
      }
      return r.error();
    }
    o.ok = true;
    o.lock = r->lock;
    o.name = r->name;
    o.ver = r->version;
    o.summary.target = t;
    o.summary.pkg = r->name;
    o.summary.version = r->version;
    o.summary.bytes = r->bytes;
    return {};
  });
  // The bars have to be gone before errors, warnings or the summary are printed. The guard is
  // disarmed first so that it does not close them a second time at return.
  close_bars.bars = nullptr;
  ui::CloseBars(run_bars);
  // Neither a failed nor an interrupted run goes further, so the lock on disk stays as it was even
  // if some targets had finished. The separate stop check covers a run that was stopped without
  // any step reporting an error.
  if (err) return err;
  if (stop.stop_requested()) return lib::Cancelled();

  std::vector<targetSummary> summaries;
  lockfile::PackageLocks new_locks;
  for (const auto& o : slots) {
    summaries.push_back(o.summary);
    if (o.ok) new_locks[o.name] = o.lock;
  }
  // Every target was skipped. That is reported as a failure, with the reason for each one, and the
  // lock file is left untouched.
  if (new_locks.empty()) {
    return NewUserError("KQ-INST-EMPTY", "Nothing installed.")
        .WithDetail(renderSkipDetail(summaries))
        .WithHint("tessarin whoami   # see which products and tiers your account is entitled to");
  }
  warnABIChanges(lock_path, new_locks);
  std::string vendor_root = opts.project_dir + "/tessarin/vendor";
  lockfile::MergedLocks merged = lockfile::mergeLockPackages(vendor_root, old_locks, new_locks);
  // Written before any stale file is deleted. If the write fails, the old lock still stands and
  // the files it lists have not been pruned.
  if (auto werr = lockfile::writeLockfile(lock_path, merged.packages)) return werr;

  for (auto& s : summaries) {
    if (s.skipped) continue;
    const lockfile::PackageLock* prev = nullptr;
    std::string prev_label;
    auto strip_v = [](std::string v) { return v.starts_with("v") ? v.substr(1) : v; };
    // A replacement maps the new package name to the one it displaced. Going from edge to stable,
    // tessarin-core-runtime-stable has no earlier entry of its own, but both use vendor/runtime,
    // so the edge entry says which files may be stale. Its label includes the old package name; a
    // plain upgrade shows only the old version.
    if (auto r = merged.replacements.find(s.pkg); r != merged.replacements.end()) {
      if (auto o = old_locks.find(r->second); o != old_locks.end()) {
        prev = &o->second;
        prev_label = r->second + " " + strip_v(o->second.resolved_version);
      }
    } else if (auto o = old_locks.find(s.pkg); o != old_locks.end()) {
      prev = &o->second;
      prev_label = strip_v(o->second.resolved_version);
    }
    // Nothing recorded earlier means there is nothing to prune: files are only ever judged stale
    // against an old lock entry.
    if (!prev) continue;
    // Works on a copy of the old entry. The callback finds an earlier archive in the download
    // cache by its path and checksum.
    lockfile::PackageLock before = withArchiveFiles(*prev, [&downloader](const std::string& path, const std::string& sha) {
      return downloader.CachedPath(path, sha);
    });
    // at() cannot throw here, because each summary that was not skipped came from a slot whose
    // lock was stored under the same name.
    auto pruned = pruneStaleArtifacts(vendorDestForTarget(vendor_root, s.target, s.pkg), before, new_locks.at(s.pkg),
                                      opts.platform);
    s.removed = pruned.removed;
    s.prevVersion = prev_label;
    if (auto* e = Emitter())
      for (const auto& path : s.removed)
        e->Item(F({{"kind", "artifact"}, {"status", "removed"}, {"package", s.pkg}, {"path", path}}));
    // By now the install and its lock are complete, so a file that cannot be removed leads to a
    // warning in text mode and does not fail the run.
    if (pruned.err && Opts().format == "text") {
      if (ui::UI* u = ui::Current())
        u->Warn(fmt::format("Couldn't remove every file {} {} no longer ships: {}", s.pkg, s.version,
                            ui::SafeErr(pruned.err)));
    }
  }
  if (auto rerr = reportInstall(summaries, lock_path)) return rerr;
  if (ui::UI* u = ui::Current()) {
    for (const auto& [from, to] : lockfile::variantMigrations(old_locks, new_locks, merged.replacements))
      u->Notify(fmt::format("tessarin.lock: migrated {} → {}", from, to));
  }
  return {};
}

// The alias is tested first because "sync" is not a target and resolveInstallTargets would reject
// it.
lib::Error runInstall(lib::cmd::Command& c, const lib::cmd::Args& args) {
  std::vector<std::string> words(args.begin(), args.end());
  if (isInstallSyncAlias(words)) {
    // The same run as `tessarin sync`, over the install command's project directory.
    std::string saved = syncOpts().project_dir;
    // Sync reads its own options object, so the install command's directory is lent to it for this
    // one run and put back whether or not it fails.
    syncOpts().project_dir = installOpts().project_dir;
    lib::Error err = runSyncDirect();
    syncOpts().project_dir = saved;
    return err;
  }
  return runInstallDirect(c, words, installOpts());
}

}  // namespace

lib::Error runInstallTargets(const std::vector<std::string>& words) { return runInstallWith(installOpts(), words); }

// The command object only satisfies the signature, as runInstallDirect ignores it. The options are
// copied, so a caller may pass its own set without touching the flags.
lib::Error runInstallWith(const InstallOptions& o, const std::vector<std::string>& words, std::stop_token stop) {
  lib::cmd::Command self("install", "");
  return runInstallDirect(self, words, o, stop);
}

// The text before the first dot: "2.1" gives "2", "3" gives "3", and an empty version stays empty.
std::string abiMajor(const std::string& version) {
  std::string v(lib::TrimSpace(version));
  auto dot = v.find('.');
  return dot == std::string::npos ? v : v.substr(0, dot);
}

// An empty result means nothing to say. "1.4" to "2.0" warns because 1 and 2 differ; "1.4" to
// "1.9" does not. A version missing on either side is also silent, since there is nothing to
// compare.
std::string abiChangeWarning(const std::string& name, const std::string& old_abi, const std::string& new_abi) {
  std::string a = abiMajor(old_abi), b = abiMajor(new_abi);
  if (a.empty() || b.empty() || a == b) return {};
  return fmt::format("{} ABI changed from {} to {}; rebuild your app's bindings against the new runtime.", name,
                     lib::TrimSpace(old_abi), lib::TrimSpace(new_abi));
}

// One object for the whole process. newInstallCmd binds the flags to the addresses of its fields,
// so it must neither move nor be destroyed while the command exists.
InstallOptions& installOpts() {
  static InstallOptions o;
  return o;
}

// Words that name a package directly, outside the product and component tables. Empty means the
// word is unknown.
std::string resolvePackage(const std::string& word) {
  std::string w = lib::AsciiLower(lib::TrimSpace(word));
  if (w == "interaction") return "tessarin-interaction-runtime";
  return {};
}

lib::Error unknownNounError(const std::string& word) {
  std::string w(lib::TrimSpace(word));
  // The command line turns a lone "sync" into a sync run before getting here. This branch serves
  // callers of runInstallWith, which has no such alias.
  if (lib::EqualFold(w, "sync")) {
    return NewUserError("KQ-INST-001", "\"sync\" is not an install target.")
        .WithDetail("Sync re-downloads artifacts pinned in tessarin.lock — it is a separate top-level command, not a "
                    "package name.")
        .WithHint("tessarin sync\n  # or: tessarin install sync   (alias)");
  }
  return NewUserError("KQ-INST-001", fmt::format("Unknown package {}.", lib::Quote(lib::AsciiLower(w))))
      .WithDetail("Products: orvi, core\nComponents: runtime, spec")
      .WithHint("tessarin install orvi\ntessarin install runtime\ntessarin sync   # sync from lockfile");
}

bool isInstallSyncAlias(const std::vector<std::string>& args) {
  return args.size() == 1 && lib::EqualFold(lib::TrimSpace(args[0]), "sync");
}

// Gives one spelling for the lock: "1.2.3", "v1.2.3" and "V 1.2.3" all become "v1.2.3". Empty
// input stays empty and does not turn into a bare "v".
std::string ensureVPrefix(const std::string& v) {
  std::string s(lib::TrimSpace(v));
  if (s.empty()) return s;
  if (s[0] == 'v' || s[0] == 'V') return "v" + std::string(lib::TrimSpace(std::string_view(s).substr(1)));
  return "v" + s;
}

// Drops surrounding space and one leading v, so "v1.2.3" becomes "1.2.3". A lone "v", a NUL byte,
// or a value made only of dots such as ".." is refused. The form is not checked further, which is
// what lets a word such as "stable" through.
lib::Result<std::string> normalizeVersionFlag(const std::string& raw) {
  std::string s(lib::TrimSpace(raw));
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s = std::string(lib::TrimSpace(std::string_view(s).substr(1)));
  if (s.empty() || s.find('\0') != std::string::npos || allDots(s))
    return lib::Fail(lib::Err(fmt::format("invalid --version {} (expected v<semver> or <semver>)", lib::Quote(raw))));
  return s;
}

// False for an empty string, so the caller tests for that separately.
bool allDots(std::string_view v) { return !v.empty() && v.find_first_not_of('.') == std::string_view::npos; }

std::string labelForTarget(const std::string& product, const std::string& component, const std::string& pkg) {
  if (!product.empty() && !component.empty()) return product + " " + component;
  if (!pkg.empty()) return pkg;
  return component;
}

// The variant changes the package only for the core runtime. Installing "runtime" with --variant
// edge therefore asks for tessarin-core-runtime-edge and, beside it, the ordinary orvi-runtime.
std::string queryNameForTarget(const installTarget& t, const std::string& variant) {
  std::string v = lib::AsciiLower(lib::TrimSpace(variant));
  if (!v.empty() && t.product == "core" && t.component == "runtime") {
    if (auto it = VariantPackages().find(v); it != VariantPackages().end()) return it->second;
  }
  return t.canonical;
}

// All core runtime variants share one directory, so the path in the project stays the same when
// the variant changes. Everything else gets a directory named after the package in the manifest,
// which is why installOneTarget checks that name before calling this.
std::string vendorDestForTarget(const std::string& vendor_root, const installTarget& t, const std::string& manifest_pkg) {
  if (manifest_pkg == "tessarin-core-runtime" || (t.component == "runtime" && (t.product.empty() || t.product == "core")))
    return vendor_root + "/runtime";
  return vendor_root + "/" + manifest_pkg;
}

lib::Error checkVariant(const std::string& raw, const std::vector<installTarget>& targets) {
  std::string v = lib::AsciiLower(lib::TrimSpace(raw));
  if (v.empty()) return {};
  if (!VariantPackages().contains(v)) {
    return NewUserError("KQ-INST-VARIANT", fmt::format("Unknown variant {}.", lib::Quote(raw)))
        .WithDetail("Supported variants: edge, stable, lab")
        .WithHint("tessarin install runtime --variant edge");
  }
  // One target that is not a runtime is enough to refuse the flag. "orvi" expands to runtime and
  // spec, so it fails on spec, while "runtime" expands to two runtimes and passes.
  for (const auto& t : targets) {
    if (t.component != "runtime") {
      return NewUserError("KQ-INST-VARIANT",
                          fmt::format("--variant is only valid for runtime installs, not {}.", lib::Quote(t.component)))
          .WithHint("tessarin install runtime --variant edge");
    }
  }
  return {};
}

// Turns words into targets without touching disk or network. Each target holds product, component
// and the default package name; the product is empty for a package named directly.
lib::Result<resolvedTargets> resolveInstallTargets(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (const auto& a : args) {
    std::string w = lib::AsciiLower(lib::TrimSpace(a));
    // Blank words are dropped before counting, so an empty argument beside "orvi" still counts as
    // one word.
    if (!w.empty()) words.push_back(w);
  }
  resolvedTargets out;
  if (words.empty()) {
    return lib::Fail(NewUserError("KQ-INST-001", "Package argument is required.")
                         .WithDetail("Products: orvi, core\nComponents: runtime, spec")
                         .WithHint("tessarin install orvi   # installs everything Orvi\ntessarin install runtime   # "
                                   "installs every runtime your org is entitled to"));
  }
  if (words.size() > 2) {
    return lib::Fail(NewUserError("KQ-INST-001", "Too many positional arguments.")
                         .WithDetail("Got: " + Joined(words, " "))
                         .WithHint("tessarin install <product> [<component>]\ntessarin install <component> [<product>]"));
  }
  if (words.size() == 1) {
    const std::string& w = words[0];
    if (const auto* comps = ComponentsOf(w)) {
      for (const auto& c : *comps) out.targets.push_back({w, c, PackageFor(w, c)});
    } else if (IsComponent(w)) {
      for (const char* p : {"core", "orvi"}) {
        // "runtime" gives core and then orvi. "spec" gives only orvi, because core has no such
        // package and is left out silently here.
        if (std::string pkg = PackageFor(p, w); !pkg.empty()) out.targets.push_back({p, w, pkg});
      }
    } else if (std::string pkg = resolvePackage(w); !pkg.empty()) {
      out.targets.push_back({"", w, pkg});
    } else {
      return lib::Fail(unknownNounError(w));
    }
    // True only when one word became several targets, which is what allows refused or unpublished
    // packages to be skipped. "orvi" and "runtime" qualify; "core" and "spec" give one target
    // each, so there a refusal is an error.
    out.expanded = out.targets.size() >= 2;
    return out;
  }
  const std::string &a = words[0], &b = words[1];
  std::string product, component;
  // The two words are accepted in either order. Both tests can't hold for the same pair, since no
  // word is both a product and a component.
  if (ComponentsOf(a) && IsComponent(b)) {
    product = a;
    component = b;
  } else if (ComponentsOf(b) && IsComponent(a)) {
    product = b;
    component = a;
  } else {
    return lib::Fail(NewUserError("KQ-INST-001", fmt::format("Unknown product+component pair {} {}.", lib::Quote(a), lib::Quote(b)))
                         .WithDetail("Valid products: orvi, core. Valid components: runtime, spec.")
                         .WithHint("tessarin install orvi runtime\ntessarin install runtime core"));
  }
  std::string pkg = PackageFor(product, component);
  // Both words are valid but the pair is not, as with "core spec". ComponentsOf cannot be null in
  // the message because the product was matched above.
  if (pkg.empty()) {
    return lib::Fail(NewUserError("KQ-INST-001", fmt::format("{} does not ship a {}.", lib::Quote(product), component))
                         .WithDetail(fmt::format("Components for {}: {}", product, Joined(*ComponentsOf(product), ", ")))
                         .WithHint("tessarin install " + product));
  }
  out.targets.push_back({product, component, pkg});
  return out;
}

std::unique_ptr<lib::cmd::Command> newInstallCmd() {
  fillInstallRuns();
  auto c = std::make_unique<lib::cmd::Command>("install <product|component> [component|product]",
                                               "Install SDK artifacts into your app project");
  c->long_help =
      "Downloads Tessarin SDK artifacts from the Artifact Registry into your\nproject's tessarin/vendor directory and "
      "records them in tessarin.lock. Use it\nto add the runtime or the Orvi packages to an app, or to change "
      "runtime\nvariant.\n\nNeeds: you are signed in (tessarin login), network access, and a project\ndirectory "
      "(default: the current directory). For a guided install, open\ntessarin ui.\n\nProducts are orvi and core; "
      "components are runtime and spec. A product installs\nevery component of it that your plan includes. A "
      "component installs across\nevery product that ships it. Two arguments, in either order, pin one "
      "package.\n\nFiles go to tessarin/vendor/runtime/ for the core runtime and to\ntessarin/vendor/<package>/ for "
      "everything else. --platform limits a runtime to\nits Android or iOS files; files for every platform (the Orvi "
      "C header) always\ncome. Installing a package again removes the files its last install recorded\nin "
      "tessarin.lock that the new version no longer ships; nothing else in the\nfolder is touched.";
  c->example =
      "  # Install the Orvi packages your plan includes\n  tessarin install orvi\n\n  # Install the core runtime\n  "
      "tessarin install core\n\n  # Install one component for every product that ships it\n  tessarin install "
      "runtime\n\n  # Pin one package to a variant or version\n  tessarin install runtime --variant edge\n  tessarin "
      "install runtime orvi --version v0.2.0";
  c->args = lib::cmd::MaximumNArgs(2);
  c->run = runInstall;
  // Each flag writes straight into the shared options, which runInstall then passes on, so a new
  // option needs a field there and a flag here.
  auto& f = c->LocalFlagsOwn();
  InstallOptions& o = installOpts();
  f.String(&o.version, "version", "", "", "Exact version to install, such as v1.2.3 or stable; overrides --channel");
  f.String(&o.channel, "channel", "", "latest",
           "Release channel to install from: latest or stable (stable may not be published yet)");
  f.String(&o.platform, "platform", "", "", "Install for one platform only: ios or android (default: all platforms)");
  f.String(&o.project_dir, "project-dir", "", ".", "Project directory to install into");
  f.String(&o.cache_dir, "cache-dir", "", "", "Download cache directory (default: ~/.tessarin/cache)");
  f.String(&o.variant, "variant", "", "",
           "Runtime variant: edge, stable or lab (default: the server picks one based on your plan)");
  return c;
}

}  // namespace installcmd
