#include "lib/plaintext.h"

#include "lib/style_key.h"
#include "lib/text.h"

namespace lib {

namespace {

constexpr unsigned char kEsc = 0x1b;

bool IsBidiControl(char32_t r) { return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069); }

unsigned char At(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The end of a control string's payload that starts at i: after BEL or ST (ESC "\" or
// U+009C), at an ESC that starts something else (a terminal cancels the string there),
// or the end of the text.
std::size_t StringEnd(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    unsigned char b = At(s, i);
    if (b == 0x07) return i + 1;
    if (b == kEsc) return i + 1 < s.size() && s[i + 1] == '\\' ? i + 2 : i;
    if (b == 0xC2 && i + 1 < s.size() && At(s, i + 1) == 0x9C) return i + 2;
    ++i;
  }
  return i;
}

// What becomes of a style sequence (SGR): removed (Drop), kept as it is when it is one of
// the program's own, keyed ones (Keyed), or written without its key (Bare). An SGR
// without the key is removed in every mode: it came from outside.
enum class Styles { Drop, Keyed, Bare };

struct CSI {
  std::size_t end = 0;    // where the text goes on
  bool complete = false;  // a final byte ended it
  bool sgr = false;       // complete, digits, ';' and ':' only, final 'm'
  std::string_view params;
};

// A CSI sequence whose parameters start at i: parameter bytes, intermediate bytes and a
// final byte. A byte outside those ends it unfinished, and is read again as text.
CSI ReadCSI(std::string_view s, std::size_t i) {
  CSI c;
  const std::size_t start = i;
  bool plain_params = true;
  while (i < s.size() && At(s, i) >= 0x30 && At(s, i) <= 0x3F) {
    unsigned char b = At(s, i);
    if (!((b >= '0' && b <= '9') || b == ';' || b == ':')) plain_params = false;
    ++i;
  }
  bool intermediates = false;
  c.params = s.substr(start, i - start);
  while (i < s.size() && At(s, i) >= 0x20 && At(s, i) <= 0x2F) {
    intermediates = true;
    ++i;
  }
  if (i < s.size() && At(s, i) >= 0x40 && At(s, i) <= 0x7E) {
    c.complete = true;
    c.sgr = plain_params && !intermediates && s[i] == 'm';
    c.end = i + 1;
    return c;
  }
  c.end = i;
  return c;
}

// The text after the escape sequence that starts with the ESC at i: a control sequence
// or a control string goes whole; of any other escape, the ESC alone. One of the
// program's own style sequences is copied to out as styles asks.
std::size_t SkipEscape(std::string_view s, std::size_t i, Styles styles, std::string& out) {
  std::size_t j = i + 1;
  if (j >= s.size()) return j;
  unsigned char c = At(s, j);
  switch (c) {
    case '[': {
      CSI csi = ReadCSI(s, j + 1);
      std::string_view rest;
      if (styles != Styles::Drop && csi.sgr && SgrParamsKeyed(csi.params, rest)) {
        if (styles == Styles::Keyed) {
          out.append(s.substr(i, csi.end - i));
        } else {
          out += "\x1b[";
          out += rest;
          out += 'm';
        }
      }
      return csi.end;
    }
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      return StringEnd(s, j + 1);
    default:
      break;
  }
  // Any other escape (a reset, a cursor save, a character set) is one or two bytes
  // after ESC; without the ESC they are plain text, so only the ESC goes.
  return j;
}

void Clean(std::string& out, std::string_view s, Styles styles) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = At(s, i);
    if (b == kEsc) {
      i = SkipEscape(s, i, styles, out);
      continue;
    }
    if (b < 0x80) {
      // A run of printable ASCII goes in one append: most text is nothing else.
      std::size_t k = i;
      while (k < s.size() && ((At(s, k) >= 0x20 && At(s, k) < 0x7F) || s[k] == '\n' || s[k] == '\t')) ++k;
      if (k > i) {
        out.append(s.substr(i, k - i));
        i = k;
      } else {
        ++i;  // another C0 control or DEL
      }
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError) {
      AppendRune(out, kRuneError);
    } else if (d.rune >= 0x80 && d.rune <= 0x9F) {
      std::size_t next = i + d.width;
      if (d.rune == 0x9B) {
        i = ReadCSI(s, next).end;  // the 8-bit CSI is never one of the program's styles
        continue;
      }
      if (d.rune == 0x90 || d.rune == 0x98 || d.rune == 0x9D || d.rune == 0x9E || d.rune == 0x9F) {
        i = StringEnd(s, next);
        continue;
      }
    } else if (!IsBidiControl(d.rune)) {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
}

std::string Cleaned(std::string_view s, Styles styles) {
  std::string out;
  out.reserve(s.size());
  Clean(out, s, styles);
  return out;
}

// The length of an unfinished character or style sequence at the end of s, which the
// next write may complete; 0 when s ends whole. A carriage return at the end waits for
// the line feed that may follow it.
std::size_t UnfinishedTail(std::string_view s) {
  std::size_t n = s.size();
  if (n > 0 && s[n - 1] == '\r') return 1;
  // A UTF-8 lead byte whose continuation bytes have not all come.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char b = At(s, n - back);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (need > back) return back;
    break;
  }
  // An ESC, or ESC "[" with parameters, and no final byte yet.
  std::size_t esc = s.rfind(static_cast<char>(kEsc));
  if (esc == std::string_view::npos || n - esc > CleanWriter::kMaxHeld) return 0;
  if (esc + 1 == n) return 1;
  if (s[esc + 1] != '[') return 0;
  for (std::size_t k = esc + 2; k < n; ++k) {
    unsigned char b = At(s, k);
    if (!(b >= 0x20 && b <= 0x3F)) return 0;
  }
  return n - esc;
}

}  // namespace

void AppendClean(std::string& out, std::string_view s, bool keep_styles) {
  Clean(out, s, keep_styles ? Styles::Bare : Styles::Drop);
}

std::string PlainText(std::string_view s) { return Cleaned(s, Styles::Drop); }
std::string StyledText(std::string_view s) { return Cleaned(s, Styles::Bare); }
std::string KeyedText(std::string_view s) { return Cleaned(s, Styles::Keyed); }

bool NeedsCleaning(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = At(s, i);
    if (b < 0x80) {
      if (!((b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t')) return true;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    bool invalid = d.rune == kRuneError && d.width == 1;
    if (invalid || (d.rune >= 0x80 && d.rune <= 0x9F) || IsBidiControl(d.rune)) return true;
    i += d.width;
  }
  return false;
}

Error CleanWriter::Write(std::string_view s) {
  std::string out;
  {
    std::lock_guard lock(mu_);
    std::string joined;
    if (!held_.empty()) {
      joined = std::move(held_);
      held_.clear();
      joined.append(s);
      s = joined;
    }
    std::size_t tail = UnfinishedTail(s);
    std::string_view now = s.substr(0, s.size() - tail);
    // In a stream a carriage return would let a text overwrite what was shown before
    // it; each becomes a line break instead ("\r\n" one), so every line stays seen.
    std::string lines;
    if (now.find('\r') != std::string_view::npos) {
      lines.reserve(now.size());
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] != '\r') lines += now[i];
        else if (i + 1 >= now.size() || now[i + 1] != '\n') lines += '\n';
      }
      now = lines;
    }
    out.reserve(now.size());
    Clean(out, now, !keep_styles_ ? Styles::Drop : chained_ ? Styles::Keyed : Styles::Bare);
    held_.assign(s.substr(s.size() - tail));
    if (out.empty()) return {};
    // Written under the lock, so that two threads' texts keep their order and a held
    // tail joins the text it was cut from.
    return inner_->Write(out);
  }
}

}  // namespace lib
