// Replacing an agent's settings file: a dated backup of the old bytes that never
// overwrites an earlier one, then the new bytes through a synced temporary file renamed
// over the name, so that an agent's hook reading the file meanwhile sees the old file or
// the new one, never a part.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "guard/install.h"
#include "lib/files.h"
#include "secretfile/secretfile.h"

namespace guard {

namespace {

lib::Error SysErr(const std::string& step, const std::string& path, int code) {
  return lib::Err(fmt::format("{} {}: {}", step, path, lib::ErrnoText(code)));
}

lib::Error WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = lib::FileWriteCall()(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lib::Err(lib::ErrnoText(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string Stamp(const lib::Time& t) {
  lib::CivilTime c = t.Civil();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Writes the old bytes to the first free backup name; never replaces or follows
// anything already there.
lib::Result<std::string> WriteBackup(const std::string& path, std::string_view old_content, mode_t mode) {
  const std::string base = path + ".bak-" + Stamp(BackupClock()());
  for (int n = 1; n < 1000; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return lib::Fail(SysErr("create", name, errno));
    lib::Error e;
    if (::fchmod(fd, mode) != 0) e = SysErr("chmod", name, errno);
    if (!e) e = WriteFully(fd, old_content);
    if (!e && ::fsync(fd) != 0) e = SysErr("sync", name, errno);
    if (::close(fd) != 0 && !e) e = SysErr("close", name, errno);
    if (e) {
      ::unlink(name.c_str());
      return lib::Fail(e);
    }
    return name;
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

  std::string tmp = dir + "/.settings-XXXXXX.json";
  int fd = ::mkstemps(tmp.data(), 5);
  if (fd < 0) return lib::Fail(SysErr("create", tmp, errno));
  lib::Error e;
  if (::fchmod(fd, mode) != 0) e = SysErr("chmod", tmp, errno);
  if (!e) {
    if (lib::Error w = WriteFully(fd, new_content)) e = lib::WrapWith("write " + tmp, w);
  }
  if (!e && ::fsync(fd) != 0) e = SysErr("sync", tmp, errno);
  if (::close(fd) != 0 && !e) e = SysErr("close", tmp, errno);
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = SysErr("rename", tmp, errno);
  if (e) {
    ::unlink(tmp.c_str());
    return lib::Fail(e);
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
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
