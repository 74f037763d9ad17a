// Unpacking downloaded archives into a package's vendor directory, and removing the
// files a reinstalled package no longer ships.
//
// Archives come from the network: names are checked before anything is written, links,
// devices and pipes are passed over, and every path is opened beneath the destination
// one component at a time without following links, so that a link planted in the vendor
// tree cannot send a write elsewhere. libarchive is loaded on first use.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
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
  int (*open_fd)(struct archive*, int, size_t);
  int (*next_header)(struct archive*, struct archive_entry**);
  la_ssize_t (*read_data)(struct archive*, void*, size_t);
  int (*read_free)(struct archive*);
  int (*filter_code)(struct archive*, int);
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
                         lib.Resolve("archive_read_open_fd", api.open_fd),
                         lib.Resolve("archive_read_next_header", api.next_header),
                         lib.Resolve("archive_read_data", api.read_data),
                         lib.Resolve("archive_read_free", api.read_free),
                         lib.Resolve("archive_filter_code", api.filter_code),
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
// No file system this runs on takes a longer path; a longer name is an attack on the
// walk that opens it one component at a time.
constexpr std::size_t kMaxNameBytes = 4096;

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

// Opens a gzip-compressed tar archive; nothing else is read (see CheckGzip).
lib::Error OpenArchive(const std::string& path, ArchiveHandle& h) {
  auto api = LoadArchive();
  if (!api) return api.error();
  h.api = *api;
  h.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (h.fd < 0) return lib::Err(fmt::format("open archive: open {}: {}", path, Errno(errno)));
  h.a = h.api->read_new();
  if (!h.a) return lib::Err("open archive: out of memory");
  h.api->support_filter_gzip(h.a);
  h.api->support_format_tar(h.a);
  if (h.api->open_fd(h.a, h.fd, 64 * 1024) != ARCHIVE_OK)
    return lib::Err(fmt::format("gzip open: {}", h.api->error_string(h.a) ? h.api->error_string(h.a) : "unreadable"));
  return {};
}

std::string ArchiveErr(ArchiveHandle& h) {
  const char* e = h.api->error_string(h.a);
  return e ? e : "damaged archive";
}

// The reader passes a stream without compression through as it is; only a gzip stream
// is an archive of ours. Asked once the first header has been read.
lib::Error CheckGzip(ArchiveHandle& h) {
  if (h.api->filter_code(h.a, 0) != ARCHIVE_FILTER_GZIP) return lib::Err("gzip open: not in gzip format");
  return {};
}

// An entry such as "./" that names the destination itself (GNU tar writes one first
// for "tar -czf a.tgz -C dir ."): there is nothing to make for it.
bool NamesDestItself(const std::string& raw) {
  if (lib::TrimSpace(raw).empty() || raw.find('\\') != std::string::npos || raw.starts_with("/")) return false;
  return CleanSlash(raw) == ".";
}

// Directory descriptors beneath one root, opened and created one component at a time
// with O_NOFOLLOW. The last directory stays open, since archive members mostly come
// grouped by directory. Every directory made is counted against a budget: an archive
// of a megabyte can otherwise ask for hundreds of thousands of them.
class Beneath {
 public:
  Beneath(int root, std::size_t dir_budget) : root_(root), dirs_left_(dir_budget) {}
  ~Beneath() {
    if (last_fd_ >= 0) ::close(last_fd_);
  }
  // The directory rel ("" for the root); with create, missing parts are made (the last
  // with mode) and added to created.
  lib::Result<int> Dir(const std::string& rel, mode_t mode, std::vector<std::string>& created, bool create = true) {
    if (rel.empty()) return root_;
    if (last_fd_ >= 0 && rel == last_rel_) return last_fd_;
    int fd = root_;  // closed as the walk moves on, unless it is the root
    auto step_to = [&](int next) {
      if (fd != root_) ::close(fd);
      fd = next;
    };
    std::string walked;
    std::size_t i = 0;
    while (i < rel.size()) {
      std::size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      std::string seg = rel.substr(i, j - i);
      i = j + 1;
      walked += (walked.empty() ? "" : "/") + seg;
      // Made first while the budget allows (one call for a new directory and for one
      // that is there); with nothing left, only what is there can be opened.
      if (create && dirs_left_ > 0) {
        if (::mkdirat(fd, seg.c_str(), j == rel.size() ? mode : 0755) == 0) {
          --dirs_left_;
          created.push_back(walked);
        } else if (errno != EEXIST) {
          int e = errno;
          step_to(-1);
          return lib::Fail(lib::Err(Errno(e)));
        }
      }
      int next = ::openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int e = errno;
      step_to(next);
      if (next < 0) {
        if (e == ENOENT && create) {
          over_budget_ = true;
          return lib::Fail(lib::Err("too many directories"));
        }
        return lib::Fail(lib::Err(e == ELOOP || e == ENOTDIR ? "refusing to write through a symbolic link or file: " + walked
                                                             : Errno(e)));
      }
    }
    if (last_fd_ >= 0) ::close(last_fd_);
    last_fd_ = fd;
    last_rel_ = rel;
    return fd;
  }
  // A directory entry that made nothing still costs one from the budget.
  bool Charge() {
    if (dirs_left_ == 0) {
      over_budget_ = true;
      return false;
    }
    --dirs_left_;
    return true;
  }
  bool OverBudget() const { return over_budget_; }

 private:
  int root_;
  std::size_t dirs_left_;
  bool over_budget_ = false;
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

lib::Error TooManyDirs(const ArchiveLimits& limits) {
  return lib::Err(fmt::format("archive contains too many directories (>{}); refusing to extract", limits.dirs));
}

lib::Result<std::vector<std::string>> ExtractInto(const std::string& archive_path, const std::string& dest_abs,
                                                  Beneath& beneath, const ArchiveLimits& limits, std::stop_token stop,
                                                  std::vector<std::string>& written, std::vector<std::string>& made_dirs) {
  ArchiveHandle h;
  if (auto err = OpenArchive(archive_path, h)) return lib::Fail(err);
  std::set<std::string> names;
  std::size_t files = 0;
  std::int64_t total = 0;
  std::vector<char> buf(256 * 1024);
  for (bool first = true;; first = false) {
    if (stop.stop_requested()) return lib::Fail(lib::Cancelled());
    struct archive_entry* e = nullptr;
    int r = h.api->next_header(h.a, &e);
    if (first && r != ARCHIVE_FATAL)
      if (auto err = CheckGzip(h)) return lib::Fail(err);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return lib::Fail(lib::Err("tar read: " + ArchiveErr(h)));
    const char* raw_c = h.api->entry_pathname(e);
    std::string raw = raw_c ? raw_c : "";
    if (raw.size() > kMaxNameBytes)
      return lib::Fail(lib::Err(fmt::format("refusing unsafe path in archive: a name of {} bytes", raw.size())));
    mode_t type = h.api->entry_filetype(e);
    if (type == AE_IFDIR && NamesDestItself(raw)) {
      if (!beneath.Charge()) return lib::Fail(TooManyDirs(limits));
      continue;
    }
    if (unsafeArchivePath(raw)) return lib::Fail(lib::Err("refusing unsafe path in archive: " + lib::Quote(raw)));
    std::string rel = CleanSlash(raw);
    if (rel == ".." || rel.starts_with(".."))
      return lib::Fail(lib::Err(fmt::format("path {} escapes destination {}", lib::Quote(raw), lib::Quote(dest_abs))));
    std::string target = dest_abs + "/" + rel;
    // A hard link can carry a regular type; it is never made into a file.
    if (h.api->entry_hardlink(e) != nullptr) continue;
    mode_t perm = h.api->entry_perm(e) & 0777;
    if (type == AE_IFREG) {
      if (++files > limits.files)
        return lib::Fail(lib::Err(fmt::format("archive contains too many files (>{}); refusing to extract", limits.files)));
      auto dir = beneath.Dir(ParentOf(rel), 0755, made_dirs);
      if (!dir && beneath.OverBudget()) return lib::Fail(TooManyDirs(limits));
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
      std::size_t before = made_dirs.size();
      auto dir = beneath.Dir(rel, perm ? perm : 0755, made_dirs);
      if (!dir && beneath.OverBudget()) return lib::Fail(TooManyDirs(limits));
      if (!dir) return lib::Fail(lib::Err(fmt::format("mkdir {}: {}", lib::Quote(target), dir.error().Message())));
      if (made_dirs.size() == before && !beneath.Charge()) return lib::Fail(TooManyDirs(limits));
    }
    // Symbolic links, devices, pipes and the like are passed over.
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Removes again what a failed unpack made: each directory it made whose parent it did
// not make goes whole (whatever it holds was written by this run, however deep), then
// the files it wrote into directories that were there before.
void UndoExtract(int root, const std::vector<std::string>& written, const std::vector<std::string>& made_dirs) {
  // What lies below a directory this run made was made by it too, so one look at the
  // parent tells whether an entry goes with a directory removed whole.
  std::set<std::string> made(made_dirs.begin(), made_dirs.end());
  Beneath walk(root, 0);
  std::vector<std::string> none;
  for (const auto& d : made_dirs) {
    if (made.contains(ParentOf(d))) continue;
    auto parent = walk.Dir(ParentOf(d), 0, none, /*create=*/false);
    if (parent) (void)removeTreeAt(*parent, BaseOf(d));
  }
  for (const auto& rel : written) {
    if (made.contains(ParentOf(rel))) continue;
    auto parent = walk.Dir(ParentOf(rel), 0, none, /*create=*/false);
    if (parent) ::unlinkat(*parent, BaseOf(rel).c_str(), 0);
  }
}

}  // namespace

bool isTarball(const std::string& path) {
  std::string p = lib::AsciiLower(path);
  return p.ends_with(".tar.gz") || p.ends_with(".tgz");
}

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
  lib::Result<std::vector<std::string>> r;
  {
    Beneath beneath(root, limits.dirs);
    r = ExtractInto(archive_path, dest_abs, beneath, limits, stop, written, made_dirs);
  }
  // Leave nothing half-unpacked behind; the archive itself stays.
  if (!r) UndoExtract(root, written, made_dirs);
  ::close(root);
  return r;
}

lib::Result<std::vector<std::string>> archiveFileNames(const std::string& path) {
  ArchiveHandle h;
  if (auto err = OpenArchive(path, h)) return lib::Fail(err);
  std::set<std::string> names;
  for (bool first = true;; first = false) {
    struct archive_entry* e = nullptr;
    int r = h.api->next_header(h.a, &e);
    if (first && r != ARCHIVE_FATAL)
      if (auto err = CheckGzip(h)) return lib::Fail(err);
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

namespace {

// The names in the directory fd ("." and ".." left out).
lib::Result<std::vector<std::string>> NamesIn(int fd) {
  // A description of its own: a duplicate would share (and use up) fd's read position.
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return lib::Fail(lib::Err(Errno(errno)));
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    return lib::Fail(lib::Err(Errno(e)));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return lib::Fail(lib::Err(Errno(e)));
  return names;
}

// Moves the tree of the directory from into the directory to: an entry that to lacks
// goes over whole (a directory by one rename), a file replaces the one of its name, and
// a directory that to already has is gone into. Without apply nothing moves: the walk
// only finds what would stop the move (a directory where a file would go, a file or a
// link where a directory would), so that a move that cannot finish never starts. Holds
// two directories open at a time and climbs back through "..", for any depth.
lib::Error MoveTree(int from, int to, bool apply) {
  struct Level {
    std::string rel;  // "" for the top
    std::vector<std::string> pending;
  };
  int src = ::dup(from), dst = ::dup(to);
  if (src < 0 || dst < 0) {
    int e = errno;
    if (src >= 0) ::close(src);
    if (dst >= 0) ::close(dst);
    return lib::Err(Errno(e));
  }
  struct Close {
    int& a;
    int& b;
    ~Close() {
      ::close(a);
      ::close(b);
    }
  } close_both{src, dst};
  auto top = NamesIn(src);
  if (!top) return top.error();
  std::vector<Level> path{{"", std::move(*top)}};
  while (!path.empty()) {
    Level& level = path.back();
    if (level.pending.empty()) {
      std::string rel = level.rel;
      path.pop_back();
      if (path.empty()) break;
      int up_src = ::openat(src, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int up_dst = ::openat(dst, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(src);
      ::close(dst);
      src = up_src;
      dst = up_dst;
      if (src < 0 || dst < 0) return lib::Err(fmt::format("open {}/..: {}", rel, Errno(errno)));
      continue;
    }
    std::string name = std::move(level.pending.back());
    level.pending.pop_back();
    std::string rel = level.rel.empty() ? name : level.rel + "/" + name;
    struct stat from_st {}, to_st {};
    if (::fstatat(src, name.c_str(), &from_st, AT_SYMLINK_NOFOLLOW) != 0) return lib::Err(fmt::format("stat {}: {}", rel, Errno(errno)));
    bool there = ::fstatat(dst, name.c_str(), &to_st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) return lib::Err(fmt::format("stat {}: {}", rel, Errno(errno)));
    if (S_ISDIR(from_st.st_mode) && there) {
      if (!S_ISDIR(to_st.st_mode))
        return lib::Err(fmt::format("{} is in the way of a directory of the archive", lib::Quote(rel)));
      int down_src = ::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int down_dst = down_src < 0 ? -1 : ::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (down_dst < 0) {
        int e = errno;
        if (down_src >= 0) ::close(down_src);
        return lib::Err(fmt::format("open {}: {}", rel, Errno(e)));
      }
      auto names = NamesIn(down_src);
      ::close(src);
      ::close(dst);
      src = down_src;
      dst = down_dst;
      if (!names) return names.error();
      path.push_back({rel, std::move(*names)});
      continue;
    }
    if (!S_ISDIR(from_st.st_mode) && !S_ISREG(from_st.st_mode)) continue;  // never staged
    if (S_ISREG(from_st.st_mode) && there && S_ISDIR(to_st.st_mode))
      return lib::Err(fmt::format("the directory {} is in the way of a file of the archive", lib::Quote(rel)));
    if (apply && ::renameat(src, name.c_str(), dst, name.c_str()) != 0)
      return lib::Err(fmt::format("move {}: {}", rel, Errno(errno)));
  }
  return {};
}

}  // namespace

lib::Result<std::unique_ptr<ArchiveStage>> ArchiveStage::Make(const std::string& project, const std::string& pkg_rel) {
  auto parent = mkdirBeneath(project, ParentOf(pkg_rel), 0755);
  if (!parent) return lib::Fail(parent.error());
  std::unique_ptr<ArchiveStage> st(new ArchiveStage());
  st->parent_fd_ = *parent;
  st->pkg_name_ = BaseOf(pkg_rel);
  std::random_device rd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = fmt::format(".{}.unpack-{:08x}{:08x}", st->pkg_name_, rd(), rd());
    if (::mkdirat(st->parent_fd_, name.c_str(), 0700) == 0) {
      st->name_ = name;
      st->path_ = project + "/" + ParentOf(pkg_rel) + "/" + name;
      return st;
    }
    if (errno != EEXIST) break;
  }
  return lib::Fail(lib::Err(fmt::format("create a staging directory beside {}: {}", pkg_rel, Errno(errno))));
}

ArchiveStage::~ArchiveStage() {
  if (parent_fd_ < 0) return;
  if (!name_.empty()) (void)removeTreeAt(parent_fd_, name_);
  ::close(parent_fd_);
}

lib::Error ArchiveStage::Commit() {
  int stage = ::openat(parent_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (stage < 0) return lib::Err(fmt::format("open {}: {}", path_, Errno(errno)));
  if (::mkdirat(parent_fd_, pkg_name_.c_str(), 0755) != 0 && errno != EEXIST) {
    int e = errno;
    ::close(stage);
    return lib::Err(fmt::format("mkdir {}: {}", pkg_name_, Errno(e)));
  }
  int pkg = ::openat(parent_fd_, pkg_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pkg < 0) {
    int e = errno;
    ::close(stage);
    return lib::Err(e == ELOOP || e == ENOTDIR ? "refusing to write through a symbolic link or file: " + pkg_name_
                                               : fmt::format("open {}: {}", pkg_name_, Errno(e)));
  }
  // The archives of one package unpack in parallel and may share directories: one
  // move at a time, so that the check of each still holds when it moves.
  static std::mutex commit_mu;
  std::lock_guard lock(commit_mu);
  lib::Error err = MoveTree(stage, pkg, /*apply=*/false);
  if (!err) err = MoveTree(stage, pkg, /*apply=*/true);
  ::close(stage);
  ::close(pkg);
  return err;
}

PlacedArtifact placeArtifact(std::stop_token manifest_stop, std::stop_token transfer_stop, const DownloadFunc& download,
                             urlRefresher& refresher, const std::string& project, const std::string& pkg_rel,
                             const registry::Artifact& a) {
  PlacedArtifact out;
  out.used = a;
  const std::string pkg_dir = project + "/" + pkg_rel;
  if (!isTarball(registry::DestRelPath(a.Path))) {
    auto [res, used] = downloadWithRefresh(manifest_stop, transfer_stop, download, refresher, pkg_dir, a);
    out.download = std::move(res);
    out.used = std::move(used);
    return out;
  }
  // An archive is downloaded and unpacked beside the package and moved in only whole:
  // a failure part way leaves the files of the version the lock still pins in place.
  auto stage = ArchiveStage::Make(project, pkg_rel);
  if (!stage) {
    out.unpack_err = stage.error();  // nothing was fetched: not a download failure
    return out;
  }
  auto [res, used] = downloadWithRefresh(manifest_stop, transfer_stop, download, refresher, (*stage)->Path(), a);
  out.used = std::move(used);
  if (!res) {
    out.download = std::move(res);
    return out;
  }
  std::string rel = registry::DestRelPath(a.Path);
  std::string staged = (*stage)->Path() + "/" + rel;
  res->Path = pkg_dir + "/" + rel;
  out.download = std::move(res);
  std::string dir = fs::path(staged).parent_path().string();
  auto names = extractArchive(staged, dir, {}, transfer_stop);
  if (!names) {
    out.unpack_err = names.error();
    return out;
  }
  if (lib::Error err = (*stage)->Commit()) {
    out.unpack_err = err;
    return out;
  }
  out.names = std::move(*names);
  return out;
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
      if (!a.files.empty() || !isTarball(a.path) || a.sha256.empty()) continue;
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
