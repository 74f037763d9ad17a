// The event log's line format and its appending writer.
#include "guard/event.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "lib/json.h"
#include "secretfile/secretfile.h"

namespace guard {

namespace {

void PutList(lib::json::Value& o, const char* key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  lib::json::Value a = lib::json::Value::array();
  for (const auto& s : list) a.push_back(s);
  o[key] = std::move(a);
}

void PutText(lib::json::Value& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}

// Writes all of data with as few calls as the system allows; in append mode one call
// writes the whole line unless the disk is full.
void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int OpenLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Moves a full log aside. Of several processes that find it full at once, only the
// first moves it: the others see under the lock that the name now holds another file.
int Rotate(int fd, const std::string& path, const std::string& rotated) {
  if (::flock(fd, LOCK_EX) != 0) return fd;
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
  lib::json::Value o = lib::json::Value::object();
  o["ts"] = lib::FormatRFC3339(e.ts, lib::TimeDigits::kNanos);
  o["ev"] = e.ev;
  PutText(o, "host", e.host);
  PutText(o, "tool_use_id", e.tool_use_id);
  PutText(o, "session", e.session);
  PutText(o, "tool", e.tool);
  PutList(o, "kinds", e.kinds);
  PutText(o, "repo", e.repo);
  PutText(o, "branch", e.branch);
  PutText(o, "verdict", e.verdict);
  PutList(o, "rules", e.rules);
  PutList(o, "excepted", e.excepted);
  PutList(o, "remembered", e.remembered);
  PutList(o, "shadow", e.shadow);
  if (!e.findings.empty()) {
    lib::json::Value f = lib::json::Value::object();
    for (const auto& [k, n] : e.findings) f[k] = n;  // std::map: ascending keys
    o["findings"] = std::move(f);
  }
  PutText(o, "mode", e.mode);
  PutText(o, "err", e.err);
  if (e.ms != 0) o["ms"] = e.ms;
  return lib::json::Dump(o, lib::json::kCompact);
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
  WriteAll(fd, line);
  ::close(fd);
}

lib::Time SystemNow() {
  return lib::LocalTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace guard
