#include "ui/textfmt.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <utf8proc.h>

#include "lib/text.h"

namespace ui {

namespace {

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

// Calls fn with each grapheme cluster of s and its width. A cluster takes the width of
// its first code point that has one (so combining marks add nothing and a joined emoji
// sequence counts once); an emoji presentation selector or a pair of regional
// indicators (a flag) makes it two cells. With skip_escapes, escape sequences are left
// out (they take no cells). A line break is a cluster of its own with no width. Bytes
// that are not UTF-8 count as one character each.
template <class Fn>
void ForEachCluster(std::string_view s, bool skip_escapes, Fn&& fn) {
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool open = false;
  Cluster cur{{}, 0};
  size_t i = 0;
  while (i < s.size()) {
    if (skip_escapes && s[i] == '\x1b') {
      i += EscapeLength(s.substr(i));
      continue;
    }
    const lib::DecodedRune d = lib::DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    bool brk;
    if (!open || r == '\n' || prev == '\n') {
      brk = true;
      state = 0;
    } else {
      brk = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                             static_cast<utf8proc_int32_t>(r), &state);
    }
    if (brk) {
      if (open) fn(cur);
      cur = {s.substr(i, d.width), r == '\n' ? 0 : RuneWidth(r)};
      open = true;
    } else {
      // Escapes skipped in between stay inside the cluster's text.
      cur.text = std::string_view(cur.text.data(),
                                  static_cast<size_t>(s.data() + i + d.width - cur.text.data()));
      if ((r == 0xFE0F || IsRegionalIndicator(r)) && cur.width == 1) cur.width = 2;
      if (cur.width == 0) cur.width = RuneWidth(r);
    }
    prev = r;
    i += d.width;
  }
  if (open) fn(cur);
}

std::vector<Cluster> SplitClusters(std::string_view s) {
  std::vector<Cluster> out;
  ForEachCluster(s, false, [&](const Cluster& c) { out.push_back(c); });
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

}  // namespace

HomeDirFunc SetHomeDirFunc(HomeDirFunc f) {
  std::lock_guard lock(g_home_mu);
  HomeDirFunc prev = std::move(HomeFunc());
  HomeFunc() = std::move(f);
  return prev;
}

int Width(std::string_view s) {
  // Plain printable ASCII, the common case, takes one cell a byte.
  bool ascii = true;
  for (char c : s) {
    if (c < 0x20 || c > 0x7E) {
      ascii = false;
      break;
    }
  }
  if (ascii) return static_cast<int>(s.size());

  int best = 0, line = 0;
  ForEachCluster(s, true, [&](const Cluster& c) {
    if (c.text == "\n") {
      line = 0;
      return;
    }
    line += c.width;
    if (line > best) best = line;
  });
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
  auto cs = SplitClusters(s);
  // Prefix widths only grow, so the longest fitting prefix ends before the first
  // cluster that makes it too wide.
  size_t keep = 0;
  int best = 0, line = 0;
  for (const Cluster& c : cs) {
    line = c.text == "\n" ? 0 : line + c.width;
    best = std::max(best, line);
    if (best + 1 > n) break;
    ++keep;
  }
  return Join(cs, 0, keep) + "…";
}

std::string Middle(std::string_view s, int n) {
  if (n <= 0 || Width(s) <= n) return std::string(s);
  if (n < 3) return Truncate(s, n);
  auto cs = SplitClusters(s);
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
      for (std::string_view w : lib::Fields(line)) {
        std::string word(w);
        int word_w = Width(word);
        while (word_w > n) {
          if (!cur.empty()) {
            out.push_back(std::move(cur));
            cur.clear();
            cur_w = 0;
          }
          auto cs = SplitClusters(word);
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
  std::string t(lib::TrimSpace(s));
  for (char& c : t) {
    if (c == '_' || c == '-') c = ' ';
  }
  std::string out;
  for (std::string_view w : lib::Fields(t)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  if (out.empty()) return out;
  const lib::DecodedRune first = lib::DecodeRune(out);
  const char32_t up = lib::ToUpperRune(first.rune);
  if (up == first.rune) return out;
  std::string capital;
  lib::AppendRune(capital, up);
  return capital + out.substr(first.width);
}

}  // namespace ui
