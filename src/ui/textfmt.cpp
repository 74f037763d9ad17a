#include "ui/textfmt.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <utf8proc.h>

namespace ui {

namespace {

// One character: a code point and its length in bytes. A byte that does not start a
// valid UTF-8 sequence is one character U+FFFD of length 1.
struct Decoded {
  char32_t rune;
  size_t len;
};

Decoded DecodeOne(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

std::string EncodeRune(char32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// A grapheme cluster of a text and the cells it takes.
struct Cluster {
  std::string_view text;
  int width;
};

// The length of the terminal escape sequence at the start of s (which begins with ESC):
// CSI (ESC [ ... final byte), OSC and other strings (ESC ] ... BEL or ESC \), or an
// ESC with one following byte. An unfinished sequence runs to the end of s.
size_t EscapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  const char kind = s[1];
  if (kind == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7E) return i + 1;
    }
    return s.size();
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

bool IsRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

int RuneWidth(char32_t r) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

// The grapheme clusters of s with their widths. A cluster takes the width of its first
// code point that has one (so combining marks add nothing and a joined emoji sequence
// counts once); an emoji presentation selector makes it two cells. With skip_escapes,
// escape sequences are left out (they take no cells); line breaks are clusters of
// their own with no width.
std::vector<Cluster> SplitClusters(std::string_view s, bool skip_escapes) {
  std::vector<Cluster> out;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool have_prev = false;
  size_t i = 0;
  while (i < s.size()) {
    if (skip_escapes && s[i] == '\x1b') {
      i += EscapeLength(s.substr(i));
      continue;
    }
    auto [r, len] = DecodeOne(s.substr(i));
    bool brk;
    if (!have_prev || r == '\n' || prev == '\n') {
      brk = true;
      state = 0;
    } else {
      brk = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                             static_cast<utf8proc_int32_t>(r), &state);
    }
    if (brk) {
      out.push_back({s.substr(i, len), r == '\n' ? 0 : RuneWidth(r)});
    } else {
      Cluster& c = out.back();
      // Extend the view; escapes skipped in between stay inside the cluster's text.
      c.text = std::string_view(c.text.data(), static_cast<size_t>(s.data() + i + len - c.text.data()));
      // An emoji presentation selector, or a pair of regional indicators (a flag),
      // is shown two cells wide.
      if ((r == 0xFE0F || IsRegionalIndicator(r)) && c.width == 1) c.width = 2;
      if (c.width == 0) c.width = RuneWidth(r);
    }
    prev = r;
    have_prev = true;
    i += len;
  }
  return out;
}

std::mutex g_home_mu;

HomeDirFunc& HomeFunc() {
  static HomeDirFunc f;
  return f;
}

std::string HomeDir() {
  HomeDirFunc f;
  {
    std::lock_guard lock(g_home_mu);
    f = HomeFunc();
  }
  if (f) return f();
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

std::string Join(const std::vector<Cluster>& cs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += cs[i].text;
  return out;
}

// The display width of clusters [from, to): the widest line.
int SpanWidth(const std::vector<Cluster>& cs, size_t from, size_t to) {
  int best = 0, line = 0;
  for (size_t i = from; i < to; ++i) {
    if (cs[i].text == "\n") {
      line = 0;
      continue;
    }
    line += cs[i].width;
    if (line > best) best = line;
  }
  return best;
}

bool IsBlankRune(char32_t r) {
  if (r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0) return true;
  if (r < 0x80) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Words of a line split at runs of white space.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  size_t i = 0;
  while (i < line.size()) {
    auto [r, len] = DecodeOne(line.substr(i));
    if (IsBlankRune(r)) {
      if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(line.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string TrimBlank(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    auto [r, len] = DecodeOne(s.substr(b));
    if (!IsBlankRune(r)) break;
    b += len;
  }
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, len] = DecodeOne(s.substr(start, e - start));
    if (len != e - start || !IsBlankRune(r)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace

HomeDirFunc SetHomeDirFunc(HomeDirFunc f) {
  std::lock_guard lock(g_home_mu);
  HomeDirFunc prev = std::move(HomeFunc());
  HomeFunc() = std::move(f);
  return prev;
}

int Width(std::string_view s) {
  int best = 0;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == s.npos ? s.npos : nl - start);
    int w = 0;
    for (const auto& c : SplitClusters(line, /*skip_escapes=*/true)) w += c.width;
    if (w > best) best = w;
    if (nl == s.npos) break;
    start = nl + 1;
  }
  return best;
}

std::string Pad(std::string_view s, int n) {
  int w = Width(s);
  std::string out(s);
  if (w < n) out.append(static_cast<size_t>(n - w), ' ');
  return out;
}

std::string PadLeft(std::string_view s, int n) {
  int w = Width(s);
  if (w >= n) return std::string(s);
  std::string out(static_cast<size_t>(n - w), ' ');
  out += s;
  return out;
}

std::string Truncate(std::string_view s, int n) {
  if (n <= 0 || Width(s) <= n) return std::string(s);
  if (n == 1) return "…";
  auto cs = SplitClusters(s, /*skip_escapes=*/false);
  // Prefix widths only grow, so the longest fitting prefix ends before the first
  // cluster that makes it too wide.
  size_t keep = 0;
  for (size_t k = 1; k <= cs.size(); ++k) {
    if (SpanWidth(cs, 0, k) + 1 > n) break;
    keep = k;
  }
  return Join(cs, 0, keep) + "…";
}

std::string Middle(std::string_view s, int n) {
  if (n <= 0 || Width(s) <= n) return std::string(s);
  if (n < 3) return Truncate(s, n);
  auto cs = SplitClusters(s, /*skip_escapes=*/false);
  const size_t count = cs.size();
  size_t head = std::min<size_t>(static_cast<size_t>(n / 2), count);
  size_t tail = std::min<size_t>(static_cast<size_t>(n) - static_cast<size_t>(n / 2) - 1, count);
  while (head + tail > 0 &&
         SpanWidth(cs, 0, head) + SpanWidth(cs, count - tail, count) + 1 > n) {
    if (tail < head) {
      --head;
    } else {
      --tail;
    }
  }
  return Join(cs, 0, head) + "…" + Join(cs, count - tail, count);
}

std::string HomePath(std::string_view p) {
  if (p.empty()) return std::string(p);
  std::string home = HomeDir();
  if (home.empty()) return std::string(p);
  if (p == home) return "~";
  if (p.size() > home.size() && p.substr(0, home.size()) == home && p[home.size()] == '/') {
    return "~" + std::string(p.substr(home.size()));
  }
  return std::string(p);
}

std::string FitPath(std::string_view p, int n) { return Middle(HomePath(p), n); }

std::vector<std::string> Wrap(std::string_view s, int n) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == s.npos ? s.npos : nl - start);
    if (n <= 0 || Width(line) <= n) {
      out.emplace_back(line);
    } else {
      const size_t first = out.size();
      std::string cur;
      int cur_w = 0;
      for (std::string word : Words(line)) {
        int word_w = Width(word);
        while (word_w > n) {
          if (!cur.empty()) {
            out.push_back(std::move(cur));
            cur.clear();
            cur_w = 0;
          }
          auto cs = SplitClusters(word, /*skip_escapes=*/false);
          size_t keep = 1;
          int w = cs[0].width;
          while (keep < cs.size() && w + cs[keep].width <= n) w += cs[keep++].width;
          out.push_back(Join(cs, 0, keep));
          word = Join(cs, keep, cs.size());
          word_w = Width(word);
        }
        if (word.empty()) continue;
        if (cur.empty()) {
          cur = std::move(word);
          cur_w = word_w;
        } else if (cur_w + 1 + word_w <= n) {
          cur += ' ';
          cur += word;
          cur_w += 1 + word_w;
        } else {
          out.push_back(std::move(cur));
          cur = std::move(word);
          cur_w = word_w;
        }
      }
      // A word cut down to its last piece leaves nothing behind; the source line still
      // gives at least one line.
      if (!cur.empty() || out.size() == first) out.push_back(std::move(cur));
    }
    if (nl == s.npos) break;
    start = nl + 1;
  }
  return out;
}

std::string TrimZero(double x) {
  std::string s = fmt::format("{:.1f}", x);
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  if (s == "-0") s = "0";
  return s;
}

std::string Commas(std::int64_t n) {
  std::string digits = fmt::format("{}", n);
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  const size_t len = digits.size();
  for (size_t i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

std::string Num(double x) {
  const double m = std::fabs(x);
  std::string r;
  if (m >= 1e9) {
    r = TrimZero(m / 1e9) + " B";
  } else if (m >= 1e6) {
    r = TrimZero(m / 1e6) + " M";
  } else if (m >= 1000) {
    r = Commas(static_cast<std::int64_t>(std::round(m)));
  } else if (m == std::floor(m)) {
    r = fmt::format("{}", static_cast<std::int64_t>(m));
  } else if (m >= 100) {
    r = fmt::format("{}", static_cast<std::int64_t>(std::round(m)));
  } else if (m > 0 && m < 0.05) {
    r = "<0.1";
  } else {
    r = TrimZero(m);
  }
  if (x < 0) r = "-" + r;
  return r;
}

std::string TitleCase(std::string_view s) {
  std::string t = TrimBlank(s);
  for (char& c : t) {
    if (c == '_' || c == '-') c = ' ';
  }
  auto words = Words(t);
  if (words.empty()) return {};
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  auto [r, len] = DecodeOne(out);
  char32_t up = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  if (up != r) out = EncodeRune(up) + out.substr(len);
  return out;
}

}  // namespace ui
