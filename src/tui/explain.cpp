// The explain screen: the primers' topics beside a scrolling reader on a wide terminal,
// list and reader in turn on a narrow one, and their numbered examples run on the spot.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tui/model.h"
#include "ui/gauge.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// The width the page's text may use: the terminal less 4 columns, but at least 20, so the narrow
// list's cw - 16 still leaves 4 columns for a summary.
int contentWidth(const Model& m) { return std::max(m.nav.width - 4, 20); }

int topicCount(const Model& m) { return static_cast<int>(m.ex.explainTopics.size()); }

// Both offsets go back to the top: scrollY moves the whole page and readOff the wide reader, and
// either one left over would open the new topic partway down.
void topicChanged(Model& m) {
  m.nav.scrollY = 0;
  m.scr.readOff = 0;
}

}  // namespace

// Builds the job for one example of the topic under the cursor, counting digit from 1. An empty
// job means there is nothing to run: no runner, no topic at the cursor, or a digit past the last
// example.
Job exampleJob(const Model& m, int digit) {
  const int n = topicCount(m);
  auto run = m.deps().RunExample;
  if (!run || digit < 1 || m.hubs.svcCursor < 0 || m.hubs.svcCursor >= n) return {};
  const ExplainTopic& t = m.ex.explainTopics[static_cast<std::size_t>(m.hubs.svcCursor)];
  if (digit > static_cast<int>(t.Examples.size())) return {};
  const std::string line = t.Examples[static_cast<std::size_t>(digit - 1)].Cmd;
  // The job holds its own copies of the runner and the line, so it does not depend on the topic
  // list, which the next opening clears.
  return runActionResult([run, line](Ctx c) { return run(c, line); });
}

Cmd openExplainHub(Model& m) {
  m.nav.view = kExplain;
  m.hubs.svcCursor = 0;
  m.hubs.svcOwner = kExplain;
  // Drops the reader offset and the open-reader flag left by an earlier visit.
  m.scr = screenState{};
  m.ex.explainTopics.clear();
  m.ex.explainErr.clear();
  // Loaded once per opening: the primers are built into the program.
  if (m.deps().ListExplain) {
    m.ex.explainTopics = m.deps().ListExplain();
  } else {
    m.ex.explainErr = "explain is not available";
  }
  return {};
}

// Wide starts at 80 terminal columns, as 80 - 4 = 76. An error page has no reader, so it does not
// count as wide at any width.
bool explainWide(const Model& m) { return contentWidth(m) >= 76 && m.ex.explainErr.empty(); }

// The cursor counts only while this screen owns it and it points at a topic; otherwise the first
// topic stands in. An empty list gives 0 as well, so check for topics before indexing with the
// result.
int explainTopic(const Model& m) {
  if (m.hubs.svcOwner == kExplain && m.hubs.svcCursor >= 0 && m.hubs.svcCursor < topicCount(m)) return m.hubs.svcCursor;
  return 0;
}

int explainRows(const Model& m) { return std::max(m.nav.height - 6 - topPad(m.nav.height), 4); }

std::vector<std::string> topicLines(const Model& m, const ExplainTopic& topic, int width) {
  // A copy, so that the examples and the related line added below do not pile up in the stored
  // topic each time it is drawn.
  ui::Doc doc = topic.Body;
  if (!topic.Examples.empty()) {
    ui::Examples ex;
    ex.numbered = true;
    for (const auto& e : topic.Examples) ex.items.push_back({e.Cmd, e.Comment});
    doc.Add(ex);
  }
  if (!topic.Related.empty()) {
    std::string joined;
    for (const auto& r : topic.Related) joined += (joined.empty() ? "" : " · ") + r;
    doc.Add(ui::Labelled{"Related", joined});
  }
  return doc.Lines(painterOf(m.look.theme), width);
}

std::vector<std::string> explainReadLines(const Model& m) {
  if (m.ex.explainTopics.empty()) return {};
  const ExplainTopic& t = m.ex.explainTopics[static_cast<std::size_t>(explainTopic(m))];
  // The list and divider are allowed 19 columns and the reader gets the rest, up to 72: 57 at the
  // narrowest wide layout, 72 from a content width of 91.
  return topicLines(m, t, std::min(contentWidth(m) - 19, 72));
}

int explainMaxOff(const Model& m) {
  return std::max(static_cast<int>(explainReadLines(m).size()) - explainRows(m), 0);
}

Cmd handleExplainHub(Model& m, const std::string& k) {
  // The arrow keys and exampleJob read svcCursor as it stands, without explainTopic's fallback, so
  // the shared cursor is claimed before any key is handled.
  claimHubCursor(m, topicCount(m));
  const int n = topicCount(m);
  const bool wide = explainWide(m);
  if (k == "ctrl+c" || k == "q") {
    stopAll(m);
    return termui::Quit();
  }
  if (k == "y") {
    m.nav.notice = copyText(m, screenText(m), "this topic");
    return {};
  }
  if (k == "k" || k == "up") {
    // At either end of the list the key changes nothing, so the reading position is kept.
    if (m.hubs.svcCursor > 0) {
      --m.hubs.svcCursor;
      topicChanged(m);
    }
    return {};
  }
  if (k == "j" || k == "down") {
    if (m.hubs.svcCursor < n - 1) {
      ++m.hubs.svcCursor;
      topicChanged(m);
    }
    return {};
  }
  if (k == "enter" || k == " ") {
    if (!wide && n > 0) {
      m.scr.detail = !m.scr.detail;
      m.nav.scrollY = 0;
    }
    return {};
  }
  if (k == "b" || k == "esc") {
    // A detail flag still set after the terminal grew wide is ignored here, so esc leaves at once.
    if (!wide && m.scr.detail) {
      m.scr.detail = false;
      m.nav.scrollY = 0;
      return {};
    }
    // The cursor and the reader stay as they are; the next opening resets them.
    m.nav.view = kHome;
    return refreshStatus(m.deps());
  }
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') {
    Job j = exampleJob(m, k[0] - '0');
    if (!j) return {};
    return startActionBack(m, "Example", kExplain, std::move(j));
  }
  if (wide && (k == "pgdown" || k == "ctrl+d" || k == "pgup" || k == "ctrl+u")) {
    const int step = explainRows(m) - 2;
    const int off = m.scr.readOff + (k == "pgdown" || k == "ctrl+d" ? step : -step);
    m.scr.readOff = std::clamp(off, 0, explainMaxOff(m));
    return {};
  }
  return {};
}

std::string viewExplainHub(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  const std::string header = pageHeader(m, "Explain", "");
  if (!m.ex.explainErr.empty()) return joinLines({header, "", m.look.theme.Err.Render(m.ex.explainErr)});
  const int cw = contentWidth(m);
  const int t = explainTopic(m);
  const auto& topics = m.ex.explainTopics;
  std::vector<std::string> content;
  std::string hints;
  if (explainWide(m)) {
    std::vector<std::string> left = {p.Label("Topics")};
    for (int i = 0; i < static_cast<int>(topics.size()); ++i) {
      const std::string& key = topics[static_cast<std::size_t>(i)].Key;
      left.push_back(i == t ? p.Accent("›") + " " + p.Paint(theme::Token::Strong, true, key) : "  " + p.Muted(key));
    }
    const std::vector<std::string> reader = explainReadLines(m);
    const int total = static_cast<int>(reader.size());
    const int rows = explainRows(m);
    // readOff can lie past the end once the terminal has grown, so it is limited again here; a
    // topic shorter than the window starts at 0.
    const int start = std::max(std::min(m.scr.readOff, total - rows), 0);
    const int end = start + rows;
    std::vector<std::string> right(reader.begin() + start, reader.begin() + std::min(end, total));
    // The hint replaces the last visible line, which therefore counts as unread: 24 lines in 23
    // rows give 24 - 23 + 1 = 2.
    if (end < total && !right.empty()) right.back() = p.Faint(fmt::format("↓ PgDn  {} more lines", total - end + 1));
    content = ui::SplitPane(left, right, 14, p);
    hints = "↑/↓  topic  ·  PgDn  read on  ·  1-9  run example  ·  y  copy  ·  esc  back";
  } else if (m.scr.detail && !topics.empty()) {
    content = topicLines(m, topics[static_cast<std::size_t>(t)], std::min(cw, 72));
    hints = "PgDn  read on  ·  1-9  run example  ·  y  copy  ·  esc  topics";
  } else {
    for (int i = 0; i < static_cast<int>(topics.size()); ++i) {
      const ExplainTopic& x = topics[static_cast<std::size_t>(i)];
      const std::string key = ui::Pad(x.Key, 12);
      // Marker 2, key 12 and a space take 15 columns, and one more stays free.
      const std::string summary = ui::Truncate(x.Summary, cw - 16);
      content.push_back(i == t ? p.Accent("›") + " " + p.Paint(theme::Token::Strong, true, key) + " " + p.Muted(summary)
                               : "  " + p.Text(key) + " " + p.Faint(summary));
    }
    hints = "↑/↓  topic  ·  enter  read  ·  1-9  run example  ·  esc  back";
  }
  std::vector<std::string> lines = {header, ""};
  lines.insert(lines.end(), content.begin(), content.end());
  lines.emplace_back();
  lines.push_back(keysLine(hints));
  return joinLines(lines);
}

}  // namespace tui
