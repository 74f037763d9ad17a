/*
 * Reads settings files up to a size limit and writes them with their parent directories in place.
 * Reading sorts the library's result into missing, failed or text. Writing stops if a directory
 * cannot be made, before the library's atomic write is reached.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "lib/files.h"

namespace config::files {
namespace {

// 4 × 1,048,576 = 4,194,304 bytes.
constexpr size_t kMaxSettingsBytes = 4 << 20;

// mkdir -p, new directories 0700.
lib::Error MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return lib::Err(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  // Parents are made first. The recursion ends at an existing directory, at the empty parent of a
  // relative path, or at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (lib::Error e = MakeDirs(dir.parent_path())) return e;
  }
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return lib::WrapWith("mkdir " + dir.string(), Errno(errno));
  }
  return {};
}

}  // namespace

lib::Error Errno(int err) {
  std::string s = std::strerror(err);
  // A second capital marks an abbreviation, which keeps its case; "No such file" becomes "no such
  // file".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return lib::Err(s);
}

ReadOutcome ReadFile(const std::string& path) {
  ReadOutcome out;
  lib::FileText f = lib::ReadRegularFile(path, kMaxSettingsBytes);
  if (f.missing()) {
    out.missing = true;
  } else if (f.error) {
    out.error = std::move(f.error);
  } else {
    out.text = std::move(f.text);
  }
  return out;
}

lib::Error WriteFileAtomic(const std::string& path, const std::string& text) {
  if (lib::Error e = MakeDirs(std::filesystem::path(path).parent_path())) return e;
  return lib::WriteFileAtomic(path, text, {.mode = 0600, .exact_mode = true});
}

}  // namespace config::files
