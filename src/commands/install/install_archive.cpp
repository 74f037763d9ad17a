// Unpacking downloaded archives into a package's vendor directory, and removing the
// files a reinstalled package no longer ships.
//
// Archives come from the network: names are checked before anything is written, links,
// devices and pipes are passed over, and every path is opened beneath the destination
// one component at a time without following links, so that a link planted in the vendor
// tree cannot send a write elsewhere. libarchive is loaded on first use.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "commands/install/install.h"
#include "commands/install/sync.h"
#include "lib/dynlib.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "registry/registry.h"

namespace installcmd {
using namespace cli;

namespace {

namespace fs = std::filesystem;

struct Archive {
  struct archive* (*read_new)();
  int (*support_filter_gzip)(struct archive*);
  int (*support_format_tar)(struct archive*);
  int (*support_format_zip_seekable)(struct archive*);
  int (*open_fd)(struct archive*, int, size_t);
  int (*next_header)(struct archive*, struct archive_entry**);
  la_ssize_t (*read_data)(struct archive*, void*, size_t);
  int (*read_free)(struct archive*);
  const char* (*error_string)(struct archive*);
  const char* (*entry_pathname)(struct archive_entry*);
  __LA_MODE_T (*entry_filetype)(struct archive_entry*);
  __LA_MODE_T (*entry_perm)(struct archive_entry*);
  const char* (*entry_hardlink)(struct archive_entry*);
};

lib::Result<const Archive*> LoadArchive() {
  static lib::DynLib lib({"libarchive.so.13"}, "libarchive13");
  static Archive api;
  static lib::Error err;
  static std::once_flag once;
  std::call_once(once, [] {
    for (lib::Error e : {lib.Resolve("archive_read_new", api.read_new),
                         lib.Resolve("archive_read_support_filter_gzip", api.support_filter_gzip),
                         lib.Resolve("archive_read_support_format_tar", api.support_format_tar),
                         lib.Resolve("archive_read_support_format_zip_seekable", api.support_format_zip_seekable),
                         lib.Resolve("archive_read_open_fd", api.open_fd),
                         lib.Resolve("archive_read_next_header", api.next_header),
                         lib.Resolve("archive_read_data", api.read_data),
                         lib.Resolve("archive_read_free", api.read_free),
                         lib.Resolve("archive_error_string", api.error_string),
                         lib.Resolve("archive_entry_pathname", api.entry_pathname),
                         lib.Resolve("archive_entry_filetype", api.entry_filetype),
                         lib.Resolve("archive_entry_perm", api.entry_perm),
                         lib.Resolve("archive_entry_hardlink", api.entry_hardlink)}) {
      if (e && !err) err = e;
    }
  });
  if (err) return lib::Fail(err);
  return &api;
}

constexpr std::size_t kMaxFiles = 100000;

bool IsZip(const std::string& path) { return lib::AsciiLower(path).ends_with(".zip"); }

// Forward-slash lexical clean: "." segments dropped, ".." resolved, leading ".." kept.
std::string CleanSlash(std::string_view p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string seg(p.substr(i, j - i));
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = abs ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

// The safe relative form of a locked path; empty when it names nothing inside.
std::string SafeRel(std::string_view raw) {
  std::string s(lib::TrimSpace(raw));
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.starts_with("/")) s.erase(0, 1);
  s = CleanSlash(s);
  if (s.empty() || s == "." || s == ".." || s.starts_with("../") || s.find("/../") != std::string::npos) return {};
  return s;
}

std::string Errno(int e) { return std::strerror(e); }

lib::Result<std::string> Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::Fail(lib::Err(Errno(errno)));
  auto hex = lockfile::fdSHA256(fd, "read " + path);
  ::close(fd);
  return hex;
}

struct ArchiveHandle {
  const Archive* api = nullptr;
  struct archive* a = nullptr;
  int fd = -1;
  ~ArchiveHandle() {
    if (a) api->read_free(a);
    if (fd >= 0) ::close(fd);
  }
};

// Opens an archive with only the formats its name calls for.
lib::Error OpenArchive(const std::string& path, ArchiveHandle& h) {
  auto api = LoadArchive();
  if (!api) return api.error();
  h.api = *api;
  h.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (h.fd < 0) return lib::Err(fmt::format("open archive: open {}: {}", path, Errno(errno)));
  h.a = h.api->read_new();
  if (!h.a) return lib::Err("open archive: out of memory");
  if (IsZip(path)) {
    h.api->support_format_zip_seekable(h.a);
  } else {
    h.api->support_filter_gzip(h.a);
    h.api->support_format_tar(h.a);
  }
  if (h.api->open_fd(h.a, h.fd, 64 * 1024) != ARCHIVE_OK)
    return lib::Err(fmt::format("gzip open: {}", h.api->error_string(h.a) ? h.api->error_string(h.a) : "unreadable"));
  return {};
}

std::string ArchiveErr(ArchiveHandle& h) {
  const char* e = h.api->error_string(h.a);
  return e ? e : "damaged archive";
}

// Directory descriptors beneath one root, opened and created one component at a time
// with O_NOFOLLOW. The last directory stays open, since archive members mostly come
// grouped by directory.
class Beneath {
 public:
  explicit Beneath(int root) : root_(root) {}
  ~Beneath() {
    if (last_fd_ >= 0) ::close(last_fd_);
  }
  // The directory rel ("" for the root), created with mode when missing. Created
  // directories are added to created.
  lib::Result<int> Dir(const std::string& rel, mode_t mode, std::vector<std::string>& created) {
    if (rel.empty()) return root_;
    if (last_fd_ >= 0 && rel == last_rel_) return last_fd_;
    int fd = ::dup(root_);
    if (fd < 0) return lib::Fail(lib::Err(Errno(errno)));
    std::string walked;
    std::size_t i = 0;
    while (i < rel.size()) {
      std::size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      std::string seg = rel.substr(i, j - i);
      i = j + 1;
      walked += (walked.empty() ? "" : "/") + seg;
      if (::mkdirat(fd, seg.c_str(), j == rel.size() ? mode : 0755) == 0) created.push_back(walked);
      else if (errno != EEXIST) {
        int e = errno;
        ::close(fd);
        return lib::Fail(lib::Err(Errno(e)));
      }
      int next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int e = errno;
      ::close(fd);
      if (next < 0)
        return lib::Fail(lib::Err(e == ELOOP || e == ENOTDIR ? "refusing to write through a symbolic link or file: " + walked
                                                             : Errno(e)));
      fd = next;
    }
    if (last_fd_ >= 0) ::close(last_fd_);
    last_fd_ = fd;
    last_rel_ = rel;
    return fd;
  }

 private:
  int root_;
  int last_fd_ = -1;
  std::string last_rel_;
};

std::string ParentOf(const std::string& rel) {
  auto p = rel.rfind('/');
  return p == std::string::npos ? std::string() : rel.substr(0, p);
}
std::string BaseOf(const std::string& rel) {
  auto p = rel.rfind('/');
  return p == std::string::npos ? rel : rel.substr(p + 1);
}

lib::Result<std::vector<std::string>> ExtractInto(const std::string& archive_path, const std::string& dest_abs,
                                                  int root_fd, const ArchiveLimits& limits, std::stop_token stop,
                                                  std::vector<std::string>& written, std::vector<std::string>& made_dirs) {
  ArchiveHandle h;
  if (auto err = OpenArchive(archive_path, h)) return lib::Fail(err);
  Beneath beneath(root_fd);
  std::set<std::string> names;
  std::size_t files = 0;
  std::int64_t total = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    if (stop.stop_requested()) return lib::Fail(lib::Cancelled());
    struct archive_entry* e = nullptr;
    int r = h.api->next_header(h.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return lib::Fail(lib::Err("tar read: " + ArchiveErr(h)));
    const char* raw_c = h.api->entry_pathname(e);
    std::string raw = raw_c ? raw_c : "";
    if (unsafeArchivePath(raw)) return lib::Fail(lib::Err("refusing unsafe path in archive: " + lib::Quote(raw)));
    std::string rel = CleanSlash(raw);
    if (rel == ".." || rel.starts_with(".."))
      return lib::Fail(lib::Err(fmt::format("path {} escapes destination {}", lib::Quote(raw), lib::Quote(dest_abs))));
    std::string target = dest_abs + "/" + rel;
    // A hard link can carry a regular type; it is never made into a file.
    if (h.api->entry_hardlink(e) != nullptr) continue;
    mode_t type = h.api->entry_filetype(e);
    mode_t perm = h.api->entry_perm(e) & 0777;
    if (type == AE_IFREG) {
      if (++files > limits.files)
        return lib::Fail(lib::Err(fmt::format("archive contains too many files (>{}); refusing to extract", limits.files)));
      auto dir = beneath.Dir(ParentOf(rel), 0755, made_dirs);
      if (!dir) return lib::Fail(lib::Err(fmt::format("mkdir parent of {}: {}", lib::Quote(target), dir.error().Message())));
      std::string base = BaseOf(rel);
      // An existing file is replaced, not rewritten: writing into it would reach every
      // other name of a hard link planted in the tree, and a read-only one could not be
      // opened. A link in its place is refused.
      struct stat old {};
      if (::fstatat(*dir, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(old.st_mode))
          return lib::Fail(lib::Err(fmt::format("open {}: refusing to write through a symbolic link", lib::Quote(target))));
        if (S_ISREG(old.st_mode) && ::unlinkat(*dir, base.c_str(), 0) != 0)
          return lib::Fail(lib::Err(fmt::format("open {}: {}", lib::Quote(target), Errno(errno))));
      }
      int fd = ::openat(*dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm ? perm : 0644);
      if (fd < 0) return lib::Fail(lib::Err(fmt::format("open {}: {}", lib::Quote(target), Errno(errno))));
      written.push_back(rel);
      for (;;) {
        la_ssize_t n = h.api->read_data(h.a, buf.data(), buf.size());
        if (n == 0) break;
        if (stop.stop_requested()) {
          ::close(fd);
          return lib::Fail(lib::Cancelled());
        }
        if (n < 0) {
          ::close(fd);
          return lib::Fail(lib::Err(fmt::format("write {}: {}", lib::Quote(target), ArchiveErr(h))));
        }
        total += n;
        if (total > limits.bytes) {
          ::close(fd);
          return lib::Fail(lib::Err(
              fmt::format("archive exceeds max uncompressed size ({} bytes); refusing to extract", limits.bytes)));
        }
        const char* p = buf.data();
        std::size_t left = static_cast<std::size_t>(n);
        while (left > 0) {
          ssize_t w = ::write(fd, p, left);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            int err = errno;
            ::close(fd);
            return lib::Fail(lib::Err(fmt::format("write {}: {}", lib::Quote(target), Errno(err))));
          }
          p += w;
          left -= static_cast<std::size_t>(w);
        }
      }
      if (::close(fd) != 0) return lib::Fail(lib::Err(fmt::format("close {}: {}", lib::Quote(target), Errno(errno))));
      names.insert(rel);
    } else if (type == AE_IFDIR) {
      auto dir = beneath.Dir(rel, perm ? perm : 0755, made_dirs);
      if (!dir) return lib::Fail(lib::Err(fmt::format("mkdir {}: {}", lib::Quote(target), dir.error().Message())));
    }
    // Symbolic links, devices, pipes and the like are passed over.
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

bool isTarball(const std::string& path) {
  std::string p = lib::AsciiLower(path);
  return p.ends_with(".tar.gz") || p.ends_with(".tgz");
}

bool isArchive(const std::string& path) { return isTarball(path) || IsZip(path); }

bool unsafeArchivePath(const std::string& name) {
  if (lib::TrimSpace(name).empty()) return true;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return true;
  if (name.starts_with("/")) return true;
  if (name.size() >= 2 && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') && name[1] == ':') return true;
  std::string c = CleanSlash(name);
  return c == "." || c == ".." || c.starts_with("../");
}

lib::Result<std::vector<std::string>> extractArchive(const std::string& archive_path, const std::string& dest,
                                                     const ArchiveLimits& limits, std::stop_token stop) {
  std::error_code ec;
  fs::path abs = fs::absolute(dest, ec);
  if (ec) return lib::Fail(lib::Err("resolve dest: " + ec.message()));
  std::string dest_abs = abs.lexically_normal().string();
  if (dest_abs.size() > 1 && dest_abs.back() == '/') dest_abs.pop_back();
  int root = ::open(dest_abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return lib::Fail(lib::Err(fmt::format("open {}: {}", lib::Quote(dest_abs), Errno(errno))));
  std::vector<std::string> written, made_dirs;
  auto r = ExtractInto(archive_path, dest_abs, root, limits, stop, written, made_dirs);
  if (!r) {
    // Leave nothing half-unpacked behind: what this run wrote goes again, removed
    // beneath the destination without following links. The archive itself stays.
    for (const auto& rel : written) {
      std::string parent = ParentOf(rel);
      if (!parent.empty()) {
        int fd = ::openat(root, parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        ::unlinkat(fd, BaseOf(rel).c_str(), 0);
        ::close(fd);
        continue;
      }
      ::unlinkat(root, rel.c_str(), 0);
    }
    for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) ::unlinkat(root, it->c_str(), AT_REMOVEDIR);
  }
  ::close(root);
  return r;
}

ExtractOutcome maybeExtractArchive(const std::string& path, std::stop_token stop) {
  ExtractOutcome out;
  if (!isArchive(path)) return out;
  out.archive = true;
  std::string dir = fs::path(path).parent_path().string();
  auto r = extractArchive(path, dir.empty() ? "." : dir, {}, stop);
  if (!r) out.err = r.error();
  else out.names = std::move(*r);
  return out;
}

lib::Result<std::vector<std::string>> archiveFileNames(const std::string& path) {
  ArchiveHandle h;
  if (auto err = OpenArchive(path, h)) return lib::Fail(err);
  std::set<std::string> names;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = h.api->next_header(h.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return lib::Fail(lib::Err("tar read: " + ArchiveErr(h)));
    const char* raw = h.api->entry_pathname(e);
    if (!raw || unsafeArchivePath(raw)) continue;
    if (h.api->entry_hardlink(e) != nullptr || h.api->entry_filetype(e) != AE_IFREG) continue;
    names.insert(CleanSlash(raw));
    if (names.size() > kMaxFiles) return lib::Fail(lib::Err(fmt::format("archive contains too many files (>{})", kMaxFiles)));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::vector<std::string> filesBesideArchive(const std::string& artifact_path, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  if (names.empty()) return out;
  std::string dir = ParentOf(SafeRel(artifact_path));
  for (const auto& n : names) out.push_back(dir.empty() ? n : CleanSlash(dir + "/" + n));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> lockedPaths(const lockfile::ArtifactLock& a) {
  std::vector<std::string> out;
  if (std::string p = SafeRel(a.path); !p.empty()) out.push_back(p);
  for (const auto& f : a.files)
    if (std::string p = SafeRel(f); !p.empty()) out.push_back(p);
  return out;
}

lockfile::PackageLock withArchiveFiles(const lockfile::PackageLock& lock, const CachedLookup& cached) {
  lockfile::PackageLock out = lock;  // the caller's pin is never changed
  for (auto& [key, list] : out.artifacts) {
    (void)key;
    for (lockfile::ArtifactLock& a : list) {
      if (!a.files.empty() || !isArchive(a.path) || a.sha256.empty()) continue;
      std::string path = cached ? cached(a.path, a.sha256) : std::string();
      if (path.empty()) continue;
      auto digest = Sha256File(path);
      if (!digest || !lib::EqualFold(*digest, lib::TrimSpace(a.sha256))) continue;
      auto names = archiveFileNames(path);
      if (!names || names->empty()) continue;
      a.files = filesBesideArchive(a.path, *names);
    }
  }
  return out;
}

bool withinDir(const std::string& root, const std::string& path) {
  fs::path rel = fs::path(path).lexically_relative(root);
  std::string r = rel.string();
  if (r.empty() || rel.is_absolute()) return false;
  return !(r == ".." || r.starts_with("../"));
}

void removeEmptyParents(const std::string& root, const std::string& dir) {
  std::string d = dir;
  while (d != root && withinDir(root, d)) {
    if (::rmdir(d.c_str()) != 0) return;
    d = fs::path(d).parent_path().string();
  }
}

PruneResult pruneStaleArtifacts(const std::string& vendor_dir, const lockfile::PackageLock& prev, const lockfile::PackageLock& next,
                                const std::string& platform) {
  PruneResult out;
  std::set<std::string> keep;
  for (const auto& [k, list] : next.artifacts)
    for (const auto& a : list)
      for (auto& p : lockedPaths(a)) keep.insert(p);
  std::string filter = lib::AsciiLower(lib::TrimSpace(platform));
  std::set<std::string> candidates;
  for (const auto& [k, list] : prev.artifacts) {
    if (!(filter.empty() || lib::EqualFold(k, filter) || k == "common" || k == "data")) continue;
    for (const auto& a : list)
      for (auto& p : lockedPaths(a))
        if (!keep.contains(p)) candidates.insert(p);
  }
  std::string clean = fs::path(vendor_dir).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::error_code ec;
  std::string root = fs::canonical(clean, ec).string();
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) out.err = lib::Err(fmt::format("resolve {}: {}", clean, ec.message()));
    return out;
  }
  auto remember = [&](lib::Error e) {
    if (!out.err) out.err = std::move(e);
  };
  for (const auto& c : candidates) {
    std::string target = root + "/" + c;
    if (!withinDir(root, target)) continue;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) remember(lib::Err(fmt::format("check {}: {}", c, Errno(errno))));
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    // Only regular files and links go; a link itself is removed, never what it names.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    std::string parent = fs::path(target).parent_path().string();
    std::string real_parent = fs::canonical(parent, ec).string();
    if (ec || !withinDir(root, real_parent)) continue;
    // Removed through the resolved parent, so the name checked is the name removed.
    std::string real_target = real_parent + "/" + fs::path(target).filename().string();
    if (::unlink(real_target.c_str()) != 0) {
      remember(lib::Err(fmt::format("remove {}: {}", c, Errno(errno))));
      continue;
    }
    out.removed.push_back(c);
    removeEmptyParents(root, real_parent);
  }
  return out;
}

}  // namespace installcmd
