// The event log's reader and its summary.
#include "guard/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>

#include "lib/files.h"
#include "lib/json.h"

namespace guard {
namespace {

// Lines are a few hundred bytes; one far longer is no line of ours and is skipped
// without holding it in memory.
constexpr std::size_t kMaxLine = 1u << 20;
// One read's worth of input. A line may span several chunks, so this bounds the read buffer and
// not the line length.
constexpr std::size_t kChunk = 64u << 10;

// Turns the reader's "error or nothing" into "true when it went well", so that DecodeEvent can
// chain the keys with && and stop at the first bad one.
bool ReadList(const lib::json::Value& o, std::string_view key, std::vector<std::string>& out) {
  return !lib::json::Read(o, key, out);
}
bool ReadText(const lib::json::Value& o, std::string_view key, std::string& out) {
  return !lib::json::Read(o, key, out);
}

// Owns one file descriptor and closes it on destruction; -1 stands for "no file". It moves but
// does not copy, since two owners would close the same number twice.
class File {
 public:
  explicit File(int fd = -1) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The descriptor held so far is closed before the new one is taken, and the source is left at
  // -1. Without the self check, moving a File onto itself would close its descriptor and lose it.
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The log file at path opened for reading: no file (and no error) when nothing is
// there. A FIFO or device in its place is refused rather than waited on.
lib::Result<File> OpenLogForReading(const std::string& path) {
  // O_NONBLOCK makes opening a FIFO return at once when it has no writer, which leaves the type
  // check below to refuse it. O_NOFOLLOW makes a link as the last part of the path fail with
  // ELOOP.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return File();
    if (errno == ELOOP) return lib::Fail(lib::Err(fmt::format("read {}: a symbolic link", path)));
    return lib::Fail(lib::Err(fmt::format("read {}: {}", path, lib::ErrnoText(errno))));
  }
  // Ownership is taken before the checks, so the error returns below close the descriptor too.
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return lib::Fail(lib::Err(fmt::format("read {}: {}", path, lib::ErrnoText(errno))));
  if (!S_ISREG(st.st_mode)) return lib::Fail(lib::Err(fmt::format("read {}: not a regular file", path)));
  return f;
}

// Calls visit with every line of the open file (without its line feed), the last one
// too when it has none.
lib::Error ForEachLine(const File& f, const std::string& path, const std::function<void(std::string_view)>& visit) {
  // A File without a descriptor stands for a missing log and has no lines.
  if (f.fd() < 0) return {};
  std::string buf;
  std::string line;
  bool skipping = false;  // inside a line longer than kMaxLine
  buf.resize(kChunk);
  for (;;) {
    ssize_t n = ::read(f.fd(), buf.data(), buf.size());
    // A signal arrived before any data was read; nothing is lost by reading again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::Err(fmt::format("read {}: {}", path, lib::ErrnoText(errno)));
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      // Without a line feed nl is npos and part is the whole rest of the chunk, kept in line until
      // a later chunk ends it.
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // Checked before appending, so line never holds more than kMaxLine bytes. A line of
        // exactly 1,048,576 bytes is still visited; one byte more drops all of it, up to its line
        // feed.
        if (line.size() + part.size() > kMaxLine) {
          skipping = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      // The view points into line, which is cleared right after, so visit must copy whatever it
      // wants to keep.
      if (!skipping) visit(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !line.empty()) visit(line);
  return {};
}

// True for the empty string as well, so empty lines never reach the JSON parser.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

// Starts from a default Event and fills in the keys found. A bare null gives that default event,
// whose empty ev BuildReport counts nowhere.
std::optional<Event> DecodeEvent(std::string_view line) {
  auto parsed = lib::json::Parse(line);
  if (!parsed) return std::nullopt;
  const lib::json::Value& v = *parsed;
  Event e;
  if (v.is_null()) return e;
  if (!v.is_object()) return std::nullopt;
  // An absent or null time leaves the default one; a time that is present must be an RFC 3339
  // string.
  if (const lib::json::Value* ts = lib::json::FindCI(v, "ts"); ts && !ts->is_null()) {
    if (!ts->is_string()) return std::nullopt;
    auto t = lib::ParseRFC3339(ts->get_ref<const std::string&>());
    if (!t) return std::nullopt;
    e.ts = *t;
  }
  bool ok = ReadText(v, "ev", e.ev) && ReadText(v, "host", e.host) && ReadText(v, "tool_use_id", e.tool_use_id) &&
            ReadText(v, "session", e.session) && ReadText(v, "tool", e.tool) && ReadList(v, "kinds", e.kinds) &&
            ReadText(v, "repo", e.repo) && ReadText(v, "branch", e.branch) && ReadText(v, "verdict", e.verdict) &&
            ReadList(v, "rules", e.rules) && ReadList(v, "excepted", e.excepted) &&
            ReadList(v, "remembered", e.remembered) && ReadList(v, "shadow", e.shadow) &&
            ReadText(v, "mode", e.mode) && ReadText(v, "err", e.err) && !lib::json::Read(v, "ms", e.ms);
  if (!ok) return std::nullopt;
  if (const lib::json::Value* f = lib::json::FindCI(v, "findings"); f && !f->is_null()) {
    if (!f->is_object()) return std::nullopt;
    for (auto it = f->begin(); it != f->end(); ++it) {
      const lib::json::Value& n = it.value();
      // Comes before the signed conversion below, because 9223372036854775808 and above are
      // integers to the parser but do not fit std::int64_t.
      if (n.is_number_unsigned() && n.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
      }
      if (n.is_null()) {
        e.findings[it.key()] = 0;
        continue;
      }
      if (!n.is_number_integer()) return std::nullopt;
      e.findings[it.key()] = n.get<std::int64_t>();
    }
  }
  return e;
}

lib::Result<std::vector<Event>> ReadEvents(const std::string& home, const lib::Time& since) {
  std::string current_path = EventsPath(home);
  std::string older_path = RotatedEventsPath(home);
  // The current file is opened first: should the writer rotate in between, the older
  // name then holds the very file already open, which is read once.
  auto current = OpenLogForReading(current_path);
  if (!current) return lib::Fail(current.error());
  auto older = OpenLogForReading(older_path);
  if (!older) return lib::Fail(older.error());
  if (current->fd() >= 0 && older->fd() >= 0) {
    struct stat a, b;
    // An inode number is unique only within its device, so both must match. The copy under the
    // older name is then closed and reads as no lines, which keeps its events from counting twice.
    if (::fstat(current->fd(), &a) == 0 && ::fstat(older->fd(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev) {
      *older = File();
    }
  }
  std::vector<Event> out;
  auto visit = [&](std::string_view line) {
    if (IsBlank(line)) return;
    auto e = DecodeEvent(line);
    // Only times strictly before since are dropped. A line that does not decode is passed over
    // without ending the read.
    if (!e || e->ts < since) return;
    out.push_back(std::move(*e));
  };
  if (auto err = ForEachLine(*older, older_path, visit)) return lib::Fail(err);
  if (auto err = ForEachLine(*current, current_path, visit)) return lib::Fail(err);
  return out;
}

// Works in two passes, since a "post" comes after its "pre". The period is only recorded here;
// events are not filtered by it, so the caller passes those already selected by ReadEvents.
EventReport BuildReport(const std::vector<Event>& events, const lib::Time& since) {
  EventReport r;
  r.since = since;
  std::set<std::string> ran;
  for (const Event& e : events) {
    // Empty ids stay out of the set. Otherwise one "post" without an id would approve every ask
    // that has none.
    if (e.ev == "post" && !e.tool_use_id.empty()) ran.insert(e.tool_use_id);
  }
  for (const Event& e : events) {
    if (e.ev == "error") {
      ++r.errors;
      continue;
    }
    if (e.ev != "pre") continue;
    ++r.checked;
    ++r.by_host[e.host.empty() ? "claude-code" : e.host];
    r.slowest_ms = std::max(r.slowest_ms, e.ms);
    bool approved = ran.contains(e.tool_use_id);
    // The verdict belongs to the line, and each id on it counts once per occurrence: a "deny"
    // listing two rules adds one to both. Under other verdicts the rules are not counted.
    for (const std::string& id : e.rules) {
      if (e.verdict == "ask") {
        ++r.asked[id];
        if (approved) ++r.asked_approved[id];
      } else if (e.verdict == "deny") {
        ++r.stopped[id];
      }
    }
    for (const std::string& id : e.excepted) ++r.excepted[id];
    for (const std::string& id : e.remembered) ++r.remembered[id];
    for (const std::string& id : e.shadow) ++r.shadow[id];
  }
  for (const auto& [id, n] : r.asked) {
    auto it = r.asked_approved.find(id);
    // With 5 asks and 5 approvals a rule is listed; with 6 and 5, or 4 and 4, it is not. Walking
    // the map gives the ascending id order.
    if (n >= 5 && it != r.asked_approved.end() && it->second == n) r.always_ok_rules.push_back(id);
  }
  return r;
}

}  // namespace guard
