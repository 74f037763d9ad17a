// Counting the person's Claude Code prompts per test day from the transcript files:
// each file read as a stream of lines, each line decoded once, nothing of a transcript
// kept beyond the counts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <chrono>
#include <optional>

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
  const Value* content = nullptr;  // read by the JSON reader
  std::string_view raw_content;    // or as written in the line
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

// What counting reads of one line.
struct Line {
  std::string type, turn_origin, timestamp;
  bool is_meta = false, is_sidechain = false, is_compact = false, transcript_only = false;
  std::string text;          // the text of message.content
  bool tool_result = false;  // content holds a tool result
  std::int64_t refusals = 0;  // tool results that say the person refused the call
};

// The refusals among the parts: error results whose text names a refusal, one each.
void NoteParts(const std::vector<Part>& parts, Line& l) {
  for (const Part& p : parts) {
    if (p.type != "tool_result") continue;
    l.tool_result = true;
    if (!p.is_error) continue;
    std::string said;
    if (!p.raw_content.empty()) {
      // Only refused calls come here, so reading their content again costs little.
      auto doc = lib::json::Parse(p.raw_content);
      if (doc) said = TextOf(&*doc).text;
    } else {
      said = TextOf(p.content).text;
    }
    for (std::string_view r : kRefusals) {
      if (Contains(said, r)) {
        ++l.refusals;
        break;
      }
    }
  }
}

// The line read through the JSON reader: none when it does not decode as a line.
std::optional<Line> DomLine(std::string_view line) {
  auto doc = lib::json::Parse(line);
  if (!doc) return std::nullopt;
  const Value& v = *doc;
  Line l;
  if (v.is_null()) return l;
  if (!v.is_object()) return std::nullopt;
  for (lib::Error e : {lib::json::Read(v, "type", l.type), lib::json::Read(v, "isMeta", l.is_meta),
                       lib::json::Read(v, "isSidechain", l.is_sidechain),
                       lib::json::Read(v, "isCompactSummary", l.is_compact),
                       lib::json::Read(v, "isVisibleInTranscriptOnly", l.transcript_only),
                       lib::json::Read(v, "turnOrigin", l.turn_origin), lib::json::Read(v, "timestamp", l.timestamp)}) {
    if (e) return std::nullopt;
  }
  const Value* content = nullptr;
  if (const Value* msg = lib::json::FindCI(v, "message"); msg && !msg->is_null()) {
    if (!msg->is_object()) return std::nullopt;
    content = lib::json::FindCI(*msg, "content");
  }
  Text t = TextOf(content);
  l.text = std::move(t.text);
  NoteParts(t.parts, l);
  return l;
}

// The common shape of a line read in one pass without building the document: the keys
// it needs are picked out and every other value is only checked and stepped over, so a
// tool's long output costs a scan, not a copy. It answers only where it is sure to read
// the line as the JSON reader does; anything unusual (an escape it does not decode, a
// key written in other letter case or twice, a number with an exponent, deep nesting,
// bytes that are not UTF-8 in a text it keeps, anything that is not valid) makes it
// give up, and the line is read again by the JSON reader.
class FastLine {
 public:
  explicit FastLine(std::string_view s) : s_(s) {}

  bool Read(Line& out) {
    Ws();
    if (!Eat('{')) return false;
    unsigned seen = 0;
    std::vector<Part> parts;
    if (!Members([&](std::string_view key) -> bool {
          static constexpr std::string_view kKeys[] = {"type",      "isMeta",         "isSidechain", "isCompactSummary",
                                                       "isVisibleInTranscriptOnly", "turnOrigin", "timestamp",
                                                       "message"};
          for (unsigned k = 0; k < std::size(kKeys); ++k) {
            if (key == kKeys[k]) {
              if (seen & (1u << k)) return false;
              seen |= 1u << k;
              switch (k) {
                case 0: return Text(out.type);
                case 1: return Bool(out.is_meta);
                case 2: return Bool(out.is_sidechain);
                case 3: return Bool(out.is_compact);
                case 4: return Bool(out.transcript_only);
                case 5: return Text(out.turn_origin);
                case 6: return Text(out.timestamp);
                default: return Message(out, parts);
              }
            }
            if (lib::AsciiLower(key) == lib::AsciiLower(kKeys[k])) return false;
          }
          return Skip(1);
        })) {
      return false;
    }
    Ws();
    if (i_ != s_.size()) return false;
    NoteParts(parts, out);
    return true;
  }

 private:
  bool End() const { return i_ >= s_.size(); }
  char Peek() const { return End() ? '\0' : s_[i_]; }
  void Ws() {
    while (!End() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }

  // The members of an object whose "{" is read: each key goes to on_key with the
  // position at its value, which on_key reads.
  template <class F>
  bool Members(F&& on_key) {
    Ws();
    if (Eat('}')) return true;
    for (;;) {
      Ws();
      std::string_view key;
      bool escaped = false;
      if (!Raw(key, escaped) || escaped) return false;
      Ws();
      if (!Eat(':')) return false;
      Ws();
      if (!on_key(key)) return false;
      Ws();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
    }
  }

  // A string at the position: its bytes between the quotes, and whether it has escapes.
  bool Raw(std::string_view& raw, bool& escaped) {
    if (!Eat('"')) return false;
    const std::size_t start = i_;
    const std::size_t n = s_.size();
    for (;;) {
      while (i_ < n) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ >= n || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_] == '"') break;
      escaped = true;
      if (++i_ >= n) return false;
      const char e = s_[i_];
      if (e == 'u') {
        if (i_ + 4 >= n) return false;
        unsigned v = 0;
        for (int k = 1; k <= 4; ++k) {
          const char h = s_[i_ + static_cast<std::size_t>(k)];
          const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          if (d < 0) return false;
          v = v * 16 + static_cast<unsigned>(d);
        }
        if (v >= 0xD800 && v <= 0xDFFF) return false;  // pairs are the JSON reader's
        i_ += 5;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        ++i_;
      } else {
        return false;
      }
    }
    raw = s_.substr(start, i_ - start);
    ++i_;
    return true;
  }

  // A string value kept as text (null keeps out as it is).
  bool Text(std::string& out) {
    if (Peek() == 'n') return Lit("null");
    std::string_view raw;
    bool escaped = false;
    if (!Raw(raw, escaped)) return false;
    return Decode(raw, escaped, out);
  }

  static bool Decode(std::string_view raw, bool escaped, std::string& out) {
    for (unsigned char c : raw) {
      if (c >= 0x80) return ValidUTF8(raw) && DecodeEscapes(raw, escaped, out);
    }
    return DecodeEscapes(raw, escaped, out);
  }
  static bool DecodeEscapes(std::string_view raw, bool escaped, std::string& out) {
    if (!escaped) {
      out.assign(raw);
      return true;
    }
    out.clear();
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '\\') {
        out += raw[k];
        continue;
      }
      const char e = raw[++k];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned v = static_cast<unsigned>(std::stoul(std::string(raw.substr(k + 1, 4)), nullptr, 16));
          if (v < 0x80) {
            out += static_cast<char>(v);
          } else if (v < 0x800) {
            out += static_cast<char>(0xC0 | (v >> 6));
            out += static_cast<char>(0x80 | (v & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (v >> 12));
            out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (v & 0x3F));
          }
          k += 4;
          break;
        }
        default: out += e; break;  // " \ /
      }
    }
    return true;
  }
  static bool ValidUTF8(std::string_view s) {
    for (std::size_t k = 0; k < s.size();) {
      const auto c = static_cast<unsigned char>(s[k]);
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (len == 0 || k + len > s.size()) return false;
      std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t j = 1; j < len; ++j) {
        const auto d = static_cast<unsigned char>(s[k + j]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
      }
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
      }
      k += len;
    }
    return true;
  }

  bool Bool(bool& out) {
    if (Peek() == 't' && Lit("true")) return out = true, true;
    if (Peek() == 'f' && Lit("false")) return out = false, true;
    return Lit("null");
  }
  bool Lit(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Number() {
    (void)Eat('-');
    const std::size_t start = i_;
    if (Eat('0')) {
      if (std::isdigit(static_cast<unsigned char>(Peek()))) return false;
    } else {
      while (std::isdigit(static_cast<unsigned char>(Peek()))) ++i_;
      if (i_ == start) return false;
    }
    if (Eat('.')) {
      const std::size_t frac = i_;
      while (std::isdigit(static_cast<unsigned char>(Peek()))) ++i_;
      if (i_ == frac) return false;
    }
    // Exponents and long numbers (which may not fit a double) are the JSON reader's.
    return Peek() != 'e' && Peek() != 'E' && i_ - start <= 18;
  }
  bool Skip(int depth) {
    if (depth > 64) return false;
    switch (Peek()) {
      case '"': {
        std::string_view raw;
        bool escaped = false;
        return Raw(raw, escaped);
      }
      case '{':
        ++i_;
        return Members([&](std::string_view) { return Skip(depth + 1); });
      case '[':
        ++i_;
        return Elements([&] { return Skip(depth + 1); });
      case 't': return Lit("true");
      case 'f': return Lit("false");
      case 'n': return Lit("null");
      default: return Number();
    }
  }
  template <class F>
  bool Elements(F&& on_element) {
    Ws();
    if (Eat(']')) return true;
    for (;;) {
      Ws();
      if (!on_element()) return false;
      Ws();
      if (Eat(']')) return true;
      if (!Eat(',')) return false;
    }
  }

  bool Message(Line& out, std::vector<Part>& parts) {
    if (Peek() == 'n') return Lit("null");
    if (!Eat('{')) return false;
    bool seen = false;
    return Members([&](std::string_view key) -> bool {
      if (key == "content") {
        if (seen) return false;
        seen = true;
        return Content(out, parts);
      }
      if (lib::AsciiLower(key) == "content") return false;
      return Skip(2);
    });
  }

  bool Content(Line& out, std::vector<Part>& parts) {
    if (Peek() == '"') return Text(out.text);
    if (Peek() != '[') return Skip(2);  // no text, no parts
    ++i_;
    bool first = true;
    if (!Elements([&] {
          Part p;
          if (Peek() == 'n') {
            if (!Lit("null")) return false;
          } else {
            if (!Eat('{')) return false;
            unsigned seen = 0;
            if (!Members([&](std::string_view key) -> bool {
                  static constexpr std::string_view kPartKeys[] = {"type", "text", "is_error", "content"};
                  for (unsigned k = 0; k < std::size(kPartKeys); ++k) {
                    if (key == kPartKeys[k]) {
                      if (seen & (1u << k)) return false;
                      seen |= 1u << k;
                      if (k == 0) return Text(p.type);
                      if (k == 1) return Text(p.text);
                      if (k == 2) return Bool(p.is_error);
                      const std::size_t start = i_;
                      if (!Skip(3)) return false;
                      p.raw_content = s_.substr(start, i_ - start);
                      return true;
                    }
                    if (lib::AsciiLower(key) == kPartKeys[k]) return false;
                  }
                  return Skip(3);
                })) {
              return false;
            }
          }
          if (p.type == "text") {
            if (!first) out.text += '\n';
            out.text += p.text;
            first = false;
          }
          parts.push_back(std::move(p));
          return true;
        })) {
      return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool CountRead(const Line& l, bool mark, const DateSet& dates, const lib::Zone& zone, Counts& counts);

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
  Line l;
  if (!FastLine(line).Read(l)) {
    auto read = DomLine(line);
    if (!read) return false;
    l = std::move(*read);
  }
  return CountRead(l, mark, dates, zone, counts);
}

bool CountLineByReader(std::string_view line, bool mark, const DateSet& dates, const lib::Zone& zone, Counts& counts) {
  auto read = DomLine(line);
  if (!read) return false;
  return CountRead(*read, mark, dates, zone, counts);
}

namespace {
bool CountRead(const Line& l, bool mark, const DateSet& dates, const lib::Zone& zone, Counts& counts) {
  if (l.is_sidechain) return mark;
  const bool from_person = l.type == "user" && !l.is_meta && !l.is_compact && !l.transcript_only &&
                           (l.turn_origin.empty() || l.turn_origin == "human");
  if (!from_person) return false;
  const std::string day = DayIn(l.timestamp, zone);
  if (day.empty() || !dates.contains(day)) return l.refusals > 0;
  DayCounts& c = counts[day];
  c.rejected_tools += l.refusals;
  if (l.tool_result) return l.refusals > 0;
  if (Contains(l.text, "[Request interrupted by user")) {
    if (!mark) ++c.interrupts;
    return false;
  }
  if (lib::TrimSpace(l.text).empty()) return false;
  std::size_t lead = l.text.find_first_not_of(" \t\r\n");
  if (lead != std::string::npos && l.text[lead] == '<') return false;
  ++c.prompts;
  if (RE2::PartialMatch(l.text, CorrectivePattern())) ++c.corrective;
  return false;
}
}  // namespace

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
