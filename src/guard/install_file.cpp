// Replacing an agent's settings file: a dated backup of the old bytes that never
// overwrites an earlier one, then the new bytes through a synced temporary file renamed
// over the name, so that an agent's hook reading the file meanwhile sees the old file or
// the new one, never a part.
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>

#include "guard/install.h"
#include "lib/files.h"
#include "secretfile/secretfile.h"

namespace guard {

namespace {

std::string Stamp(const lib::Time& t) {
  lib::CivilTime c = t.Civil();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Writes the old bytes to the first free backup name; never replaces or follows
// anything already there.
lib::Result<std::string> WriteBackup(const std::string& path, std::string_view old_content, mode_t mode) {
  const std::string base = path + ".bak-" + Stamp(BackupClock()());
  const lib::AtomicWriteOptions once{.mode = mode, .exact_mode = true, .replace = false};
  for (int n = 1; n < 1000; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    lib::Error e = lib::WriteFileAtomic(name, old_content, once);
    if (!e) return name;
    if (!e.Matches(lib::ErrFileExists())) return lib::Fail(e);
  }
  return lib::Fail(lib::Err("every backup name of " + base + " is taken"));
}

std::string DirOfPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

NowFunc& BackupClock() {
  static NowFunc clock = [] {
    return lib::LocalTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  };
  return clock;
}

lib::Result<std::string> ReplaceFileBackup(const std::string& path, std::string_view old_content,
                                           std::string_view new_content) {
  mode_t mode = 0600;
  std::string backup;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    auto b = WriteBackup(path, old_content, mode);
    if (!b) return lib::Fail(lib::WrapWith("back up " + path, b.error()));
    backup = *b;
  }
  const std::string dir = DirOfPath(path);
  if (auto made = secretfile::MkdirAllPrivate(dir); !made) return lib::Fail(made.error());

  // A settings file linked in from a dotfiles folder stays a link: its target is
  // replaced, atomically in its own directory.
  if (lib::Error e = lib::WriteFileAtomic(path, new_content, {.mode = mode, .exact_mode = true, .through_link = true})) {
    return lib::Fail(e);
  }
  return backup;
}

lib::Result<std::string> ReplaceFile(const std::string& path, std::string_view old_content,
                                     std::string_view new_content) {
  auto backup = ReplaceFileBackup(path, old_content, new_content);
  if (!backup) return lib::Fail(backup.error());
  if (backup->empty()) return std::string();
  return fmt::format("backed up {} to {}\n", path, *backup);
}

}  // namespace guard
