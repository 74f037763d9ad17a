/*
 * Keeps what automatic updates remember between runs, and the lock that lets one update work at a
 * time. Both files live in the directory of the cache file. The state is read leniently, field by
 * field, and written back whole through an atomic replace. The lock is a file created exclusively
 * with a random nonce inside: AcquireLock returns path and nonce, and Release needs both to remove
 * it. Saving the state does not take the lock, so callers that need the two together must acquire
 * it first.
 */
#include "update/state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/json.h"
#include "update/manifest.h"

namespace update {
namespace {

constexpr auto kStaleAfter = std::chrono::minutes(15);

// Without a cache path the files go into the current directory.
std::string StateDir() {
  std::string cache = CachePath();
  if (cache.empty()) return ".";
  return std::filesystem::path(cache).parent_path().string();
}

lib::Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return lib::Err(fmt::format("mkdir {}: {}", dir, ec.message()));
  return {};
}

lib::Result<std::string> RandomHex(std::size_t n) {
  unsigned char bytes[32];
  // The buffer caps n at 32 bytes, and a short read counts as a failure. The text has two digits
  // per byte, so 16 bytes give 32 characters.
  if (n > sizeof bytes || ::getrandom(bytes, n, 0) != static_cast<ssize_t>(n)) {
    return lib::Fail(lib::Err("random source: " + lib::ErrnoText(errno)));
  }
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// The file's last change, or nothing when it cannot be inspected.
std::optional<lib::Time> ModTime(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so the age is that of the lock's own directory entry
  // and not of a link's target.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// A missing key, a value of another type or an unreadable time leaves out as it was, so one bad
// field does not cost the others.
void ReadTime(const lib::json::Value& doc, const char* key, lib::Time& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return;
  if (auto t = lib::ParseRFC3339(it->get<std::string>())) out = *t;
}

void ReadText(const lib::json::Value& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it != doc.end() && it->is_string()) out = it->get<std::string>();
}

}  // namespace

std::string AutoStatePath() { return StateDir() + "/auto-update.json"; }
std::string LockPath() { return StateDir() + "/auto-update.lock"; }

AutoState LoadAutoState(const std::string& path) {
  AutoState s;
  auto file = lib::ReadRegularFile(path, 1 << 20);
  // An absent, unreadable or malformed file gives the default state and no error; callers cannot
  // tell that from a first run.
  if (file.error) return s;
  auto doc = lib::json::Parse(file.text);
  if (!doc || !doc->is_object()) return s;
  ReadTime(*doc, "last_check", s.LastCheck);
  ReadTime(*doc, "last_attempt", s.LastAttempt);
  ReadText(*doc, "skip_version", s.SkipVersion);
  ReadTime(*doc, "skip_until", s.SkipUntil);
  ReadText(*doc, "installed_from", s.InstalledFrom);
  ReadText(*doc, "installed_to", s.InstalledTo);
  ReadTime(*doc, "installed_at", s.InstalledAt);
  ReadText(*doc, "last_error", s.LastError);
  ReadTime(*doc, "retry_at", s.RetryAt);
  ReadText(*doc, "latest_verified", s.LatestVerified);
  ReadTime(*doc, "latest_published_at", s.LatestPublishedAt);
  return s;
}

lib::Error SaveAutoState(const std::string& path, const AutoState& s) {
  lib::json::Value v = lib::json::Value::object();
  // Times are written even when never set, while empty texts are left out; LoadAutoState gives an
  // absent text back as empty.
  auto time = [&](const char* key, const lib::Time& t) { v[key] = lib::FormatRFC3339(t.UTC(), lib::TimeDigits::kNanos); };
  auto text = [&](const char* key, const std::string& t) {
    if (!t.empty()) v[key] = t;
  };
  time("last_check", s.LastCheck);
  time("last_attempt", s.LastAttempt);
  text("skip_version", s.SkipVersion);
  time("skip_until", s.SkipUntil);
  text("installed_from", s.InstalledFrom);
  text("installed_to", s.InstalledTo);
  time("installed_at", s.InstalledAt);
  text("last_error", s.LastError);
  time("retry_at", s.RetryAt);
  text("latest_verified", s.LatestVerified);
  time("latest_published_at", s.LatestPublishedAt);
  auto out = lib::json::Write(v, {.indent = 2});
  if (!out) return out.error();
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto err = MakeDirs(dir)) return err;
  ::chmod(dir.c_str(), 0700);
  return lib::WriteFileAtomic(path, *out, {.mode = 0600, .exact_mode = true, .refuse_link = true});
}

const lib::Error& ErrUpdateRunning() {
  static const lib::Error e = lib::Err("another update is running");
  return e;
}

lib::Result<Lock> AcquireLock(const std::string& path, lib::Time now) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto err = MakeDirs(dir)) return lib::Fail(err);
    // The lock shares its directory with the state file: owner-only, as that is.
    ::chmod(dir.c_str(), 0700);
  }
  auto nonce = RandomHex(16);
  if (!nonce) return lib::Fail(nonce.error());
  // The second round exists for the case where the first found a stale lock and moved it away.
  // O_EXCL lets only one process create the file, so losing that race ends in ErrUpdateRunning as
  // well.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      bool wrote = ::write(fd, nonce->data(), nonce->size()) == static_cast<ssize_t>(nonce->size());
      // Saved at once, because the close below may overwrite errno.
      int werr = errno;
      bool closed = ::close(fd) == 0;
      if (!wrote || !closed) {
        ::unlink(path.c_str());
        return lib::Fail(lib::Err(fmt::format("write {}: {}", path, lib::ErrnoText(wrote ? errno : werr))));
      }
      return Lock{path, *nonce};
    }
    if (errno != EEXIST) return lib::Fail(lib::Err(fmt::format("create {}: {}", path, lib::ErrnoText(errno))));
    auto seen = ModTime(path);
    // A lock last changed 10 minutes ago is respected; at exactly 15 minutes it is no longer below
    // the limit and may be taken over. A file that cannot be inspected also counts as held.
    if (!seen || now.Sub(*seen) < kStaleAfter) break;
    // Moving the stale file to a name of our own makes the takeover one process's act.
    std::string moved = path + "." + *nonce + ".stale";
    if (::rename(path.c_str(), moved.c_str()) != 0) break;
    // Another process may have replaced the stale file between the look at its time and the
    // rename. A moved file that is both recent and newer than the one seen reveals that.
    if (auto again = ModTime(moved); again && now.Sub(*again) < kStaleAfter && *again > *seen) {
      ::rename(moved.c_str(), path.c_str());  // a live successor's lock: put it back
      break;
    }
    ::unlink(moved.c_str());
  }
  return lib::Fail(ErrUpdateRunning());
}

void Release(const Lock& lock) {
  auto file = lib::ReadRegularFile(lock.path, 256);
  // A holder that ran past the stale limit may have lost the lock to another process. The nonce
  // then differs, and the file is left to its new owner.
  if (file.error || file.text != lock.nonce) return;
  ::unlink(lock.path.c_str());
}

}  // namespace update
