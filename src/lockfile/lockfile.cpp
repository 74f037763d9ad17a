// The project lock file tessarin.lock: version 1 for one package, version 2 for more.
// Written whole through a temporary file in the same directory, read with every value
// treated as outside input.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "lockfile/lockfile.h"
#include "lib/json.h"
#include "lib/files.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "lib/timefmt.h"

namespace lockfile {

namespace {

using lib::json::Value;

std::string Trimmed(std::string_view s) { return std::string(lib::TrimSpace(s)); }

constexpr std::size_t kMaxLockBytes = 16u << 20;

// Keys come out in the map's order. A key whose list is empty is still written, as [], so a kind
// that is pinned with no artifacts survives a write and a read.
Value ArtifactsJSON(const std::map<std::string, std::vector<ArtifactLock>>& arts) {
  lib::json::Map m;
  for (const auto& [k, list] : arts) {
    Value a = Value::array();
    for (const ArtifactLock& l : list) {
      Value o = Value::object();
      o["path"] = l.path;
      o["sha256"] = l.sha256;
      // The key is left out rather than written as an empty list.
      if (!l.files.empty()) o["files"] = l.files;
      a.push_back(std::move(o));
    }
    m[k] = std::move(a);
  }
  return lib::json::FromMap(std::move(m));
}

// A NUL is refused because C calls such as open() stop at it: "a\0b" would compare as three bytes
// in a std::string but reach the system as "a".
lib::Error ReadText(const Value& obj, std::string_view key, std::string& out) {
  if (auto err = lib::json::Read(obj, key, out)) return err;
  if (out.find('\0') != std::string::npos) return lib::Err(fmt::format("json: field \"{}\" holds a NUL byte", key));
  return {};
}

// Adds to out and may leave it half filled when an entry is refused, so a caller must drop the
// package on error. A missing or null "artifacts" is no error and adds nothing.
lib::Error ReadArtifacts(const Value& obj, std::map<std::string, std::vector<ArtifactLock>>& out) {
  const Value* arts = lib::json::FindCI(obj, "artifacts");
  if (!arts || arts->is_null()) return {};
  if (!arts->is_object()) return lib::Err("json: cannot unmarshal " + lib::json::KindOf(*arts) + " into field \"artifacts\"");
  for (auto it = arts->begin(); it != arts->end(); ++it) {
    if (it.value().is_null()) {
      // operator[] creates the key with an empty list: {"x": null} reads the same as {"x": []}.
      out[it.key()];
      continue;
    }
    if (!it.value().is_array()) return lib::Err("json: cannot unmarshal " + lib::json::KindOf(it.value()) + " into artifact list");
    auto& list = out[it.key()];
    for (const Value& a : it.value()) {
      ArtifactLock l;
      if (!a.is_object()) return lib::Err("json: cannot unmarshal " + lib::json::KindOf(a) + " into an artifact entry");
      if (auto e = ReadText(a, "path", l.path)) return e;
      if (auto e = ReadText(a, "sha256", l.sha256)) return e;
      if (auto e = lib::json::Read(a, "files", l.files)) return e;
      list.push_back(std::move(l));
    }
  }
  return {};
}

// Serves both forms of the file: version 1 passes the whole document, whose top level holds these
// fields, and version 2 passes one entry of "packages". Whether resolved_version is present is
// left to the caller to check.
lib::Error ReadPackage(const Value& obj, PackageLock& p) {
  if (!obj.is_object()) return lib::Err("json: cannot unmarshal " + lib::json::KindOf(obj) + " into a package entry");
  if (auto e = ReadText(obj, "resolved_version", p.resolved_version)) return e;
  if (auto e = ReadText(obj, "channel", p.channel)) return e;
  if (auto e = ReadText(obj, "abi_version", p.abi_version)) return e;
  return ReadArtifacts(obj, p.artifacts);
}

// For errors found after the text has parsed, such as a wrong kind of value; the cause stays
// wrapped inside. Text that does not parse goes through SyntaxErr instead.
lib::Error ParseErr(const lib::Error& e) { return lib::Wrap("parse tessarin.lock: " + e.Message(), e); }

// Where the text stops being JSON, never what it says there: the parser's message quotes
// what it read last, and a lock file that is a link to another file must not show that
// file's content in an error.
lib::Error SyntaxErr(std::string_view text, const lib::Error& e) {
  const auto* pe = e.As<lib::json::ParseError>();
  // The depth message is passed on as it is; every other parser message is replaced by a position.
  if (pe && pe->Message().starts_with("exceeded max depth")) return lib::Err("parse tessarin.lock: " + pe->Message());
  // The parser counts the offending byte as read.
  std::size_t stop = pe && pe->offset() > 0 ? std::min(pe->offset() - 1, text.size()) : 0;
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < stop; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // a character, not each byte of one
    }
  }
  return lib::Err(fmt::format("parse tessarin.lock: invalid JSON at line {}, column {}", line, column));
}

// Replaces path's content with bytes: a temporary file beside it, synced, renamed over
// it. An existing file's mode is kept; a new one gets 0644 under the umask.
lib::Error ReplaceFile(const std::string& path, const std::string& bytes) {
  // A bare file name has no parent path, so "." stands in for it; otherwise the temporary name
  // would begin at the root directory.
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  mode_t mode = 0;
  struct stat st {};
  // lstat looks at the link itself where stat would follow it. Without this check the rename would
  // replace the link and leave its target as it was.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return lib::Err("refusing to write through a symbolic link: " + path);
    mode = st.st_mode & 07777;
  } else {
    // The umask can only be read by setting it, so it is set and put straight back.
    mode_t mask = ::umask(022);
    ::umask(mask);
    // fchmod does not apply the umask, so it is applied here: under 077, 0644 becomes 0600.
    mode = 0644 & ~mask;
  }
  std::mt19937_64 rng{std::random_device{}()};
  // 48 random bits make twelve hex digits. The file must be in the same directory because rename
  // cannot cross file systems.
  std::string tmp = dir + "/.tessarin.lock." + fmt::format("{:012x}", rng() & 0xffffffffffffULL) + ".tmp";
  // O_EXCL fails on a name that is already taken, so no other file is overwritten. The mode stays
  // 0600 until the content is complete.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lib::Err(fmt::format("create {}: {}", tmp, std::strerror(errno)));
  std::string_view rest = bytes;
  bool ok = true;
  // write may take fewer bytes than offered; rest shrinks by what was taken until nothing is left.
  while (!rest.empty() && ok) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // errno is kept at the first failure, since the close and unlink that follow may change it
  // before the message is built.
  int saved = errno;
  // The sync must come before the rename. Otherwise a crash could leave the final name on a file
  // whose data never reached the disk.
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  if (!ok) saved = errno;
  // close can report a write error that came late, so it counts as a failure, unless an earlier
  // one is already recorded.
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // Until this rename succeeds the old file is untouched; on any failure only the temporary file
  // is removed.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    return lib::Err(fmt::format("write {}: {}", path, std::strerror(saved)));
  }
  // Syncing the directory makes the rename itself last through a crash. The new content is already
  // in place by now, so a failure here is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

// The first character must be a letter or digit, which rules out ".", ".." and a leading "-"; a
// slash is refused anywhere. "a..b" passes, as it is a single path component. Upper case is
// refused.
bool validPackageName(const std::string& name) {
  if (name.empty()) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '-') return false;
  return true;
}

std::string vendorDirForPackage(const std::string& vendor_root, const std::string& package) {
  // A name from a lock file or manifest that could climb out of the vendor tree names
  // no directory at all.
  if (!validPackageName(package)) return {};
  // The variants of the core runtime share one directory, so only one of them can be installed at
  // a time. mergeLockPackages relies on this to notice a switch between them.
  static const char* kCore[] = {"tessarin-core-runtime", "tessarin-core-runtime-edge", "tessarin-core-runtime-stable",
                                "tessarin-core-runtime-lab"};
  for (const char* c : kCore)
    if (package == c) return vendor_root + "/runtime";
  return vendor_root + "/" + package;
}

// The flock sits on a file of its own because ReplaceFile renames a new file over the lock file: a
// lock held on the old one would not stop a process that opens the new one. writeLockfile does not
// take this lock itself, so a caller that reads, merges and writes must hold it throughout.
lib::Result<std::function<void()>> lockForUpdate(std::stop_token stop, const std::string& lock_path,
                                                const std::function<void()>& on_wait) {
  std::string dir = std::filesystem::path(lock_path).parent_path().string();
  return lib::LockExclusive(stop, (dir.empty() ? std::string(".") : dir) + "/.tessarin.lock.lock", on_wait);
}

// The number of packages picks the form: exactly one gives the flat version 1, anything else gives
// version 2 with a "packages" object. Going from one package to two therefore changes the file's
// layout, and loadLockfilePackages must go on reading both.
lib::Error writeLockfile(const std::string& path, const PackageLocks& packages) {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::string updated = lib::FormatRFC3339(lib::UtcTime(now), lib::TimeDigits::kNanos);
  Value v = Value::object();
  if (packages.size() == 1) {
    const auto& [name, p] = *packages.begin();
    v["version"] = "1";
    // Empty optional fields are left out here and in version 2, while resolved_version is always
    // written.
    if (!p.abi_version.empty()) v["abi_version"] = p.abi_version;
    v["package"] = name;
    v["resolved_version"] = p.resolved_version;
    if (!p.channel.empty()) v["channel"] = p.channel;
    v["artifacts"] = ArtifactsJSON(p.artifacts);
  } else {
    v["version"] = "2";
    lib::json::Map pk;
    for (const auto& [name, p] : packages) {
      Value o = Value::object();
      o["resolved_version"] = p.resolved_version;
      if (!p.channel.empty()) o["channel"] = p.channel;
      if (!p.abi_version.empty()) o["abi_version"] = p.abi_version;
      o["artifacts"] = ArtifactsJSON(p.artifacts);
      pk[name] = std::move(o);
    }
    v["packages"] = lib::json::FromMap(std::move(pk));
  }
  v["updated_at"] = updated;
  auto text = lib::json::Write(v, {.indent = 2, .escape_html = true});
  if (!text) return lib::Wrap("failed to marshal lockfile: " + text.error().Message(), text.error());
  if (auto err = ReplaceFile(path, *text)) return lib::Wrap("failed to write lockfile: " + err.Message(), err);
  return {};
}

// Accepts both forms and returns them as one map. Names are trimmed, while the pinned values are
// stored as read. A success holds at least one package, and each has a resolved_version that is
// not blank.
lib::Result<PackageLocks> loadLockfilePackages(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check on the open
  // descriptor then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lib::Fail(lib::Err(fmt::format("open {}: {}", path, std::strerror(errno))));
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lib::Fail(lib::Err(fmt::format("read {}: not a regular file", path)));
  }
  // The read loop tests the length again, because the file may grow after fstat.
  if (static_cast<std::size_t>(st.st_size) > kMaxLockBytes) {
    ::close(fd);
    return lib::Fail(lib::Err(fmt::format("read {}: file too large", path)));
  }
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxLockBytes) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return lib::Fail(lib::Err(fmt::format("read {}: {}", path, std::strerror(errno))));

  auto v = lib::json::Parse(text, {.max_depth = 32});
  if (!v) return lib::Fail(SyntaxErr(text, v.error()));
  if (!v->is_object()) return lib::Fail(ParseErr(lib::Err("json: cannot unmarshal " + lib::json::KindOf(*v) + " into a lock file")));
  std::string version, package, abi;
  // These are read before the form is known, so a wrong kind in one of them fails either form.
  for (auto [k, f] : {std::pair{"version", &version}, {"package", &package}, {"abi_version", &abi}}) {
    if (auto e = ReadText(*v, k, *f)) return lib::Fail(ParseErr(e));
  }
  const Value* pkgs = lib::json::FindCI(*v, "packages");
  if (pkgs && !pkgs->is_null() && !pkgs->is_object())
    return lib::Fail(ParseErr(lib::Err("json: cannot unmarshal " + lib::json::KindOf(*pkgs) + " into field \"packages\"")));
  // Packages that are present outweigh the version: {"version": "1"} with a filled "packages" is
  // read as version 2. Version "2" without any falls through to the error at the end.
  bool has_packages = pkgs && pkgs->is_object() && !pkgs->empty();
  PackageLocks out;
  if (version != "2" && !has_packages) {
    PackageLock p;
    if (auto e = ReadPackage(*v, p)) return lib::Fail(ParseErr(e));
    std::string name = Trimmed(package);
    if (name.empty() || Trimmed(p.resolved_version).empty())
      return lib::Fail(lib::Err("lockfile is missing package or resolved_version"));
    out[name] = std::move(p);
    return out;
  }
  if (has_packages) {
    for (auto it = pkgs->begin(); it != pkgs->end(); ++it) {
      std::string name = Trimmed(it.key());
      // A blank name is skipped, not an error. If two keys trim to the same name, the one walked
      // later replaces the other.
      if (name.empty()) continue;
      PackageLock p;
      if (auto e = ReadPackage(it.value(), p)) return lib::Fail(ParseErr(e));
      if (Trimmed(p.resolved_version).empty())
        return lib::Fail(lib::Err(fmt::format("lockfile package {} is missing resolved_version", lib::Quote(name))));
      // An entry without its own ABI takes the one at the top level of the file.
      if (Trimmed(p.abi_version).empty()) p.abi_version = abi;
      out[name] = std::move(p);
    }
  }
  if (out.empty()) return lib::Fail(lib::Err("lockfile v2 has no packages"));
  return out;
}

// The path comes back beside the result, so a caller can name the file even when loading failed;
// it is empty only if the project path could not be made absolute. Normalizing works on the text
// alone: "/a/b/../c" gives "/a/c/tessarin.lock", without looking at links.
ProjectLock loadProjectLockPackages(const std::string& project_dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(project_dir, ec);
  if (ec) return {"", lib::Fail(lib::Err("invalid project path: " + ec.message()))};
  std::string path = (abs.lexically_normal() / "tessarin.lock").string();
  return {path, loadLockfilePackages(path)};
}

// Picks in three steps: the listed names in this order, then the first name in map order that
// contains "runtime" in any case, then the first package. With both tessarin-core-runtime and its
// -lab variant pinned, -lab wins. found is false only for an empty map.
PrimaryRuntime primaryRuntimePackage(const PackageLocks& packages) {
  for (const char* n : {"tessarin-core-runtime-edge", "tessarin-core-runtime-stable", "tessarin-core-runtime-lab",
                        "tessarin-core-runtime", "orvi-runtime"}) {
    if (auto it = packages.find(n); it != packages.end()) return {it->first, it->second, true};
  }
  for (const auto& [name, p] : packages) {
    if (lib::AsciiLower(name).find("runtime") != std::string::npos) return {name, p, true};
  }
  if (!packages.empty()) return {packages.begin()->first, packages.begin()->second, true};
  return {};
}

ProjectLockfile readProjectLockfile(const std::string& project_dir) {
  ProjectLock pl = loadProjectLockPackages(project_dir);
  if (!pl.packages) return {pl.path, lib::Fail(pl.packages.error())};
  PrimaryRuntime pr = primaryRuntimePackage(*pl.packages);
  if (!pr.found) return {pl.path, lib::Fail(lib::Err("lockfile has no packages"))};
  // Only the chosen package's fields are copied: version keeps its default "1" and updated_at
  // stays empty, whichever form the file has.
  Lockfile l;
  l.package = pr.name;
  l.resolved_version = pr.lock.resolved_version;
  l.channel = pr.lock.channel;
  l.abi_version = pr.lock.abi_version;
  l.artifacts = pr.lock.artifacts;
  return {pl.path, l};
}

// With edge and "foo" pinned before and lab pinned now, lab owns vendor_root/runtime. The old edge
// pin maps to that directory and is dropped, replacements gets lab -> edge, and the result holds
// foo and lab.
MergedLocks mergeLockPackages(const std::string& vendor_root, const PackageLocks& old_locks,
                              const PackageLocks& new_locks) {
  MergedLocks out;
  std::map<std::string, std::string> owner;  // vendor directory -> new package
  for (const auto& [name, lock] : new_locks) {
    (void)lock;
    std::string dir = vendorDirForPackage(vendor_root, name);
    if (!dir.empty()) owner.emplace(dir, name);
  }
  for (const auto& [name, lock] : old_locks) {  // a std::map walks in ascending byte order
    // A package pinned in both takes its new pin from the last loop.
    if (new_locks.contains(name)) continue;
    std::string dir = vendorDirForPackage(vendor_root, name);
    // A name that gives no directory matches no owner, so an old pin of that kind is kept.
    auto it = dir.empty() ? owner.end() : owner.find(dir);
    if (it != owner.end()) {
      // emplace keeps the first entry: if two old variants give way to one new package, both are
      // dropped and the first in byte order is named.
      out.replacements.emplace(it->second, name);
      continue;
    }
    out.packages[name] = lock;
  }
  for (const auto& [name, lock] : new_locks) out.packages[name] = lock;
  return out;
}

std::string lockDisplayName(const std::string& name, const PackageLock& lock) {
  std::string n = Trimmed(name);
  std::string v = Trimmed(lock.resolved_version);
  auto plus = v.find('+');
  return plus == std::string::npos ? n : n + v.substr(plus);
}

// A plain version change gives no pair: 1.2.0 and 1.3.0 both display as the bare name. "+lab.3" to
// "+lab.4" does give one, and so does each replacement whose old pin is found.
std::vector<std::pair<std::string, std::string>> variantMigrations(const PackageLocks& old_locks,
                                                                   const PackageLocks& new_locks,
                                                                   const std::map<std::string, std::string>& replacements) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, lock] : new_locks) {
    if (auto r = replacements.find(name); r != replacements.end()) {
      if (auto o = old_locks.find(r->second); o != old_locks.end()) {
        // The old side carries its "+" suffix, the new side is the bare name.
        out.emplace_back(lockDisplayName(o->first, o->second), Trimmed(name));
        continue;
      }
    }
    auto o = old_locks.find(name);
    // A package that was not pinned before has nothing to migrate from.
    if (o == old_locks.end()) continue;
    std::string from = lockDisplayName(name, o->second), to = lockDisplayName(name, lock);
    if (from != to) out.emplace_back(from, to);
  }
  return out;
}

}  // namespace lockfile
