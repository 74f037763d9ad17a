// tessarin runtime: what the lock file pins (current), the latest release of the same
// variant (upgrade, through install) and a local build copied into the vendor tree
// (install --from), which needs neither sign-in nor network and leaves the lock alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "cli/errors.h"
#include "cli/options.h"
#include "cli/render_error.h"
#include "commands/install/sync.h"
#include "config/paths.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "scenario/scenario.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/redact.h"
#include "ui/writer.h"

namespace installcmd {
using namespace cli;

namespace {

namespace fs = std::filesystem;

// Prints the pinned runtime as JSON or as a document. A lock that can't be read takes the failure
// path, with a status object alongside the error, so a script still learns that nothing is
// installed and which path was tried.
lib::Error runRuntimeCurrent() {
  lockfile::ProjectLockfile pl = lockfile::readProjectLockfile(runtimeOpts().current_project);
  if (!pl.lock) {
    lib::json::Value status = lib::json::Value::object();
    status["installed"] = false;
    status["lockfile"] = pl.path;
    // A file that is there but unreadable is a different problem from no file: the
    // detail says which, so nobody reinstalls over a lock that only needs mending.
    std::error_code ec;
    // symlink_status looks at the link itself, so a tessarin.lock that is a dangling link counts
    // as there and gets the "could not be read" wording. The error_code overload keeps a failed
    // lookup from throwing.
    bool exists = !pl.path.empty() && fs::exists(fs::symlink_status(pl.path, ec));
    std::string detail = exists ? fmt::format("tessarin.lock at {} could not be read: {}", pl.path,
                                              ui::SafeErr(pl.lock.error()))
                                : fmt::format("tessarin.lock not found at {}", pl.path);
    return failWithStatus(status, NewUserError("KQ-RT-NOLOCK", "No runtime installed in this app project.")
                                      .WithDetail(detail)
                                      .WithHint("tessarin install runtime")
                                      .WithCause(pl.lock.error()));
  }
  const lockfile::Lockfile& l = *pl.lock;
  // Trimmed because coreVariantOf compares whole strings: a stray newline after the package name
  // would otherwise lose the variant.
  std::string variant = coreVariantOf(lib::Trim(l.package));
  if (Opts().format == "json") {
    lib::json::Value v = lib::json::Value::object();
    v["installed"] = true;
    // Leaves empty values out, so a reader of the JSON must treat a missing key as "not recorded".
    // A lock without a channel gives an object with no "channel" key, not one holding "".
    auto put = [&v](const char* key, const std::string& s) {
      if (!s.empty()) v[key] = s;
    };
    put("package", l.package);
    put("variant", variant);
    put("version", l.resolved_version);
    put("channel", l.channel);
    put("abi_version", l.abi_version);
    put("lockfile", pl.path);
    if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
    return {};
  }
  return ui::renderDoc(runtimeCurrentDoc(l, variant, pl.path));
}

}  // namespace

// One instance for the whole process. newRuntimeCmd binds flags to the addresses of its fields and
// the run functions read them back later, so the object has to stay in one place for as long as
// the commands live; a function-local static does.
RuntimeOptions& runtimeOpts() {
  static RuntimeOptions o;
  return o;
}

// Exact match only, so callers trim first. An empty result means "no known variant" and is not an
// error: the JSON and the document drop the field, and runRuntimeUpgrade passes the empty string
// on to install.
std::string coreVariantOf(const std::string& package) {
  if (package == "tessarin-core-runtime-edge") return "edge";
  if (package == "tessarin-core-runtime-stable") return "stable";
  if (package == "tessarin-core-runtime-lab") return "lab";
  return {};
}

// Returns a reference to the stored function, so assigning to it changes what runRuntimeUpgrade
// runs. Until then it forwards the words to runInstallTargets.
InstallRunFunc& runtimeInstallRun() {
  static InstallRunFunc f = [](const std::vector<std::string>& words) { return runInstallTargets(words); };
  return f;
}

// Builds the document without printing it; runRuntimeCurrent renders it. Package, Version and
// Lockfile rows are there every time, the rest only when they have a value.
ui::Doc runtimeCurrentDoc(const lockfile::Lockfile& lock, const std::string& variant, const std::string& lock_path) {
  std::string detail;
  // The separator goes in only once detail has text, so an empty part leaves no stray dot: "lab"
  // and "latest" give "lab · latest", while no variant and "latest" give just "latest".
  for (const std::string& part : {variant, lock.channel})
    if (!part.empty()) detail += (detail.empty() ? "" : " · ") + part;
  ui::Doc doc;
  // The outer Trim removes the space left behind the package name when the version is blank.
  doc.Add(ui::Status{.level = ui::Level::OK, .state = lib::Trim(lock.package + " " + lib::Trim(lock.resolved_version)),
                     .detail = detail});
  ui::Section s;
  s.rows.push_back({.label = "Package", .value = lock.package});
  s.rows.push_back({.label = "Version", .value = lock.resolved_version, .strong = true});
  if (!variant.empty()) s.rows.push_back({.label = "Variant", .value = variant});
  if (!lock.channel.empty()) s.rows.push_back({.label = "Channel", .value = lock.channel});
  if (!lock.abi_version.empty()) s.rows.push_back({.label = "ABI", .value = lock.abi_version});
  s.rows.push_back({.label = "Lockfile", .value = config::relOrPath(lock_path), .path = true});
  doc.Add(std::move(s));
  return doc;
}

// Runs the ordinary runtime install with the shared install options set for an upgrade. A lock
// that is missing or unreadable doesn't stop it, unlike in runRuntimeCurrent: the variant is then
// empty.
lib::Error runRuntimeUpgrade() {
  lockfile::ProjectLockfile pl = lockfile::readProjectLockfile(runtimeOpts().upgrade_project);
  std::string variant = pl.lock ? coreVariantOf(lib::Trim(pl.lock->package)) : "";
  // Copied before the first change below, since installOpts() is shared state that the install
  // reads. Taking the copy any later would save the upgrade's own values.
  InstallOptions saved = installOpts();
  // Puts the options back on the way out, whether the install succeeds, fails or throws. The
  // destructor runs after the return expression has been evaluated, so the install still sees the
  // upgrade's values.
  struct Restore {
    InstallOptions v;
    ~Restore() { installOpts() = v; }
  } restore{saved};
  InstallOptions& o = installOpts();
  // A version or cache directory left over in the shared options would carry into this run, so
  // both are cleared and the channel is set outright.
  o.version.clear();
  o.channel = "latest";
  o.platform = runtimeOpts().upgrade_platform;
  o.project_dir = runtimeOpts().upgrade_project;
  o.cache_dir.clear();
  o.variant = variant;
  return runtimeInstallRun()({"runtime"});
}

// A negative matched means no checksum list was checked and gives the warning row; zero or more is
// the number of files that matched and gives the OK row.
ui::Doc runtimeInstalledDoc(const std::string& location, const std::vector<std::string>& copied, int matched) {
  std::string names;
  // Joins in the order given; directories arrive with a trailing slash, as in "SHA256SUMS, ios/".
  for (const auto& n : copied) names += (names.empty() ? "" : ", ") + n;
  ui::Doc doc;
  doc.Add(ui::Outcome{.level = ui::Level::OK, .state = "Runtime installed"});
  ui::Section s;
  s.rows.push_back({.label = "Location", .value = location});
  s.rows.push_back({.label = "Copied", .value = names});
  if (matched >= 0)
    s.rows.push_back({.label = "Integrity",
                      .value = fmt::format("{} file(s) match SHA256SUMS", matched),
                      .mark = ui::Level::OK,
                      .has_mark = true});
  else
    s.rows.push_back({.label = "Integrity",
                      .value = "not checked (no SHA256SUMS in --from)",
                      .mark = ui::Level::Warn,
                      .has_mark = true});
  doc.Add(std::move(s));
  return doc;
}

// Must run before anything is created or cleared in dest. It refuses when the two paths are equal
// or either contains the other, because runRuntimeInstall clears directories in dest before
// copying over them.
lib::Error checkFromOutsideDest(const std::string& from, const std::string& dest) {
  // Compared where the links lead: --from . copies the project into itself until the
  // names are too long, and a build inside the vendor directory is cleared before it is
  // read.
  std::error_code ec;
  // canonical needs the path to exist, which suits the source. The destination may not exist
  // before the first install, so it goes through weakly_canonical, which resolves the part that
  // exists and keeps the rest.
  fs::path real_from = fs::canonical(from, ec);
  if (ec) return lib::Err(fmt::format("invalid --from path: {}", ec.message()));
  fs::path real_dest = fs::weakly_canonical(dest, ec);
  if (ec) return lib::Err(fmt::format("invalid --project path: {}", ec.message()));
  // True when outer is a leading part of inner, or equal to it. Whole path components are
  // compared, not characters: /p/app holds /p/app/tessarin, but not /p/app2. For --from . in /p,
  // the destination /p/tessarin/vendor/runtime lies within /p and is refused.
  auto within = [](const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
  };
  if (within(real_dest, real_from) || within(real_from, real_dest)) {
    return lib::Err(fmt::format("refusing --from {}: it is, holds or lies inside the destination {}", from,
                                real_dest.string()));
  }
  return {};
}

// Order matters here: both paths are settled and checked first, then the vendor directory is made,
// then entries are copied, and the checksums are verified last, against the copies in the
// destination.
lib::Error runRuntimeInstall() {
  // Gives an absolute path without a trailing slash, so "/" + name can be appended. In /p, "."
  // becomes "/p/." and normalises to "/p/", then loses the slash; an empty value is treated as
  // ".". The root "/" is left alone by the size test.
  auto absolute = [](const std::string& raw, const char* flag) -> lib::Result<std::string> {
    std::error_code ec;
    fs::path p = fs::absolute(raw.empty() ? "." : raw, ec);
    if (ec) return lib::Fail(lib::Err(fmt::format("invalid {} path: {}", flag, ec.message())));
    // A std::string can hold a NUL, but c_str() calls such as stat stop at it and would look at a
    // shorter path than the one given.
    if (raw.find('\0') != std::string::npos) return lib::Fail(lib::Err(fmt::format("invalid {} path: NUL byte", flag)));
    std::string s = p.lexically_normal().string();
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  auto from = absolute(runtimeOpts().install_from, "--from");
  if (!from) return from.error();
  auto project = absolute(runtimeOpts().install_project, "--project");
  if (!project) return project.error();
  // stat follows links, so a link to a directory is accepted for --from and --project. Entries
  // inside --from are judged by lstat instead.
  auto is_dir = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (!is_dir(*from)) return lib::Err("artifacts directory not found or not a dir: " + *from);
  // Checked before mkdirBeneath, so a mistyped --project is reported and no vendor tree is made.
  if (!is_dir(*project)) return lib::Err("project directory not found or not a dir: " + *project);

  const std::string rel = "tessarin/vendor/runtime";
  const std::string dest = *project + "/" + rel;
  if (lib::Error e = checkFromOutsideDest(*from, dest)) return e;
  auto fd = mkdirBeneath(*project, rel, 0755);
  if (!fd) return lib::Wrap("create vendor dir: " + fd.error().Message(), fd.error());
  // Owns the directory descriptor that the copy and clear calls below work from, and closes it on
  // each of the many early returns.
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{*fd};

  // The listing is read in full before the first copy, and sorted because directory iteration has
  // no set order. Copies, errors and the "Copied" row then come out the same on each run.
  std::vector<std::string> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(*from, ec), end;
    // increment(ec) reports a failure through ec instead of throwing; the loop then ends and the
    // check below turns it into an error, so a half-read listing is not installed.
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path().filename().string());
    if (ec) return lib::Err("read --from: " + ec.message());
    std::sort(entries.begin(), entries.end());
  }
  std::vector<std::string> copied;
  for (const auto& name : entries) {
    std::string src = *from + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is not walked as a tree; it goes to
    // copyFileAt like a plain file.
    bool dir = ::lstat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (dir) {
      // The old tree goes first, so files that the new build no longer has don't linger among the
      // new ones. Only names present in --from are cleared; other entries in the vendor directory
      // stay.
      if (lib::Error e = removeTreeAt(*fd, name)) return lib::Wrap(fmt::format("clear {}: {}", name, e.Message()), e);
      if (lib::Error e = copyTreeInto(src, *fd, name, dest + "/" + name))
        return lib::Wrap(fmt::format("copy {}/: {}", name, e.Message()), e);
      copied.push_back(name + "/");
    } else {
      if (lib::Error e = copyFileAt(src, *fd, name)) return lib::Wrap(fmt::format("copy {}: {}", name, e.Message()), e);
      copied.push_back(name);
    }
  }
  if (copied.empty()) return lib::Err("no artifacts found in " + *from);

  // Stays at -1 when no check was made, which runtimeInstalledDoc shows as "not checked".
  int matched = -1;
  struct stat sums {};
  // Only this build's own list counts: one left by an earlier install describes other files.
  bool listed = std::find(copied.begin(), copied.end(), "SHA256SUMS") != copied.end();
  // The list must be a regular file in the destination; a link of that name is not followed and
  // leads to the warning.
  if (listed && ::fstatat(*fd, "SHA256SUMS", &sums, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sums.st_mode)) {
    auto n = verifySHA256SUMS(dest + "/SHA256SUMS", dest);
    if (!n) return lib::Wrap("checksum verification failed: " + n.error().Message(), n.error());
    matched = *n;
  } else if (ui::UI* u = ui::Current()) {
    u->Warn("  no SHA256SUMS in --from; installed without integrity check");
  }
  std::string location = fs::path(dest).lexically_relative(*project).string();
  if (location.empty()) location = dest;
  return ui::renderDoc(runtimeInstalledDoc(location, copied, matched));
}

// Builds the command tree. The run functions capture nothing and read their input through
// runtimeOpts(), so the flags have to be bound to that same object.
std::unique_ptr<lib::cmd::Command> newRuntimeCmd() {
  fillInstallRuns();
  auto root = std::make_unique<lib::cmd::Command>("runtime", "Manage the tessarin-core-runtime library");
  root->long_help =
      "Inspect, upgrade, or install the native tessarin-core-runtime library in a\nproject. The runtime is what your "
      "app's Tessarin SDK loads at launch.\n\nTo fetch the runtime from the registry the first time, use\ntessarin "
      "install runtime. The subcommands here work on a runtime that is\nalready pinned in tessarin.lock, or on a local "
      "build.";
  root->example =
      "  # Show which runtime this project is on\n  tessarin runtime current\n\n  # Move to the latest runtime for the "
      "same variant\n  tessarin runtime upgrade\n\n  # Install a runtime you built locally\n  tessarin runtime install "
      "--from ../tessarin-core-runtime/build/dist/core";
  RuntimeOptions& o = runtimeOpts();

  auto install = std::make_unique<lib::cmd::Command>("install", "Install runtime artifacts from a local build");
  install->long_help =
      "Copies pre-built tessarin-core-runtime artifacts from a local build\ndirectory into "
      "<project>/tessarin/vendor/runtime/, in the same layout that\ntessarin install runtime produces from the "
      "registry. Use it to test a runtime\nyou built yourself. No login or network needed.\n\n--from points at the "
      "build output, typically from make dist-core in the\ntessarin-core-runtime repository. Everything at the top "
      "level of that directory\nis copied as is.";
  install->example =
      "  # Install a local build into the current project\n  tessarin runtime install --from "
      "../tessarin-core-runtime/build/dist/core\n\n  # Install into another project\n  tessarin runtime install --from "
      "./build/dist/core --project ../my-flutter-app";
  install->args = lib::cmd::NoArgs();
  install->run = [](lib::cmd::Command& c, const lib::cmd::Args&) -> lib::Error {
    // Comes first, so a refused --json leaves the project untouched.
    if (lib::Error e = rejectJSON(c)) return e;
    return runRuntimeInstall();
  };
  // The annotation marks the flag as required, under the key cobra uses for this.
  // runRuntimeInstall has no such check of its own: an empty value there means the current
  // directory.
  install->LocalFlagsOwn()
      .String(&o.install_from, "from", "", "", "Directory of built runtime artifacts (required)")
      .annotations["cobra_annotation_bash_completion_one_required_flag"] = {"true"};
  install->LocalFlagsOwn().String(&o.install_project, "project", "", ".", "Project directory to install into");

  auto current = std::make_unique<lib::cmd::Command>("current", "Show the runtime pinned in tessarin.lock");
  current->long_help =
      "Prints the runtime package, variant and version recorded in the project's\ntessarin.lock. It makes no network "
      "call, so it is a quick way to answer \"what\nam I on?\".\n\nNeeds a project directory containing tessarin.lock "
      "(default: the current\ndirectory). Exits 1 with KQ-RT-NOLOCK when there is no lockfile yet. With\n--json it "
      "prints the same fields as an object.";
  current->example =
      "  # In a project with a runtime installed\n  tessarin runtime current\n\n  # Another project, as JSON\n  "
      "tessarin runtime current --project ../my-app --json";
  current->args = lib::cmd::NoArgs();
  current->run = [](lib::cmd::Command&, const lib::cmd::Args&) { return runRuntimeCurrent(); };
  // Each subcommand binds --project to a field of its own, so the three defaults and values don't
  // overwrite one another.
  current->LocalFlagsOwn().String(&o.current_project, "project", "", ".", "Project directory containing tessarin.lock");

  auto upgrade = std::make_unique<lib::cmd::Command>("upgrade", "Fetch the latest runtime for your variant");
  upgrade->long_help =
      "Reads the variant (edge, stable or lab) from tessarin.lock and runs\ntessarin install runtime against the "
      "latest release of that variant. A\nproject on lab stays on lab; a project on edge stays on edge. With no\nlockfile "
      "it installs without a variant, so the server picks one from your plan.\n\nNeeds: you are signed in and network "
      "access.";
  upgrade->example =
      "  # Upgrade the runtime in this app project\n  tessarin runtime upgrade\n\n  # Upgrade a project in another "
      "directory\n  tessarin runtime upgrade --project ../my-app\n\n  # Upgrade for one platform only\n  tessarin "
      "runtime upgrade --platform ios";
  upgrade->args = lib::cmd::NoArgs();
  upgrade->run = [](lib::cmd::Command&, const lib::cmd::Args&) { return runRuntimeUpgrade(); };
  upgrade->LocalFlagsOwn().String(&o.upgrade_project, "project", "", ".", "Project directory containing tessarin.lock");
  // Empty means all platforms. The value is handed to the install options as typed, with no check
  // on this side.
  upgrade->LocalFlagsOwn().String(&o.upgrade_platform, "platform", "", "",
                                  "Upgrade one platform only: ios or android (default: all platforms)");

  root->Add(std::move(install));
  root->Add(std::move(current));
  root->Add(std::move(upgrade));
  return root;
}

}  // namespace installcmd
