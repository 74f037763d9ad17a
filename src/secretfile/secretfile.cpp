#include "secretfile/secretfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/log.h"

namespace secretfile {

std::string SysError::Message() const {
  std::string s = std::strerror(code_);
  // "Permission denied" -> "permission denied"; keep acronyms such as "I/O error".
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

lib::Error Errno(int err) { return SysError(err); }

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own failure.
  lib::Error Close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return Errno(errno);
    return {};
  }

 private:
  int fd_;
};

}  // namespace

lib::Error RestrictOpenFile(int fd, std::string_view path) {
  auto fail = [&](lib::Error cause) { return lib::WrapWith(fmt::format("set acl on {}", path), cause); };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(lib::Err("not a regular file"));
  uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return fail(lib::Err(fmt::format("owned by uid {}, not by the current user (uid {})", st.st_uid, me)));
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return fail(Errno(errno));
  return {};
}

lib::Result<std::string> ReadPrivate(const std::string& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return lib::Fail(Errno(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return lib::Fail(Errno(errno));
  if (!S_ISREG(st.st_mode)) return lib::Fail(lib::Err("not a regular file"));
  uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return lib::Fail(lib::Err(fmt::format("owned by uid {}, not by the current user (uid {})", st.st_uid, me)));
  }
  if ((st.st_mode & 077) != 0) {
    // Someone else may have read it already; from now on nobody else can.
    if (::fchmod(fd.get(), 0600) != 0) {
      return lib::Fail(lib::WrapWith("group or others may read it and it cannot be made owner-only", Errno(errno)));
    }
    lib::Logf("warning: {} was open to group or others (mode {:04o}); it is owner-only now", path, st.st_mode & 07777);
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return lib::Fail(lib::Err(fmt::format("file is larger than {} bytes", max_bytes)));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::Fail(Errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (out.size() > max_bytes) return lib::Fail(lib::Err(fmt::format("file is larger than {} bytes", max_bytes)));
  }
  return out;
}

lib::Error Restrict(const std::string& path) {
  if (path.empty()) return {};
  // O_NONBLOCK: a FIFO planted in place of the file must not hang the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return lib::WrapWith("set acl on " + path, Errno(errno));
  return RestrictOpenFile(fd.get(), path);
}

lib::Error TightenDir(const std::string& dir) {
  if (dir.empty()) return {};
  // Opened without following a link, and the mode changed on what was opened: a name
  // swapped meanwhile cannot turn the chmod onto another directory.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & 077) == 0) return {};
  if (::fchmod(fd.get(), (st.st_mode & 07700) | 0700) != 0) {
    return lib::WrapWith(fmt::format("{} is open to group or others and cannot be made owner-only", dir), Errno(errno));
  }
  lib::Logf("warning: {} was open to group or others (mode {:04o}); it is owner-only now", dir, st.st_mode & 07777);
  return {};
}

lib::Result<std::vector<std::string>> MkdirAllPrivate(const std::string& dir) {
  std::vector<std::string> created;
  if (dir.empty()) return created;
  // Nearly always there already: one look instead of a mkdir per level.
  if (struct stat st; ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return created;
  // Every prefix that ends before a '/', then the whole path.
  std::vector<std::string> prefixes;
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/' && dir[i - 1] != '/') prefixes.push_back(dir.substr(0, i));
  }
  prefixes.push_back(dir);
  for (const std::string& p : prefixes) {
    if (::mkdir(p.c_str(), 0700) == 0) {
      created.push_back(p);
      continue;
    }
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return lib::Fail(lib::WrapWith("mkdir " + p, Errno(err)));
  }
  return created;
}

namespace {

// The reason alone: the temporary file's name means nothing to the caller.
lib::Error WriteFailure(const std::string& path, const lib::Error& err) {
  lib::Error reason = err;
  while (reason.Cause()) reason = reason.Cause();
  return lib::WrapWith("write " + path, reason);
}

constexpr lib::AtomicWriteOptions kPrivate{.mode = 0600, .exact_mode = true};

}  // namespace

lib::Error WritePrivate(const std::string& path, std::string_view data) { return WriteAtomicPrivate(path, data); }

lib::Error WriteAtomicPrivate(const std::string& path, std::string_view data) {
  // A new file renamed into place: a link at path is replaced, not followed, and a
  // process that holds the old file open never sees the new data.
  if (lib::Error err = lib::WriteFileAtomic(path, data, kPrivate)) return WriteFailure(path, err);
  return {};
}

lib::Result<bool> CreateExclusivePrivate(const std::string& path, std::string_view data) {
  lib::AtomicWriteOptions once = kPrivate;
  once.replace = false;
  lib::Error err = lib::WriteFileAtomic(path, data, once);
  if (err.Matches(lib::ErrFileExists())) return false;
  if (err) return lib::Fail(WriteFailure(path, err));
  return true;
}

}  // namespace secretfile
