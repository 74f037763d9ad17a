#include "secretfile/secretfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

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

lib::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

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

lib::Error Restrict(const std::string& path) {
  if (path.empty()) return {};
  // O_NONBLOCK: a FIFO planted in place of the file must not hang the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return lib::WrapWith("set acl on " + path, Errno(errno));
  return RestrictOpenFile(fd.get(), path);
}

lib::Result<std::vector<std::string>> MkdirAllPrivate(const std::string& dir) {
  std::vector<std::string> created;
  if (dir.empty()) return created;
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

lib::Error WritePrivate(const std::string& path, std::string_view data) {
  auto fail = [&](lib::Error cause) { return lib::WrapWith("write " + path, cause); };
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Errno(errno));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(Errno(errno));
  if (lib::Error e = WriteAll(fd.get(), data)) return fail(e);
  if (lib::Error e = fd.Close()) return fail(e);
  return {};
}

namespace {

// A new owner-only temporary file beside path; its name is written to tmp.
lib::Result<int> OpenTempBeside(const std::string& path, std::string& tmp) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  tmp = dir + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return lib::Fail(Errno(errno));
  return fd;
}

lib::Error SyncDir(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return Errno(errno);
  if (::fsync(d.get()) != 0 && errno != EINVAL) return Errno(errno);
  return {};
}

lib::Error WriteTemp(int raw, std::string_view data) {
  Fd fd(raw);
  if (lib::Error e = WriteAll(fd.get(), data)) return e;
  if (::fsync(fd.get()) != 0) return Errno(errno);
  return fd.Close();
}

}  // namespace

lib::Error WriteAtomicPrivate(const std::string& path, std::string_view data) {
  auto fail = [&](lib::Error cause) { return lib::WrapWith("write " + path, cause); };
  std::string tmp;
  auto fd = OpenTempBeside(path, tmp);
  if (!fd) return fail(fd.error());
  if (lib::Error e = WriteTemp(*fd, data)) {
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Errno(err));
  }
  (void)SyncDir(path);
  return {};
}

lib::Result<bool> CreateExclusivePrivate(const std::string& path, std::string_view data) {
  auto fail = [&](lib::Error cause) { return lib::Fail(lib::WrapWith("write " + path, cause)); };
  std::string tmp;
  auto fd = OpenTempBeside(path, tmp);
  if (!fd) return fail(fd.error());
  if (lib::Error e = WriteTemp(*fd, data)) {
    ::unlink(tmp.c_str());
    return fail(e);
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return fail(Errno(err));
  }
  (void)SyncDir(path);
  return true;
}

}  // namespace secretfile
