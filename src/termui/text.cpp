#include "termui/text.h"

#include <utf8proc.h>

#include "lib/style_key.h"
#include "lib/text.h"
#include "termui/text_util.h"
#include "ui/textfmt.h"

namespace termui {

namespace detail {

std::size_t EscapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  const char kind = s[1];
  if (kind == '[') {
    for (std::size_t i = 2; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7E) return i + 1;
    }
    return s.size();
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

int RuneCells(char32_t r) {
  if (r < 0x20) return 0;
  if (r < 0x7f) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

bool AsciiCells(std::string_view s, int& cells) {
  cells = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) return false;
    if (b == 0x1b) {
      i += EscapeLength(s.substr(i));
      continue;
    }
    if (b >= 0x20 && b != 0x7f) ++cells;
    ++i;
  }
  return true;
}

}  // namespace detail

namespace {

bool IsRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

// The byte offset at which a cut to `width` cells ends, and whether bytes after it
// still show anything. Escape sequences before the edge are kept; clusters are whole.
struct CutPoint {
  std::size_t end = 0;
  bool cut = false;
  bool escapes = false;
};

CutPoint FindCut(std::string_view s, int width) {
  CutPoint cp;
  // Plain ASCII without escapes, the common case: one cell a byte.
  bool simple = true;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) {
      simple = false;
      break;
    }
  }
  if (simple) {
    if (static_cast<int>(s.size()) <= width) {
      cp.end = s.size();
    } else {
      cp.end = static_cast<std::size_t>(width);
      cp.cut = true;
    }
    return cp;
  }
  // ASCII with escape sequences (a styled line): fits, or is cut by counting bytes.
  if (int cells = 0; detail::AsciiCells(s, cells) && cells <= width) {
    cp.end = s.size();
    cp.escapes = true;
    return cp;
  }
  int used = 0;          // cells of the clusters kept
  int cluster_w = 0;     // cells of the open cluster
  std::size_t cluster_start = 0;
  bool open = false;
  char32_t prev = 0;
  utf8proc_int32_t state = 0;
  std::size_t i = 0;
  // Closes the open cluster: kept when it fits, else the cut lies before it.
  auto close = [&]() -> bool {
    if (!open) return true;
    if (used + cluster_w > width) {
      cp.end = cluster_start;
      cp.cut = true;
      return false;
    }
    used += cluster_w;
    open = false;
    return true;
  };
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      cp.escapes = true;
      i += detail::EscapeLength(s.substr(i));
      continue;
    }
    lib::DecodedRune d = lib::DecodeRune(s.substr(i));
    char32_t r = d.rune;
    bool brk = !open || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                          static_cast<utf8proc_int32_t>(r), &state);
    if (brk) {
      if (!close()) return cp;
      state = 0;
      open = true;
      cluster_start = i;
      cluster_w = detail::RuneCells(r);
    } else {
      if ((r == 0xFE0F || IsRegionalIndicator(r)) && cluster_w == 1) cluster_w = 2;
      if (cluster_w == 0) cluster_w = detail::RuneCells(r);
    }
    prev = r;
    i += d.width;
  }
  if (!close()) return cp;
  cp.end = s.size();
  return cp;
}

}  // namespace

int Width(std::string_view s) { return ui::Width(s); }

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t esc = s.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    i = esc + detail::EscapeLength(s.substr(esc));
  }
  return out;
}

std::string CutLine(std::string_view line, int width, bool* cut) {
  if (cut) *cut = false;
  if (width <= 0) return std::string(line);
  CutPoint cp = FindCut(line, width);
  if (!cp.cut) return std::string(line);
  if (cut) *cut = true;
  std::string out(line.substr(0, cp.end));
  // Escapes after the edge may still matter (a colour set right at the edge is
  // harmless to drop), but the line must not leave a style open.
  if (cp.escapes || out.find('\x1b') != std::string::npos) out += lib::SgrReset();
  return out;
}

std::pair<std::string, std::string> SplitLine(std::string_view line, int width) {
  if (width <= 0) return {std::string(line), std::string()};
  CutPoint cp = FindCut(line, width);
  if (!cp.cut) return {std::string(line), std::string()};
  // Never an empty head for a non-empty line: a cluster wider than the width goes
  // alone, so that splitting always moves on.
  std::size_t end = cp.end;
  if (end == 0 && !line.empty()) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == '\x1b') i += detail::EscapeLength(line.substr(i));
    end = i + std::max<std::size_t>(1, lib::DecodeRune(line.substr(i)).width);
    end = std::min(end, line.size());
  }
  return {std::string(line.substr(0, end)), std::string(line.substr(end))};
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace termui
