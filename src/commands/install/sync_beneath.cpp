// Directories made and removed beneath a project by descriptor: a link committed at
// tessarin/ or below must not send writes or deletions anywhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/install/sync.h"
#include <string>
#include <vector>

namespace installcmd {
using namespace cli;

namespace {

lib::Error ErrnoAt(const std::string& what, int e) { return lib::Err(what + ": " + std::strerror(e)); }

}  // namespace

lib::Result<int> mkdirBeneath(const std::string& root, const std::string& rel, mode_t mode) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lib::Fail(ErrnoAt("open " + root, errno));
  std::string walked = root;
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string seg = rel.substr(start, end - start);
    start = end + 1;
    if (seg.empty()) continue;
    walked += "/" + seg;
    if (seg == "." || seg == "..") {
      ::close(fd);
      return lib::Fail(lib::Err("refusing path part " + seg + " in " + walked));
    }
    if (::mkdirat(fd, seg.c_str(), mode) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(fd);
      return lib::Fail(ErrnoAt("mkdir " + walked, e));
    }
    int next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (next < 0) {
      if (e == ELOOP || e == ENOTDIR)
        return lib::Fail(lib::Err("refusing to write through a symbolic link or file: " + walked));
      return lib::Fail(ErrnoAt("open " + walked, e));
    }
    fd = next;
  }
  return fd;
}

lib::Error removeTreeAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return ErrnoAt("stat " + name, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return ErrnoAt("remove " + name, errno);
    return {};
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoAt("open " + name, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return ErrnoAt("open " + name, e);
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  lib::Error err;
  for (const auto& n : names) {
    if (lib::Error e = removeTreeAt(::dirfd(d), n)) {
      err = lib::WrapWith(name, e);
      break;
    }
  }
  ::closedir(d);
  if (err) return err;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return ErrnoAt("remove " + name, errno);
  return {};
}

}  // namespace installcmd
