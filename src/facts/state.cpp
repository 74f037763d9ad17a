// The facts state on disk and the budgeted derivations.
#include "facts/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "facts/facts.h"
#include "facts/internal.h"
#include "facts/transcript.h"
#include "guard/event.h"
#include "lib/files.h"
#include "lib/json.h"

namespace facts {

namespace {

constexpr std::size_t kSaltLimit = 4096;
constexpr std::size_t kMarkerLimit = 4096;
// Read back at most this much of a session file: appends stop at 2 MiB, and a file
// grown past that by anything else is folded from its start.
constexpr std::size_t kSessionReadLimit = kSessionFileLimit + (64u << 10);
// Attempts count from 0. Failures of attempts 0 and 1 leave markers with n 1 and 2; when attempt 2
// fails, 2 + 1 is no longer below 3 and the session is dropped.
constexpr int kFinishAttempts = 3;

std::string WithoutSuffix(const std::string& path, std::string_view suffix) {
  return path.ends_with(suffix) ? path.substr(0, path.size() - suffix.size()) : path;
}

void Unlink(const std::string& path) { ::unlink(path.c_str()); }

// The three files of a session share one base name. Unlink ignores errors, so a file that was
// never made does no harm here.
void RemoveSessionFiles(const std::string& jsonl) {
  std::string base = WithoutSuffix(jsonl, ".jsonl");
  Unlink(jsonl);
  Unlink(base + ".retry");
  Unlink(base + ".nudge");
}

lib::Time Now() {
  return lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

struct DirEntry {
  std::string name;
  bool dir = false;
  bool regular = false;
  lib::Time mtime;
};

// The directory's entries in name order, as lstat sees them; empty when unreadable.
std::vector<DirEntry> List(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that disappears between readdir and lstat is skipped.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    DirEntry de;
    de.name = std::move(name);
    de.dir = S_ISDIR(st.st_mode);
    de.regular = S_ISREG(st.st_mode);
    de.mtime = lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    out.push_back(std::move(de));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the sweep's choice of the next retry repeatable.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Leaves a retry marker for the next sweep, or after the last attempt gives the
// session up. True when the session is done with.
bool RetryOrGiveUp(const std::string& path, const Meta& meta, int attempt) {
  if (attempt + 1 < kFinishAttempts) {
    // A later sweep knows only the session id, from the file name, so the marker must carry the
    // host, the repo and the number of the next attempt.
    std::string marker = "{\"host\":";
    lib::json::AppendString(marker, meta.host, true);
    if (!meta.repo.empty()) {
      marker += ",\"repo\":";
      lib::json::AppendString(marker, meta.repo, true);
    }
    marker += ",\"n\":" + std::to_string(attempt + 1) + "}";
    (void)WriteFileAtomic(WithoutSuffix(path, ".jsonl") + ".retry", marker, 0600);
    return false;
  }
  RemoveSessionFiles(path);
  return true;
}

// Shared by the worker and the waiting caller. The mutex guards all the other fields except the
// condition variable; started lets the budget run from the moment the worker really begins.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, done = false;
  std::chrono::steady_clock::time_point start;
  RaceOutcome outcome;
};

}  // namespace

std::string FactsSaltPath(const std::string& home) { return home + "/.tessarin/guard/facts.salt"; }
std::string FactsDir(const std::string& home) { return home + "/.tessarin/guard/facts"; }
std::string OutboxDir(const std::string& home) { return home + "/.tessarin/guard/outbox"; }

// Session ids become file names, so an id that ValidSessionID rejects gives no path, and callers
// stop there.
std::optional<std::string> SessionFactsPath(const std::string& home, const std::string& session) {
  if (!ValidSessionID(session)) return std::nullopt;
  return FactsDir(home) + "/" + session + ".jsonl";
}

lib::Error EnsureFactsSalt(const std::string& home) {
  struct stat st;
  const std::string path = FactsSaltPath(home);
  // Anything already at the name counts as a salt and is left alone. The write below also refuses
  // to replace, which covers a file made after this check.
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (lib::Error e = EnsurePrivateDir(home + "/.tessarin/guard")) return e;
  auto salt = RandomHex(32);
  if (!salt) return lib::Err("facts salt: the system's random source failed");
  lib::Error e = WriteFileAtomic(path, *salt, 0600, /*replace=*/false);
  // Another process made one first: that salt stands.
  if (e && e.Matches(lib::ErrFileExists())) return {};
  return e;
}

// No config means no derivation: RunUnderBudget returns before it starts a thread when the salt is
// missing or empty.
std::optional<Config> LoadFactsConfig(const std::string& home) {
  auto salt = ReadNoFollow(FactsSaltPath(home), kSaltLimit);
  if (!salt || salt->empty()) return std::nullopt;
  Config c;
  c.tier = 2;
  c.salt = std::move(*salt);
  return c;
}

// One instance for the whole process, returned by reference, so a change made through it applies
// to later calls.
Budgets& CurrentBudgets() {
  static Budgets b;
  return b;
}

void LogFactsError(const std::string& home, const std::string& reason) {
  guard::LogError(home, guard::SystemNow(), "", "facts: " + reason);
}

RaceOutcome RunUnderBudget(const std::string& home, std::chrono::milliseconds budget,
                           std::function<std::pair<std::shared_ptr<void>, bool>(const Config&)> derive) {
  // Without consent or salt the outcome is the default one, not a fault. Callers depend on the
  // difference: FinishFile retries after a fault, but otherwise removes the session's files.
  if (!LoadFactsConsent(home).On()) return {};
  std::optional<Config> cfg = LoadFactsConfig(home);
  if (!cfg) return {};
  auto race = std::make_shared<Race>();
  try {
    // Everything the worker touches is its own or shared by reference count: a worker
    // that loses may still run while the caller has returned, or the process exits.
    std::thread([race, derive = std::move(derive), cfg = std::move(*cfg), home] {
      {
        std::lock_guard<std::mutex> l(race->mu);
        race->started = true;
        race->start = std::chrono::steady_clock::now();
      }
      race->cv.notify_all();
      RaceOutcome got;
      // An exception that left the thread's function would end the whole process, so it becomes a
      // fault here.
      try {
        auto [value, ok] = derive(cfg);
        got.value = std::move(value);
        got.ok = ok;
      } catch (...) {
        LogFactsError(home, "panic");
        got = {};
        got.fault = true;
      }
      {
        // The outcome and done change under one lock, so a caller that sees done also sees the
        // complete outcome.
        std::lock_guard<std::mutex> l(race->mu);
        race->outcome = std::move(got);
        race->done = true;
      }
      race->cv.notify_all();
    }).detach();
  } catch (...) {
    // No thread to run it on: an unexpected failure like any other.
    LogFactsError(home, "panic");
    return {nullptr, false, true};
  }
  std::unique_lock<std::mutex> l(race->mu);
  // The budget counts from the worker's own start: with 50 ms, a thread that is scheduled 20 ms
  // late still gets its full 50.
  race->cv.wait(l, [&] { return race->started; });
  if (!race->cv.wait_until(l, race->start + budget, [&] { return race->done; })) {
    // Unlocked before logging so that the worker can store its late result without waiting for the
    // log. Nobody reads that result; the worker's reference keeps the race alive until it is done.
    l.unlock();
    LogFactsError(home, "timeout");
    return {nullptr, false, true};
  }
  return std::move(race->outcome);
}

// The worker only derives; the append happens here, after the race is won. A worker that finishes
// too late therefore never writes to the session file.
void DeriveAfterReply(const std::string& home, const std::string& session, MicroDerivation derive) {
  auto path = SessionFactsPath(home, session);
  if (!path) return;
  auto r = UnderBudgetFor<std::vector<Micro>>(home, CurrentBudgets().event, [derive = std::move(derive)](const Config& c) {
    return std::pair<std::vector<Micro>, bool>(derive(c), true);
  });
  if (r.ok && r.value) (void)AppendMicros(*path, *r.value);
}

lib::Error AppendMicros(const std::string& path, const std::vector<Micro>& micros) {
  if (micros.empty()) return {};
  // The whole batch is encoded first so that one size check covers it: either all its lines are
  // added or none is attempted.
  std::string buf;
  for (const Micro& m : micros) {
    buf += EncodeMicro(m);
    buf += '\n';
  }
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    if (lib::Error e = EnsurePrivateDir(path.substr(0, slash))) return e;
  }
  // Without blocking: a FIFO put at the name must not hold the hook.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return lib::Err("open " + path + ": " + lib::ErrnoText(errno));
  struct stat st;
  // Checked on the open descriptor, so the answer is about the very file that will be written. A
  // FIFO that has a reader opens without error and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lib::Err("open " + path + ": not a regular file");
  }
  // The size check and the write happen under the file's lock, so that concurrent
  // hooks of one session cannot together pass the cap; a lock held for longer than a
  // hook may wait leaves these facts out.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Tries every 2 ms for up to 500 ms. A held lock or an interrupted call is tried again; other
  // errors give up at once. Closing the descriptor releases the lock.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return lib::Err("lock " + path + ": held by another process");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  lib::Error err;
  // Read again under the lock, because another hook may have appended since the first fstat. A
  // batch that ends exactly at the cap still fits; one byte more and it is left out, with no error
  // returned.
  if (::fstat(fd, &st) != 0) {
    err = lib::Err("stat " + path + ": " + lib::ErrnoText(errno));
  } else if (S_ISREG(st.st_mode) &&
             static_cast<std::size_t>(st.st_size) + buf.size() <= kSessionFileLimit) {
    ::fchmod(fd, 0600);
    err = lib::WriteAll(fd, buf);
  }
  ::close(fd);
  return err;
}

// Lines that do not parse are skipped, so one damaged line costs only itself. Hooks append in the
// order they get the lock, not in event order, and Finalize needs time order; the stable sort
// keeps file order among equal times.
std::vector<Micro> LoadMicros(const std::string& path) {
  std::vector<Micro> out;
  auto text = ReadNoFollow(path, kSessionReadLimit);
  if (!text) return out;
  for (std::string_view line : SplitLines(*text)) {
    if (line.empty()) continue;
    if (auto m = ParseMicro(line)) out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(), [](const Micro& a, const Micro& b) { return a.ts < b.ts; });
  return out;
}

// Makes path relative to root when it lies inside. With root "/a/b/", "/a/b/c.cpp" gives "c.cpp"
// and "/a/b" gives "."; "/a/bc/x" comes back unchanged, because the prefix test includes the
// slash.
std::string RelFile(const std::string& root, const std::string& path) {
  if (root.empty()) return path;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  std::string rel;
  if (path == r) {
    rel = ".";
  } else if (r == "/" && path.starts_with("/")) {
    // The root "/" needs its own case: adding a slash would give "//", which ordinary absolute
    // paths do not start with.
    rel = path.substr(1);
  } else if (path.starts_with(r + "/")) {
    rel = path.substr(r.size() + 1);
  } else {
    return path;
  }
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  return rel;
}

// The step is held in a replaceable static, and FinishFile skips it when it is empty.
QualityStep& AddQuality() {
  static QualityStep q = AddTranscriptQuality;
  return q;
}

// Folds one session file into the outbox. True means the session is finished, whether sent, empty
// or given up; false means that it stays with a marker for a later sweep.
bool FinishFile(const std::string& home, const std::string& path, const Meta& meta, const RepoFunc& repo_fn,
                int attempt, const std::string& transcript) {
  auto r = UnderBudgetFor<SessionFacts>(
      home, CurrentBudgets().finish,
      [path, meta, repo_fn, delay = CurrentBudgets().finish_delay](const Config&) {
        if (delay) delay(path);
        std::vector<Micro> micros = LoadMicros(path);
        // No facts is not a fault: the outcome is merely not ok, so the files are removed and
        // nothing is sent.
        if (micros.empty()) return std::pair<SessionFacts, bool>({}, false);
        Meta m = meta;
        // Looked up inside the worker, so a slow lookup counts against the finish budget. Its
        // answer replaces the repo passed in.
        if (repo_fn) m.repo = repo_fn();
        return std::pair<SessionFacts, bool>(Finalize(m, micros), true);
      });
  if (r.fault) return RetryOrGiveUp(path, meta, attempt);
  if (r.ok && r.value) {
    SessionFacts& f = *r.value;
    // Consent is read again, since it may have changed during the fold. This step runs after the
    // race, on the caller's thread, so its time is not part of the finish budget.
    if (LoadFactsConsent(home).Current() && AddQuality()) AddQuality()(f, transcript);
    // The session file goes only once its facts are in the outbox: a failed write
    // keeps the session for another attempt instead of losing it.
    if (lib::Error e = WriteOutbox(home, Now(), f)) {
      LogFactsError(home, "outbox");
      // The sweep has no repo function, so the repo found by the fold must go into the marker or
      // the retry would lose it.
      Meta kept = meta;
      kept.repo = f.repo;
      return RetryOrGiveUp(path, kept, attempt);
    }
  }
  RemoveSessionFiles(path);
  return true;
}

void FinishSession(const std::string& home, const std::string& session, const std::string& host,
                   const std::string& repo, const RepoFunc& repo_fn, const std::string& transcript) {
  auto path = SessionFactsPath(home, session);
  if (!path) return;
  Meta meta{session, host, repo};
  // Older sessions get their turn only when this one is done with. After a failure that left a
  // marker, no further attempt follows in the same call.
  if (FinishFile(home, *path, meta, repo_fn, 0, transcript)) SweepRetries(home, session);
}

void SweepRetries(const std::string& home, const std::string& current) {
  const std::string dir = FactsDir(home);
  const lib::Time now = Now();
  std::vector<DirEntry> entries = List(dir);
  // Sessions whose end event never came would otherwise stay for ever.
  for (auto it = entries.begin(); it != entries.end();) {
    const std::string& n = it->name;
    bool state = n.ends_with(".jsonl") || n.ends_with(".retry") || n.ends_with(".nudge");
    if (!it->dir && state && now.Sub(it->mtime) > kStateMaxAge) {
      // Each file goes by its own age. Dropping the entry as well keeps the pass below from acting
      // on a marker that is already gone.
      Unlink(dir + "/" + n);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  // At most one session is retried per call: the return at the end of the body stops the loop
  // after the first usable marker.
  for (const DirEntry& e : entries) {
    if (e.dir || !e.name.ends_with(".retry")) continue;
    // Six is the length of ".retry", so "s1.retry" gives "s1".
    std::string session = e.name.substr(0, e.name.size() - 6);
    if (session == current || !ValidSessionID(session)) continue;
    const std::string jsonl = dir + "/" + session + ".jsonl";
    auto text = ReadNoFollow(dir + "/" + e.name, kMarkerLimit);
    std::optional<lib::json::Value> v;
    if (text) {
      if (auto p = lib::json::Parse(*text); p && p->is_object()) v = std::move(*p);
    }
    Meta meta{session, "", ""};
    std::int64_t n = 0;
    if (!v || lib::json::Read(*v, "host", meta.host) || lib::json::Read(*v, "repo", meta.repo) ||
        lib::json::Read(*v, "n", n)) {
      // A marker that is no object or whose fields do not read cannot be continued. It goes
      // together with its session file, and the loop tries the next one.
      Unlink(dir + "/" + e.name);
      Unlink(jsonl);
      continue;
    }
    // Clamped before the cast to int. A huge n becomes 3, so that a further failure gives the
    // session up, and a negative one becomes 0. The repo comes from the marker, and there is no
    // transcript.
    FinishFile(home, jsonl, meta, nullptr, static_cast<int>(std::clamp<std::int64_t>(n, 0, kFinishAttempts)), "");
    return;
  }
}

void PruneOutbox(const std::string& dir, const lib::Time& now) {
  std::vector<DirEntry> kept;
  for (DirEntry& e : List(dir)) {
    if (e.dir) continue;
    if (now.Sub(e.mtime) > kStateMaxAge) {
      Unlink(dir + "/" + e.name);
    } else {
      kept.push_back(std::move(e));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const DirEntry& a, const DirEntry& b) { return a.mtime < b.mtime; });
  // Leaves one place free for the file WriteOutbox is about to add. With a limit of 3 and 4 files,
  // the two oldest go, and the new one makes 3 again.
  for (std::size_t i = 0; kept.size() - i >= kOutboxMaxFiles; ++i) Unlink(dir + "/" + kept[i].name);
}

lib::Error WriteOutbox(const std::string& home, const lib::Time& now, const SessionFacts& f) {
  const std::string dir = OutboxDir(home);
  if (lib::Error e = EnsurePrivateDir(dir)) return e;
  PruneOutbox(dir, now);
  // A random name, and no replacing, so a record never overwrites one that is still waiting.
  auto name = RandomHex(16);
  if (!name) return lib::Err("outbox: the system's random source failed");
  std::string text = EncodeSessionFacts(f);
  text += '\n';
  return WriteFileAtomic(dir + "/" + *name + ".json", text, 0600, /*replace=*/false);
}

std::string ResponseText(std::string_view raw) {
  if (raw.empty()) return {};
  lib::json::ParseOptions po;
  po.first_value_only = true;
  if (auto v = lib::json::Parse(raw, po)) {
    if (v->is_object()) {
      // Both streams are joined by a line feed even if one is empty: stdout "ok" alone gives "ok"
      // and a line feed. When both are empty or a field does not read, the raw text is returned
      // instead.
      std::string out, err;
      if (!lib::json::Read(*v, "stdout", out) && !lib::json::Read(*v, "stderr", err) &&
          (!out.empty() || !err.empty()))
        return out + "\n" + err;
    } else if (v->is_string()) {
      return v->get<std::string>();
    }
  }
  // Text that is not JSON, and values that are neither object nor string, come back as they were.
  return std::string(raw);
}

}  // namespace facts
