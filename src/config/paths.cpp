/*
 * Turns paths into the short forms shown to a user and copies a file aside before it is replaced.
 * The shortening functions take the home directory from config::HomeDir() and return their input
 * when there is none, while homeDir turns that same gap into a coded error. doctorRelPath ends in
 * tildePath when the base does not contain the path, and writeBackup relies on isSymlink and
 * tildePath to refuse a linked backup name. No state is kept here between calls, and only
 * writeBackup changes anything on disk.
 */
#include "config/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "config/config.h"
#include "lib/coded.h"
#include "lib/files.h"
#include "lib/text.h"

namespace config {

namespace {

namespace fs = std::filesystem;

// Lexical clean of a slash-separated path: repeated separators, "." and inner ".."
// resolved; leading ".." of a relative path kept; empty becomes ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    // Steps past the slash; after the last component i is p.size() + 1, which ends the loop.
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the name before it, but never another "..": "a/../../b" gives "../b". At
      // the root there is nothing to climb to, so "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

lib::Result<std::string> homeDir() {
  if (auto home = config::HomeDir()) return *home;
  return lib::Fail(lib::NewUserError("KQ-CFG-HOME", "Couldn't find your home directory.")
                       .WithDetail("The guard keeps its rules and log under your home directory.")
                       .WithHint("set HOME and retry"));
}

std::string tildePath(const std::string& path) {
  auto home = config::HomeDir();
  if (!home || home->empty() || path.empty()) return path;
  if (path == *home) return "~";
  // The added slash keeps sibling names apart: with home /home/al, /home/al/x becomes ~/x but
  // /home/alice/x stays whole.
  if (path.starts_with(*home + "/")) return "~" + path.substr(home->size());
  return path;
}

std::string doctorRelPath(const std::string& path, const std::string& base) {
  if (path.empty()) return path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  std::string a = ec ? path : abs.lexically_normal().string();
  if (!base.empty()) {
    std::filesystem::path b = std::filesystem::absolute(base, ec);
    if (!ec) {
      std::string rel = std::filesystem::path(a).lexically_relative(b.lexically_normal()).string();
      // Only ".." as a whole component counts as leaving base: from /w/p, /w/q/f gives "../q/f"
      // and is refused, while a file named "..x" directly in base is kept.
      if (!rel.empty() && rel != ".." && !rel.starts_with("../")) return rel;
    }
  }
  return tildePath(a);
}

std::string homeShorten(const std::string& text) {
  auto home = config::HomeDir();
  if (!home || home->empty()) return text;
  std::string needle = *home + "/";
  std::string out;
  std::size_t i = 0;
  while (true) {
    auto at = text.find(needle, i);
    if (at == std::string::npos) break;
    out += text.substr(i, at - i) + "~/";
    // Resumes after the matched prefix in the source text, so the "~/" just written is never
    // scanned again.
    i = at + needle.size();
  }
  return out + text.substr(i);
}

std::string relOrPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return cleanPath(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return std::string(path);
  // Both sides are cleaned first, so in /w/p the path /w/p//a/../b gives "b". For /w/q the result
  // climbs, and the caller gets its original spelling back, uncleaned.
  std::string rel = fs::path(cleanPath(path)).lexically_relative(fs::path(cleanPath(cwd.string()))).generic_string();
  if (rel.empty() || rel.starts_with("..")) return std::string(path);
  return rel;
}

bool isSymlink(const std::string& path) {
  // lstat looks at the link and not its target; a path that does not exist gives false.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

lib::Result<std::string> writeBackup(const std::string& path) {
  auto cfgError = [](const std::string& failure) {
    return lib::NewUserError("KQ-CFG-005", "Could not write the project config.")
        .WithDetail(failure)
        .WithHint("Check that you can write to the directory, or pass --project-dir.");
  };
  // O_NOFOLLOW makes the open fail if the last component is a link, and O_NONBLOCK keeps it from
  // hanging on a FIFO, which the regular-file check then turns away.
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return lib::Fail(cfgError(lib::ErrnoText(errno)));
  struct stat st{};
  mode_t mode = 0644;
  if (::fstat(in, &st) == 0) mode = st.st_mode & 07777;
  // st starts zeroed, so a failed fstat is refused here too.
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return lib::Fail(cfgError("not a regular file"));
  }
  std::string name;
  int out = -1;
  for (int i = 0; out < 0; ++i) {
    name = i == 0 ? path + ".bak" : fmt::format("{}.bak.{}", path, i);
    // An exclusive create reports a link as EEXIST, so without this check a linked name would be
    // passed over as merely taken instead of being reported.
    if (isSymlink(name)) {
      ::close(in);
      auto e = lib::NewUserError("KQ-CFG-007", tildePath(name) + " is a symlink; tessarin init won't write through it.")
                   .WithDetail("Writing there would change whatever the link points to, not this app's config.")
                   .WithHint("Replace the link with a regular file or directory, or run init in another directory.");
      e.Class = lib::ErrorClass::Usage;
      return lib::Fail(std::move(e));
    }
    // Created exclusively: a name that appears meanwhile is never overwritten.
    out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // EEXIST leaves out negative and the loop tries the next number; any other failure ends the
    // search. errno is saved because close may change it.
    if (out < 0 && errno != EEXIST) {
      int err = errno;
      ::close(in);
      return lib::Fail(cfgError(lib::ErrnoText(err)));
    }
    if (i > 10000) {
      ::close(in);
      return lib::Fail(cfgError("no free backup name"));
    }
  }
  lib::Error failed;
  // The creation mode passed the umask; the backup keeps exactly the old file's bits.
  if (::fchmod(out, mode) != 0) failed = lib::Err(lib::ErrnoText(errno));
  char buf[65536];
  // Skips the copy altogether when setting the mode has already failed.
  for (; !failed;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = lib::Err(lib::ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    if (lib::Error e = lib::WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      failed = e;
      break;
    }
  }
  ::close(in);
  // A write error may surface only at close, so it counts as a failure, but an earlier error is
  // the one reported.
  if (::close(out) != 0 && !failed) failed = lib::Err(lib::ErrnoText(errno));
  // Removes the incomplete copy, so a returned name always stands for a finished backup.
  if (failed) {
    ::unlink(name.c_str());
    return lib::Fail(cfgError(failed.Message()));
  }
  return name;
}

}  // namespace config
