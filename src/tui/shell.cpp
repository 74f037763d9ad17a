// The page shell: cuts a view's page text into header, body and key hints, fits the
// body into a scroll window between the header and the two footer lines, and draws the
// footer (the scroll rule, the key bar and the right-hand notices).
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/text.h"
#include "termui/text.h"
#include "tui/model.h"
#include "ui/chrome.h"

namespace tui {

namespace {

// One notice at the right of the footer. When room runs out the lowest rank goes first; an empty
// shortForm means there is nothing shorter to fall back on.
struct part {
  std::string text;
  int rank = 0;
  std::string shortForm;
};

std::string joinParts(const std::vector<part>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i].text;
  return out;
}

bool blank(std::string_view s) { return lib::TrimSpace(s).empty(); }

}  // namespace

// renderBody draws this blank line by the same limit of 24 rows; change both together, or the page
// will be a row too long or too short.
int topPad(int height) { return height > 24 ? 1 : 0; }

// Lines before the first head marker become the header and the marker's own line is dropped;
// without a marker the whole page is body. The results are copied into strings, so they do not
// depend on the page text living on.
SplitPage splitView(std::string_view page) {
  SplitPage out;
  std::vector<std::string_view> lines = termui::Lines(page);
  std::size_t start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(kHeadMarker) != std::string_view::npos) {
      for (std::size_t j = 0; j < i; ++j) out.header.emplace_back(lines[j]);
      start = i + 1;
      break;
    }
  }
  for (std::size_t i = start; i < lines.size(); ++i) {
    auto at = lines[i].find(kKeysMarker);
    if (at != std::string_view::npos) {
      // The hint line never reaches the body. If there are several, the last one counts.
      out.keys = lib::TrimSpace(lines[i].substr(at + kKeysMarker.size()));
      continue;
    }
    out.body.emplace_back(lines[i]);
  }
  while (!out.body.empty() && blank(out.body.back())) out.body.pop_back();
  return out;
}

Layout layout(const Model& m) {
  Layout out;
  if (m.nav.width > 132) {
    // The views read the width from the model, so a copy with a smaller width is what holds pages
    // to 132 columns on a wider terminal.
    Model narrow = m;
    narrow.nav.width = 132;
    out.page = splitView(viewContent(narrow));
  } else {
    out.page = splitView(viewContent(m));
  }
  // No height is known, so the window takes the whole body and nothing scrolls.
  if (m.nav.height <= 0) {
    out.window = static_cast<int>(out.page.body.size());
  } else {
    // The 3 are the blank line, the rule and the key bar below the body. At height 40 with 4
    // header lines, 40 - 1 - 4 - 3 leaves 32. At least one body line is kept, however small the
    // terminal.
    out.window = std::max(m.nav.height - topPad(m.nav.height) - static_cast<int>(out.page.header.size()) - 3, 1);
  }
  return out;
}

int maxScroll(const Model& m) {
  if (m.nav.view == kOrvi || m.nav.height <= 0) return 0;
  Layout l = layout(m);
  return std::max(static_cast<int>(l.page.body.size()) - l.window, 0);
}

// With offset 10, window 32 and 50 lines, largest is 18 and the label reads "↑ 11–42 of 50 ↓"; an
// arrow appears only where there is more to see. If everything fits, the rule is plain.
std::string footerRule(const Model& m, int w, int offset, int largest, int window, int total) {
  const ui::Painter& p = painterOf(m.look.theme);
  auto rule = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "─";
    return s;
  };
  if (largest <= 0) return p.Faint(rule(std::max(w, 0)));
  std::string label = fmt::format("{}–{} of {}", offset + 1, std::min(offset + window, total), total);
  if (offset > 0) label = "↑ " + label;
  if (offset < largest) label += " ↓";
  label = " " + label + " ";
  // The extra 1 is for the closing dash, so line, label and dash add up to w.
  return p.Faint(rule(std::max(w - termui::Width(label) - 1, 0))) + p.Muted(label) + p.Faint("─");
}

// Drops keys from the right until the bar fits, but holds on to "esc", the way out, as long as it
// can. Each pass removes a key or shortens the label once, so the loop ends.
std::vector<ui::Key> fitKeys(std::vector<ui::Key> keys, int w) {
  int esc = -1;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].key == "esc") {
      esc = static_cast<int>(i);
      break;
    }
  }
  while (!keys.empty() && ui::KeyBarWidth(keys) > w) {
    int last = static_cast<int>(keys.size()) - 1;
    if (last != esc) {
      keys.pop_back();
    } else if (keys.size() == 1) {
      // Even the shortest form of the last key is too wide, so the bar stays empty.
      if (keys[0].label == "back") return {};
      keys[0].label = "back";
    } else {
      // "esc" is last, so the key before it goes, and its index moves down by one.
      keys.erase(keys.begin() + (last - 1));
      --esc;
    }
  }
  return keys;
}

std::string footerLine(const Model& m, int w, const std::string& key_hints) {
  const ui::Painter& p = painterOf(m.look.theme);
  if (m.ix.confirm) return confirmBar(m, w);  // the inline question takes the whole line
  std::vector<part> parts;
  if (toastActive(m)) {
    parts.push_back({p.OK("✓ ") + p.Text(m.ix.toast->text) + "  " + p.Chip("u") + " " + p.Muted("undo"), 5, ""});
  }
  if (!m.nav.notice.empty()) parts.push_back({p.OK("✓ ") + p.Text(m.nav.notice), 5, ""});
  // A notice answers the key just pressed: on a screen with a long key bar it would
  // otherwise never show, so the bar gives up its last keys to make room for it.
  int said = 0;
  for (const part& x : parts) said += termui::Width(x.text) + 3;
  // A notice of 39 columns counts as 42 with its gap; at w 116 that is under half, so the keys get
  // 74. A notice of half the line or more takes nothing from the bar.
  std::vector<ui::Key> keys = fitKeys(ui::ParseHints(key_hints), said > 0 && said < w / 2 ? w - said : w);
  std::string bar = ui::KeyBar(keys, p);
  int barW = ui::KeyBarWidth(keys);
  std::vector<std::string> tray = trayServices(m);
  if (!tray.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < tray.size(); ++i) joined += (i ? "  ● " : "") + tray[i];
    parts.push_back({p.OK("● ") + p.Muted(joined), 4, ""});
  }
  if (m.upd.updateNotice && m.upd.updateNotice->Available && !m.upd.updateNotice->Latest.empty()) {
    std::string label = p.Info("↑ " + m.upd.updateNotice->Latest);
    if (m.nav.view == kHome) {
      parts.push_back({label + p.Muted(" available (u)"), 3, label + p.Muted(" (u)")});
    } else {
      parts.push_back({label + p.Muted(" available"), 3, label});
    }
  }
  std::string version = m.acct.status.Version.empty() ? m.deps().Version : m.acct.status.Version;
  if (!version.empty()) parts.push_back({p.Faint("tessarin " + version), 1, ""});
  const std::string sep = p.Faint("  ·  ");
  // Keeps three columns between the key bar and the notices; without a bar they may fill the line.
  int room = barW == 0 ? w : w - barW - 3;
  while (!parts.empty() && termui::Width(joinParts(parts, sep)) > room) {
    // Short forms are used up before anything is dropped. After that the version goes first, then
    // the update, the services, and last the notices that answer a key.
    auto withShort = std::find_if(parts.begin(), parts.end(), [](const part& x) { return !x.shortForm.empty(); });
    if (withShort != parts.end()) {
      withShort->text = withShort->shortForm;
      withShort->shortForm.clear();
      continue;
    }
    auto lowest = std::min_element(parts.begin(), parts.end(), [](const part& a, const part& b) { return a.rank < b.rank; });
    parts.erase(lowest);
  }
  std::string right = joinParts(parts, sep);
  int gap = std::max(w - barW - termui::Width(right), 1);
  return bar + std::string(static_cast<std::size_t>(gap), ' ') + right;
}

std::string renderBody(const Model& m) {
  Layout l = layout(m);
  const int w = std::max(std::min(m.nav.width, 132) - 4, 1);
  const int total = static_cast<int>(l.page.body.size());
  int offset = 0, largest = 0;
  std::vector<std::string> lines;
  if (m.nav.height > 24 || m.nav.height <= 0) lines.emplace_back();
  lines.insert(lines.end(), l.page.header.begin(), l.page.header.end());
  if (m.nav.height > 0) {
    largest = std::max(total - l.window, 0);
    // The scroll position belongs to the view that set it; any other view starts at the top. The
    // clamp covers a body that has become shorter since.
    if (m.nav.scrollView == m.nav.view) offset = std::clamp(m.nav.scrollY, 0, largest);
    for (int i = 0; i < l.window; ++i) {
      int at = offset + i;
      // Short bodies are filled up with empty lines, which keeps the footer at the bottom.
      lines.push_back(at < total ? l.page.body[static_cast<std::size_t>(at)] : std::string());
    }
  } else {
    lines.insert(lines.end(), l.page.body.begin(), l.page.body.end());
  }
  lines.emplace_back();
  lines.push_back(footerRule(m, w, offset, largest, l.window, total));
  lines.push_back(footerLine(m, w, l.page.keys));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    // A line of no more bytes than columns fits as it is: every cell takes a byte at least.
    if (lines[i].empty()) continue;
    out += "  ";
    out += static_cast<int>(lines[i].size()) <= w ? lines[i] : termui::CutLine(lines[i], w);
  }
  return out;
}

// Gives the whole body as plain text, not just the part in the window, without colours, trailing
// blanks or the indent its lines share.
std::string screenText(const Model& m) {
  Layout l = layout(m);
  std::vector<std::string> lines;
  for (const auto& b : l.page.body) {
    std::string s = termui::StripAnsi(b);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    lines.push_back(std::move(s));
  }
  std::size_t indent = std::string::npos;
  for (const auto& s : lines) {
    auto first = s.find_first_not_of(' ');
    // Blank lines do not count, or a single one would bring the shared indent down to nothing.
    if (first == std::string::npos) continue;
    indent = std::min(indent, first);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string s = lines[i];
    // Lines indented by 4 and 6 lose 4 each, so their offset of 2 stays. The length check passes
    // over blank lines, which are empty by now.
    if (indent != std::string::npos && indent > 0 && s.size() >= indent) s = s.substr(indent);
    out += (i ? "\n" : "") + s;
  }
  return std::string(lib::TrimSpace(out)) + "\n";
}

}  // namespace tui
