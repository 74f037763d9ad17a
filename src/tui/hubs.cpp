// Numbered item hubs: the keys they share, their page, and the config hub.
#include <algorithm>
#include <string>
#include <vector>

#include "tui/model.h"

namespace tui {

namespace {

const std::vector<hubItem>& configHubItems() {
  static const std::vector<hubItem> items = {
      {"show", "Show", "Resolved configuration for this app project", "tessarin config show"},
      {"path", "Path", "Location of the project config file", "tessarin config path"},
  };
  return items;
}

}  // namespace

// Turns one key press into a pick from any hub's list. The result is an item's Key, the reserved
// key "back", the quit flag, or an empty pick when there is nothing to act on. No item may use
// "back" as its own Key, since callers could not tell it from leaving.
hubPick hubKeys(Model& m, const std::vector<hubItem>& items, const std::string& k) {
  const int n = static_cast<int>(items.size());
  int& cur = m.hubs.svcCursor;
  if (k == "up" || k == "k") {
    if (cur > 0) --cur;
    return {};
  }
  if (k == "down" || k == "j") {
    if (cur < n - 1) ++cur;
    return {};
  }
  // A digit moves the cursor and opens the row in one press. With two items, "2" sets the cursor
  // to 1 and returns the second Key, while "3" changes nothing.
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') {
    int d = k[0] - '0';
    if (d > n) return {};
    cur = d - 1;
    return {items[static_cast<std::size_t>(d - 1)].Key, false};
  }
  if (k == "enter" || k == " ") {
    if (cur < 0 || cur >= n) return {};
    return {items[static_cast<std::size_t>(cur)].Key, false};
  }
  if (k == "b" || k == "esc") return {"back", false};
  if (k == "ctrl+c") return {"", true};
  return {};
}

std::string renderHub(const Model& m, const std::string& title, const std::string& subtitle,
                      const std::vector<hubItem>& items) {
  std::vector<menuRow> rows;
  for (const auto& it : items) rows.push_back({it.Label, it.Desc});
  const int n = static_cast<int>(items.size());
  // The empty list is handled apart because std::clamp needs its upper bound, here -1, not to lie
  // below 0. Only the drawn position is clamped; the model keeps its cursor.
  const int cursor = n == 0 ? 0 : std::clamp(m.hubs.svcCursor, 0, n - 1);
  std::vector<std::string> lines = {pageHeader(m, title, subtitle), ""};
  for (auto& l : menuLines(m, rows, cursor, true)) lines.push_back(std::move(l));
  lines.emplace_back();
  lines.push_back(keysLine("enter  select  ·  esc  back"));
  return joinLines(lines);
}

std::string viewConfigHub(const Model& m) {
  return renderHub(m, "Config", "Resolved CLI configuration", configHubItems());
}

Cmd handleConfigHub(Model& m, const std::string& k) {
  hubPick pick = hubKeys(m, configHubItems(), k);
  if (pick.quit) {
    stopAll(m);
    return termui::Quit();
  }
  if (pick.key == "back") {
    m.nav.view = kHome;
    return {};
  }
  // These strings must match the Keys in configHubItems; a row without a branch here does nothing
  // when picked.
  if (pick.key == "show") return startActionBack(m, "Config", kConfigHub, runActionResult(m.deps().ConfigShow));
  if (pick.key == "path") return startActionBack(m, "Config path", kConfigHub, runActionResult(m.deps().ConfigPath));
  return {};
}

}  // namespace tui
