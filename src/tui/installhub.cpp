// The install hub: what the project's lock file pins, the install verbs, and the picker
// of the six install targets that leads to the install form.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tui/form.h"
#include "tui/model.h"
#include "ui/blocks.h"
#include "ui/redact.h"

namespace tui {

namespace {

// Must equal the number of entries in addPackageTargets(): it bounds the digit keys and the
// cursor, and openTarget indexes that list unchecked. The picker's "1-6" hint repeats the number
// as text.
constexpr int kInstallTargets = 6;

// Requires n from 0 to kInstallTargets - 1. The cursor is stored first, so a target picked by
// digit is also the highlighted row; the form gets only the target's Args.
void openTarget(Model& m, int n) {
  m.inst.installCursor = n;
  openInstallForm(m, addPackageTargets()[static_cast<std::size_t>(n)].Args);
}

Cmd pickerKeys(Model& m, const std::string& k) {
  // Digits count from '1', so "1" gives index 0 and "6" gives 5. "7" to "9" are consumed without
  // opening anything.
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') {
    const int n = k[0] - '1';
    if (n < kInstallTargets) openTarget(m, n);
    return {};
  }
  if (k == "j" || k == "down") {
    if (m.inst.installCursor < kInstallTargets - 1) ++m.inst.installCursor;
    return {};
  }
  if (k == "k" || k == "up") {
    if (m.inst.installCursor > 0) --m.inst.installCursor;
    return {};
  }
  if (k == "enter" || k == " ") {
    openTarget(m, std::clamp(m.inst.installCursor, 0, kInstallTargets - 1));
    return {};
  }
  // The picker and the verb list share installCursor, so leaving resets it; otherwise a picker row
  // such as 5 would carry over into the shorter verb list.
  if (k == "b" || k == "esc") {
    m.inst.installPicking = false;
    m.inst.installCursor = 0;
  }
  return {};
}

// Carries out the verb chosen in the hub. "add" only switches this page into its picker, with the
// cursor back on the first target, while the other verbs open a form or start an action. An empty
// or unknown key falls through and does nothing.
Cmd pickVerb(Model& m, const std::string& key) {
  if (key == "add") {
    m.inst.installPicking = true;
    m.inst.installCursor = 0;
    return {};
  }
  if (key == "sync" || key == "upgrade" || key == "local") {
    if (key == "sync") openSyncForm(m);
    if (key == "upgrade") openRuntimeUpgradeForm(m);
    if (key == "local") openRuntimeInstallForm(m);
    // The openers set their own back views; these forms come back here.
    m.forms.formBack = kInstallHub;
    return {};
  }
  if (key == "current") return startActionBack(m, "What's pinned", kInstallHub, runActionResult(m.deps().RuntimeCurrent));
  return {};
}

Cmd verbKeys(Model& m, const std::string& k) {
  const std::vector<verbItem> verbs = installVerbs(m);
  // The list shrinks when the lock file goes; the cursor follows to the last row, as drawn.
  m.inst.installCursor = std::clamp(m.inst.installCursor, 0, static_cast<int>(verbs.size()) - 1);
  verbPick pick = handleVerbHub(verbs, m.inst.installCursor, k);
  // Leaving is checked before the picked key, and it also returns the status refresh as the
  // command to run.
  if (pick.leave) {
    leaveHub(m, kInstallHub);
    return refreshStatus(m.deps());
  }
  return pickVerb(m, pick.key);
}

// Only "warn" and "error" get their own marks; any other level string is shown as OK.
ui::Level packageMark(const std::string& level) {
  if (level == "warn") return ui::Level::Warn;
  if (level == "error") return ui::Level::Err;
  return ui::Level::OK;
}

// The lock file's packages as the overview read them; names and notes come from a file
// in the project, so they are shown cleaned.
std::vector<std::string> pinnedSummary(const Model& m, int width) {
  const ui::Painter& p = painterOf(m.look.theme);
  const Overview& o = m.acct.overview;
  // An empty Project is taken to mean that the overview has not been read yet. This test has to
  // come before the lock file test, or the page would claim that nothing is installed while it is
  // still loading.
  if (o.Project.empty()) return {p.Dot(ui::Level::None) + " " + p.Muted("reading this app project…")};
  if (!o.Lockfile || o.Packages.empty())
    return {p.Dot(ui::Level::None) + " " + p.Muted("nothing installed in this app project yet")};
  const auto n = static_cast<long long>(o.Packages.size());
  // One package whose level is not "ok" turns the heading's dot to Warn. The heading never goes to
  // Err, even for an "error" package; that shows on the package's own row.
  const bool trouble = std::any_of(o.Packages.begin(), o.Packages.end(), [](const PackageState& s) { return s.Level != "ok"; });
  std::vector<std::string> out{p.Dot(trouble ? ui::Level::Warn : ui::Level::OK) + " " +
                               p.Paint(theme::Token::Strong, true,
                                       fmt::format("{} {} installed", n, n == 1 ? "package" : "packages")) +
                               "  " + p.Muted("tessarin.lock")};
  out.emplace_back();
  ui::Section s;
  for (const PackageState& pkg : o.Packages) {
    ui::Row r{.label = ui::Printable(pkg.Name), .value = ui::Printable(pkg.Version)};
    r.mark = packageMark(pkg.Level);
    r.has_mark = true;
    if (!pkg.Note.empty()) r.note = "  " + ui::Printable(pkg.Note);
    s.rows.push_back(std::move(r));
  }
  for (auto& l : s.Lines(p, width)) out.push_back(std::move(l));
  return out;
}

}  // namespace

// The order matters: the picker draws these rows as listed, and both the digit keys and the cursor
// index straight into them. Args is what the install form is opened with, so {"orvi", "spec"}
// narrows the choice that {"orvi"} alone makes.
const std::vector<installTarget>& addPackageTargets() {
  static const std::vector<installTarget> targets = {
      {"All runtimes", "Every entitled runtime (core + orvi)", {"runtime"}},
      {"Core runtime", "tessarin-core-runtime only", {"runtime", "core"}},
      {"Orvi", "orvi-runtime + orvi-spec", {"orvi"}},
      {"Orvi runtime", "orvi-runtime only", {"orvi", "runtime"}},
      {"Orvi spec", "orvi-spec only", {"orvi", "spec"}},
      {"Interaction runtime", "tessarin-interaction-runtime (on-device typing engine)", {"interaction"}},
  };
  return targets;
}

// Builds the list afresh from the overview, so it has two rows without a lock file and five with
// one. "add" and "local" are there in both cases, which keeps the list non-empty, as the cursor
// clamps in verbKeys and viewInstallHub need.
std::vector<verbItem> installVerbs(const Model& m) {
  std::vector<verbItem> verbs{{"add", "Add packages", "Runtime, Orvi, its spec or the interaction engine", "a"}};
  if (m.acct.overview.Lockfile) {
    verbs.push_back({"sync", "Reinstall from lockfile", "Restore exactly what tessarin.lock pins", "s"});
    verbs.push_back({"upgrade", "Upgrade the runtime", "Move to the newest build in its channel", "u"});
    verbs.push_back({"current", "What's pinned", "Versions and files in tessarin.lock", "c"});
  }
  verbs.push_back({"local", "Install a local build", "Use a runtime you built yourself", "l"});
  return verbs;
}

Cmd handleInstallKeys(Model& m, const std::string& k) {
  // Handled ahead of both modes so that ctrl+c quits from the picker as well as from the verb
  // list, stopping what runs first.
  if (k == "ctrl+c") {
    stopAll(m);
    return termui::Quit();
  }
  return m.inst.installPicking ? pickerKeys(m, k) : verbKeys(m, k);
}

std::string viewInstallHub(const Model& m) {
  if (m.inst.installPicking) {
    std::vector<std::string> lines{pageHeader(m, "Add packages", "Choose what to pull, then set channel, version and platform"),
                                   ""};
    std::vector<menuRow> rows;
    for (const auto& t : addPackageTargets()) rows.push_back({t.Label, t.Desc});
    for (auto& l : menuLines(m, rows, m.inst.installCursor, true)) lines.push_back(std::move(l));
    lines.emplace_back();
    lines.push_back(keysLine("enter  options  ·  1-6  pick  ·  esc  back"));
    return joinLines(lines);
  }
  // Leaves 4 columns free but never goes below 20: a width of 80 gives 76, and a width of 10 still
  // gives 20.
  const int w = std::max(m.nav.width - 4, 20);
  std::vector<std::string> lines{pageHeader(m, "Install", "")};
  for (auto& l : pinnedSummary(m, w)) lines.push_back(std::move(l));
  lines.emplace_back();
  const std::vector<verbItem> verbs = installVerbs(m);
  // The model is const here, so a cursor left too far down is capped for drawing only; verbKeys
  // corrects the stored one on the next key. If the lock file goes while the cursor is on row 4,
  // two verbs remain and row 1 is highlighted.
  const int cursor = std::min(m.inst.installCursor, static_cast<int>(verbs.size()) - 1);
  for (auto& l : verbList(m, verbs, cursor, w)) lines.push_back(std::move(l));
  lines.emplace_back();
  lines.push_back(keysLine("↑↓ move · enter open · esc back"));
  return joinLines(lines);
}

}  // namespace tui
