// The body of a list result: the filter line, the pick list, the detail pane beside it
// (or instead of it on narrow terminals), the filter itself and the scroll that keeps
// the selected row in sight. Rows arrive from the platform and are made safe for the
// terminal once, when the fetch ends, so drawing does no cleaning.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/text.h"
#include "tui/model.h"
#include "ui/blocks.h"
#include "ui/gauge.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// Secrets masked, control characters out, a budget on the length.
std::string safeText(const std::string& s) { return ui::TruncateBytes(ui::Printable(ui::ScrubSecrets(s)), 2000); }

// The body lines above the selected row: the blank line under the page header and the
// pick list's header, and the filter line with its blank line when it shows.
int rowLineOffset(const screenState& s) { return 2 + (s.filtering || !s.filter.empty() ? 2 : 0); }

}  // namespace

ActionResult cleanResult(ActionResult r) {
  if (!r.List) return r;
  r.Title = safeText(r.Title);
  r.Hint = safeText(r.Hint);
  ListData& l = *r.List;
  l.Noun = safeText(l.Noun);
  l.Title = safeText(l.Title);
  l.Org = safeText(l.Org);
  l.Empty = safeText(l.Empty);
  for (auto& c : l.Columns) c.title = safeText(c.title);
  for (auto& row : l.Rows) {
    for (auto& c : row.Cells) c = safeText(c);
    row.Title = safeText(row.Title);
    row.Sub = safeText(row.Sub);
    for (auto& f : row.Fields) {
      f.label = safeText(f.label);
      f.value = safeText(f.value);
      f.note = safeText(f.note);
    }
  }
  return r;
}

std::vector<int> visibleRows(const screenState& s, const ListData& list) {
  const std::string want = lib::ToLower(lib::TrimSpace(s.filter));
  std::vector<int> out;
  out.reserve(list.Rows.size());
  std::string hay;
  for (std::size_t i = 0; i < list.Rows.size(); ++i) {
    const ListRow& row = list.Rows[i];
    if (!want.empty()) {
      hay.clear();
      for (std::size_t c = 0; c < row.Cells.size(); ++c) {
        if (c) hay += ' ';
        hay += row.Cells[c];
      }
      hay += ' ';
      hay += row.ID;
      if (lib::ToLower(hay).find(want) == std::string::npos) continue;
    }
    out.push_back(static_cast<int>(i));
  }
  return out;
}

void followCursor(Model& m, int visible) {
  (void)visible;
  if (m.nav.height <= 0) return;
  const int line = m.scr.cursor + rowLineOffset(m.scr);
  if (m.nav.scrollView != m.nav.view) {
    m.nav.scrollY = 0;
    m.nav.scrollView = m.nav.view;
  }
  Layout l = layout(m);
  const int height = l.window;
  if (m.scr.cursor == 0) {
    // The first row brings the top of the list, its filter line included, into view.
    m.nav.scrollY = 0;
  } else if (line < m.nav.scrollY + 1) {
    m.nav.scrollY = std::max(line - 1, 0);
  } else if (line >= m.nav.scrollY + height) {
    m.nav.scrollY = line - height + 1;
  }
  const int largest = std::max(static_cast<int>(l.page.body.size()) - height, 0);
  m.nav.scrollY = std::clamp(m.nav.scrollY, 0, largest);
}

std::vector<std::string> listDetail(const ListRow& row, int width, const ui::Painter& p) {
  const std::string heading = !row.Title.empty() ? row.Title : row.Cells.empty() ? std::string() : row.Cells[0];
  ui::Static head;
  for (const auto& l : ui::Wrap(heading, width)) head.lines.push_back(p.Paint(theme::Token::Strong, true, l));
  if (!row.Sub.empty()) head.lines.push_back(p.Faint(ui::Truncate(row.Sub, width)));
  ui::Doc doc;
  doc.blocks.push_back(head);
  if (!row.Fields.empty()) {
    ui::Section s;
    s.rows = row.Fields;
    doc.blocks.push_back(s);
  }
  return doc.Lines(p, width);
}

std::vector<std::string> listLines(const Model& m, const ListData& list) {
  const ui::Painter& p = painterOf(m.look.theme);
  const int w = std::max(m.nav.width - 4, 20);
  const std::vector<int> vis = visibleRows(m.scr, list);
  const int n = static_cast<int>(vis.size());
  const int sel = std::clamp(m.scr.cursor, 0, std::max(n - 1, 0));
  std::vector<std::string> lines;
  if (m.scr.filtering || !m.scr.filter.empty()) {
    std::string f = p.Accent("/") + " " + p.Text(m.scr.filter);
    if (m.scr.filtering) f += p.Accent("▏");
    f += p.Faint(fmt::format("  {} of {}", n, list.Rows.size()));
    lines.push_back(std::move(f));
    lines.emplace_back();
  }
  if (list.Rows.empty()) {
    ui::Status s;
    s.state = orDefault(list.Empty, "No " + list.Noun + "s");
    auto st = s.Lines(p, w);
    lines.insert(lines.end(), st.begin(), st.end());
    return lines;
  }
  if (vis.empty()) {
    lines.push_back(p.Muted("Nothing matches “" + m.scr.filter + "”."));
    return lines;
  }
  ui::PickList pl;
  pl.columns = list.Columns;
  pl.rows.reserve(vis.size());
  for (int i : vis) pl.rows.push_back(list.Rows[static_cast<std::size_t>(i)].Cells);
  pl.cursor = sel;
  const ListRow& row = list.Rows[static_cast<std::size_t>(vis[static_cast<std::size_t>(sel)])];
  std::vector<std::string> body;
  if (w >= 100) {
    const int left = std::min(pl.WidthNeeded(), w * 55 / 100);
    body = ui::SplitPane(pl.Lines(p, left), listDetail(row, w - left - 5, p), left, p);
  } else if (m.scr.detail) {
    body = listDetail(row, w, p);
  } else {
    body = pl.Lines(p, w);
  }
  lines.insert(lines.end(), body.begin(), body.end());
  return lines;
}

}  // namespace tui
