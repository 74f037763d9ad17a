// The first-run checklist on home: sign in, install the runtime, start mock data,
// connect an app. The steps are worked out from the model each time; two of them are
// proven by milestones the interface records as it runs.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "telemetry/telemetry.h"
#include "termui/text.h"
#include "tui/model.h"

namespace tui {

namespace {

// One entry of the checklist. The key is matched against the home menu's keys to find the shortcut
// and the row to suggest.
struct step {
  std::string key, label;
  bool done;
};

// The order matters: the first step not done is the one marked as next and suggested. Mock data
// counts as done while it is busy or running, even before its milestone is recorded.
std::vector<step> steps(const Model& m) {
  const Overview& o = m.acct.overview;
  return {
      {"login", "Sign in", m.acct.status.LoggedIn},
      {"install", "Install the runtime", o.Lockfile},
      {"mock", "Start mock data", o.Milestones.contains("mock") || o.MockBusy || m.mock.mockInfo != nullptr},
      {"connect", "Connect an app", o.Milestones.contains("app")},
  };
}

}  // namespace

// The checklist gives way to a more urgent suggestion. Install is urgent only with a lock file:
// the checklist then has its own install step ticked and would point elsewhere.
bool showFirstRun(const Model& m) {
  const Overview& o = m.acct.overview;
  if (o.Project.empty()) return false;
  const std::string& next = o.Next.Key;
  if (next == "sync" || next == "doctor" || (next == "install" && o.Lockfile)) return false;
  for (const auto& s : steps(m))
    if (!s.done) return true;
  return false;
}

// While the checklist shows, its first open step replaces the overview's own suggestion, so the
// two cannot disagree.
std::string suggestedKey(const Model& m) {
  if (showFirstRun(m)) {
    for (const auto& s : steps(m))
      if (!s.done) return s.key;
  }
  return m.acct.overview.Next.Key;
}

// Builds the full line first and measures it; if it is wider than width, a short form with the
// count and the next step alone is returned, such as "GET STARTED 3/4  › Connect an app  n".
std::string firstRunLine(const Model& m, int width) {
  const ui::Painter& p = painterOf(m.look.theme);
  const bool color = m.look.theme.Color;
  const std::string title = color ? p.Paint(theme::Token::Muted, true, "GET STARTED") : termui::Style().Bold().Render("GET STARTED");
  std::vector<step> all = steps(m);
  int done = 0;
  // Stays -1 when all steps are done.
  int next = -1;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].done) {
      ++done;
    } else if (next < 0) {
      next = static_cast<int>(i);
    }
  }
  auto nextPart = [&](const step& s) {
    std::string part = color ? p.Accent("› ") + p.Paint(theme::Token::Accent, true, s.label)
                             : "› " + termui::Style().Bold().Render(s.label);
    // The shortcut comes from the menu itself, so the two stay in step; a row without one shows
    // the label only.
    for (const auto& r : menu(m)) {
      if (r.Key == s.key && !r.Shortcut.empty()) {
        part += "  " + keyStyle(m).Render(r.Shortcut);
        break;
      }
    }
    return part;
  };
  std::string line = title + "  ";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) line += p.Faint("   ");
    if (all[i].done) {
      line += p.OK("✓") + " " + p.Faint(all[i].label);
    } else if (static_cast<int>(i) == next) {
      line += nextPart(all[i]);
    } else {
      line += p.Faint("○ " + all[i].label);
    }
  }
  // With no next step the full line is returned at any width, since the short form would index all
  // with -1.
  if (termui::Width(line) <= width || next < 0) return line;
  // The 4 is the number of entries in steps and has to change with them.
  return title + " " + p.Muted(fmt::format("{}/{}", done, 4)) + "  " + nextPart(all[static_cast<std::size_t>(next)]);
}

void markMilestone(Model& m, const std::string& name) {
  // A known name stops here, so the callback runs only when a milestone is new.
  if (m.acct.overview.Milestones.contains(name)) return;
  // A new set: earlier model values that share the old one keep what they had.
  std::set<std::string> grown = m.acct.overview.Milestones;
  grown.insert(name);
  m.acct.overview.Milestones = std::move(grown);
  if (m.deps().MarkMilestone) m.deps().MarkMilestone(name);
}

void noteLiveMilestones(Model& m) {
  // Checked first, so no snapshots are taken once the milestone is there.
  if (m.acct.overview.Milestones.contains("app")) return;
  bool connected = false;
  if (m.mock.mockInfo && m.mock.mockInfo->Live) connected = connected || m.mock.mockInfo->Live->Snapshot().EverConnected;
  if (m.run.localInfo && m.run.localInfo->Watch) connected = connected || m.run.localInfo->Watch->Snapshot().EverConnected;
  // A receiver has proof in the data itself: one received payload is enough, where the other two
  // need a connection to have been seen.
  if (m.run.receiverInfo && m.run.receiverInfo->Watch)
    connected = connected || m.run.receiverInfo->Watch->Snapshot().Received > 0;
  if (connected) markMilestone(m, "app");
}

}  // namespace tui
