#include "guard/rules_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "guard/rules.h"

namespace guard {

namespace {

// The link's own text, as the person wrote it with ln -s.
std::string LinkText(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

lib::FileText Refused(std::string message) {
  lib::FileText out;
  out.opened = true;  // something stands at the path: never a file that is missing
  out.code = ELOOP;
  out.error = lib::Err(std::move(message));
  return out;
}

// Where a link the guard follows leads, or the refusal.
struct Followed {
  std::string target;
  std::string refusal;
};

Followed Follow(const std::string& path) {
  const std::string shown = LinkText(path);
  const std::string fix = "replace the link with the rules file itself, or point it at a regular file of yours (ln -sf "
                          "<file> " + path + ")";
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    if (errno == ENOENT) return {"", "a symbolic link to " + shown + ", which does not exist: " + fix};
    return {"", "a symbolic link to " + shown + ", which cannot be resolved (" + lib::ErrnoText(errno) + "): " + fix};
  }
  std::string target(real);
  std::free(real);
  struct stat st {};
  // realpath left no link on the way, so lstat sees the file itself.
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {"", "a symbolic link to " + shown + ", which is not a regular file: " + fix};
  }
  if (st.st_uid != ::geteuid()) {
    return {"", "a symbolic link to " + shown + ", which belongs to another user: " + fix};
  }
  return {target, ""};
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::string PersonalRulesPath(const std::string& home) { return home + "/.tessarin/guard/rules.yaml"; }

lib::FileText ReadRulesFile(const std::string& path, std::size_t max_bytes, bool follow_link) {
  if (!IsLink(path)) {
    lib::FileText read = lib::ReadRegularFile(path, max_bytes, /*no_links=*/true);
    // Replaced by a link between the two looks: refused below like any other link.
    if (!read.error || read.code != ELOOP) return read;
  }
  if (!follow_link) {
    return Refused("a symbolic link, which the guard does not follow for this file: replace the link with the file "
                   "itself");
  }
  Followed f = Follow(path);
  if (!f.refusal.empty()) return Refused(std::move(f.refusal));
  return lib::ReadRegularFile(f.target, max_bytes, /*no_links=*/true);
}

std::string LinkedRulesTarget(const std::string& path) {
  if (!IsLink(path)) return {};
  return Follow(path).target;
}

std::string PersonalRulesTarget(const std::string& home) { return LinkedRulesTarget(PersonalRulesPath(home)); }

bool IsPersonalRulesPath(std::string_view path) { return path.ends_with("/.tessarin/guard/rules.yaml"); }

bool ReachesFile(std::string_view path, const std::string& file) {
  if (path.empty() || file.empty()) return false;
  if (path.find_first_of("*?[") != std::string_view::npos) return GlobCovers(path, file, false);
  if (path == file || path == "/") return true;
  std::string_view base = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
  return file.size() > base.size() && file[base.size()] == '/' && std::string_view(file).starts_with(base);
}

}  // namespace guard
