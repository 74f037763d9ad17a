#include "velmoratelemetry/credential_cache.h"

#include <sys/stat.h>

#include <algorithm>

namespace velmoratelemetry {

namespace {

long long Nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool CredentialCache::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mode == o.mode && uid == o.uid &&
         Nanos(mtime) == Nanos(o.mtime) && Nanos(ctime) == Nanos(o.ctime);
}

lib::Result<std::shared_ptr<const CredentialCache::Entry>> CredentialCache::Load() {
  struct stat st;
  // lstat: a link put in the file's place is a change, and LoadCredential refuses it.
  const bool seen = ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  Stamp now;
  if (seen) {
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.mode = st.st_mode;
    now.uid = st.st_uid;
    now.mtime = st.st_mtim;
    now.ctime = st.st_ctim;
    std::lock_guard lock(mu_);
    if (entry_ && stamp_ == now) return entry_;
  }
  timespec read_at{};
  (void)::clock_gettime(CLOCK_REALTIME, &read_at);
  auto c = LoadCredential(path_);
  std::lock_guard lock(mu_);
  ++reads_;
  entry_.reset();
  if (!c) return lib::Fail(c.error());
  auto base = CheckBase(c->APIBase());
  auto e = std::make_shared<const Entry>(Entry{std::move(*c), std::move(base)});
  // Kept only when the stat taken before the read still names the file read, and its
  // last change is old enough that a later change must move its times.
  struct stat after;
  const long long changed = std::max(Nanos(now.mtime), Nanos(now.ctime));
  if (seen && ::lstat(path_.c_str(), &after) == 0 && after.st_ino == now.ino && after.st_dev == now.dev &&
      Nanos(after.st_mtim) == Nanos(now.mtime) && Nanos(after.st_ctim) == Nanos(now.ctime) &&
      after.st_size == now.size && Nanos(read_at) - changed >= racy_.count()) {
    entry_ = e;
    stamp_ = now;
  }
  return std::shared_ptr<const Entry>(std::move(e));
}

int CredentialCache::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace velmoratelemetry
