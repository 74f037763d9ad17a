// Row renderers, value formatters and the two helpers that reach outside the terminal
// (the clipboard and the address opener), shared by the screens.
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "lib/style_key.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "termui/clipboard.h"
#include "termui/text.h"
#include "tui/model.h"
#include "ui/textfmt.h"

#ifndef TESSARIN_NO_SIDE_EFFECTS
// Off unless the build defines it. The value has to be a string literal, because noSideEffects
// compares it with "1" as text.
#define TESSARIN_NO_SIDE_EFFECTS "0"
#endif

namespace tui {

namespace {

using theme::Token;

}  // namespace

// Runs `paint` over s with the band's background added when band is set.
std::string onBand(const Model& m, bool band, const std::string& painted) {
  if (!band) return painted;
  termui::Style bg;
  bg.Background(m.look.theme.Tokens.Hex(Token::SelectionBg));
  // The band's background goes under every piece, the pieces' own resets included.
  // The pieces were painted with the program's keyed styles, so their resets are the
  // keyed reset.
  std::string seq = bg.Sequence();
  const std::string& reset = lib::SgrReset();
  // The band's sequence comes first so that unstyled text before the first reset is covered as
  // well.
  std::string out = seq;
  std::size_t i = 0;
  // Copies up to and including each reset, then sets the background again, because the reset has
  // just cleared it. With two styled pieces the sequence is written three times.
  for (std::size_t at; (at = painted.find(reset, i)) != std::string::npos; i = at + reset.size()) {
    out.append(painted, i, at + reset.size() - i);
    out += seq;
  }
  // The text after the last reset is still on the band; the closing reset then keeps the
  // background from running on.
  out.append(painted, i, std::string::npos);
  return out + reset;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Changes ASCII letters only. Other bytes, those of multi-byte characters included, pass through,
// and the locale plays no part.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool noSideEffects() { return std::string_view(TESSARIN_NO_SIDE_EFFECTS) == "1"; }

// One bullet per character, not per byte, and at most 12. A longer secret therefore does not give
// away its length, while a two-character one gives two bullets.
std::string mask(std::string_view secret) {
  std::string out;
  int n = 0;
  for (std::size_t i = 0; i < secret.size() && n < 12;) {
    i += lib::DecodeRune(secret.substr(i)).width;
    out += "•";
    ++n;
  }
  return out;
}

// Returns one shared object by reference, built on the first call. Replacing a function in it
// changes what copyText and openURL do from then on.
SystemSeams& Seams() {
  static SystemSeams s{
      [](std::string_view text) { return termui::CopyToSystemClipboard(text); },
      [](std::string_view bytes) -> lib::Error {
        // While a bridge exists and has not exited, raw bytes go through it; otherwise they are
        // written to standard output directly.
        if (auto b = globalBridge(); b && !b->exited) return b->writeRaw(bytes);
        return lib::Stdout().Exact().Write(bytes);
      },
      [](std::string_view url) { return termui::OpenURL(url); },
      [] {
        // An empty TMUX counts as not being inside tmux, the same as an unset one.
        const char* t = std::getenv("TMUX");
        return t != nullptr && *t != '\0';
      },
  };
  return s;
}

// Tries the system clipboard, then the terminal's own clipboard sequence, and as a last resort
// shows the text so it can be copied by hand. A secret is masked in that last message.
std::string copyText(const Model&, const std::string& text, const std::string& what, bool secret) {
  if (noSideEffects()) return "Copied " + what;
  SystemSeams& s = Seams();
  // An error value is false on success, so the negated call means that the copy worked.
  if (!s.clipboard(text)) return "Copied " + what;
  // Success here means the sequence was written; the terminal does not report whether it took the
  // text.
  if (!s.write_raw(termui::Osc52(text, s.in_tmux()))) return "Copied " + what;
  return "Couldn't copy — " + (secret ? mask(text) : text);
}

lib::Error openURL(const std::string& url) {
  if (noSideEffects()) return {};
  return Seams().open_url(url);
}

termui::Style keyStyle(const Model& m) {
  termui::Style s;
  s.Foreground(m.look.theme.Tokens.Hex(Token::Key)).Bold();
  return s;
}

// One line per item: marker, label, description and shortcut in aligned columns. A cursor outside
// the list, such as -1, marks no row.
std::vector<std::string> verbList(const Model& m, const std::vector<verbItem>& items, int cursor, int width) {
  const ui::Painter& p = painterOf(m.look.theme);
  int labelW = 0, descMax = 0;
  for (const auto& it : items) {
    labelW = std::max(labelW, termui::Width(it.Label));
    descMax = std::max(descMax, termui::Width(it.Desc));
  }
  // Marker, gaps and shortcut take 8 columns, and 10 are set aside. At width 40 with 16-column
  // labels the description gets 14; it never gets fewer than 12 unless the longest one is shorter.
  int descW = std::min(descMax, std::max(12, width - labelW - 10));
  const bool color = p.color;
  const bool band = color && m.look.theme.Tokens.Has(Token::SelectionBg);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    bool on = static_cast<int>(i) == cursor;
    std::string prefix = on ? (color ? p.Paint(Token::Accent, true, "›") + " " : "› ") : "  ";
    std::string label = on ? p.Paint(Token::Strong, true, ui::Pad(it.Label, labelW)) : p.Text(ui::Pad(it.Label, labelW));
    std::string desc = p.Muted(ui::Pad(ui::Truncate(it.Desc, descW), descW));
    // A missing shortcut becomes a space, so the rows keep the same width.
    std::string key = keyStyle(m).Render(ui::PadLeft(it.Shortcut.empty() ? " " : it.Shortcut, 1));
    if (!color) key = ui::PadLeft(it.Shortcut.empty() ? " " : it.Shortcut, 1);
    out.push_back(onBand(m, on && band, prefix + label + "   " + desc + "  " + key));
  }
  return out;
}

std::string styleTruncate(std::string_view s, int width, bool focused, const ui::Painter& p) {
  std::string cut = ui::Truncate(s, width);
  return focused ? p.Text(cut) : p.Muted(cut);
}

// Draws label and description rows, with a digit in front if numbered. The selected row differs by
// its marker, a strong label and an undimmed description.
std::vector<std::string> menuLines(const Model& m, const std::vector<menuRow>& rows, int selected, bool numbered) {
  const ui::Painter& p = painterOf(m.look.theme);
  int L = 0;
  for (const auto& r : rows) L = std::max(L, termui::Width(r.Label));
  // Wide terminals are treated as 132 columns and very narrow ones as leaving 20.
  const int content = std::max(std::min(m.nav.width, 132) - 4, 20);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    bool on = static_cast<int>(i) == selected;
    std::string focus = on ? p.Paint(Token::Accent, false, "›") + " " : "  ";
    std::string number;
    int numberW = 0;
    if (numbered) {
      // Digits stop at 9; later rows get two spaces instead, so the labels stay in line.
      if (i < 9) {
        number = p.Faint(std::to_string(i + 1)) + " ";
      } else {
        number = "  ";
      }
      numberW = 2;
    }
    std::string label = on ? p.Paint(Token::Strong, true, ui::Pad(rows[i].Label, L)) : p.Text(ui::Pad(rows[i].Label, L));
    // The 5 covers the two-column marker and the three spaces before the description. At width 40,
    // unnumbered with 4-column labels, that is 36 - 0 - 4 - 5 = 27.
    int room = content - numberW - L - 5;
    std::string desc = room > 0 ? styleTruncate(rows[i].Desc, room, on, p) : (on ? p.Text(rows[i].Desc) : p.Muted(rows[i].Desc));
    out.push_back(focus + number + label + "   " + desc);
  }
  return out;
}

std::string spaceBetween(std::string_view left, std::string_view right, int width) {
  int gap = width - termui::Width(left) - termui::Width(right);
  // At least two spaces must fit between the texts, or the right one is dropped. Width 7 with two
  // 2-column texts leaves 3; width 5 leaves 1.
  if (gap > 1) return std::string(left) + std::string(static_cast<std::size_t>(gap), ' ') + std::string(right);
  return std::string(left);
}

// Places blocks of lines next to each other. A block with fewer lines gives empty cells, so the
// blocks after it stay in their columns.
std::vector<std::string> sideBySide(int col_width, int gap, const std::vector<std::vector<std::string>>& blocks) {
  std::size_t rows = 0;
  for (const auto& b : blocks) rows = std::max(rows, b.size());
  std::vector<std::string> out;
  for (std::size_t j = 0; j < rows; ++j) {
    std::string row;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      std::string cell = j < blocks[k].size() ? termui::CutLine(blocks[k][j], col_width) : std::string();
      row += cell;
      // The cell has been cut to col_width, so the padding cannot go negative as long as gap is
      // not. The last column gets none.
      if (k + 1 < blocks.size()) row += std::string(static_cast<std::size_t>(gap + col_width - termui::Width(cell)), ' ');
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(std::move(row));
  }
  return out;
}

std::string kv(const Theme& t, std::string_view label, std::string_view value) {
  std::string l(label);
  // Pads by byte count, which equals columns for ASCII labels. A label of 11 bytes or more is kept
  // whole.
  if (l.size() < 11) l.append(11 - l.size(), ' ');
  const ui::Painter& p = painterOf(t);
  return t.Dim.Render(l) + "  " + p.Paint(Token::Strong, false, value);
}

std::string thousands(std::int64_t n) {
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in a
  // signed 64-bit integer.
  unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string digits = std::to_string(u);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets one with 6 left and
    // one with 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string uptime(std::chrono::nanoseconds d) {
  // Rounds to whole seconds before choosing a format, so 59.5 s reads "01:00" and never "00:60".
  long long s = std::llround(std::chrono::duration<double>(d).count());
  if (s < 3600) return fmt::format("{:02d}:{:02d}", s / 60, s % 60);
  return fmt::format("{}h {:02d}m", s / 3600, (s % 3600) / 60);
}

// Fewer decimals for larger sizes, judged by the absolute value: 72.4 gives "72", -3.21 gives
// "-3.2" and 0.456 gives "0.46".
std::string num(double x) {
  double a = std::fabs(x);
  if (a >= 10) return fmt::format("{:.0f}", x);
  if (a >= 1) return fmt::format("{:.1f}", x);
  return fmt::format("{:.2f}", x);
}

std::string durMS(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d >= seconds(1)) return fmt::format("{:.1f} s", duration<double>(d).count());
  // Zero and negative durations end up here too.
  if (d < milliseconds(1)) return "<1 ms";
  // The cast cuts off instead of rounding, so 999.9 ms reads "999 ms" and not "1000 ms".
  return fmt::format("{} ms", duration_cast<milliseconds>(d).count());
}

// Units step by 1024, so 1536 bytes are "1.5 KB". Negative counts fall through to the plain byte
// form.
std::string humanBytes(std::int64_t n) {
  if (n >= (1LL << 30)) return fmt::format("{:.1f} GB", static_cast<double>(n) / (1LL << 30));
  if (n >= (1LL << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1LL << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024);
}

std::string tildePath(std::string_view path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(path);
  std::error_code ec;
  // Compares path components as text without touching the disk. A sibling that merely shares a
  // prefix with the home directory comes out as "../name" and is returned unchanged below.
  std::filesystem::path rel = std::filesystem::path(path).lexically_relative(home);
  if (rel.empty() || std::filesystem::path(path).is_relative()) return std::string(path);
  std::string r = rel.string();
  if (r.starts_with("..")) return std::string(path);
  if (r == ".") return "~";
  return "~/" + r;
}

}  // namespace tui
