/*
 * Turns the options of the interface's install forms into run records, runs them as in-process
 * commands and returns the card to show. Option text is trimmed and given defaults, the function
 * that does the work is looked up in registry::installRuns() when the command runs, and a missing
 * one becomes an error card. Install, sync and upgrade also pass a progress hook that lives as
 * long as the run. After a successful install or sync, the card's document is replaced by a
 * summary built from the lock file and the size of the vendor folder; the pinned card builds the
 * same summary without running anything.
 */
#include "commands/ui/ui_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "cli/tui_runner.h"
#include "lib/cmd.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "lockfile/lockfile.h"
#include "tui/transfer.h"
#include "ui/blocks.h"
#include "ui/bytes.h"
#include "ui/docs_util.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace uicmd {

namespace {

// Text of spaces alone counts as empty: "  " with the fallback "latest" gives "latest", while "
// stable " gives "stable".
std::string trimmedOr(const std::string& s, const char* fallback) {
  std::string t(lib::TrimSpace(s));
  return t.empty() ? std::string(fallback) : t;
}

// A vendor tree is the project's, which may come from anywhere: the walk is bounded in
// depth and in entries, so a hostile tree costs a fixed amount of time and descriptors.
constexpr int kWalkDepth = 64;
// Counted over the whole walk, not per folder. The starting folder has depth 0, so folders 64
// levels down are still read but their subfolders are not, which keeps at most 65 directories open
// at once.
constexpr std::int64_t kWalkEntries = 1000000;

// Adds the sizes below one open directory and takes ownership of fd: closedir releases it with the
// stream, and when fdopendir fails it is closed by hand. The two counters are references, so the
// whole recursion shares one total and one entry budget.
void addTree(int fd, int depth, std::int64_t& total, std::int64_t& seen) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Counted before the stat, so links, pipes and unreadable entries use up the budget too. Once
    // it is spent, each enclosing call stops at its next entry as well; break, not return, lets
    // closedir run.
    if (++seen > kWalkEntries) break;
    struct stat st {};
    // Looked up relative to the open directory, without following links: a link is then neither a
    // regular file nor a directory, so it adds nothing and is not entered.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      // This is the file's length, not the disk space it takes, and a file with two hard links in
      // the tree counts twice.
      total += st.st_size;
    } else if (S_ISDIR(st.st_mode) && depth < kWalkDepth) {
      // The entry may have changed since the stat, so the open itself insists on a real directory;
      // if it fails, the entry is passed over.
      int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (sub >= 0) addTree(sub, depth + 1, total, seen);
    }
  }
  ::closedir(dir);
}

// Works on a lock already read, so folder serves only to find the vendor tree. A failed card or a
// lock without packages gives the card back unchanged.
tui::ActionResult summaryOf(const lockfile::ProjectLock& pl, const std::string& folder, const std::string& verb,
                            tui::ActionResult card) {
  if (!card.OK || !pl.packages || pl.packages->empty()) return card;
  const lockfile::PackageLocks& pkgs = *pl.packages;  // a map: names in order
  int versionW = 0;
  // The widest version is found before any row is built so that the notes line up. Widths are
  // taken from the printable text, which is what gets padded: with "0.12.3" and "1.4.0" the width
  // is 6 and the second gets one space.
  for (const auto& [name, p] : pkgs) versionW = std::max(versionW, ui::Width(ui::Printable(p.resolved_version)));
  long long files = 0;
  ui::Section list{.title = "Packages"};
  for (const auto& [name, p] : pkgs) {
    std::vector<std::string> platforms;
    long long count = 0;
    for (const auto& [key, arts] : p.artifacts) {
      std::string k(lib::TrimSpace(key));
      // A blank platform key stands for files that belong to no single platform and is shown as
      // "all".
      platforms.push_back(k.empty() ? "all" : ui::Printable(k));
      count += static_cast<long long>(arts.size());
    }
    std::sort(platforms.begin(), platforms.end());
    files += count;
    // Empty parts are left out along with their separator. Two android files and one ios file on
    // the latest channel give "latest · android, ios · 3 files".
    std::string note = ui::joinNonEmpty(
        " · ", {ui::Printable(p.channel), lib::Join(platforms, ", "), lib::plural(count, "file", "files")});
    list.rows.push_back({.label = ui::Printable(name),
                         .value = ui::Pad(ui::Printable(p.resolved_version), versionW),
                         .note = "  " + note,
                         .strong = true});
  }
  // An empty, missing or unreadable vendor folder gives 0, and the size is then left out: 1536
  // bytes and five files read "1.5 KB · 5 files", 0 bytes just "5 files".
  const std::int64_t bytes = dirSize(folder + "/tessarin/vendor");
  std::string detail = (bytes > 0 ? ui::HumanBytes(bytes) + " · " : std::string()) + lib::plural(files, "file", "files");
  ui::Doc doc;
  doc.Add(ui::Status{.level = ui::Level::OK,
                     .state = verb + " " + lib::plural(static_cast<long long>(pkgs.size()), "package", "packages"),
                     .detail = detail});
  doc.Add(std::move(list));
  doc.Add(ui::Section{.rows = {{.label = "Lockfile", .value = pl.path, .path = true}}});
  card.Doc = std::move(doc);
  card.Copy = card.Body;
  return card;
}

lib::Error notAvailable(const char* what) { return lib::Err(std::string(what) + " is not available"); }

// Reports of the action running on this thread go into the interface's loop.
void toLoop(std::uint64_t seq, const std::string& pkg, const std::string& artifact, std::int64_t done,
            std::int64_t total) {
  tui::ReportTransfer(seq, pkg, artifact, done, total);
}

}  // namespace

std::int64_t dirSize(const std::string& folder) {
  // A link in the folder's own place makes the open fail, so it counts as 0. On success addTree
  // takes over the descriptor.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  std::int64_t total = 0, seen = 0;
  addTree(fd, 0, total, seen);
  return total;
}

tui::ActionResult lockSummary(const std::string& folder, const std::string& verb, tui::ActionResult card) {
  // Returns early so that the lock file is not read after a failed run.
  if (!card.OK) return card;
  return summaryOf(lockfile::loadProjectLockPackages(folder), folder, verb, std::move(card));
}

tui::ActionResult withTransfers(std::uint64_t seq, const TransferSink& sink,
                                const std::function<tui::ActionResult(const registry::TransferReport&)>& fn) {
  if (seq == 0 || !sink) return fn({});
  // Held by shared pointer because copies of the hook may outlive this call and still have to find
  // the flag. It is atomic so that a copy on another thread can read it while this one closes it.
  auto open = std::make_shared<std::atomic<bool>>(true);
  registry::TransferReport hook = [open, seq, sink](const std::string& pkg, const std::string& artifact, std::int64_t done,
                                               std::int64_t total) {
    if (open->load()) sink(seq, pkg, artifact, done, total);
  };
  // Closing in a destructor covers both a return and a throw, and happens only after fn's result
  // has been made.
  struct closeHook {
    std::shared_ptr<std::atomic<bool>> open;
    ~closeHook() { open->store(false); }
  } closer{open};
  return fn(hook);
}

tui::ActionResult tuiInstallRun(tui::Ctx ctx, const tui::InstallOpts& o, const tui::LineFn& on_line,
                                const registry::TransferReport& on_transfer) {
  registry::InstallRun run;
  // Blank arguments are dropped. With none left the title says "runtime", but targets stays empty
  // and the choice is left to the install code.
  for (const auto& a : o.Args) {
    std::string t(lib::TrimSpace(a));
    if (!t.empty()) run.targets.push_back(std::move(t));
  }
  run.version = std::string(lib::TrimSpace(o.Version));
  run.channel = trimmedOr(o.Channel, "latest");
  run.platform = std::string(lib::TrimSpace(o.Platform));
  run.variant = std::string(lib::TrimSpace(o.Variant));
  run.project_dir = trimmedOr(o.Project, ".");
  run.cache_dir = std::string(lib::TrimSpace(o.CacheDir));
  run.stop = ctx;
  run.on_transfer = on_transfer;
  const std::string title = "Install · " + (run.targets.empty() ? std::string("runtime") : lib::Join(run.targets, " "));
  lib::cmd::Command cmd("install", "");
  // The lambda refers to the local run record, so it is only valid during this call. The bare
  // command merely gives the runner a name to work with.
  return cli::tuiRunCommandActionOn(cmd, title, ctx, on_line, [&run](lib::cmd::Command&) -> lib::Error {
    const auto& install = registry::installRuns().install;
    return install ? install(run) : notAvailable("install");
  });
}

tui::ActionResult tuiSyncRun(tui::Ctx ctx, const tui::SyncOpts& o, const tui::LineFn& on_line,
                             const registry::TransferReport& on_transfer) {
  registry::SyncRun run;
  run.project_dir = trimmedOr(o.Project, ".");
  run.stop = ctx;
  run.on_transfer = on_transfer;
  lib::cmd::Command cmd("sync", "");
  return cli::tuiRunCommandActionOn(cmd, "Sync", ctx, on_line, [&run](lib::cmd::Command&) -> lib::Error {
    const auto& sync = registry::installRuns().sync;
    return sync ? sync(run) : notAvailable("sync");
  });
}

tui::ActionResult tuiInstall(tui::Ctx ctx, const tui::InstallOpts& o, const tui::LineFn& on_line) {
  // The summary reads the same trimmed and defaulted folder that the run was given; if the two
  // differed, the card would describe another project.
  return withTransfers(tui::RunningActionSeq(), toLoop, [&](const registry::TransferReport& hook) {
    return lockSummary(trimmedOr(o.Project, "."), "Installed", tuiInstallRun(ctx, o, on_line, hook));
  });
}

tui::ActionResult tuiSync(tui::Ctx ctx, const tui::SyncOpts& o, const tui::LineFn& on_line) {
  return withTransfers(tui::RunningActionSeq(), toLoop, [&](const registry::TransferReport& hook) {
    return lockSummary(trimmedOr(o.Project, "."), "Synced", tuiSyncRun(ctx, o, on_line, hook));
  });
}

tui::ActionResult tuiRuntimeInstall(tui::Ctx ctx, const tui::RuntimeInstallOpts& o, const tui::LineFn& on_line) {
  registry::RuntimeInstallRun run;
  run.from = std::string(lib::TrimSpace(o.From));
  run.project = trimmedOr(o.Project, ".");
  lib::cmd::Command cmd("install", "");
  return cli::tuiRunCommandActionOn(cmd, "Runtime install", ctx, on_line, [&run](lib::cmd::Command&) -> lib::Error {
    // Checked inside the command and not before it, so the missing folder comes back as an
    // ordinary error card under the "Runtime install" title.
    if (run.from.empty()) return lib::Err("an artifacts directory is required");
    const auto& install = registry::installRuns().runtime_install;
    return install ? install(run) : notAvailable("runtime install");
  });
}

tui::ActionResult tuiRuntimeUpgrade(tui::Ctx ctx, const tui::RuntimeUpgradeOpts& o, const tui::LineFn& on_line) {
  // The upgrade is an install underneath: its downloads show like one.
  return withTransfers(tui::RunningActionSeq(), toLoop, [&](const registry::TransferReport& hook) {
    registry::RuntimeUpgradeRun run;
    run.project = trimmedOr(o.Project, ".");
    run.platform = std::string(lib::TrimSpace(o.Platform));
    run.on_transfer = hook;
    lib::cmd::Command cmd("upgrade", "");
    return cli::tuiRunCommandActionOn(cmd, "Runtime upgrade", ctx, on_line, [&run](lib::cmd::Command&) -> lib::Error {
      const auto& upgrade = registry::installRuns().runtime_upgrade;
      return upgrade ? upgrade(run) : notAvailable("runtime upgrade");
    });
  });
}

tui::ActionResult tuiRuntimeCurrent(tui::Ctx) {
  lockfile::ProjectLock pl = lockfile::loadProjectLockPackages(".");
  // A lock file that cannot be read or lists no packages gets the same card as no file at all.
  if (!pl.packages || pl.packages->empty()) {
    tui::ActionResult r;
    r.Title = "What's pinned";
    r.Body = "There is no tessarin.lock here yet.";
    r.ErrText = "Nothing installed in this app project";
    r.Code = "KQ-RT-NOLOCK";
    r.Hint = "tessarin install runtime";
    r.Goto = "install";
    return r;
  }
  // Read once: the packages that decided there is a lock are the ones summed up.
  tui::ActionResult base;
  base.Title = "What's pinned";
  base.OK = true;
  return summaryOf(pl, ".", "Pinned", std::move(base));
}

}  // namespace uicmd
