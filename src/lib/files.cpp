#include "lib/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "lib/queue.h"

namespace lib {

std::string ErrnoText(int code) {
  std::string s = std::strerror(code);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

FileText ReadRegularFile(const std::string& path, std::size_t max_bytes, bool no_links) {
  FileText out;
  auto fail = [&out](int code) {
    out.code = code;
    out.error = lib::Err(ErrnoText(code));
    return std::move(out);
  };
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer that never comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (no_links ? O_NOFOLLOW : 0));
  if (fd < 0) {
    int code = errno;
    if (code == ELOOP && no_links) {
      out.code = code;
      out.opened = true;  // something is there: not a missing file
      out.error = lib::Err("a symbolic link");
      return out;
    }
    return fail(code);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  out.opened = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    out.error = lib::Err("not a regular file");
    return out;
  }
  auto too_large = [&out, max_bytes] {
    out.text.clear();
    out.error = lib::Err(fmt::format("file is larger than {} bytes", max_bytes));
    return std::move(out);
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  // Read straight into the text, with room for what fstat gave and a byte more (the
  // file may grow while it is read): a copy through a buffer would double the work
  // for a large file. The room past what was read is never looked at.
  const auto room = [](std::string& text, std::size_t size) {
    text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  };
  std::size_t have = 0;
  room(out.text, static_cast<std::size_t>(st.st_size) + 1);
  for (;;) {
    if (have == out.text.size()) room(out.text, have + std::max<std::size_t>(have / 2, 16384));
    ssize_t n = ::read(fd, out.text.data() + have, out.text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.text.clear();
      return fail(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > max_bytes) return too_large();
  }
  out.text.resize(have);
  return out;
}

namespace {

// A name beside target that nobody else uses: the file name, ".tmp-" and twelve random
// hex digits.
std::string TemporaryName(const std::string& target) {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the random source, the process id and a counter are unique enough: the
    // file is created exclusively, and a taken name only means another try.
    static std::atomic<unsigned> counter{0};
    unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + counter.fetch_add(1);
    std::memcpy(bytes, &v, sizeof v);
  }
  return fmt::format("{}.tmp-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", target, bytes[0], bytes[1], bytes[2], bytes[3],
                     bytes[4], bytes[5]);
}

lib::Error SysErr(std::string_view what, const std::string& path, int code) {
  return lib::WrapWith(fmt::format("{} {}", what, path), lib::Err(ErrnoText(code)));
}

// Puts tmp in place of path only when path does not exist: rename without replacing
// where the file system offers it, else a hard link, which fails on a taken name too.
int RenameNoReplace(const std::string& tmp, const std::string& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(tmp.c_str(), path.c_str()) != 0) return -1;
  ::unlink(tmp.c_str());
  return 0;
}

}  // namespace

WriteCall& FileWriteCall() {
  static WriteCall call = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
  return call;
}

lib::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = FileWriteCall()(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lib::Err(ErrnoText(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ScopedFileWriteCall::ScopedFileWriteCall(WriteCall call) : saved_(std::move(FileWriteCall())) {
  FileWriteCall() = std::move(call);
}

ScopedFileWriteCall::~ScopedFileWriteCall() { FileWriteCall() = std::move(saved_); }

const lib::Error& ErrFileExists() {
  static const lib::Error e = lib::Err(ErrnoText(EEXIST));
  return e;
}

namespace {

// The regular file that a link at path leads to (path itself when it is no link).
lib::Result<std::string> LinkTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::string shown;
  char buf[4096];
  if (ssize_t n = ::readlink(path.c_str(), buf, sizeof buf); n > 0) shown.assign(buf, static_cast<std::size_t>(n));
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    const int code = errno;
    if (code == ENOENT) return lib::Fail(lib::Err(path + " is a symbolic link to " + shown + ", which does not exist"));
    return lib::Fail(SysErr("resolve", path, code));
  }
  std::string target(real);
  std::free(real);
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return lib::Fail(lib::Err(path + " is a symbolic link to " + shown + ", which is not a regular file"));
  }
  return target;
}

}  // namespace

lib::Error WriteFileAtomic(const std::string& given, std::string_view data, const AtomicWriteOptions& options) {
  std::string followed;
  if (options.through_link && !options.refuse_link) {
    auto target = LinkTarget(given);
    if (!target) return target.error();
    followed = std::move(*target);
  }
  const std::string& path = followed.empty() ? given : followed;
  auto refuses = [&] {
    struct stat st;
    return options.refuse_link && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  if (refuses()) return SysErr("open", path, ELOOP);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = TemporaryName(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) return SysErr("create", tmp, errno);
  }
  if (fd < 0) return SysErr("create", tmp, EEXIST);
  auto fail = [&](std::string_view what, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return SysErr(what, tmp, code);
  };
  if (options.exact_mode && ::fchmod(fd, options.mode) != 0) return fail("chmod", errno);
  const WriteCall& write_call = FileWriteCall();
  while (!data.empty()) {
    ssize_t n = write_call(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A write that takes nothing would repeat for ever.
    if (n == 0) return fail("write", EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail("close", errno);
  std::unique_lock<std::mutex> commit;
  if (options.commit_lock != nullptr) {
    commit = std::unique_lock(*options.commit_lock);
    // Checked again under the lock: a link may have been planted while the data was
    // being written.
    if (refuses()) {
      ::unlink(tmp.c_str());
      return SysErr("open", path, ELOOP);
    }
  }
  if (options.replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  } else if (RenameNoReplace(tmp, path) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    if (code == EEXIST) return lib::WrapWith("rename " + tmp, ErrFileExists());
    return SysErr("rename", tmp, code);
  }
  if (commit.owns_lock()) commit.unlock();
  // The rename is durable only once the directory is on disk too. File systems that
  // cannot sync a directory say so with EINVAL; the file itself is safe by now.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int rc = ::fsync(dfd);
    const int code = errno;
    ::close(dfd);
    if (rc != 0 && code == EIO) return SysErr("sync", dir, code);
  }
  return {};
}

Result<std::function<void()>> LockExclusive(std::stop_token stop, const std::string& path,
                                            const std::function<void()>& on_wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Err(fmt::format("lock {}: {}", path, std::strerror(errno))));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Err(fmt::format("lock {}: not a regular file", path)));
  }
  bool told = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int e = errno;
      ::close(fd);
      return Fail(Err(fmt::format("lock {}: {}", path, std::strerror(e))));
    }
    if (!told && on_wait) on_wait();
    told = true;
    for (int i = 0; i < 5; ++i) {
      if (stop.stop_requested()) {
        ::close(fd);
        return Fail(Cancelled());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return std::function<void()>([fd] {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

std::string ReadBounded(int fd, std::size_t limit) {
  std::string in;
  char buf[64 * 1024];
  while (in.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), limit + 1 - in.size()));
  }
  return in;
}

}  // namespace lib
