// A small TOML reader: tables, arrays of tables, dotted and quoted keys, basic and
// literal strings (multi-line too), arrays and inline tables; any other scalar is kept as
// its text. It works on bytes, in one pass, and a syntax error only stops it.
#include "telemetrysettings/codex_config.h"

#include <algorithm>
#include <optional>

#include "lib/files.h"
#include "lib/text.h"

namespace telemetrysettings {

namespace {

// Raised inside the reader at a syntax error; parseCodexConfig catches it.
struct tomlError {};


bool BareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Returns -1 for anything that is not a hex digit, which escape() turns into a syntax error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One cursor, pos_, is shared by all methods: each starts at the byte it is to read and leaves the
// cursor just past what it took. Results go straight into the caller's config, which is why
// entries read before a throw survive. Both the source text and the config must outlive the
// parser.
class tomlParser {
 public:
  tomlParser(std::string_view src, codexConfig& out) : src_(src), out_(out) {}

  // Keeps the path of the latest header in current and puts it before each key that follows:
  // "[a.b]" and then "c.d = 1" stores the value under a, b, c, d.
  void parse() {
    std::vector<std::string> current;
    // The next index for each array of tables, by joined path. The first [[p]] becomes p, 0 and
    // the second p, 1, so their keys do not overwrite each other.
    std::map<std::string, int> counts;
    for (;;) {
      skipSpaceLinesComments();
      if (atEnd()) return;
      if (peek() == '[') {
        bool array = pos_ + 1 < src_.size() && src_[pos_ + 1] == '[';
        pos_ += array ? 2 : 1;
        std::vector<std::string> path = key();
        if (array) {
          expect(']');
          expect(']');
          int& n = counts[joinKey(path)];
          path.push_back(std::to_string(n++));
        } else {
          expect(']');
        }
        // Must come before the move below, which empties path.
        out_.tables.insert(joinKey(path));
        current = std::move(path);
        endLine();
        continue;
      }
      std::vector<std::string> path = current;
      for (auto& part : key()) path.push_back(std::move(part));
      expect('=');
      value(path, 0);
      endLine();
    }
  }

 private:
  bool atEnd() const { return pos_ >= src_.size(); }
  // Does not check the bounds, so atEnd() must be false before a call.
  char peek() const { return src_[pos_]; }
  void expect(char c) {
    if (atEnd() || peek() != c) throw tomlError{};
    ++pos_;
  }
  void skipBlanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }
  void skipComment() {
    while (!atEnd() && peek() != '\n') ++pos_;
  }
  void skipSpaceLinesComments() {
    while (!atEnd()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skipComment();
      } else {
        return;
      }
    }
  }

  // Reads a dotted key and also skips the blanks after it, so the caller can expect '=' or ']' at
  // once. Quoted parts may contain dots: "a.b" is one part, a.b is two.
  std::vector<std::string> key() {
    std::vector<std::string> parts;
    for (;;) {
      skipBlanks();
      if (atEnd()) throw tomlError{};
      if (peek() == '"') {
        parts.push_back(basic());
      } else if (peek() == '\'') {
        parts.push_back(literal());
      } else {
        std::size_t start = pos_;
        while (!atEnd() && BareKeyChar(peek())) ++pos_;
        // No bare character was found, as in "a..b" or "= 1".
        if (pos_ == start) throw tomlError{};
        parts.emplace_back(src_.substr(start, pos_ - start));
      }
      skipBlanks();
      if (atEnd() || peek() != '.') return parts;
      ++pos_;
    }
  }

  // Returns a copy, because the elements of an array all extend the same parent path.
  static std::vector<std::string> with(const std::vector<std::string>& path, std::string part) {
    std::vector<std::string> p = path;
    p.push_back(std::move(part));
    return p;
  }

  // Stores a scalar under path, or calls itself for each element of an array (its index becomes
  // the last key part) and each entry of an inline table. An empty array leaves nothing behind,
  // while an empty inline table is still recorded in tables.
  void value(const std::vector<std::string>& path, int depth) {
    // The outermost value has depth 0, so a scalar inside 63 brackets is read at depth 63 and one
    // inside 64 brackets is refused.
    if (depth >= kTomlDepthLimit) throw tomlError{};
    skipBlanks();
    if (atEnd()) throw tomlError{};
    char c = peek();
    if (c == '"') {
      out_.values[joinKey(path)] = basic();
    } else if (c == '\'') {
      out_.values[joinKey(path)] = literal();
    } else if (c == '[') {
      ++pos_;
      // Lines and comments may stand between elements. If the text ends before ']', the next call
      // of value() throws, and the elements already stored stay.
      for (int i = 0;; ++i) {
        skipSpaceLinesComments();
        if (!atEnd() && peek() == ']') {
          ++pos_;
          return;
        }
        value(with(path, std::to_string(i)), depth + 1);
        skipSpaceLinesComments();
        // The comma is optional, so ["x" "y"] gives two elements and a comma before ']' does no
        // harm.
        if (!atEnd() && peek() == ',') ++pos_;
      }
    } else if (c == '{') {
      ++pos_;
      out_.tables.insert(joinKey(path));
      for (;;) {
        // Skips blanks only: an inline table must stay on one line, and a line break here makes
        // key() throw.
        skipBlanks();
        if (!atEnd() && peek() == '}') {
          ++pos_;
          return;
        }
        std::vector<std::string> full = path;
        for (auto& part : key()) full.push_back(std::move(part));
        skipBlanks();
        expect('=');
        value(full, depth + 1);
        skipBlanks();
        if (!atEnd() && peek() == ',') ++pos_;
      }
    } else {
      // Takes everything up to a delimiter, a comment or the line end, so a date and time with a
      // space between them stays one value. Nothing at all, as in "b = ,", is an error.
      std::size_t start = pos_;
      while (!atEnd()) {
        char d = peek();
        if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\r' || d == '\n') break;
        ++pos_;
      }
      std::string_view text = lib::TrimSpace(src_.substr(start, pos_ - start));
      if (text.empty()) throw tomlError{};
      out_.values[joinKey(path)] = std::string(text);
    }
  }

  // Leaves the line break for the next skip. By now the value or header is already stored, so text
  // trailing after it stops the reading but does not undo that entry.
  void endLine() {
    skipBlanks();
    if (!atEnd() && peek() == '#') skipComment();
    if (!atEnd() && peek() != '\r' && peek() != '\n') throw tomlError{};
  }

  std::string basic() {
    // Checked first, because three quotes also begin like a one-line string. An empty string ""
    // has only two and takes the other branch.
    bool multi = src_.substr(pos_, 3) == "\"\"\"";
    if (multi) {
      pos_ += 3;
      if (!atEnd() && peek() == '\n') ++pos_;
    } else {
      ++pos_;
    }
    std::string out;
    for (;;) {
      if (atEnd()) throw tomlError{};
      char c = peek();
      if (multi && src_.substr(pos_, 3) == "\"\"\"") {
        pos_ += 3;
        return out;
      }
      if (!multi && c == '"') {
        ++pos_;
        return out;
      }
      if (!multi && c == '\n') throw tomlError{};
      // A backslash as the very last byte is not an escape. It is added as it is, and the loop
      // then throws at the end of the text.
      if (c == '\\' && pos_ + 1 < src_.size()) {
        escape(out);
        continue;
      }
      out += c;
      ++pos_;
    }
  }

  void escape(std::string& out) {
    char e = src_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      // A backslash before white space swallows the whole run, line breaks included, which joins
      // lines: "a \", a line break and "    b" give "a b".
      case ' ': case '\t': case '\r': case '\n':
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) ++pos_;
        return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        // Makes sure all digits are there before they are read.
        if (pos_ + n > src_.size()) throw tomlError{};
        std::uint32_t cp = 0;
        for (std::size_t i = 0; i < n; ++i) {
          int d = HexDigit(src_[pos_ + i]);
          if (d < 0) throw tomlError{};
          // Each digit shifts in four bits: 00E9 goes through 0, 0 and E to E9, which is then
          // appended as UTF-8.
          cp = cp << 4 | static_cast<std::uint32_t>(d);
        }
        pos_ += n;
        lib::AppendRune(out, static_cast<char32_t>(cp));
        return;
      }
      default: out += e; return;
    }
  }

  // Nothing is unescaped here, so the first closing delimiter ends the string. The line break
  // dropped after the opening can only occur with three quotes, because a one-line string
  // containing one has already thrown.
  std::string literal() {
    std::string_view delim = src_.substr(pos_, 3) == "'''" ? "'''" : "'";
    pos_ += delim.size();
    std::size_t end = src_.find(delim, pos_);
    if (end == std::string_view::npos) throw tomlError{};
    std::string_view content = src_.substr(pos_, end - pos_);
    if (delim.size() == 1 && content.find('\n') != std::string_view::npos) throw tomlError{};
    pos_ = end + delim.size();
    if (content.starts_with('\n')) content.remove_prefix(1);
    return std::string(content);
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  codexConfig& out_;
};

// Undoes joinKey. There is at least one part even for an empty key, so callers may read the first
// without a check.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t i = key.find(kKeySep, start);
    parts.emplace_back(key.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return parts;
    start = i + 1;
  }
}

std::string_view WithoutTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The separator is a control character, not a dot, so a quoted key "a.b" stays distinct from the
// two parts a and b.
std::string joinKey(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kKeySep;
    out += parts[i];
  }
  return out;
}

codexConfig parseCodexConfig(std::string_view text) {
  codexConfig c;
  try {
    tomlParser(text, c).parse();
  } catch (const tomlError&) {
    // What was read before the error stands.
  }
  return c;
}

codexConfig readCodexConfig(const std::string& home) {
  lib::FileText f = lib::ReadRegularFile(home + "/.codex/config.toml", kCodexConfigLimit);
  if (f.error) return {};
  return parseCodexConfig(f.text);
}

// An explicit "false" wins over everything else. Otherwise the plug-in is on if its table exists
// or if any key lies under it, since a dotted key such as plugins."velmora@tessarin".enabled =
// true records no table.
bool codexConfig::velmoraPlugin() const {
  const std::string t = joinKey({"plugins", "velmora@tessarin"});
  if (auto it = values.find(t + kKeySep + "enabled"); it != values.end() && it->second == "false") return false;
  if (tables.contains(t)) return true;
  const std::string prefix = t + kKeySep;
  // The first key not below the prefix is the only one to look at: if it does not start with the
  // prefix, no key does. The separator at its end keeps longer names such as "velmora@tessarin-x"
  // out.
  auto it = values.lower_bound(prefix);
  return it != values.end() && it->first.starts_with(prefix);
}

std::vector<std::string> codexConfig::serversAt(std::string_view url) const {
  // The set sorts the names and drops repeats, as when a server has the address in both "url" and
  // "args".
  std::set<std::string> names;
  const std::string_view want = WithoutTrailingSlashes(url);
  for (const auto& [key, value] : values) {
    if (!key.starts_with("mcp_servers")) continue;
    std::vector<std::string> parts = SplitKey(key);
    // The test above is a cheap filter that also lets names like "mcp_servers_old" through. This
    // one compares the whole part.
    if (parts[0] != "mcp_servers") continue;
    // A "url" key has three parts (mcp_servers, name, url), and an element of "args" has four, the
    // last being its index. A "url" in a deeper table such as [mcp_servers.deep.env] is thus not
    // counted.
    bool counts = (parts.size() == 3 && parts[2] == "url") || (parts.size() == 4 && parts[2] == "args");
    if (!counts || WithoutTrailingSlashes(value) != want) continue;
    auto off = values.find(joinKey({"mcp_servers", parts[1], "enabled"}));
    if (off != values.end() && off->second == "false") continue;
    names.insert(parts[1]);
  }
  return {names.begin(), names.end()};
}

}  // namespace telemetrysettings
