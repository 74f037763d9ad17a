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

namespace {

// One directory on the way down: its name in the one above, the identity of that one
// (checked when the walk climbs back through ".."), and the subdirectories still to go.
struct RemoveLevel {
  std::string name;
  dev_t parent_dev = 0;
  ino_t parent_ino = 0;
  std::vector<std::string> subdirs;
};

// Removes every entry of the directory fd but its subdirectories, which it returns.
lib::Result<std::vector<std::string>> ClearFiles(int fd, const std::string& where) {
  // A description of its own: a duplicate would share (and use up) fd's read position.
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return lib::Fail(ErrnoAt("open " + where, errno));
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    return lib::Fail(ErrnoAt("open " + where, e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return lib::Fail(ErrnoAt("read " + where, read_err));
  std::vector<std::string> subdirs;
  for (auto& n : names) {
    // An empty directory goes at once, without being opened and listed.
    if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) == 0) continue;
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return lib::Fail(ErrnoAt("stat " + n, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(std::move(n));
      continue;
    }
    if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) return lib::Fail(ErrnoAt("remove " + n, errno));
  }
  return subdirs;
}

}  // namespace

lib::Error removeTreeAt(int dirfd, const std::string& name) {
  // An empty directory goes in one call, anything but a directory in two.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  if (errno == ENOTDIR) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return ErrnoAt("remove " + name, errno);
    return {};
  }
  if (errno != ENOTEMPTY && errno != EEXIST) return ErrnoAt("remove " + name, errno);
  // A walk that holds one directory open at a time and climbs back through "..", so a
  // tree of any depth goes without running out of descriptors, stack or path length.
  struct stat top {};
  if (::fstat(dirfd, &top) != 0) return ErrnoAt("stat " + name, errno);
  int cur = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (cur < 0) return ErrnoAt("open " + name, errno);
  std::vector<RemoveLevel> path;
  auto first = ClearFiles(cur, name);
  if (!first) {
    ::close(cur);
    return first.error();
  }
  path.push_back({name, top.st_dev, top.st_ino, std::move(*first)});
  lib::Error err;
  while (!err && !path.empty()) {
    RemoveLevel& level = path.back();
    if (!level.subdirs.empty()) {
      std::string child = std::move(level.subdirs.back());
      level.subdirs.pop_back();
      struct stat here {};
      if (::fstat(cur, &here) != 0) {
        err = ErrnoAt("stat " + level.name, errno);
        break;
      }
      int next = ::openat(cur, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        if (errno == ENOENT) continue;
        if (errno == ENOTDIR || errno == ELOOP) {  // replaced meanwhile by something else
          if (::unlinkat(cur, child.c_str(), 0) != 0 && errno != ENOENT) err = ErrnoAt("remove " + child, errno);
          continue;
        }
        err = ErrnoAt("open " + child, errno);
        break;
      }
      auto subdirs = ClearFiles(next, child);
      ::close(cur);
      cur = next;
      if (!subdirs) {
        err = subdirs.error();
        break;
      }
      path.push_back({child, here.st_dev, here.st_ino, std::move(*subdirs)});
      continue;
    }
    // Empty now: climb to the directory above and remove this one from there.
    RemoveLevel done = std::move(level);
    path.pop_back();
    int up = path.empty() ? ::dup(dirfd) : ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) {
      err = ErrnoAt("open " + done.name + "/..", errno);
      break;
    }
    struct stat ust {};
    ::close(cur);
    cur = up;
    if (::fstat(cur, &ust) != 0 || ust.st_dev != done.parent_dev || ust.st_ino != done.parent_ino) {
      err = lib::Err("remove " + done.name + ": the directory above it was moved meanwhile");
      break;
    }
    if (::unlinkat(cur, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) err = ErrnoAt("remove " + done.name, errno);
  }
  ::close(cur);
  return err;
}

}  // namespace installcmd
