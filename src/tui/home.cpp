// Home: the lockup with the account and next-step lines, the menu as a list or a grid
// of three columns, the side panel on wide terminals, and the move between columns.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brand/motion.h"
#include "lib/text.h"
#include "termui/style.h"
#include "termui/text.h"
#include "tui/model.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

using theme::Token;

// Groups item indexes by column, in menu order. The number of columns is the highest Col plus one,
// so a skipped number leaves an empty column; Col must not be negative, as it is used as an index.
std::vector<std::vector<int>> columnsOf(const std::vector<menuItem>& items) {
  int n = 0;
  for (const auto& it : items) n = std::max(n, it.Col + 1);
  std::vector<std::vector<int>> cols(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < items.size(); ++i) cols[static_cast<std::size_t>(items[i].Col)].push_back(static_cast<int>(i));
  return cols;
}

// Height of the menu grid in rows. An item that opens a section counts twice, for its heading and
// itself: three items under one heading make 4 rows.
int tallestColumn(const std::vector<menuItem>& items) {
  int tallest = 0;
  for (const auto& col : columnsOf(items)) {
    int h = 0;
    for (int i : col) h += items[static_cast<std::size_t>(i)].Section.empty() ? 1 : 2;
    tallest = std::max(tallest, h);
  }
  return tallest;
}

int labelWidth(const std::vector<menuItem>& items) {
  int L = 0;
  for (const auto& it : items) L = std::max(L, termui::Width(it.Label));
  return L;
}

// The 9 is what menuCell adds to a label: marker 2, space 1, badge 4, space 1, shortcut 1. Three
// columns with 10-column labels and a gap of 2 need 3 * 19 + 4 = 61.
int gridWidth(const std::vector<menuItem>& items, int gap) {
  int n = static_cast<int>(columnsOf(items).size());
  return n * (labelWidth(items) + 9) + (n > 1 ? (n - 1) * gap : 0);
}

std::string sectionHeader(const Model& m, const std::string& name) {
  return painterOf(m.look.theme).Paint(Token::Muted, true, upper(name));
}

// The address home reports a mock stream on: the interface's own stream (whatever
// port its form chose) before the one the overview probed; empty when neither runs.
std::string runningMockAddress(const Model& m) {
  if (m.mock.mockInfo) {
    std::string_view url = m.mock.mockInfo->WebSocketURL;
    if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
    url = url.substr(0, url.find('/'));
    if (!url.empty()) return std::string(url);
  }
  return m.acct.overview.MockBusy ? m.acct.overview.MockAddr : std::string();
}

// Picks the badge for a menu item by its key, the most serious state first. Keys without a state
// to show get an empty text, which menuCell still pads to the badge column.
std::pair<std::string, Token> itemBadge(const Model& m, const std::string& key) {
  const Overview& o = m.acct.overview;
  if (key == "mock" && (o.MockBusy || m.mock.mockInfo)) return {"●", Token::OK};
  if (key == "sync") {
    int missing = 0;
    // Adds up the missing counts over all packages; the badge shows the sum.
    for (const auto& p : o.Packages) missing += p.Missing;
    if (missing > 0) return {"✗ " + std::to_string(missing), Token::Err};
  }
  if (key == "doctor") {
    if (o.Problems > 0) return {"✗ " + std::to_string(o.Problems), Token::Err};
    if (o.Warnings > 0) return {"! " + std::to_string(o.Warnings), Token::Warn};
    // The tick needs a known project. Without one the doctor item stays without a badge instead of
    // claiming success.
    if (!o.Project.empty()) return {"✓", Token::OK};
  }
  if (key == "update" && m.upd.updateNotice && m.upd.updateNotice->Available) return {"↑", Token::Info};
  if (key == "install") {
    for (const auto& p : o.Packages)
      if (p.Level == "error") return {"✗", Token::Err};
  }
  return {"", Token::Faint};
}

// Right-aligned in n characters (characters, not cells, as the badge counts them).
std::string padLeftChars(const std::string& s, int n) {
  int count = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Advances by at least one byte, so the loop ends whatever width the decoder reports.
    i += std::max<std::size_t>(lib::DecodeRune(std::string_view(s).substr(i)).width, 1);
    ++count;
  }
  return count >= n ? s : std::string(static_cast<std::size_t>(n - count), ' ') + s;
}

// Draws one menu item in one of three ways: without colour, inactive, or active on the selection
// background. The column layout is the same in all of them, and gridWidth and menuGridLines count
// on it.
std::string menuCell(const Model& m, const menuItem& it, bool active, int L) {
  const ui::Painter& p = painterOf(m.look.theme);
  std::string label = ui::Pad(it.Label, L);
  std::string shortcut = it.Shortcut.empty() ? " " : ui::PadLeft(it.Shortcut, 1);
  auto [badgeText, badgeTok] = itemBadge(m, it.Key);
  std::string badge = padLeftChars(badgeText, 4);
  if (!p.color) {
    // Without colour the marker and a bold label are what set the active item apart.
    std::string boldLabel = active ? termui::Style().Bold().Render(label) : label;
    return std::string(active ? "› " : "  ") + boldLabel + " " + badge + " " + shortcut;
  }
  if (!active) return "  " + p.Text(label) + " " + p.Paint(badgeTok, false, badge) + " " + p.Muted(shortcut);
  std::string bg = m.look.theme.Tokens.Hex(Token::SelectionBg);
  // The spaces between the parts are painted as pieces too. Each piece carries the background
  // itself, so the bar has no holes where one style ends and the next begins.
  auto piece = [&](termui::Style s, const std::string& text) {
    if (!bg.empty()) s.Background(bg);
    return s.Render(text);
  };
  termui::Style accent, strong, badgeS, plain;
  accent.Foreground(m.look.theme.Tokens.Hex(Token::Accent)).Bold();
  strong.Foreground(m.look.theme.Tokens.Hex(Token::Strong)).Bold();
  badgeS.Foreground(m.look.theme.Tokens.Hex(badgeTok));
  return piece(accent, "›") + piece(plain, " ") + piece(strong, label) + piece(plain, " ") + piece(badgeS, badge) +
         piece(plain, " ") + piece(keyStyle(m), shortcut);
}

// The grid's rows, every column padded to its cell width. The widths are known as the
// cells are made (headings are ASCII, a cell is L + 9 unless its badge is longer), so
// nothing is measured again.
std::vector<std::string> menuGridLines(const Model& m, const std::vector<menuItem>& items, int gap) {
  const int L = labelWidth(items);
  const int cell = L + 9;
  auto cols = columnsOf(items);
  struct Piece {
    std::string text;
    int width;
  };
  std::vector<std::vector<Piece>> columns;
  std::size_t rows = 0;
  for (const auto& col : cols) {
    std::vector<Piece> lines;
    for (int i : col) {
      const menuItem& it = items[static_cast<std::size_t>(i)];
      // A heading takes a row of its own in this column, just as tallestColumn counts it.
      if (!it.Section.empty()) lines.push_back({sectionHeader(m, it.Section), static_cast<int>(it.Section.size())});
      int badge = 0;
      // Counts characters by skipping UTF-8 continuation bytes, which gives the number
      // padLeftChars pads by. "✗ 123" has 5 characters, so that cell is one column wider than the
      // usual L + 9.
      for (unsigned char ch : itemBadge(m, it.Key).first) badge += (ch & 0xC0) != 0x80;
      lines.push_back({menuCell(m, it, i == m.nav.cursor, L), cell + std::max(badge - 4, 0)});
    }
    // The grid is as tall as its longest column.
    rows = std::max(rows, lines.size());
    columns.push_back(std::move(lines));
  }
  std::vector<std::string> out(rows);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // The gap goes between columns, so the last one has none after it.
    const int after = c + 1 < columns.size() ? gap : 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const bool has = r < columns[c].size();
      if (has) out[r] += columns[c][r].text;
      // A column that has run out of lines still adds a full blank cell, which keeps the columns
      // to its right in place. A cell that is too wide gets no padding, only the gap.
      int used = has ? columns[c][r].width : 0;
      out[r].append(static_cast<std::size_t>(std::max(cell - used, 0) + after), ' ');
    }
  }
  return out;
}

std::string renderMenuGrid(const Model& m, const std::vector<menuItem>& items, int gap) {
  return joinLines(menuGridLines(m, items, gap));
}

// One item per line in menu order; the column numbers are ignored. Used where the terminal is too
// narrow for the grid.
std::string renderMenuList(const Model& m, const std::vector<menuItem>& items) {
  const int L = labelWidth(items);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].Section.empty()) lines.push_back(sectionHeader(m, items[i].Section));
    lines.push_back(menuCell(m, items[i], static_cast<int>(i) == m.nav.cursor, L));
  }
  return joinLines(lines);
}

// Levels other than the three named ones get the faint circle.
std::string levelMark(const Model& m, const std::string& level) {
  const Theme& t = m.look.theme;
  if (level == "ok") return t.Ok.Render("✓");
  if (level == "warn") return t.Warn.Render("!");
  if (level == "error") return t.Err.Render("✗");
  return painterOf(t).Faint("○");
}

// Builds the side panel, P columns wide: the selected item on top, then project, runtime, mock
// stream and account. The border and the space after it take 2 columns, and a row label takes 9,
// which leaves P - 11 for a value.
std::string renderHomePanel(const Model& m, const std::vector<menuItem>& items, int P) {
  const Theme& t = m.look.theme;
  const ui::Painter& p = painterOf(t);
  const Overview& o = m.acct.overview;
  const Status& s = m.acct.status;
  std::vector<std::string> rows;
  auto label = [&](const std::string& l) { return p.Paint(Token::Muted, true, ui::Pad(upper(l), 9)); };
  if (m.nav.cursor >= 0 && m.nav.cursor < static_cast<int>(items.size())) {
    const menuItem& it = items[static_cast<std::size_t>(m.nav.cursor)];
    std::vector<std::string> block = {p.Paint(Token::Strong, true, it.Label)};
    std::vector<std::string> desc = wrapWords(it.Desc, P - 2);
    // The description may use two lines. Any further lines are joined again and shortened to fit
    // the second.
    if (desc.size() > 2) {
      std::string rest;
      for (std::size_t i = 1; i < desc.size(); ++i) rest += (i > 1 ? " " : "") + desc[i];
      desc = {desc[0], truncateRunes(rest, P - 2)};
    }
    for (const auto& d : desc) block.push_back(t.Dim.Render(d));
    while (block.size() < 3) block.emplace_back();
    block.emplace_back();
    rows.insert(rows.end(), block.begin(), block.end());
  }
  if (!o.Project.empty()) rows.push_back(label("Project") + p.Text(truncateRunes(o.Project, P - 11)));
  // An empty project is shown as a check still in progress, so this case has to come before the
  // lockfile and package cases.
  if (o.Project.empty()) {
    rows.push_back(label("Runtime") + t.Dim.Render("checking…"));
  } else if (!o.Lockfile) {
    rows.push_back(label("Runtime") + t.Warn.Render("!") + " " + t.Dim.Render("no tessarin.lock"));
  } else if (o.Packages.empty()) {
    rows.push_back(label("Runtime") + t.Dim.Render("nothing pinned"));
  } else {
    bool first = true;
    for (const auto& pkg : o.Packages) {
      std::string detail = pkg.Note;
      // Shows a single "v" whether or not the version already starts with one.
      if (detail.empty()) detail = "v" + (pkg.Version.starts_with("v") ? pkg.Version.substr(1) : pkg.Version);
      std::string name = pkg.Name;
      // Mark and spaces take 3 columns beside the label. If name and note do not fit, the note
      // shrinks to the bare number of missing parts before the name is shortened.
      if (P - 11 < termui::Width(name) + termui::Width(detail) + 3 && pkg.Missing > 0) detail = std::to_string(pkg.Missing);
      if (termui::Width(name) > P - termui::Width(detail) - 14)
        name = truncateRunes(name, std::max(P - termui::Width(detail) - 14, 4));
      // The label stands beside the first package; the others are indented by its 9 columns.
      rows.push_back((first ? label("Runtime") : std::string(9, ' ')) + levelMark(m, pkg.Level) + " " + p.Text(name) +
                     " " + t.Dim.Render(detail));
      first = false;
    }
  }
  if (const std::string addr = runningMockAddress(m); !addr.empty()) {
    rows.push_back(label("Mock") + t.Ok.Render("●") + " " + p.Text("listening") + t.Dim.Render(" on " + addr));
  } else {
    // P - 11 is the room beside the label.
    std::string value = p.Faint("○") + " " + t.Dim.Render("stopped");
    std::string more = fmt::format(" · {} scenarios", o.Scenarios);
    // The scenario count is an extra that is dropped whole when it does not fit. "○ stopped" takes
    // 9 columns and " · 12 scenarios" 15, so it needs a P of at least 35.
    if (o.Scenarios > 0 && termui::Width(value) + termui::Width(more) <= P - 11) value += t.Dim.Render(more);
    rows.push_back(label("Mock") + value);
  }
  if (s.LoggedIn) {
    std::string email = s.Email.empty() ? "signed in" : s.Email;
    std::string row = label("Account") + t.Ok.Render("●") + " " + p.Text(truncateRunes(email, P - 13));
    // The plan is added only if the full email, the separator and the plan fit in the room after
    // the mark; a shortened email therefore never has a plan behind it.
    if (!s.Plan.empty() && P - 13 >= termui::Width(email) + termui::Width(s.Plan) + 3) row += t.Dim.Render(" · " + s.Plan);
    rows.push_back(row);
  } else if (s.SessionEnded) {
    rows.push_back(label("Account") + t.Warn.Render("○ session expired") + t.Dim.Render(" · sign in again"));
  } else {
    rows.push_back(label("Account") + p.Faint("○") + " " + t.Dim.Render("signed out"));
  }
  // Last guard on the width, for rows whose parts were not measured above.
  for (auto& r : rows) r = termui::CutLine(r, P - 2);
  // At least as tall as the menu, so the border runs down its whole side.
  const int height = std::max(static_cast<int>(rows.size()), tallestColumn(items));
  termui::Style border;
  border.Foreground(t.Tokens.Hex(Token::Border));
  std::vector<std::string> out;
  for (int i = 0; i < height; ++i) {
    std::string line = border.Render("│");
    // Empty rows get the border alone, without a trailing space.
    if (i < static_cast<int>(rows.size()) && !rows[static_cast<std::size_t>(i)].empty())
      line += " " + rows[static_cast<std::size_t>(i)];
    out.push_back(line);
  }
  return joinLines(out);
}

}  // namespace

// Picks the largest lockup that fits in height, in width and with its text lines, or None. With a
// menu 12 rows tall and a height of 30, Large needs 12 + 1 + 10 + 6 = 29 and passes the height
// check. At height 24 even Small needs 25.
LockupSize homeLockupSize(const Model& m) {
  if (!m.look.brand) return LockupSize::None;
  const int tallest = tallestColumn(menu(m));
  // Terminals of up to 24 rows give up the row of padding.
  const int pad = m.nav.height >= 1 && m.nav.height <= 24 ? 0 : 1;
  for (LockupSize s : {LockupSize::Large, LockupSize::Small}) {
    int rows = s == LockupSize::Large ? 10 : 7;
    // A lockup too short for its title lines gives way to the next smaller one, so that
    // the account and the next step are never cut off.
    if (m.nav.height >= tallest + pad + rows + 6 && m.nav.width - 4 >= cols(s) &&
        static_cast<int>(homeLockupText(m, s).size()) <= lockupTitleRoom(s))
      return s;
  }
  return LockupSize::None;
}

// Builds the line with the suggested next step. Label and shortcut come first, and the reason is
// added if there is room left in the given width.
std::string nextLine(const Model& m, int room) {
  const NextStep& n = m.acct.overview.Next;
  if (n.Label.empty()) return {};
  const ui::Painter& p = painterOf(m.look.theme);
  std::string line = p.color ? p.Paint(Token::Muted, true, "NEXT") + "  " + p.Paint(Token::Accent, true, "› " + n.Label)
                             : "NEXT  › " + termui::Style().Bold().Render(n.Label);
  // The shortcut is looked up in the current menu by key, so a step without a matching item is
  // shown without one.
  for (const auto& it : menu(m)) {
    if (it.Key == n.Key && !it.Shortcut.empty()) {
      line += "  " + keyStyle(m).Render(it.Shortcut);
      break;
    }
  }
  // The 4 is the separator before the reason. With a room of 60 and a line of 30 columns, 26 are
  // left; under 10 the reason is left out, as too little of it would be readable.
  int free = room - termui::Width(line) - 4;
  if (!n.Reason.empty() && free >= 10) line += m.look.theme.Dim.Render("  · " + truncateRunes(n.Reason, free));
  return line;
}

// Returns the text lines that go with the lockup. homeLockupSize calls this to see whether a size
// has room for them, so the size must come in as an argument and must not be worked out here.
std::vector<std::string> homeLockupText(const Model& m, LockupSize size) {
  const Theme& t = m.look.theme;
  const ui::Painter& p = painterOf(t);
  const Status& s = m.acct.status;
  // Falls back to the program's own version as long as the status has none.
  std::string version = s.Version.empty() ? m.deps().Version : s.Version;
  std::string title = t.Dim.Render("Developer CLI · " + version + " · Zentrix Interface");
  std::string account;
  if (s.LoggedIn) {
    account = t.Ok.Render("●") + " " + p.Text(s.Email.empty() ? "signed in" : s.Email);
    if (!s.OrgName.empty()) account += t.Dim.Render(" · ") + t.Dim.Render(s.OrgName);
    if (!s.Plan.empty()) account += t.Dim.Render(" · ") + t.Dim.Render(s.Plan);
  } else if (s.SessionEnded) {
    account = t.Warn.Render("○ session expired") + t.Dim.Render(" · sign in again (a)");
  } else {
    account = p.Faint("○") + " " + t.Dim.Render("signed out");
  }
  std::vector<std::string> lines;
  // The small lockup goes without the title line, which leaves room for the account and the next
  // step.
  if (size != LockupSize::Small) lines.push_back(title);
  lines.push_back(account);
  const int room = size == LockupSize::Small ? m.nav.width - 21 : size == LockupSize::Large ? m.nav.width - 27 : m.nav.width - 4;
  // The first-run line takes the place of the next step; the two are not shown together.
  std::string third = showFirstRun(m) ? firstRunLine(m, room) : nextLine(m, room);
  if (!third.empty()) lines.push_back(third);
  // On a very narrow terminal room can be zero or negative, so the cut uses at least one column.
  for (auto& l : lines) l = termui::CutLine(l, std::max(room, 1));
  return lines;
}

// Moves the cursor sideways and keeps its position within the column. It does not wrap: without a
// column there, or with an empty one, the cursor stays where it is.
void moveColumn(Model& m, int delta) {
  auto items = menu(m);
  auto cols = columnsOf(items);
  // The cursor is used as an index just below, so an empty menu or a stale cursor has to stop
  // here.
  if (m.nav.cursor < 0 || m.nav.cursor >= static_cast<int>(items.size())) return;
  const int col = items[static_cast<std::size_t>(m.nav.cursor)].Col;
  const auto& own = cols[static_cast<std::size_t>(col)];
  // Counts items, not screen rows, so section headings do not shift the position.
  const int row = static_cast<int>(std::find(own.begin(), own.end(), m.nav.cursor) - own.begin());
  const int target = col + delta;
  if (target < 0 || target >= static_cast<int>(cols.size()) || cols[static_cast<std::size_t>(target)].empty()) return;
  const auto& to = cols[static_cast<std::size_t>(target)];
  // A shorter column takes its last item: from position 4 into a column of 3 items the cursor
  // lands on position 2.
  m.nav.cursor = to[static_cast<std::size_t>(std::min(row, static_cast<int>(to.size()) - 1))];
}

namespace {

// The splash's frame now, or the whole lockup once the splash is over.
brand::RevealFrame revealFrame(const Model& m) {
  const auto& reveal = brand::RevealFrames();
  // A splash index outside the frames, negative ones included, means that the animation is not
  // running.
  if (m.anim.splash >= 0 && m.anim.splash < static_cast<int>(reveal.size()))
    return reveal[static_cast<std::size_t>(m.anim.splash)];
  return brand::RevealFrame{0, 1, 1, true};
}

}  // namespace

// Gathers what decides how the lockup is drawn: its size, the splash frame and the glow of the
// beat. Outside the beat curve the glow is 0.
LockupArtArgs homeLockupArt(const Model& m) {
  const brand::RevealFrame frame = revealFrame(m);
  double glow = m.anim.beat >= 0 && m.anim.beat < static_cast<int>(brand::BeatCurve.size())
                    ? brand::BeatCurve[static_cast<std::size_t>(m.anim.beat)]
                    : 0;
  return LockupArtArgs{homeLockupSize(m), frame.ECG, frame.OrbScale, frame.Word, glow};
}

// Puts the home screen together and chooses one of three layouts by width: a plain list, the grid
// with the side panel, or the grid alone. The description stands below the menu in the layouts
// without the panel, which shows it itself.
std::string viewHome(const Model& m) {
  auto items = menu(m);
  const LockupArtArgs art = homeLockupArt(m);
  std::string lockup = renderLockup(m, art.size, revealFrame(m).Text, homeLockupText(m, art.size), art.ecg, art.orb,
                                    art.word, art.glow) +
                       "\n" + std::string(kHeadMarker);
  std::string desc;
  if (m.nav.cursor >= 0 && m.nav.cursor < static_cast<int>(items.size()))
    desc = m.look.theme.Dim.Render(items[static_cast<std::size_t>(m.nav.cursor)].Desc);
  const std::string keys = keysLine("↑↓←→ move  ·  enter open  ·  letter jump  ·  q quit");
  const int W = m.nav.width;
  // Below 76 columns the menu becomes a list.
  if (W - 4 < 72) return joinLines({lockup, "", renderMenuList(m, items), "", desc, keys});
  // Two of the 6 columns are the gap before the panel. With a 61-column grid and a width of 100
  // the panel gets 33; at 96 it would get 29, under the minimum of 30, and the grid is drawn
  // alone.
  const int P = std::min(48, W - gridWidth(items, 2) - 6);
  if (P >= 30) {
    std::vector<std::string> grid = menuGridLines(m, items, 2);
    const std::string panel = renderHomePanel(m, items, P);
    // The lines are views into panel, so panel has to stay alive and unchanged until the rows are
    // joined.
    std::vector<std::string_view> side = termui::Lines(panel);
    // Stands in for grid rows once the panel is the taller one, so its border stays in the same
    // column.
    const std::string blank(static_cast<std::size_t>(gridWidth(items, 2)), ' ');
    std::vector<std::string> joined;
    for (std::size_t i = 0; i < std::max(grid.size(), side.size()); ++i) {
      std::string row = i < grid.size() ? grid[i] : blank;
      row += "  ";
      if (i < side.size()) row += side[i];
      joined.push_back(std::move(row));
    }
    return joinLines({lockup, "", joinLines(joined), "", keys});
  }
  // Shares the spare width between the two gaps of a three-column grid, within 2 to 6. At width 76
  // a gapless grid of 63 columns leaves 9, which gives a gap of 4.
  int gap = std::clamp((W - gridWidth(items, 0) - 4) / 2, 2, 6);
  return joinLines({lockup, "", renderMenuGrid(m, items, gap), "", desc, keys});
}

}  // namespace tui
