// Setting a directory up as an app project: writes .tessarin/config.yaml with every
// project setting commented out at its default. It never writes through a link, never
// overwrites a backup, and stays out of the home directory, whose ~/.tessarin/config.yaml
// holds the user's own settings. The init command and the MCP init tool share it.
#include "workspace/init_project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "auth/manager.h"
#include "config/config.h"
#include "config/paths.h"
#include "lib/coded.h"
#include "localserver/defaults.h"
#include "theme/theme.h"
#include "ui/blocks.h"
#include "ui/redact.h"
#include "workspace/env_info.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

// Wraps system call failures from the write path under one user-facing code. The text shown as
// detail goes through ui::SafeErr, while the original error stays attached as the cause.
lib::Error initWriteError(const lib::Error& err) {
  return lib::NewUserError("KQ-CFG-005", "Could not write the project config.")
      .WithDetail(ui::SafeErr(err))
      .WithHint("Check that you can write to the directory, or pass --project-dir.")
      .WithCause(err);
}

lib::Error symlinkRefusal(const std::string& path) {
  auto e = lib::NewUserError("KQ-CFG-007", config::tildePath(path) + " is a symlink; tessarin init won't write through it.")
               .WithDetail("Writing there would change whatever the link points to, not this app's config.")
               .WithHint("Replace the link with a regular file or directory, or run init in another directory.");
  e.Class = lib::ErrorClass::Usage;
  return e;
}

// A default-constructed lib::Error means no error and tests false, which lets callers write "if
// (lib::Error e = ...) return e;".
lib::Error refuseSymlink(const std::string& path) { return config::isSymlink(path) ? symlinkRefusal(path) : lib::Error{}; }

// The error number is a parameter so that callers can save errno before a clean-up call such as
// close() changes it.
std::string Errno(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// The template written whole through a temporary file in .tessarin, which is opened
// without following a link, so a link put in its place after the checks is refused too.
lib::Error writeProjectConfig(initResult& r, bool exists) {
  // The caller must have set r.path and r.project_type. The directories come from the path:
  // "/w/app/.tessarin/config.yaml" gives dot_dir "/w/app/.tessarin" and project "/w/app".
  fs::path settings(r.path);
  std::string dot_dir = settings.parent_path().string();
  std::string project = settings.parent_path().parent_path().string();
  // The directory is checked before the backup is made, because a backup beside the settings file
  // would otherwise land wherever a linked .tessarin points.
  if (lib::Error e = refuseSymlink(dot_dir)) return e;
  if (exists) {
    if (lib::Error e = refuseSymlink(r.path)) return e;
    // The backup comes before any change to the settings file, and a failed backup ends the run
    // with the old file untouched.
    auto b = config::writeBackup(r.path);
    if (!b) return b.error();
    r.backup = *b;
  }
  int pfd = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return initWriteError(lib::Err(Errno("open " + project, errno)));
  // EEXIST is accepted because .tessarin may already be there. It does not prove that the name is
  // a directory; the openat below settles that.
  if (::mkdirat(pfd, ".tessarin", 0755) != 0 && errno != EEXIST) {
    int e = errno;
    ::close(pfd);
    return initWriteError(lib::Err(Errno("mkdir " + dot_dir, e)));
  }
  // From here on the file calls are relative to dfd, so renaming or replacing .tessarin by path
  // cannot redirect them to another directory.
  int dfd = ::openat(pfd, ".tessarin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int open_errno = errno;
  ::close(pfd);
  if (dfd < 0) {
    // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported as ENOTDIR instead of
    // ELOOP, hence the second look at the path to choose the right message.
    if (open_errno == ELOOP || config::isSymlink(dot_dir)) return symlinkRefusal(dot_dir);
    return initWriteError(lib::Err(Errno("open " + dot_dir, open_errno)));
  }
  std::random_device rd;
  std::string tmp = fmt::format(".config.yaml.tmp-{:08x}{:08x}", rd(), rd());
  // O_EXCL turns a name collision into an error instead of reusing someone else's file. Mode 0600
  // keeps the unfinished file private until its content is complete.
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ::close(dfd);
    return initWriteError(lib::Err(Errno("create " + dot_dir + "/" + tmp, e)));
  }
  std::string text = projectConfigTemplate(r.project_type);
  std::string_view rest = text;
  // Holds the first error number, 0 while all is well. Each later step runs only if it is still 0,
  // except close(), which must run either way to release the descriptor.
  int failed = 0;
  // write() may accept only part of the text: if 1500 of 2000 bytes go out, the next round sends
  // the remaining 500. An interrupted call is retried, and a return of 0 counts as EIO so the loop
  // cannot spin forever.
  while (!rest.empty() && !failed) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed = n < 0 ? errno : EIO;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // fchmod sets the final mode exactly, since the umask applies only at creation.
  if (!failed && ::fchmod(fd, 0644) != 0) failed = errno;
  // The data is flushed before the rename, so that a crash does not leave config.yaml naming a
  // file whose content never reached the disk.
  if (!failed && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && !failed) failed = errno;
  // The rename swaps the name in one step, so readers see either the old file or the whole new
  // one. It replaces the name itself and does not follow a link there.
  if (!failed && ::renameat(dfd, tmp.c_str(), dfd, "config.yaml") != 0) failed = errno;
  if (failed) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    ::close(dfd);
    return initWriteError(lib::Err(Errno("write " + r.path, failed)));
  }
  (void)::fsync(dfd);
  ::close(dfd);
  return {};
}

}  // namespace

bool loggedIn() { return auth::NewTokenManagerWithDefaults().HasValidOrRefreshableSession(); }


std::string appTypeLabel(const std::string& project_type) {
  if (project_type == "ios") return "iOS app";
  if (project_type == "android") return "Android app";
  if (project_type == "flutter") return "Flutter app";
  if (project_type == "multi") return "multi-platform app";
  // Reached for "none" and for any type not listed above.
  return "no iOS, Android or Flutter app found";
}

std::string projectConfigTemplate(const std::string& project_type) {
  std::string palettes;
  for (const auto& n : theme::Names()) palettes += (palettes.empty() ? "" : ", ") + n;
  const std::vector<std::string> lines = {
      "# Tessarin project config, written by `tessarin init`.",
      "#",
      "# Commit it: it sets defaults for everyone working on this app. Every key is",
      "# optional and shown at its default; uncomment a line to change it. A flag or",
      "# an environment variable still wins. See what is in effect with",
      "# `tessarin config show`.",
      "#",
      "# Detected app: " + appTypeLabel(project_type),
      "",
      "# Mock data: tessarin mock start, mock record, mock replay",
      "# mock:",
      "#   scenario: baseline        # tessarin mock list-scenarios",
      "#   vendor: whoop             # whoop or garmin",
      "#   host: 127.0.0.1",
      "#   port: 8787                # WebSocket; SSE uses port+1, UDP port+2",
      "",
      "# Local platform: tessarin local",
      "# local:",
      "#   host: 127.0.0.1",
      "#   port: 8083",
      "#   domain: " + std::string(localserver::kDefaultDomain) + "   # used with --https",
      "",
      "# ZXI export receiver: tessarin receiver",
      "# receiver:",
      "#   host: 0.0.0.0             # every network interface",
      "#   port: 8787",
      "#   out: exports              # default: print payloads to stdout",
      "",
      "# How the CLI looks in this project",
      "# ui:",
      fmt::format("#   {:<26}# {}", "theme: tide", palettes),
      "#   mode: auto                # auto, light or dark",
      "#   motion: on                # on or reduced",
      "",
      "# Which org, tenant, project and app cloud commands act on by default",
      "# platform:",
      "#   org: org_...",
      "#   tenant: ten_...",
      "#   project: prj_...",
      "#   app: app_...",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Resolves links even if the last component does not exist yet, by resolving its parent and
// appending the name. If /tmp links to /private/tmp, a missing "/tmp/.tessarin" becomes
// "/private/tmp/.tessarin". When the parent fails too, the path is only tidied as text.
std::string resolveDir(const std::string& dir) {
  auto real = [](const std::string& p) -> std::optional<std::string> {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
    return std::string(buf);
  };
  if (auto r = real(dir)) return *r;
  fs::path p(dir);
  if (auto r = real(p.parent_path().string())) return (fs::path(*r) / p.filename()).string();
  return p.lexically_normal().string();
}

bool isUserConfig(const std::string& settings_path) {
  std::string user = config::UserConfigPath();
  if (user.empty()) return false;
  // The parent directories are compared, not the files, so this works before either config.yaml
  // exists. A project whose .tessarin links to the user's settings directory also matches.
  return resolveDir(fs::path(settings_path).parent_path().string()) == resolveDir(fs::path(user).parent_path().string());
}

lib::Error initProject(const std::string& dir_in, bool force, bool signed_in, initResult& out) {
  out = {};
  std::string dir = dir_in.empty() ? "." : dir_in;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (!ec) dir = abs.lexically_normal().string();
  // Normalising can leave a trailing slash: "/w/app/." becomes "/w/app/", then "/w/app" here. The
  // size test keeps the root "/" intact.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return lib::NewUserError("KQ-CFG-005", "There is no directory at " + config::tildePath(dir) + ".")
        .WithHint("tessarin init --project-dir <your app directory>");
  }
  std::string settings = dir + "/.tessarin/config.yaml";
  // Must stay ahead of writeProjectConfig, since force would otherwise replace the user's own
  // settings.
  if (isUserConfig(settings)) {
    auto e = lib::NewUserError("KQ-CFG-006", "Run tessarin init inside your app's folder, not your home directory.")
                 .WithDetail("~/.tessarin/config.yaml holds your personal settings, not a project's, so init leaves it "
                             "alone.")
                 .WithHint("cd into your app, then run init again, or pass --project-dir <your app directory>.");
    e.Class = lib::ErrorClass::Usage;
    return e;
  }
  out.path = settings;
  out.project_type = detectProjectType(dir);
  // lstat also counts a dangling link as existing. Without force such a link is left alone; with
  // force writeProjectConfig refuses it.
  bool exists = ::lstat(settings.c_str(), &st) == 0;
  if (!exists || force) {
    if (lib::Error e = writeProjectConfig(out, exists)) return e;
    out.created = true;
  }
  out.next.push_back({"tessarin mock start", "stream mock wearable data to build against"});
  out.next.push_back({"tessarin doctor --examples", "connection snippets for your app"});
  if (!signed_in) out.next.push_back({"tessarin login", "sign in; installing the runtime needs an account"});
  if (::lstat((dir + "/tessarin.lock").c_str(), &st) != 0)
    out.next.push_back({"tessarin install runtime", "add the runtime to your app and pin it in tessarin.lock"});
  else
    out.next.push_back({"tessarin sync", "restore the runtime tessarin.lock pins"});
  return {};
}

lib::json::Value initResultJSON(const initResult& r) {
  lib::json::Value v = lib::json::Value::object();
  v["created"] = r.created;
  v["path"] = r.path;
  v["project_type"] = r.project_type;
  // The key is present only when a file was replaced, so its absence tells a first creation from a
  // rewrite.
  if (!r.backup.empty()) v["backup"] = r.backup;
  lib::json::Value next = lib::json::Value::array();
  for (const auto& s : r.next) {
    lib::json::Value o = lib::json::Value::object();
    o["command"] = s.command;
    o["why"] = s.why;
    next.push_back(std::move(o));
  }
  v["next"] = std::move(next);
  return v;
}

ui::Doc initDoc(const initResult& r) {
  std::string label = appTypeLabel(r.project_type);
  std::string shown = config::relOrPath(r.path);
  ui::Doc doc;
  // Backup is tested before created because a forced rewrite sets both; the other order would
  // report it as a new file.
  if (!r.backup.empty()) {
    doc.Add(ui::Status{.level = ui::Level::OK,
                       .state = "Rewrote " + shown,
                       .detail = label + " · old file kept as " + std::filesystem::path(r.backup).filename().string()});
  } else if (r.created) {
    doc.Add(ui::Status{.level = ui::Level::OK,
                       .state = "Created " + shown,
                       .detail = label + " · every setting starts at its default"});
  } else {
    doc.Add(ui::Status{.level = ui::Level::Info, .state = "Already set up", .detail = shown + " exists · --force rewrites it"});
  }
  if (r.project_type == "none") {
    doc.Add(ui::Para{.text = "No app found here (Package.swift, build.gradle or pubspec.yaml). Run init in your app's "
                             "directory, or keep going if the app comes later.",
                     .muted = true,
                     .max_width = 80});
  }
  ui::TryList next{.title = "Next"};
  for (const auto& s : r.next) next.items.push_back({s.command, s.why});
  doc.Add(std::move(next));
  return doc;
}

}  // namespace workspace
