// The nudges and their per-session state.
#include "facts/nudges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "facts/facts.h"
#include "facts/internal.h"
#include "facts/state.h"
#include "facts/transcript.h"
#include "lib/files.h"
#include "lib/json.h"

namespace facts {

namespace {

constexpr std::size_t kTailBytes = 256 * 1024;
constexpr std::size_t kStateLimit = 256 * 1024;
// Caps the distinct paths counted per session, which keeps the state file small.
constexpr std::size_t kMaxReads = 500;
constexpr int kMaxNudges = 3;
constexpr std::size_t kBigOutput = 10000;

// The keys are the kinds passed to Claim, which looks them up with at(); a kind without an entry
// here would throw.
const std::map<std::string, std::string>& Texts() {
  static const std::map<std::string, std::string> t = {
      {"clear", "Context is large and this looks like a new task. Clear first to avoid replaying it."},
      {"cache", "The prompt cache expired, so this turn rewrites the context. Consider clearing first."},
      {"tier", "Routine lookups can use a lighter model."},
      {"reread", "This file was read several times. Point to the symbol."},
      {"big", "That output was large. Filter it or run it in a subagent."},
  };
  return t;
}

// The kinds belong to the current task only, while total and reads run on for the whole session.
struct NudgeState {
  std::int64_t task = 0;
  std::vector<std::string> kinds;
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> reads;
};

// The session id becomes part of a file name, so callers must have passed Ready, which checks it
// with ValidSessionID.
std::string StatePath(const std::string& home, const std::string& session) {
  return FactsDir(home) + "/" + session + ".nudge";
}

// A missing, unreadable or malformed file gives a fresh state, so the counts then start again from
// zero.
NudgeState LoadState(const std::string& home, const std::string& session) {
  NudgeState s;
  auto text = ReadNoFollow(StatePath(home, session), kStateLimit);
  if (!text) return s;
  auto v = lib::json::Parse(*text);
  if (!v || !v->is_object()) return s;
  // Fields are read into a second object, so that a failure halfway returns the untouched s and
  // not a half-filled state.
  NudgeState r;
  if (lib::json::Read(*v, "task", r.task) || lib::json::Read(*v, "kinds", r.kinds) ||
      lib::json::Read(*v, "total", r.total))
    return s;
  if (const lib::json::Value* reads = lib::json::FindCI(*v, "reads"); reads && reads->is_object()) {
    for (auto it = reads->begin(); it != reads->end(); ++it) {
      // An entry that is not an integer is dropped alone; the other read counts survive.
      if (it.value().is_number_integer()) r.reads[it.key()] = it.value().get<std::int64_t>();
    }
  }
  return r;
}

// Returns true on success, the reverse of the lib::Error values it tests, which are true on
// failure.
bool SaveState(const std::string& home, const std::string& session, const NudgeState& s) {
  lib::json::Value v = lib::json::Value::object();
  v["task"] = s.task;
  if (!s.kinds.empty()) v["kinds"] = s.kinds;
  v["total"] = s.total;
  if (!s.reads.empty()) {
    lib::json::Map m;
    for (const auto& [k, n] : s.reads) m[k] = n;
    v["reads"] = lib::json::FromMap(std::move(m));
  }
  if (EnsurePrivateDir(FactsDir(home))) return false;
  return !WriteFileAtomic(StatePath(home, session), lib::json::Dump(v) + "\n", 0600);
}

// The argument checks come first, so the consent and the off switch are looked up only for a
// usable call.
bool Ready(const std::string& home, const std::string& session, const std::string& transcript) {
  return !transcript.empty() && ValidSessionID(session) && LoadFactsConsent(home).Current() && NudgesOn(home);
}

// The nudge's text when the kind may show in this task, "" otherwise.
std::string Claim(const std::string& home, const std::string& session, std::int64_t task, const std::string& kind) {
  NudgeState s = LoadState(home, session);
  // A new task number frees every kind again but leaves total alone. After "big" in task 0, task 1
  // may show "big" once more, as the second of three.
  if (s.task != task) {
    s.task = task;
    s.kinds.clear();
  }
  if (s.total >= kMaxNudges) return {};
  if (std::find(s.kinds.begin(), s.kinds.end(), kind) != s.kinds.end()) return {};
  s.kinds.push_back(kind);
  ++s.total;
  // The claim is stored before the text is handed out. If it can't be stored nothing shows, since
  // otherwise the same nudge could repeat without limit.
  if (!SaveState(home, session, s)) return {};
  return Texts().at(kind);
}

// Counts one more read of the path and returns the new count, or 0 when it was not counted or
// could not be saved. The key is a hash, so the path itself never reaches the file.
std::int64_t NoteRead(const std::string& home, const std::string& session, const std::string& path) {
  NudgeState s = LoadState(home, session);
  std::string key = fmt::format("{:x}", Fnv1a64(path));
  auto it = s.reads.find(key);
  // A full table turns away new paths only; those already in it go on counting.
  if (it == s.reads.end() && s.reads.size() >= kMaxReads) return 0;
  std::int64_t n = ++s.reads[key];
  return SaveState(home, session, s) ? n : 0;
}

// The turns of the transcript's last 256 KiB (from its first whole line on).
std::vector<Turn> LastTurns(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check below then
  // turns away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kTranscriptFileLimit) {
    ::close(fd);
    return {};
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // A file of 300 KiB is read from offset 44 KiB; one of up to 256 KiB is read whole.
  const std::size_t from = size > kTailBytes ? size - kTailBytes : 0;
  std::string tail(size - from, '\0');
  std::size_t got = 0;
  // pread may return less than asked, so the loop goes on from what it has. If the file shrank
  // after fstat, the read returns 0 and the buffer is cut to the bytes received.
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  tail.resize(got);
  std::string_view text = tail;
  // A start inside the file most likely falls mid-line, so everything through the first newline
  // goes. Without a newline there is no whole line to read.
  if (from > 0) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  TranscriptRead r = ReadTranscriptText(text, std::chrono::steady_clock::now() + kTranscriptDeadline);
  return r.ok ? std::move(r.turns) : std::vector<Turn>{};
}

std::vector<Micro> SessionMicros(const std::string& home, const std::string& session) {
  auto path = SessionFactsPath(home, session);
  return path ? LoadMicros(*path) : std::vector<Micro>{};
}

}  // namespace

std::string NudgesOffPath(const std::string& home) { return home + "/.tessarin/guard/nudges.off"; }

// Only the entry's presence counts, not its content. lstat does not follow links, so even a
// dangling link switches nudges off.
bool NudgesOn(const std::string& home) {
  struct stat st;
  return ::lstat(NudgesOffPath(home).c_str(), &st) != 0;
}

lib::Error SetNudges(const std::string& home, bool on) {
  const std::string path = NudgesOffPath(home);
  if (on) {
    // A file that is already gone counts as success, so switching on twice is fine.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return lib::Err("remove " + path + ": " + lib::ErrnoText(errno));
  }
  if (lib::Error e = EnsurePrivateDir(home + "/.tessarin/guard")) return e;
  return WriteFileAtomic(path, "off\n", 0600);
}

// Tries clear, cache and tier in that order and returns the first text Claim grants. A refused
// clear or cache falls through to the next check.
std::string PromptNudgeFor(const PromptNudgeInput& in) {
  if (!Ready(in.home, in.session, in.transcript)) return {};
  std::vector<Turn> turns = LastTurns(in.transcript);
  if (turns.empty()) return {};
  const Turn& last = turns.back();
  std::vector<Micro> micros = SessionMicros(in.home, in.session);
  // The salt stays empty because StartsTask needs only the class, flags and bucket, not the hash.
  // Tier 2 is needed, as Prompt returns nothing below it.
  Config cfg;
  cfg.tier = 2;
  std::vector<Micro> p = Prompt(cfg, in.prompt, in.at);
  if (p.empty()) return {};
  const bool starts = StartsTask(micros, p[0]);
  // The stored records don't hold this prompt yet, so a task it opens is added by hand. The number
  // then matches what TaskState gives once the prompt is stored.
  const std::int64_t task = TaskState(micros).opened + (starts ? 1 : 0);
  if (last.ctx > 50000) {
    if (starts && last.ctx > 150000) {
      if (auto t = Claim(in.home, in.session, task, "clear"); !t.empty()) return t;
    }
    // The newest turn that wrote at least one token to the cache decides the lifetime: one hour if
    // it used the long one, else five minutes.
    std::chrono::nanoseconds ttl = std::chrono::minutes(5);
    for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
      if (it->rewritten >= 1) {
        if (it->long_ttl) ttl = std::chrono::hours(1);
        break;
      }
    }
    if (in.at.Sub(last.ts) > ttl) {
      if (auto t = Claim(in.home, in.session, task, "cache"); !t.empty()) return t;
    }
  }
  int light = 0;
  // Only the last 20 turns count, and more than five of them must be light: frontier model, under
  // 400 output tokens, and light tools alone.
  for (std::size_t i = turns.size() > 20 ? turns.size() - 20 : 0; i < turns.size(); ++i) {
    const Turn& t = turns[i];
    if (t.frontier && !t.tools.empty() && t.out < 400 && std::all_of(t.tools.begin(), t.tools.end(), IsLightTool))
      ++light;
  }
  if (light > 5) return Claim(in.home, in.session, task, "tier");
  return {};
}

std::string ToolNudgeFor(const ToolNudgeInput& in) {
  if (!Ready(in.home, in.session, in.transcript)) return {};
  // Deferred, so the session's records are loaded only when there is a nudge to claim.
  auto task = [&] { return TaskState(SessionMicros(in.home, in.session)).opened; };
  std::string path;
  if (in.tool == "Read" && in.input && in.input->is_object()) {
    auto it = in.input->find("file_path");
    if (it != in.input->end() && it->is_string()) path = it->get<std::string>();
  }
  if (!path.empty()) {
    // Tests for exactly 3, so the fourth and later reads don't ask again. A Read with a path ends
    // here and never gets to the size check.
    if (NoteRead(in.home, in.session, path) == 3) return Claim(in.home, in.session, task(), "reread");
    return {};
  }
  // The raw size is a cheap first filter; the text is extracted only when the raw reply is over
  // the limit, and must be over it as well.
  if (in.raw_response.size() > kBigOutput && ResponseText(in.raw_response).size() > kBigOutput)
    return Claim(in.home, in.session, task(), "big");
  return {};
}

}  // namespace facts
