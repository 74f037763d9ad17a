// The command palette ("Go to"): every screen and action by a few typed letters, with
// the command line that does the same. Rows and matches are worked out from the model on
// every key and draw; nothing is kept between them.
#include <algorithm>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "lib/text.h"
#include "termui/text.h"
#include "tui/model.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// Keys are those of the menu rows. A menu key missing here still gets its palette row, only
// without a command.
const std::vector<std::pair<std::string, std::string>>& paletteCommands() {
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"install", "tessarin install"},
      {"sync", "tessarin sync"},
      {"runtime", "tessarin runtime current"},
      {"env", "tessarin env"},
      {"mock", "tessarin mock start"},
      {"connect", "tessarin doctor --examples"},
      {"local", "tessarin local"},
      {"receiver", "tessarin receiver"},
      {"orvi", "tessarin orvi"},
      {"login", "tessarin login"},
      {"logout", "tessarin logout"},
      {"whoami", "tessarin whoami"},
      {"authstatus", "tessarin auth status"},
      {"usage", "tessarin usage"},
      {"orgs", "tessarin org list"},
      {"projects", "tessarin project list"},
      {"apikeys", "tessarin api-key list"},
      {"doctor", "tessarin doctor"},
      {"explain", "tessarin explain"},
      {"config", "tessarin config show"},
      {"update", "tessarin update"},
      {"version", "tessarin version"},
      {"mcp", "tessarin mcp"},
      {"velmorahub", "tessarin velmora"},
      {"vaelahub", "tessarin vaela"},
      {"help", "tessarin --help"},
  };
  return rows;
}

// An empty result means no command: the row shows a dash, is not scored on its command, and ctrl+y
// copies nothing.
std::string commandFor(const std::string& key) {
  for (const auto& [k, cmd] : paletteCommands())
    if (k == key) return cmd;
  return {};
}

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    lib::DecodedRune d = lib::DecodeRune(s.substr(i));
    out.push_back(d.rune);
    // Advances by at least one byte, so a decode of width 0 cannot loop for ever.
    i += std::max<std::size_t>(d.width, 1);
  }
  return out;
}

// Decides where words begin for fuzzyScore. Digits and punctuation are not letters, so a character
// after them counts as a word start.
bool isLetter(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns -1 for no match; 0 is still a match. Case matters here, so paletteMatches lowers both
// sides first. Scattered characters must appear in order, each taken at its earliest place: in
// "api keys", the query "apk" scores 2 for the a at the start, 3 for the p right after it and 2
// for the k opening a word, 7 in all.
int fuzzyScore(std::string_view field, std::string_view query) {
  if (field.starts_with(query)) return 90;
  if (field.find(query) != std::string_view::npos) return 70;
  std::vector<char32_t> f = codePoints(field), q = codePoints(query);
  int score = 0;
  std::size_t at = 0;
  std::ptrdiff_t prev = -2;
  for (std::size_t qi = 0; qi < q.size(); ++qi) {
    while (at < f.size() && f[at] != q[qi]) ++at;
    if (at == f.size()) return -1;
    if (qi > 0 && static_cast<std::ptrdiff_t>(at) == prev + 1) score += 3;
    if (at == 0 || !isLetter(f[at - 1])) score += 2;
    prev = static_cast<std::ptrdiff_t>(at);
    ++at;
  }
  // The cap keeps scattered matches below the 70 of a connected one.
  return std::min(score, 60);
}

// The order here is what an empty query shows, and it settles ties in paletteMatches. Rows for
// running services come first and exist only while their info is set; their keys start with "@"
// and are handled apart from the menu.
std::vector<paletteEntry> paletteEntries(const Model& m) {
  std::vector<paletteEntry> out;
  if (m.mock.mockInfo) {
    out.push_back({"@mock-live", "Mock stream", "Open the running stream's live view", "", ""});
    out.push_back({"@mock-stop", "Stop mock stream", "Stop streaming; you can undo for a few seconds", "", ""});
  }
  if (m.run.localInfo) {
    out.push_back({"@local-live", "Local platform", "Open the running platform's live view", "", ""});
    out.push_back({"@local-stop", "Stop local platform", "Stop the server; you can undo for a few seconds", "", ""});
  }
  if (m.run.receiverInfo) {
    out.push_back({"@recv-live", "ZXI receiver", "Open the running receiver's live view", "", ""});
    out.push_back({"@recv-stop", "Stop receiver", "Stop receiving; you can undo for a few seconds", "", ""});
  }
  for (const auto& r : menu(m)) {
    if (r.Key == "quit") continue;
    out.push_back({r.Key, r.Label, r.Desc, commandFor(r.Key), r.Shortcut});
  }
  for (const auto& h : hubTable()) {
    for (const auto& it : h.Items) {
      // The hub's title becomes part of the label, so typing the title also finds its items.
      std::string label = h.Key == "velmorahub" ? it.Label : h.Title + ": " + it.Label;
      out.push_back({it.Key, label, it.Desc, it.Cmd, ""});
    }
  }
  return out;
}

// Label matches score 200 to 290, command matches 100 to 190 and description matches 0, so the
// weakest label still beats the best command. The query "doctor" inside "tessarin doctor" gives 70
// + 100 = 170.
std::vector<paletteEntry> paletteMatches(const std::vector<paletteEntry>& rows, std::string_view query) {
  std::string q = lib::ToLower(lib::TrimSpace(query));
  if (q.empty()) return rows;
  // Holds pointers into rows, which stays unchanged until the chosen entries are copied out.
  std::vector<std::pair<int, const paletteEntry*>> scored;
  for (const auto& r : rows) {
    int best = -1;
    int ls = fuzzyScore(lib::ToLower(r.Label), q);
    if (ls >= 0) best = ls + 200;
    int cs = r.Cmd.empty() ? -1 : fuzzyScore(lib::ToLower(r.Cmd), q);
    if (cs >= 0) best = std::max(best, cs + 100);
    // The description is tried only when label and command both fail, and only from three bytes
    // up, since shorter queries would match too many sentences.
    if (best < 0 && q.size() > 2 && lib::ToLower(r.Desc).find(q) != std::string::npos) best = 0;
    if (best >= 0) scored.emplace_back(best, &r);
  }
  // A stable sort keeps equal scores in their original order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<paletteEntry> out;
  for (const auto& [score, r] : scored) out.push_back(*r);
  return out;
}

// Tries the service keys, then the menu, then the hub items, so a key found in both of the last
// two runs as a menu row. An unknown key does nothing.
Cmd runPaletteEntry(Model& m, const paletteEntry& e) {
  const std::string& k = e.Key;
  if (k == "@mock-live" || k == "@local-live" || k == "@recv-live") {
    m.nav.view = k == "@mock-live" ? kMockRun : k == "@local-live" ? kLocalRun : kReceiverRun;
    return liveTick(m);
  }
  if (k == "@mock-stop") {
    confirmStopMock(m);
    return {};
  }
  if (k == "@local-stop" || k == "@recv-stop") {
    confirmStopService(m, k == "@local-stop");
    return {};
  }
  auto items = menu(m);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].Key == k) {
      // activateMenu takes only the model, so the choice is handed over as view and cursor, which
      // must be set first.
      m.nav.view = kHome;
      m.nav.cursor = static_cast<int>(i);
      return activateMenu(m);
    }
  }
  for (const auto& h : hubTable())
    for (const auto& it : h.Items)
      if (it.Key == k) return handleBoot(m, k, {});
  return {};
}

// Matches are worked out from the query as it stood before this key. Every edit of the query puts
// the cursor back on the first row, as the old position may mean another entry.
Cmd handlePaletteKey(Model& m, const termui::KeyMsg& key) {
  std::vector<paletteEntry> matches = paletteMatches(paletteEntries(m), m.ix.query);
  const int n = static_cast<int>(matches.size());
  const std::string& k = key.name;
  // Text is tested before the named keys, so typed or pasted characters go into the query and
  // cannot trigger an action below.
  if (key.type == termui::KeyType::Runes || key.paste || k == " ") {
    m.ix.query += key.type == termui::KeyType::Runes || key.paste ? key.text : std::string(" ");
    m.ix.pcursor = 0;
    return {};
  }
  if (k == "backspace") {
    if (!m.ix.query.empty()) {
      std::size_t cut = m.ix.query.size();
      // Back over one whole code point.
      while (cut > 0 && (static_cast<unsigned char>(m.ix.query[cut - 1]) & 0xC0) == 0x80) --cut;
      // The loop stops behind the lead byte, and this step takes that in too. For a two-byte "é",
      // cut goes from 2 to 1 in the loop and to 0 here.
      if (cut > 0) --cut;
      m.ix.query.erase(cut);
      m.ix.pcursor = 0;
    }
    return {};
  }
  if (k == "up" || k == "shift+tab") {
    m.ix.pcursor = std::max(m.ix.pcursor - 1, 0);
    return {};
  }
  if (k == "down" || k == "tab") {
    // Stops at the last row without wrapping; with no matches the cursor stays at 0.
    m.ix.pcursor = std::min(m.ix.pcursor + 1, std::max(n - 1, 0));
    return {};
  }
  if (k == "enter") {
    // The rows depend on the model, so the list may have become shorter since the cursor was last
    // moved.
    if (m.ix.pcursor < 0 || m.ix.pcursor >= n) return {};
    // Closed before the entry runs, so an overlay set by the entry is not wiped.
    m.ix.overlay.clear();
    return runPaletteEntry(m, matches[static_cast<std::size_t>(m.ix.pcursor)]);
  }
  if (k == "ctrl+y") {
    if (m.ix.pcursor >= 0 && m.ix.pcursor < n && !matches[static_cast<std::size_t>(m.ix.pcursor)].Cmd.empty())
      m.nav.notice = copyText(m, matches[static_cast<std::size_t>(m.ix.pcursor)].Cmd, "the command");
    return {};
  }
  if (k == "esc") {
    m.ix.overlay.clear();
    return {};
  }
  if (k == "ctrl+c") {
    if (m.act.actionCancel) {
      // Each cancel function is cleared after its call, so the stopAll that follows the loop does
      // not call it again.
      m.act.actionCancel();
      m.act.actionCancel = nullptr;
    }
    if (m.mock.mockCancel) {
      m.mock.mockCancel();
      m.mock.mockCancel = nullptr;
    }
    m.mock.mockStarting = false;
    stopService(m);
    return termui::Quit();
  }
  return {};
}

std::string viewPalette(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  const std::string caret = m.look.theme.Color ? p.Accent("▏") : "_";
  std::string query = p.Accent("›") + " ";
  if (m.ix.query.empty()) {
    query += caret + p.Faint("install, mock, stop, sign in…");
  } else {
    query += p.Paint(theme::Token::Strong, true, m.ix.query) + caret;
  }
  std::vector<std::string> lines = {
      pageHeader(m, "Go to", "Type to filter screens and actions. Each shows the command that does the same."), "",
      query, ""};
  // The same calculation as in handlePaletteKey, so the highlighted row is the one enter opens.
  std::vector<paletteEntry> matches = paletteMatches(paletteEntries(m), m.ix.query);
  // Leaves four columns free but never goes below 20: a width of 80 gives 76, a width of 10 gives
  // 20.
  const int width = std::max(m.nav.width - 4, 20);
  if (matches.empty()) {
    lines.push_back("  " + p.Faint("Nothing matches. Backspace to widen the search."));
  } else {
    std::vector<verbItem> items;
    for (const auto& e : matches) items.push_back({e.Key, e.Label, e.Cmd.empty() ? "—" : e.Cmd, e.Shortcut});
    for (auto& l : verbList(m, items, m.ix.pcursor, width)) lines.push_back(std::move(l));
    if (m.ix.pcursor >= 0 && m.ix.pcursor < static_cast<int>(matches.size())) {
      lines.emplace_back();
      // Two columns less, for the indent in front.
      lines.push_back("  " + p.Muted(ui::Truncate(matches[static_cast<std::size_t>(m.ix.pcursor)].Desc, width - 2)));
    }
  }
  lines.push_back(keysLine("enter open · ↑↓ move · ctrl+y copy command · esc close"));
  return joinLines(lines);
}

}  // namespace tui
