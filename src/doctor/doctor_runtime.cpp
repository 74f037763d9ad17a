// The doctor's runtime section: every file the lock file pins is hashed again and
// compared, the core runtime's native libraries are checked for their symbol groups,
// and with --online the registry is asked for a newer release. Lock files and sums
// files come from the project, so their paths and names are outside input: nothing
// they name is opened outside the package directory or through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "auth/manager.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "config/paths.h"
#include "doctor/doctor.h"
#include "lib/files.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "lockfile/lockfile.h"
#include "proc/proc.h"
#include "registry/registry.h"
#include "ui/redact.h"
#include "update/install_method.h"
#include "update/manifest.h"
#include "workspace/env_info.h"

namespace doctor {

namespace {

// 16 MiB for a whole sums file and 64 KiB for one line. Both bound the work done on a file that
// belongs to the project.
constexpr std::size_t kMaxSumsBytes = 16u << 20;
constexpr std::size_t kMaxSumsLine = 64u << 10;

// The update-check cache's newer release, under the same silences as the update notice.
std::optional<std::string> CachedUpdate() {
  auto env = config::EnvLookup();
  // Only the exact value "1" silences the check here, whereas any non-empty CI value does so on
  // the next line.
  if (env("TESSARIN_NO_UPDATE_CHECK").value_or("") == "1") return std::nullopt;
  if (!env("CI").value_or("").empty()) return std::nullopt;
  if (agentenv::Detect([&](std::string_view n) { return env(n); }).on) return std::nullopt;
  auto cached = update::ReadCache(update::CachePath(), config::UpdateManifestURL("latest"));
  if (!cached || !cached->manifest) return std::nullopt;
  // CompareVersions is true when its second argument is the newer version, so a cache that holds
  // the running version or an older one yields nothing.
  if (!update::CompareVersions(buildinfo::Get().version, cached->manifest->Version)) return std::nullopt;
  return cached->manifest->Version;
}

// Prefers the package manager's own command when the executable was installed by one, and falls
// back to the built-in updater if the executable or the command is unknown.
std::string UpgradeAdvice() {
  if (auto exe = proc::ExecutableLookup()()) {
    update::InstallMethod m = update::DetectInstallMethod(*exe, "linux");
    if (m.managed && !m.upgrade_command.empty()) return m.upgrade_command;
  }
  return "tessarin update";
}

// Empty parts are kept: "a/" gives "a" and "", and an empty path gives one empty part. Callers
// that want them gone must drop them, as localArtifactPath does.
std::vector<std::string> SplitSlash(std::string_view p) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The comparison includes equality so that the part after a trailing slash is still produced.
  // After the last part start is size + 1, which ends the loop.
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    parts.emplace_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Works on the text of the path and resolves no links: "/srv/app/../x/" becomes "/srv/x". A lone
// "/" is kept, and the input comes back unchanged if it cannot be made absolute.
std::string AbsClean(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

// Follows links, and any failure of stat, including a lack of permission, counts as not existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Digests are compared without regard to letter case or surrounding blanks, since the pinned value
// is text from the lock file.
bool SameHex(std::string_view a, std::string_view b) {
  return lib::AsciiLower(lib::TrimSpace(a)) == lib::AsciiLower(lib::TrimSpace(b));
}

struct corePackage {
  const char* name;
  const char* variant;
};
// The empty variant marks the package that has no variant in its name. collectDoctorRuntime shows
// it as "legacy", and variantInstallCommand turns that back into an install command without
// --variant.
constexpr corePackage kCorePackages[] = {{"tessarin-core-runtime-edge", "edge"},
                                         {"tessarin-core-runtime-stable", "stable"},
                                         {"tessarin-core-runtime-lab", "lab"},
                                         {"tessarin-core-runtime", ""}};

// Files of one package checked against its pins.
void CheckPackageFiles(const std::string& pkg_dir, const std::string& name, const lockfile::PackageLock& lock,
                       doctorRuntimePackage& out) {
  const bool core = isCoreRuntimePackage(name);
  for (const auto& [platform, artifacts] : lock.artifacts) {
    for (const auto& a : artifacts) {
      // Backslashes become slashes and one leading slash is dropped before the path is examined,
      // so a pin written "\lib\a.so" is treated as "lib/a.so". The reports use this form too.
      std::string norm = a.path;
      std::replace(norm.begin(), norm.end(), '\\', '/');
      if (norm.starts_with('/')) norm.erase(0, 1);
      out.files.checked++;
      std::string rel = localArtifactPath(norm);
      // A pin that names no place inside the package directory (or a package whose
      // name names no directory) cannot match anything that is installed.
      if (rel.empty() || pkg_dir.empty()) {
        out.files.modified.push_back(norm);
        continue;
      }
      // Missing is decided before the digests are compared, because such an outcome has no digest
      // and would otherwise be listed as modified.
      hashOutcome h = hashBeneath(pkg_dir, rel);
      if (h.kind == hashOutcome::kMissing) {
        out.files.missing.push_back(norm);
        continue;
      }
      if (h.kind == hashOutcome::kLink || !SameHex(h.sha256, a.sha256)) {
        out.files.modified.push_back(norm);
        continue;
      }
      // Symbols are inspected only in core runtime packages, and only for files whose digest has
      // just matched. A damaged library is thus reported once, as modified.
      if (!core) continue;
      if (auto sym = inspectRuntimeLibrary(coreRuntimeVariant(name), platform, norm, pkg_dir + "/" + rel))
        out.symbols.push_back(*sym);
    }
  }
}

// The default release lookup behind lookupLatest. The stop token is passed to the client so that
// the caller's time limit can cut the request short.
lib::Result<LatestRelease> RegistryLatest(std::stop_token stop, const std::string& package, const std::string& channel) {
  std::string base = registry::DefaultConfig();
  if (base.ends_with('/')) base.pop_back();
  // The token manager is shared with the callback by value, so it lives as long as the client may
  // ask for a token.
  auto tm = std::make_shared<auth::TokenManager>(auth::DefaultConfig(), std::chrono::seconds(30));
  registry::Client client(base, [tm](std::stop_token s) { return tm->GetValidAccessToken(s); });
  auto m = client.GetLatest(stop, package, channel, "");
  if (!m) return lib::Fail(m.error());
  LatestRelease r;
  r.version = m->PackageVersion;
  if (m->Compat) r.abi_version = lib::Trim(m->Compat->ABIVersion);
  return r;
}

}  // namespace

// The match is exact, so a longer name that merely begins like a core package is not one.
bool isCoreRuntimePackage(const std::string& name) {
  for (const auto& c : kCorePackages)
    if (name == c.name) return true;
  return false;
}

// An empty result means either the core package without a variant or a package that is not core.
// Callers that care must ask isCoreRuntimePackage first.
std::string coreRuntimeVariant(const std::string& name) {
  for (const auto& c : kCorePackages)
    if (name == c.name) return c.variant;
  return "";
}

// Reduces a slash-separated path to one that stays below its directory, or returns an empty string
// if it cannot. "a/./b/../c" becomes "a/c", while "../x", "/etc/x" and "a/.." are all refused.
std::string localArtifactPath(const std::string& path) {
  if (path.empty() || path.starts_with('/') || path.find('\0') != std::string::npos) return "";
  std::vector<std::string> kept;
  for (auto& part : SplitSlash(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to remove would climb out of the directory, so the whole path is
      // refused instead of being cut back to its root.
      if (kept.empty()) return "";
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return "";
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  return out;
}

// Opens rel one component at a time, each relative to the directory opened just before, so a link
// in any component is refused and not followed. The directory itself is opened normally. Callers
// pass a path already reduced by localArtifactPath, since ".." is not filtered here.
hashOutcome hashBeneath(const std::string& dir, const std::string& rel) {
  hashOutcome out;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  auto parts = SplitSlash(rel);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Each intermediate component must be a directory. The last one is opened without blocking, as
    // opening a FIFO for reading would otherwise wait for a writer.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    int next = ::openat(fd, parts[i].c_str(), flags);
    if (next < 0) {
      struct stat st {};
      // The error code alone does not tell a link apart reliably when a directory was demanded, so
      // the entry is examined without following it. Links are reported as modified, not as
      // missing.
      if (::fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        out.kind = hashOutcome::kLink;
      ::close(fd);
      return out;
    }
    ::close(fd);
    fd = next;
  }
  struct stat st {};
  // The type is checked on the open descriptor, so the file examined is the one that gets hashed,
  // even if the path is replaced in the meantime.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // Opened without blocking so that a FIFO could not hold the doctor up; reading is
  // ordinary from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A file that opens but cannot be read to the end has no digest and is counted as missing.
  auto digest = lockfile::fdSHA256(fd, "read");
  out.sha256 = digest ? *digest : std::string();
  ::close(fd);
  out.kind = out.sha256.empty() ? hashOutcome::kMissing : hashOutcome::kOK;
  return out;
}

// An explicit project wins unless it is blank. After it comes the root of the loaded settings
// file, so "/srv/app/.tessarin/config.yaml" gives "/srv/app", and finally the current directory.
std::string resolveDoctorProjectFrom(const std::string& project, const std::string& loaded) {
  if (!lib::TrimSpace(project).empty()) return project;
  if (!loaded.empty()) {
    // The settings file is <root>/.tessarin/config.yaml.
    return std::filesystem::path(loaded).parent_path().parent_path().string();
  }
  return ".";
}

// Checks each listed file below dir. Problems with the sums file itself (unreadable, a line too
// long, a line without the separator) fail the whole check, while problems with a listed file are
// only collected in the result.
lib::Result<sumsCheck> checkSHA256SUMS(const std::string& sums_path, const std::string& dir) {
  lib::FileText f = lib::ReadRegularFile(sums_path, kMaxSumsBytes);
  if (f.error) return lib::Fail(lib::WrapWith("read " + sums_path, f.error));
  sumsCheck out;
  std::string_view text = f.text;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view raw = text.substr(pos, eol - pos);
    pos = eol + 1;
    // The limit applies to the raw line, before trimming, so a long run of blanks counts as well.
    if (raw.size() > kMaxSumsLine) return lib::Fail(lib::Err("read " + sums_path + ": line too long"));
    std::string line = lib::Trim(raw);
    if (line.empty()) continue;
    // The digest and the name are separated by two spaces. The search takes the first pair, so
    // further double spaces stay part of the name.
    auto sep = line.find("  ");
    if (sep == std::string::npos) return lib::Fail(lib::Err("malformed SHA256SUMS line: " + lib::Quote(line)));
    std::string want = lib::AsciiLower(lib::TrimSpace(std::string_view(line).substr(0, sep)));
    std::string name = lib::Trim(std::string_view(line).substr(sep + 2));
    if (name.starts_with("./")) name.erase(0, 2);
    out.checked++;
    std::string rel = localArtifactPath(name);
    // A name that leads outside the directory is listed as modified and nothing is opened for it.
    // It still counts as checked.
    if (rel.empty()) {
      out.modified.push_back(name);
      continue;
    }
    hashOutcome h = hashBeneath(dir, rel);
    if (h.kind == hashOutcome::kMissing) out.missing.push_back(name);
    else if (h.kind == hashOutcome::kLink || h.sha256 != want) out.modified.push_back(name);
  }
  return out;
}

// The ABI change is worked out separately from the version comparison. runtimeLines looks at it
// only when an update is available.
doctorLatest decideLatest(const std::string& current, const std::string& current_abi, const std::string& latest,
                          const std::string& latest_abi) {
  doctorLatest d;
  d.version = latest;
  d.abi_version = latest_abi;
  d.update_available = update::CompareVersions(current, latest);
  auto major = [](const std::string& v) {
    std::string t = lib::Trim(v);
    return t.substr(0, t.find('.'));
  };
  std::string a = major(current_abi), b = major(latest_abi);
  // Only the part before the first dot counts: 2.4 to 2.5 is compatible, 2.4 to 3.0 is breaking.
  // An ABI missing on either side is not taken as a break.
  d.abi_breaking = !a.empty() && !b.empty() && a != b;
  return d;
}

// Runs the lookup on the calling thread while a second thread watches the clock and requests a
// stop at the limit. Failures are returned as text in the error field, so one package cannot abort
// the report. The stop is only a request: the call lasts until the lookup returns.
doctorLatest lookupLatest(bool signed_in, const doctorRuntimePackage& p) {
  doctorLatest d;
  if (!signed_in) {
    d.error = "not signed in";
    return d;
  }
  std::string channel = lib::Trim(p.channel).empty() ? "latest" : lib::Trim(p.channel);
  const DoctorSeams& seams = doctorSeams();
  // A registry that does not answer costs this package its limit, not the HTTP
  // client's own 30 seconds.
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false, timed_out = false;
  std::jthread timer([&](std::stop_token) {
    std::unique_lock lk(mu);
    // The wait ends early once done is set, and the predicate also covers a lookup that finished
    // before the timer began to wait. A false result therefore means that the limit passed first.
    if (!cv.wait_for(lk, seams.latest_limit, [&] { return done; })) {
      timed_out = true;
      stop.request_stop();
    }
  });
  auto r = seams.latest_lookup ? seams.latest_lookup(stop.get_token(), p.name, channel)
                               : lib::Result<LatestRelease>(lib::Fail(lib::Err("no registry lookup")));
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  // The timer thread writes timed_out, so it must have ended before the flag is read below.
  timer.join();
  if (!r) {
    // timed_out matters only for a failed lookup; an answer that arrives in spite of the stop
    // request is used. Whole seconds are shortened, so 5000 reads "5s" and 1500 reads "1500ms".
    const auto ms = seams.latest_limit.count();
    d.error = !timed_out      ? ui::SafeErr(r.error())
              : ms % 1000 == 0 ? fmt::format("registry did not answer within {}s", ms / 1000)
                               : fmt::format("registry did not answer within {}ms", ms);
    return d;
  }
  return decideLatest(p.version, p.abi_version, r->version, r->abi_version);
}

// Gathers the facts that runtimeLines later puts into words. A lock file takes precedence, and the
// sums file of a local build is looked at only when there is none.
doctorRuntime collectDoctorRuntime(const std::string& dir, bool online) {
  doctorRuntime r;
  r.project = AbsClean(dir);
  r.online = online;
  r.project_type = workspace::detectProjectType(r.project);
  if (r.project_type == "none") r.outside_project = !config::FindProjectRoot(r.project).has_value();

  std::string lock_path = r.project + "/tessarin.lock";
  struct stat st {};
  // Only ENOENT counts as absent. With any other error, such as denied permission, the lock file
  // is treated as present, so that loading it reports the real problem instead of advice to
  // install.
  bool lock_exists = ::stat(lock_path.c_str(), &st) == 0 || errno != ENOENT;
  if (lock_exists) {
    r.lockfile = lock_path;
    r.lockfile_found = true;
    auto packages = lockfile::loadLockfilePackages(lock_path);
    if (!packages) {
      r.error = ui::SafeErr(packages.error());
      return r;
    }
    const std::string vendor = r.project + "/tessarin/vendor";
    // The session is looked up once for all packages, and not at all when offline.
    bool signed_in = online && doctorSeams().session && doctorSeams().session();
    for (const auto& [name, lock] : *packages) {  // a std::map: ascending name order
      doctorRuntimePackage p;
      p.name = name;
      p.version = lock.resolved_version;
      p.channel = lock.channel;
      p.abi_version = lock.abi_version;
      if (isCoreRuntimePackage(name)) p.variant = coreRuntimeVariant(name).empty() ? "legacy" : coreRuntimeVariant(name);
      CheckPackageFiles(lockfile::vendorDirForPackage(vendor, name), name, lock, p);
      // The version, ABI and channel must be set by now, because the lookup compares against them.
      // Packages are asked one after another, so the time limit applies to each in turn.
      if (online) p.latest = lookupLatest(signed_in, p);
      r.packages.push_back(std::move(p));
    }
    return r;
  }

  const std::string runtime_dir = r.project + "/tessarin/vendor/runtime";
  const std::string sums = runtime_dir + "/SHA256SUMS";
  if (Exists(sums)) {
    auto c = checkSHA256SUMS(sums, runtime_dir);
    if (!c) {
      r.error = ui::SafeErr(c.error());
    } else {
      // This stays unset when the sums file cannot be read. runtimeLines then shows the error and
      // skips the file lines.
      r.local_build = doctorFileCheck{c->checked, c->missing, c->modified};
    }
  }
  return r;
}

// Blank and "legacy" both mean no --variant option; "edge" gives "tessarin install runtime
// --variant edge".
std::string variantInstallCommand(const std::string& variant) {
  std::string v = lib::Trim(variant);
  if (v.empty() || v == "legacy") return "tessarin install runtime";
  return "tessarin install runtime --variant " + v;
}

// Missing and modified files give separate errors, so a package may have both. The ok line appears
// only when neither exists, and it carries no fix or error code.
std::vector<doctorRuntimeLine> fileCheckLines(const std::string& subject, const std::string& version,
                                              const std::string& reference, const std::string& fix, int count,
                                              const std::vector<std::string>& missing,
                                              const std::vector<std::string>& modified, const std::string& code) {
  std::vector<doctorRuntimeLine> out;
  // Trimming removes the space left by an empty version, as with the local build.
  std::string label = lib::Trim(subject + " " + version);
  auto files = [](std::size_t n) { return n == 1 ? std::string("1 file") : fmt::format("{} files", n); };
  if (!missing.empty()) {
    out.push_back({.level = "error", .text = fmt::format("{} · {} missing", label, files(missing.size())),
                   .id = "runtime.files", .subject = subject, .fix = fix, .error_code = code, .missing = missing});
  }
  if (!modified.empty()) {
    out.push_back({.level = "error", .text = fmt::format("{} · {} modified", label, files(modified.size())),
                   .id = "runtime.files", .subject = subject, .fix = fix, .error_code = code, .modified = modified});
  }
  if (out.empty()) {
    out.push_back({.level = "ok", .text = fmt::format("{} file(s) match the {}", count, reference),
                   .id = "runtime.files", .subject = subject});
  }
  return out;
}

// Turns the collected facts into lines that addLines sorts into rows, checks and notes. Each
// package yields its description first, then files, symbols and release, and the order here is the
// order shown.
std::vector<doctorRuntimeLine> runtimeLines(const doctorRuntime& r) {
  std::vector<doctorRuntimeLine> out;
  out.push_back({.level = "kv", .label = "App project", .text = r.project});
  if (!r.lockfile.empty()) out.push_back({.level = "kv", .label = "Lockfile", .text = r.lockfile});
  // If the lock file could not be loaded the package list is empty, so apart from the paths this
  // warning is all that is printed.
  if (!r.error.empty())
    out.push_back({.level = "warn", .text = r.error, .id = "runtime.lockfile", .subject = "tessarin.lock"});

  if (r.lockfile_found) {
    for (const auto& p : r.packages) {
      std::string details;
      if (!p.variant.empty()) details = p.variant + ", ";
      std::string channel = lib::Trim(p.channel);
      details += "channel " + (channel.empty() ? std::string("-") : channel);
      // A missing ABI is mentioned only for core packages, the ones that have a variant. A full
      // line reads "1.4.0 (edge, channel stable, ABI 2.4)".
      if (!p.abi_version.empty()) details += ", ABI " + p.abi_version;
      else if (!p.variant.empty()) details += ", ABI not recorded";
      out.push_back({.level = "kv", .label = p.name, .text = fmt::format("{} ({})", p.version, details)});

      auto files = fileCheckLines(p.name, p.version, "lockfile", "tessarin sync", p.files.checked, p.files.missing,
                                  p.files.modified, isCoreRuntimePackage(p.name) ? "KQ-RT-FILES" : "");
      out.insert(out.end(), files.begin(), files.end());

      int ok = 0, unreadable = 0, not_inspected = 0;
      // Symbol problems are held back until all libraries are seen, because the ok line may only
      // be written if there are none.
      std::vector<doctorRuntimeLine> problems;
      for (const auto& s : p.symbols) {
        if (s.status == "ok") ok++;
        else if (s.status == "unreadable") unreadable++;
        else if (s.status == "not_inspected") not_inspected++;
        else if (s.status == "missing_groups")
          problems.push_back({.level = "error",
                              .text = fmt::format("{}: missing {} - the app will fail to load these functions", s.path,
                                                  lib::Join(s.missing_groups, ", ")),
                              .id = "runtime.symbols", .subject = p.name, .fix = variantInstallCommand(p.variant),
                              .error_code = "KQ-RT-SYMBOLS"});
        else if (s.status == "unexpected_groups")
          problems.push_back(
              {.level = "warn",
               .text = fmt::format("{}: exports {}, which a {} build should not - the artifact looks like a different variant",
                                   s.path, lib::Join(s.unexpected_groups, ", "), p.variant),
               .id = "runtime.symbols", .subject = p.name, .fix = variantInstallCommand(p.variant)});
      }
      // Unreadable libraries and skipped archives do not suppress this line; they are reported
      // beside it, and the number covers only the libraries that passed.
      if (ok > 0 && problems.empty())
        out.push_back({.level = "ok", .text = fmt::format("ABI symbols ok ({} libraries)", ok), .id = "runtime.symbols",
                       .subject = p.name});
      out.insert(out.end(), problems.begin(), problems.end());
      if (unreadable > 0)
        out.push_back({.level = "warn",
                       .text = fmt::format("{} library file(s) could not be read for symbol inspection", unreadable),
                       .id = "runtime.symbols", .subject = p.name});
      if (not_inspected > 0)
        out.push_back({.level = "info", .text = fmt::format("{} static archive(s) not inspected", not_inspected)});

      // Without a result, the hint about --online is given only for an offline run.
      if (p.latest) {
        const doctorLatest& l = *p.latest;
        doctorRuntimeLine line{.id = "runtime.update", .subject = p.name};
        if (!l.error.empty()) {
          line.level = "warn";
          line.text = "latest release check failed: " + l.error;
        } else if (l.update_available && l.abi_breaking) {
          // The ABI warning takes the place of the plain update line, so a package gets one
          // release line at most.
          std::string cur = lib::Trim(p.abi_version);
          line.level = "warn";
          line.text = fmt::format("latest release {} changes ABI {} -> {}; app bindings must be rebuilt", l.version,
                                  cur.empty() ? "?" : cur, l.abi_version);
          line.fix = "tessarin runtime upgrade";
        } else if (l.update_available) {
          line.level = "warn";
          line.text = fmt::format("newer release {} available", l.version);
          line.fix = "tessarin runtime upgrade";
        } else {
          line.level = "ok";
          line.text = "up to date";
        }
        out.push_back(line);
      } else if (!r.online) {
        out.push_back({.level = "info", .text = "run with --online to check for newer releases"});
      }
    }
    return out;
  }

  // Reached only without a lock file. The advice to install one is withheld when an error was
  // recorded, since the sums file then exists but could not be checked.
  if (r.local_build) {
    out.push_back({.level = "info", .text = "local build (no lockfile); verifying SHA256SUMS"});
    auto files = fileCheckLines("local build", "", "SHA256SUMS", "tessarin runtime install --from <build dir>",
                                r.local_build->checked, r.local_build->missing, r.local_build->modified, "KQ-RT-FILES");
    out.insert(out.end(), files.begin(), files.end());
  } else if (r.error.empty()) {
    if (r.outside_project)
      out.push_back({.level = "info", .text = "Not in an app project · cd into your app, or run tessarin init"});
    else
      out.push_back({.level = "warn", .text = "no tessarin.lock in this app project", .id = "runtime.lockfile",
                     .subject = "tessarin.lock", .fix = "tessarin install runtime"});
  }
  return out;
}

// One set of hooks for the whole process, returned by reference so that tests can replace single
// entries. A change is visible to every later caller, so a replaced hook stays in place until it
// is set back.
DoctorSeams& doctorSeams() {
  static DoctorSeams s = [] {
    DoctorSeams d;
    d.session = [] { return auth::NewTokenManagerWithDefaults().HasValidOrRefreshableSession(); };
    d.cached_update = CachedUpdate;
    d.upgrade_advice = UpgradeAdvice;
    d.latest_lookup = RegistryLatest;
    return d;
  }();
  return s;
}

}  // namespace doctor
