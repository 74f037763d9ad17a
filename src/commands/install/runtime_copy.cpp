// Copying a local runtime build into the vendor tree and checking it against the
// build's SHA256SUMS. The destination is reached by descriptor only, so a link left in
// the vendor tree is replaced rather than written through.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "commands/install/sync.h"
#include "lib/text.h"

namespace installcmd {
using namespace cli;

namespace {

namespace fs = std::filesystem;

// The number comes in as an argument, so a caller can save errno, close its descriptors (which may
// overwrite errno) and still report the first failure.
lib::Error ErrnoErr(const std::string& what, int e) { return lib::Err(what + ": " + std::strerror(e)); }

lib::Error WriteAll(int fd, const char* p, std::size_t n) {
  // A write may take fewer bytes than offered, so pointer and remainder move on by what was taken:
  // of 65536 bytes with 40000 written, 25536 go round again.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno and would keep the loop turning for ever, so it is
    // reported as EIO.
    if (w <= 0) return lib::Err(std::strerror(w < 0 ? errno : EIO));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// The names in a directory, sorted by byte value.
lib::Result<std::vector<std::string>> ListSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return lib::Fail(ErrnoErr("open " + dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. Only errno tells the two apart, so it has
  // to be zero before the loop starts.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return lib::Fail(ErrnoErr("read " + dir, e));
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the link's place, taken from the directory that will hold the link, stays
// inside root (both absolute and clean).
bool LinkStaysInside(const std::string& root, const std::string& link_dir, const std::string& text) {
  // The comparison works on path text alone, so a link may be checked before its target has been
  // copied. With root /p/rt and link_dir /p/rt/lib, "../a.so" becomes /p/rt/a.so, relative "a.so",
  // and is accepted; "../../x" becomes /p/x, relative "../x", and is refused.
  fs::path place = fs::path(text).is_absolute() ? fs::path(text) : fs::path(link_dir) / text;
  std::string rel = place.lexically_normal().lexically_relative(fs::path(root).lexically_normal()).string();
  // An empty result means no relative path could be formed, which counts as outside.
  if (rel.empty()) return false;
  // The slash in the prefix matters: an entry named "..data" inside root is still accepted.
  return rel != ".." && !rel.starts_with("../");
}

// lstat picks the branch: a link is recreated, a directory is merged and walked recursively, and
// the rest goes to copyFileAt. root_abs stays the same through the recursion while target_abs
// grows with each level. parent_fd remains the caller's to close.
lib::Error CopyEntry(const std::string& src, int parent_fd, const std::string& name, const std::string& target_abs,
                     const std::string& root_abs) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return ErrnoErr("lstat " + src, errno);
  if (S_ISLNK(st.st_mode)) {
    // Some file systems report size 0 for a link, so the buffer has 256 bytes to spare. readlink
    // adds no terminator; the resize below cuts the text to the returned length.
    std::string text(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
    ssize_t n = ::readlink(src.c_str(), text.data(), text.size());
    if (n < 0) return ErrnoErr("readlink " + src, errno);
    text.resize(static_cast<std::size_t>(n));
    // Checked before the removal below, so a refused link leaves the existing destination entry in
    // place.
    if (!LinkStaysInside(root_abs, fs::path(target_abs).parent_path().string(), text))
      return lib::Err(
          fmt::format("refusing symlink {} -> {}: target escapes destination", lib::Quote(src), lib::Quote(text)));
    // symlinkat fails on an occupied name, so the name is cleared first; a missing entry counts as
    // success there.
    if (lib::Error e = removeTreeAt(parent_fd, name)) return e;
    if (::symlinkat(text.c_str(), parent_fd, name.c_str()) != 0) return ErrnoErr("symlink " + target_abs, errno);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    // EEXIST is accepted so that a copy can merge into an existing directory, which then keeps its
    // own mode.
    if (::mkdirat(parent_fd, name.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
      return ErrnoErr("mkdir " + target_abs, errno);
    // The name may have existed already, so this open decides what it is: a link or a plain file
    // fails here instead of being entered.
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoErr("open " + target_abs, errno);
    auto names = ListSorted(src);
    lib::Error err = names ? lib::Error{} : names.error();
    if (names) {
      for (const auto& n : *names) {
        err = CopyEntry(src + "/" + n, fd, n, target_abs + "/" + n, root_abs);
        // The loop is left by break, not return, so that fd is closed on the failure path too.
        if (err) break;
      }
    }
    ::close(fd);
    return err;
  }
  return copyFileAt(src, parent_fd, name);
}

}  // namespace

// The source is opened and checked before the destination is touched, so an unreadable or
// unsuitable source leaves the old entry standing.
lib::Error copyFileAt(const std::string& src, int dest_fd, const std::string& name) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
  // check could refuse it.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return ErrnoErr("open " + src, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return ErrnoErr("stat " + src, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return lib::Err("read " + src + ": not a regular file");
  }
  // Whatever stands at the name (a link above all) goes first; the new file is then
  // created exclusively, so nothing is written through an entry put there meanwhile.
  if (::unlinkat(dest_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    int e = errno;
    ::close(in);
    return ErrnoErr("remove " + name, e);
  }
  int out = ::openat(dest_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return ErrnoErr("create " + name, e);
  }
  char buf[65536];
  lib::Error err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoErr("read " + src, errno);
      break;
    }
    if (n == 0) break;
    if ((err = WriteAll(out, buf, static_cast<std::size_t>(n)))) break;
  }
  // The mode given at creation is cut by the umask, fchmod's is not: with umask 022 and a 0775
  // source, the file starts as 0644 and ends as 0775.
  if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = ErrnoErr("chmod " + name, errno);
  ::close(in);
  // close can be the first call to report a failed write, so its result counts unless an earlier
  // error is already held.
  if (::close(out) != 0 && !err) err = ErrnoErr("close " + name, errno);
  return err;
}

// dest_abs serves as both target and root, so links at every depth are measured against the top of
// the copied tree.
lib::Error copyTreeInto(const std::string& src, int dest_fd, const std::string& dest_name, const std::string& dest_abs) {
  return CopyEntry(src, dest_fd, dest_name, dest_abs, dest_abs);
}

// Stops at the first bad line, missing file or mismatch. Files the list does not name are not
// looked at, and an empty list gives 0.
lib::Result<int> verifySHA256SUMS(const std::string& sums_path, const std::string& dir) {
  std::ifstream in(sums_path, std::ios::binary);
  // A failed stream open need not set errno, hence the fallback to ENOENT.
  if (!in) return lib::Fail(ErrnoErr("open " + sums_path, errno ? errno : ENOENT));
  constexpr std::size_t kMaxLine = 64 * 1024;
  int count = 0;
  std::string raw;
  while (std::getline(in, raw)) {
    if (raw.size() > kMaxLine) return lib::Fail(lib::Err("read " + sums_path + ": line too long"));
    std::string line(lib::TrimSpace(raw));
    if (line.empty()) continue;
    // The first double space splits the line, and further spaces before the name are trimmed, so a
    // gap of three works too.
    auto gap = line.find("  ");
    if (gap == std::string::npos) return lib::Fail(lib::Err(fmt::format("malformed SHA256SUMS line: {}", lib::Quote(line))));
    std::string want = lib::AsciiLower(lib::TrimSpace(std::string_view(line).substr(0, gap)));
    std::string name(lib::TrimSpace(std::string_view(line).substr(gap + 2)));
    if (name.starts_with("./")) name = name.substr(2);
    // The list only names files of the build; a name climbing out of it is not hashed.
    std::string clean = fs::path(name).lexically_normal().string();
    // The cleaned form serves only this test: "a/../../x" becomes "../x" and is refused, while
    // "a/../x" becomes "x" and passes. Hashing uses the name as written.
    if (clean == ".." || clean.starts_with("../") || fs::path(name).is_absolute() || name.find('\0') != std::string::npos)
      return lib::Fail(lib::Err(fmt::format("hash {}: path escapes the directory", name)));
    auto got = lockfile::fileSHA256(dir + "/" + name);
    if (!got) return lib::Fail(lib::Wrap(fmt::format("hash {}: {}", name, got.error().Message()), got.error()));
    if (*got != want)
      return lib::Fail(lib::Err(fmt::format("checksum mismatch for {}: expected {}, got {}", name, want.substr(0, 12),
                                            got->substr(0, 12))));
    ++count;
  }
  // getline ends the loop at end of file and on a read error alike; without this check a list cut
  // short would pass with a smaller count.
  if (in.bad()) return lib::Fail(lib::Err("read " + sums_path + ": read failed"));
  return count;
}

}  // namespace installcmd
