// The event log's line format and its appending writer.
#include "guard/event.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "lib/json.h"
#include "secretfile/secretfile.h"

namespace guard {

// With as few calls as the system allows; in append mode one call writes the whole line
// unless the disk is full.
void WriteFully(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// The log for appending, or -1. Never waits: a FIFO without a reader fails at once
// (and one with a reader is refused with any other file that is not a regular one), so
// that a log put out of reach costs its line, never the answer's time.
int OpenLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves a full log aside. Of several processes that find it full at once, only the
// first moves it: the others see under the lock that the name now holds another file.
int Rotate(int fd, const std::string& path, const std::string& rotated) {
  // Another process rotating (or holding the lock for any reason) leaves it to them.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fd;
  struct stat open_st, path_st;
  bool same = ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 &&
              open_st.st_ino == path_st.st_ino && open_st.st_dev == path_st.st_dev;
  if (same && open_st.st_size >= kEventsRotateBytes) (void)::rename(path.c_str(), rotated.c_str());
  ::flock(fd, LOCK_UN);
  int fresh = OpenLog(path);
  if (fresh < 0) return fd;  // the line still lands, in the older file
  ::close(fd);
  return fresh;
}

}  // namespace

std::string EventJSON(const Event& e) {
  // Written straight into text, in the line's fixed key order and as the JSON writer
  // writes compact, HTML-escaped text: a call's line lists a kind for each of its
  // actions, and a patch can have thousands.
  std::string out;
  out.reserve(256 + e.kinds.size() * 14);
  char sep = '{';
  auto key = [&](std::string_view k) {
    out += sep;
    sep = ',';
    lib::json::AppendString(out, k, true);
    out += ':';
  };
  auto text = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    lib::json::AppendString(out, v, true);
  };
  auto list = [&](std::string_view k, const std::vector<std::string>& l) {
    if (l.empty()) return;
    key(k);
    for (std::size_t i = 0; i < l.size(); ++i) {
      out += i ? ',' : '[';
      lib::json::AppendString(out, l[i], true);
    }
    out += ']';
  };
  key("ts");
  lib::json::AppendString(out, lib::FormatRFC3339(e.ts, lib::TimeDigits::kNanos), true);
  key("ev");
  lib::json::AppendString(out, e.ev, true);
  text("host", e.host);
  text("tool_use_id", e.tool_use_id);
  text("session", e.session);
  text("tool", e.tool);
  list("kinds", e.kinds);
  text("repo", e.repo);
  text("branch", e.branch);
  text("verdict", e.verdict);
  list("rules", e.rules);
  list("excepted", e.excepted);
  list("remembered", e.remembered);
  list("shadow", e.shadow);
  if (!e.findings.empty()) {
    key("findings");
    char inner = '{';
    for (const auto& [k, n] : e.findings) {  // std::map: ascending keys
      out += inner;
      inner = ',';
      lib::json::AppendString(out, k, true);
      out += ':';
      out += std::to_string(n);
    }
    out += '}';
  }
  text("mode", e.mode);
  text("err", e.err);
  if (e.ms != 0) {
    key("ms");
    out += std::to_string(e.ms);
  }
  out += '}';
  return out;
}

std::string EventsPath(const std::string& home) { return home + "/.tessarin/guard/events.jsonl"; }
std::string RotatedEventsPath(const std::string& home) { return home + "/.tessarin/guard/events.jsonl.1"; }

void LogEvent(const std::string& home, const Event& e) {
  if (home.empty()) return;
  if (!secretfile::MkdirAllPrivate(home + "/.tessarin/guard")) return;
  std::string line = EventJSON(e) + "\n";
  std::string path = EventsPath(home);
  int fd = OpenLog(path);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size >= kEventsRotateBytes) fd = Rotate(fd, path, RotatedEventsPath(home));
  WriteFully(fd, line);
  ::close(fd);
}

PreparedLine PrepareLine(const std::string& home, const Event& e) {
  PreparedLine p;
  std::string dir = home + "/.tessarin/guard";
  // The same directories MkdirAllPrivate would make: every prefix before a '/'.
  for (std::size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/' && dir[i - 1] != '/') p.dirs.push_back(dir.substr(0, i));
  }
  p.dirs.push_back(dir);
  p.path = EventsPath(home);
  p.rotated = RotatedEventsPath(home);
  Event at = e;
  at.ts = SystemNow();
  p.offset = at.ts.Offset();
  // The text always begins with the moment: {"ts":"<moment>",...
  std::string line = EventJSON(at) + "\n";
  std::size_t head = std::string_view(R"({"ts":")").size() + FormatRFC3339(at.ts, lib::TimeDigits::kNanos).size();
  p.tail = line.substr(head);
  return p;
}

void AppendPrepared(const PreparedLine& p) {
  int fd = OpenLog(p.path);
  if (fd < 0) {
    for (const std::string& d : p.dirs) (void)::mkdir(d.c_str(), 0700);
    fd = OpenLog(p.path);
    if (fd < 0) return;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size >= kEventsRotateBytes) fd = Rotate(fd, p.path, p.rotated);
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  lib::Time at = lib::Time::FromUnix(now.tv_sec, now.tv_nsec, p.offset);
  // One write for the whole line, as LogEvent does, so that lines never interleave.
  char line[64 + 512];
  constexpr std::string_view kHead = R"({"ts":")";
  std::size_t n = 0;
  for (char c : kHead) line[n++] = c;
  char ts[lib::kRFC3339Max];
  std::size_t tn = lib::FormatRFC3339Into(ts, at, lib::TimeDigits::kNanos);
  for (std::size_t i = 0; i < tn; ++i) line[n++] = ts[i];
  if (n + p.tail.size() <= sizeof line) {
    for (char c : p.tail) line[n++] = c;
    WriteFully(fd, std::string_view(line, n));
  } else {
    // A tail longer than the buffer (a host name nobody uses): two writes.
    WriteFully(fd, std::string_view(line, n));
    WriteFully(fd, p.tail);
  }
  ::close(fd);
}

void LogError(const std::string& home, const lib::Time& at, const std::string& host, const std::string& err) {
  Event e;
  e.ts = at;
  e.ev = "error";
  e.host = host;
  e.err = err;
  LogEvent(home, e);
}

lib::Time SystemNow() {
  return lib::LocalTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace guard
