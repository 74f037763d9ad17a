/*
 * Adds and removes marked lines in the hosts file and checks the domain names that go into them.
 * An edit reads the whole file, builds the new content in memory and hands both texts to
 * WriteHostsFile, which rewrites a mount point in place, replaces other files by rename, and
 * flushes the DNS cache after success. DomainOf alone decides whether a line is managed, so
 * lookups and removals agree. The path, the flush and the mount test come from one process-wide
 * Platform, which ScopedPlatform swaps for a time.
 */
#include "local/hosts/hosts.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/text.h"
#include "local/certs/certs.h"
#include "proc/proc.h"
#include "secretfile/secretfile.h"

extern char** environ;

namespace hosts {

// ---- Platform -----------------------------------------------------------------------

Platform& CurrentPlatform() {
  // Built at first use and shared by the whole process; the returned reference is what lets
  // ScopedPlatform replace the contents.
  static Platform p{
      .hosts_path = [] { return std::string(kSystemHostsPath); },
      .flush_dns = SystemFlushDNS,
      .is_mount_point = SystemIsMountPoint,
  };
  return p;
}

// The current platform is moved out before p goes in, and the destructor moves it back, so nested
// scopes must end in the reverse order of their start.
ScopedPlatform::ScopedPlatform(Platform p) : saved_(std::move(CurrentPlatform())) {
  CurrentPlatform() = std::move(p);
}
ScopedPlatform::~ScopedPlatform() { CurrentPlatform() = std::move(saved_); }

namespace {

// A program of the system directories, never one found through the caller's PATH: the
// flush runs with root privileges.
constexpr std::string_view kSystemPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Runs argv with standard streams on /dev/null, no shell, and waits at most limit for
// it; a child that outstays the limit is killed. The outcome does not matter.
void RunQuietly(const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return;
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<char*> argv;
  // argv only borrows the strings of args, which outlive the spawn; posix_spawn needs the null
  // pointer after the last one.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return;
  }
  proc::ResetChildSignals(attr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // waitpid has no time limit of its own, so the child is polled every 10 ms. A failure other than
  // EINTR ends the wait, as it would not go away by asking again.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  // Even a killed child stays a zombie until it is waited for; a wait interrupted by a signal is
  // repeated.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void SystemFlushDNS() {
  // nscd is tried only where resolvectl is not found, not where resolvectl fails; with neither,
  // nothing runs.
  if (auto resolvectl = proc::LookPath("resolvectl", kSystemPath)) {
    RunQuietly(*resolvectl, {"resolvectl", "flush-caches"}, std::chrono::seconds(5));
  } else if (auto nscd = proc::LookPath("nscd", kSystemPath)) {
    RunQuietly(*nscd, {"nscd", "-i", "hosts"}, std::chrono::seconds(5));
  }
}

namespace {

// A mountinfo field with its octal escapes ("\040" for a blank) decoded.
std::string Unescape(std::string_view field) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is kept as it is. "\040" gives 0 * 64 + 4 *
    // 8 + 0 = 32, a blank; the 3 added here and the loop's own step pass over all four characters.
    if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

}  // namespace

bool MountInfoHas(std::string_view mountinfo, std::string_view path) {
  while (!mountinfo.empty()) {
    size_t nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo = nl == std::string_view::npos ? std::string_view() : mountinfo.substr(nl + 1);
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    std::vector<std::string_view> fields = lib::Fields(line);
    // Index 4 is the mount point. The root at index 3 is a path inside the mounted file system and
    // must not match. Decoding comes before the comparison because path holds plain blanks.
    if (fields.size() >= 5 && Unescape(fields[4]) == path) return true;
  }
  return false;
}

// The kernel lists resolved paths, so path is resolved before the search. A path that cannot be
// resolved, or a list that cannot be opened, counts as no mount point.
bool SystemIsMountPoint(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return false;
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Files under /proc report a size of 0, so the text is gathered until read returns nothing more.
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return MountInfoHas(text, resolved);
}

// ---- Lines --------------------------------------------------------------------------

namespace {

constexpr std::string_view kAddress = "127.0.0.1";

struct Line {
  std::string_view text;   // without the LF and a CR before it
  std::string_view whole;  // with its own line end
};

// Calls fn for each line of content until fn returns false. Returns false when it met a
// line longer than kMaxLine (fn is not called for it or anything after it).
template <class F>
bool ForEachLine(std::string_view content, F&& fn) {
  while (!content.empty()) {
    size_t nl = content.find('\n');
    size_t whole_len = nl == std::string_view::npos ? content.size() : nl + 1;
    // The length includes the LF, so a line may hold kMaxLine - 1 bytes and its LF; one byte more
    // ends the scan.
    if (whole_len > kMaxLine) return false;
    std::string_view whole = content.substr(0, whole_len);
    std::string_view text = nl == std::string_view::npos ? whole : whole.substr(0, nl);
    if (nl != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    content.remove_prefix(whole_len);
    // A stop that fn asked for is a success, so that callers can tell it from an overlong line.
    if (!fn(Line{text, whole})) return true;
  }
  return true;
}

// Gives the domain of a managed line, as a view into line, or an empty view for any other line.
// What stands between the fixed prefix and suffix must pass ValidateDomain, which refuses blanks:
// a line with two names before the marker is therefore not managed.
std::string_view DomainOf(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string prefix = std::string(kAddress) + " ";
  const std::string suffix = " " + std::string(kMarker);
  if (line.size() <= prefix.size() + suffix.size()) return {};
  if (!line.starts_with(prefix) || !line.ends_with(suffix)) return {};
  std::string_view domain = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  if (ValidateDomain(domain)) return {};
  return domain;
}

// The outcome of a read. On failure error is set and text stays empty; missing tells an absent
// file from other failures, which AddEntry needs in order to create one.
struct FileText {
  bool missing = false;
  std::string text;
  lib::Error error;
};

// Hosts files with large block lists run to a few megabytes; far more is not one.
constexpr std::size_t kMaxHostsBytes = 64u << 20;

FileText ReadFile(const std::string& path) {
  FileText out;
  lib::FileText f = lib::ReadRegularFile(path, kMaxHostsBytes);
  out.missing = f.missing();
  if (f.error) {
    out.error = f.code != 0 ? secretfile::Errno(f.code) : std::move(f.error);
  } else {
    out.text = std::move(f.text);
  }
  return out;
}

// write may take only a part of data, so the part taken is cut off the front and the rest is tried
// again; a call interrupted by a signal is repeated.
lib::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return secretfile::Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A file that is a mount point of its own cannot be renamed over: rewrite it in place,
// after keeping a copy of what it held beside it.
lib::Error WriteInPlace(const std::string& target, std::string_view old_content, std::string_view content) {
  const std::string backup = target + ".tessarin.bak";
  // O_TRUNC drops the backup of an earlier edit. O_NOFOLLOW makes the open fail when the backup's
  // name is a symbolic link, instead of emptying the file it leads to.
  int b = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (b < 0) return lib::WrapWith("back up to " + backup, secretfile::Errno(errno));
  lib::Error err = WriteAll(b, old_content);
  if (!err && ::fsync(b) != 0) err = secretfile::Errno(errno);
  // The descriptor is closed even after a failure, but an error of close counts only when nothing
  // failed before it, so the first cause is the one reported.
  if (::close(b) != 0 && !err) err = secretfile::Errno(errno);
  if (err) return lib::WrapWith("back up to " + backup, err);

  // O_TRUNC empties the target at once, so this open must come after the backup is written, synced
  // and closed. A failure before this point leaves the target as it was.
  int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return secretfile::Errno(errno);
  err = WriteAll(fd, content);
  if (!err && ::fsync(fd) != 0) err = secretfile::Errno(errno);
  if (::close(fd) != 0 && !err) err = secretfile::Errno(errno);
  return err;
}

// Everything else is replaced whole: a temporary file beside it, with the old file's
// mode and owner, renamed over it, so that a reader never sees half a file and a failed
// write leaves the old one as it was.
lib::Error WriteReplacing(const std::string& target, std::string_view content, const struct stat* old) {
  // The template extends the target's own path because rename cannot cross file systems. mkostemp
  // puts the chosen name into tmpl, which rename and unlink use below.
  std::string tmpl = target + ".tessarin-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return secretfile::Errno(errno);
  lib::Error err;
  // mkostemp creates the file with mode 0600, so the mode has to be set in any case. fchmod
  // ignores the umask, so a new hosts file gets exactly 0644.
  if (::fchmod(fd, old ? (old->st_mode & 07777) : 0644) != 0) err = secretfile::Errno(errno);
  if (!err && old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    // Keeping the owner needs privileges we may lack; the file stays readable anyway.
    (void)!::fchown(fd, old->st_uid, old->st_gid);
  }
  if (!err) err = WriteAll(fd, content);
  // Synced before the rename, so that after a crash the name does not lead to a file whose data
  // had not reached the disk.
  if (!err && ::fsync(fd) != 0) err = secretfile::Errno(errno);
  if (::close(fd) != 0 && !err) err = secretfile::Errno(errno);
  if (!err && ::rename(tmpl.c_str(), target.c_str()) != 0) err = secretfile::Errno(errno);
  if (err) ::unlink(tmpl.c_str());
  return err;
}

lib::Error WriteHostsFile(const std::string& path, std::string_view old_content, std::string_view content) {
  // A hosts file that is a link is changed where the link leads, and stays a link.
  std::string target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) target = resolved;
  }
  // With a link resolved above, this looks at the file behind it, whose mode and owner
  // WriteReplacing copies. A target that does not exist skips the mount test and is created.
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  lib::Error err;
  if (exists && CurrentPlatform().is_mount_point(target)) {
    err = WriteInPlace(target, old_content, content);
  } else {
    err = WriteReplacing(target, content, exists ? &st : nullptr);
  }
  if (err) {
    // The system error may lie under wraps such as "back up to ...", so the chain of causes is
    // walked. EACCES or EPERM at any depth gives the fixed privilege text; other failures keep
    // their chain.
    for (lib::Error e = err; e; e = e.Cause()) {
      if (auto* sys = dynamic_cast<const secretfile::SysError*>(e.get())) {
        if (sys->code() == EACCES || sys->code() == EPERM) return lib::Err(std::string(kInsufficientPrivileges));
      }
    }
    return lib::WrapWith("write " + path, err);
  }
  // Reached only after a successful write, so a failed edit flushes nothing; an empty function is
  // allowed.
  if (CurrentPlatform().flush_dns) CurrentPlatform().flush_dns();
  return {};
}

}  // namespace

// This format and DomainOf must change together: a line written here but not recognised there
// could be neither found nor removed.
std::string ManagedLine(std::string_view domain) {
  return fmt::format("{} {} {}\n", kAddress, domain, kMarker);
}

bool IsManagedLine(std::string_view line) { return !DomainOf(line).empty(); }

bool ManagedLineHasDomain(std::string_view line, std::string_view domain) {
  std::string_view d = DomainOf(line);
  // DomainOf gives an empty view for lines that are not managed; without the first test an empty
  // domain would match all of them.
  return !d.empty() && d == domain;
}

bool HasEntry(std::string_view domain) {
  FileText f = ReadFile(CurrentPlatform().hosts_path());
  if (f.error) return false;
  bool found = false;
  ForEachLine(f.text, [&](const Line& l) {
    // found is overwritten on each line, which works because the scan ends at the first match.
    found = ManagedLineHasDomain(l.text, domain);
    return !found;
  });
  return found;
}

bool HasAnyEntry() {
  FileText f = ReadFile(CurrentPlatform().hosts_path());
  if (f.error) return false;
  bool found = false;
  ForEachLine(f.text, [&](const Line& l) {
    found = IsManagedLine(l.text);
    return !found;
  });
  return found;
}

lib::Error AddEntry(std::string_view domain) {
  if (HasEntry(domain)) return {};
  const std::string path = CurrentPlatform().hosts_path();
  FileText f = ReadFile(path);
  // A missing file goes on as empty text and is created by the write. Any other read failure must
  // stop here, or the new content would lack the lines already in the file.
  if (f.error && !f.missing) return lib::WrapWith("add hosts entry", lib::WrapWith("read " + path, f.error));
  std::string content = f.text;
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += ManagedLine(domain);
  if (lib::Error e = WriteHostsFile(path, f.text, content)) return lib::WrapWith("add hosts entry", e);
  return {};
}

lib::Error RemoveLines(const std::function<bool(std::string_view line)>& pick) {
  const std::string path = CurrentPlatform().hosts_path();
  FileText f = ReadFile(path);
  if (f.error) return lib::WrapWith("read " + path, f.error);
  std::string kept;
  kept.reserve(f.text.size());
  size_t removed = 0;
  bool whole = ForEachLine(f.text, [&](const Line& l) {
    if (pick(l.text)) {
      ++removed;
    } else {
      // The whole line is kept with its own end, so CRLF lines and a last line without LF come
      // back unchanged.
      kept += l.whole;
    }
    return true;
  });
  // Must be tested before writing: when the scan stops early, kept lacks the overlong line and
  // everything after it.
  if (!whole) return lib::WrapWith("scan " + path, lib::Err("token too long"));
  if (removed == 0) return {};
  return WriteHostsFile(path, f.text, kept);
}

lib::Error RemoveEntry(std::string_view domain) {
  std::string d(domain);
  return RemoveLines([&](std::string_view line) { return ManagedLineHasDomain(line, d); });
}

lib::Error RemoveAllEntries() { return RemoveLines(IsManagedLine); }

bool CanElevateWithoutPrompting() {
  const std::string path = CurrentPlatform().hosts_path();
  // Opening for reading and writing tests the rights without changing the file; a missing file
  // gives false.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  if (CurrentPlatform().is_mount_point(path)) return true;
  // Replacing the file also needs the right to write its directory.
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  // dir is empty when the path has no slash or only a leading one: "/hosts" gives "/" and "hosts"
  // gives ".", while "/etc/hosts" has already given "/etc".
  if (dir.empty()) dir = path.starts_with("/") ? "/" : ".";
  return ::access(dir.c_str(), W_OK) == 0;
}

// ---- Domain names -------------------------------------------------------------------

namespace {

// Written out as ranges so that the locale has no say and bytes outside ASCII are refused.
bool AlnumASCII(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  // front and back need at least one character, which the length test above ensures.
  if (!AlnumASCII(label.front()) || !AlnumASCII(label.back())) return false;
  for (char c : label) {
    if (!AlnumASCII(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

lib::Error ValidateDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) {
    return lib::Err(fmt::format("invalid domain {}: length must be 1-253", lib::Quote(domain)));
  }
  size_t start = 0;
  for (;;) {
    // A leading, trailing or doubled dot yields an empty label, which ValidLabel refuses: in
    // "a..b" the second round starts at 2, finds the dot at 2 and gets a label of length 0. After
    // a trailing dot start equals the size, which substr allows.
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!ValidLabel(label)) {
      return lib::Err(fmt::format("invalid domain {}: must be a valid hostname (letters, digits, hyphens, dots)",
                                  lib::Quote(domain)));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

lib::Error ValidateDomainForCA(std::string_view domain) {
  if (lib::Error e = ValidateDomain(domain)) return e;
  if (domain == "localhost") return {};
  // Letter case counts here and for "localhost", although ValidateDomain accepts both cases.
  if (domain.ends_with(certs::kPermittedSuffix)) return {};
  return lib::Err(fmt::format("domain {} is not within the local CA's permitted names (must end with {} or be localhost)",
                              lib::Quote(domain), certs::kPermittedSuffix));
}

}  // namespace hosts
