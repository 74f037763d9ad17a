// Counting the person's Claude Code prompts per test day from the transcript files:
// each file read as a stream of lines, each line decoded once, nothing of a transcript
// kept beyond the counts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/files.h"
#include "lib/text.h"
#include "lib/timefmt.h"
#include "vaela/trial.h"

namespace vaela {

namespace {

using lib::json::Value;

// A prompt that corrects the agent: it starts (after white space) with one of these.
const RE2& CorrectivePattern() {
  static const RE2* re = new RE2(
      R"((?i)^\s*(no\b|nope\b|wrong\b|undo\b|revert\b|stop\b|wait\b|don'?t\b|do not\b|that'?s (not|wrong)|)"
      R"(this is (not|wrong)|not what i|i said\b|i asked\b|you (didn'?t|did not|missed|broke)|)"
      R"(it (still )?(doesn'?t|does not|fails|failed)|still (not|broken|failing|wrong)|try again\b|instead\b|actually\b))");
  return *re;
}

constexpr std::string_view kRefusals[] = {"The user doesn't want to proceed", "user rejected", "User rejected"};

struct Part {
  std::string type;
  std::string text;
  bool is_error = false;
  const Value* content = nullptr;
};

struct Text {
  std::string text;
  std::vector<Part> parts;
};

// The text of a content value: a string as it is; a list of parts gives the texts of its
// "text" parts joined by line feeds, and the parts. A list that is not all parts, or any
// other value, gives nothing.
Text TextOf(const Value* content) {
  Text out;
  if (!content) return out;
  if (content->is_string()) {
    out.text = content->get<std::string>();
    return out;
  }
  if (!content->is_array()) return out;
  std::vector<Part> parts;
  std::string text;
  bool first = true;
  for (const Value& e : *content) {
    Part p;
    if (!e.is_null()) {
      if (!e.is_object()) return {};
      if (lib::json::Read(e, "type", p.type) || lib::json::Read(e, "text", p.text) ||
          lib::json::Read(e, "is_error", p.is_error)) {
        return {};
      }
      p.content = lib::json::FindCI(e, "content");
    }
    if (p.type == "text") {
      if (!first) text += '\n';
      text += p.text;
      first = false;
    }
    parts.push_back(std::move(p));
  }
  out.text = std::move(text);
  out.parts = std::move(parts);
  return out;
}

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

std::string DayIn(std::string_view timestamp, const lib::Zone& zone) {
  auto t = lib::ParseRFC3339(timestamp);
  if (!t) return "";
  return FormatDate(zone.DayOf(t->UnixSeconds()));
}

bool CountLine(std::string_view line, bool mark, const DateSet& dates, const lib::Zone& zone, Counts& counts) {
  // Most lines are the agent's own. One that names no "user" (nor hides a letter behind
  // an escape) cannot be the person's, so it only ends a refusal's mark, unless it is a
  // sidechain line, which keeps it: with no mark set, nothing can change.
  if (!mark && !Contains(line, "user") && !Contains(line, "\\u")) return false;
  auto doc = lib::json::Parse(line);
  if (!doc) return false;
  const Value& v = *doc;
  if (v.is_null()) return false;
  if (!v.is_object()) return false;
  std::string type, turn_origin, timestamp;
  bool is_meta = false, is_sidechain = false, is_compact = false, transcript_only = false;
  for (lib::Error e : {lib::json::Read(v, "type", type), lib::json::Read(v, "isMeta", is_meta),
                       lib::json::Read(v, "isSidechain", is_sidechain), lib::json::Read(v, "isCompactSummary", is_compact),
                       lib::json::Read(v, "isVisibleInTranscriptOnly", transcript_only),
                       lib::json::Read(v, "turnOrigin", turn_origin), lib::json::Read(v, "timestamp", timestamp)}) {
    if (e) return false;
  }
  const Value* content = nullptr;
  if (const Value* msg = lib::json::FindCI(v, "message"); msg && !msg->is_null()) {
    if (!msg->is_object()) return false;
    content = lib::json::FindCI(*msg, "content");
  }
  if (is_sidechain) return mark;
  const bool from_person = type == "user" && !is_meta && !is_compact && !transcript_only &&
                           (turn_origin.empty() || turn_origin == "human");
  if (!from_person) return false;

  Text t = TextOf(content);
  bool tool_result = false;
  std::int64_t refusals = 0;
  for (const Part& p : t.parts) {
    if (p.type != "tool_result") continue;
    tool_result = true;
    if (!p.is_error) continue;
    const std::string said = TextOf(p.content).text;
    for (std::string_view r : kRefusals) {
      if (Contains(said, r)) {
        ++refusals;
        break;
      }
    }
  }
  const std::string day = DayIn(timestamp, zone);
  if (day.empty() || !dates.contains(day)) return refusals > 0;
  DayCounts& c = counts[day];
  c.rejected_tools += refusals;
  if (tool_result) return refusals > 0;
  if (Contains(t.text, "[Request interrupted by user")) {
    if (!mark) ++c.interrupts;
    return false;
  }
  if (lib::TrimSpace(t.text).empty()) return false;
  std::size_t lead = t.text.find_first_not_of(" \t\r\n");
  if (lead != std::string::npos && t.text[lead] == '<') return false;
  ++c.prompts;
  if (RE2::PartialMatch(t.text, CorrectivePattern())) ++c.corrective;
  return false;
}

void CountFile(int fd, const DateSet& dates, const lib::Zone& zone, Counts& counts) {
  std::string line;
  bool mark = false;
  bool skipping = false;  // inside a line over the limit, dropped as it comes
  char buf[64 * 1024];
  auto finish = [&] {
    if (!skipping && !line.empty()) mark = CountLine(line, mark, dates, zone, counts);
    line.clear();
    skipping = false;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        if (line.size() + piece.size() > kMaxTranscriptLine) {
          line.clear();
          line.shrink_to_fit();
          skipping = true;
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(nl + 1);
    }
  }
  finish();
}

const lib::Error& ErrNoTranscripts() {
  static const lib::Error e = lib::Err("no transcripts directory");
  return e;
}

lib::Error CountTranscripts(const std::string& root, const DateSet& dates, const lib::Zone& zone, Counts& counts) {
  {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
      const int code = errno;
      if (code == ENOENT) return lib::WrapWith("lstat " + root, ErrNoTranscripts());
      return lib::Err("lstat " + root + ": " + lib::ErrnoText(code));
    }
    if (!S_ISDIR(st.st_mode)) return {};
  }
  std::vector<std::string> pending{root};
  bool at_root = true;
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
      if (at_root) return lib::Err("open " + dir + ": " + lib::ErrnoText(errno));
      continue;
    }
    at_root = false;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char kind = e->d_type;
      if (kind == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (kind == DT_DIR) {
        pending.push_back(dir + "/" + std::string(name));
        continue;
      }
      if (!name.ends_with(".jsonl")) continue;
      // Opened without blocking and read only when it is a regular file (a link to one
      // included): a FIFO under that name never holds the count up.
      int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) CountFile(fd, dates, zone, counts);
      ::close(fd);
    }
    ::closedir(d);
  }
  return {};
}

}  // namespace vaela
