// The update screen: the check, the answer with its action rows, the install and the
// roll back, and the result.
#include <algorithm>
#include <string>
#include <vector>

#include "lib/text.h"
#include "termui/text.h"
#include "tui/model.h"
#include "ui/chrome.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

// The first text of a row is the key that activateUpdateChoice acts on, the last the shell command
// that is shown and copied. The list is static, so references to its rows stay valid after the
// model changes.
const std::vector<updateChoice>& newerChoices() {
  static const std::vector<updateChoice> rows = {
      {"apply", "Update", "Download and install the new release.", "Update", "tessarin update"},
      {"force", "Force", "Install even if a package manager seems to manage this binary.", "Force update",
       "tessarin update --force"},
      {"rollback", "Roll back", "Restore the previously installed binary.", "Roll back", "tessarin update --rollback"},
  };
  return rows;
}

// Shown when the version is current and also when the check failed. "Keep this version" comes
// first, so Enter on a fresh answer changes nothing. Its empty command hides the "same as" line
// and the copy hint.
const std::vector<updateChoice>& currentChoices() {
  static const std::vector<updateChoice> rows = {
      {"back", "Keep this version", "Nothing to install. Enter returns home.", "Done", ""},
      {"rollback", "Roll back", "Restore the previously installed binary.", "Roll back", "tessarin update --rollback"},
  };
  return rows;
}

// The row the cursor stands for, held inside the list: a cursor of 2 left from the three-row list
// gives row 1 of the two-row one. The list must not be empty, since clamp needs its upper bound to
// be at least 0.
int highlighted(const Model& m, const std::vector<updateChoice>& rows) {
  return std::clamp(m.upd.updateCursor, 0, static_cast<int>(rows.size()) - 1);
}

Cmd quitFromUpdate(Model& m) {
  stopAll(m);
  return termui::Quit();
}

// Every way home forgets the answer, so the next visit checks afresh.
Cmd leaveUpdate(Model& m) {
  m.nav.view = kHome;
  m.upd.updateInfo = nullptr;
  m.upd.updateBusy = false;
  return refreshStatus(m.deps());
}

// The result and the log belong to m.act, which the action view uses too. Old log lines would
// otherwise show under the spinner as if they came from this install.
void startApplying(Model& m) {
  m.upd.updateApplying = true;
  m.act.actionResult = nullptr;
  m.act.actionLog.clear();
}

std::string backLabel(const Model& m) { return updateNewer(m) ? "Not now" : "Back"; }

std::string card(const Model& m, const std::vector<std::string>& plain, const std::string& content, int avail) {
  return renderFittedCard(avail, plain, content, m.look.theme.InfoCard);
}

}  // namespace

// The callback is copied, so the job holds no reference to the model's record while it runs. A
// missing callback comes back as an answer with an error text, which the screen shows like any
// failed check.
Job updateCheckJob(const Deps& d) {
  auto check = d.UpdateCheck;
  return Job([check]() -> Msg {
    if (!check) {
      UpdateInfo i;
      i.ErrText = "update check is not available";
      return updateInfoMsg{i};
    }
    // A default stop_token can never ask for a stop, so leaving the screen does not end a running
    // check.
    return updateInfoMsg{check(std::stop_token{})};
  });
}

Job updateApplyJob(const Model& m, const std::string& key) {
  // Settled when the job is built, so a later change of the setting does not affect an install
  // under way. The setting can force a plain "Update" as well.
  const bool force = key == "force" || (m.deps().Defaults && m.deps().Defaults().Update.Force);
  auto apply = m.deps().UpdateApply;
  // Tracked: quitting waits for the install, so the interface's own exit never cuts a
  // swap of the executable short.
  return tracked(Job([apply, force]() -> Msg {
    ActionResult r;
    if (!apply) {
      r.Title = "Update";
      r.ErrText = "update apply is not available";
      return updateAppliedMsg{r};
    }
    r = apply(std::stop_token{}, UpdateOpts{force}, LineFn{});
    if (r.Title.empty()) r.Title = "Update";
    return updateAppliedMsg{r};
  }));
}

// Answers with the same message as an install, so one handler can take both; the title tells them
// apart. It is tracked for the same reason.
Job updateRollbackJob(const Deps& d) {
  auto rollback = d.UpdateRollback;
  return tracked(Job([rollback]() -> Msg {
    ActionResult r;
    if (!rollback) {
      r.Title = "Rollback";
      r.ErrText = "rollback is not available";
      return updateAppliedMsg{r};
    }
    r = rollback(std::stop_token{});
    if (r.Title.empty()) r.Title = "Rollback";
    return updateAppliedMsg{r};
  }));
}

// An answer with an error text is never newer, even if Available is set. No answer yet counts as
// not newer too.
bool updateNewer(const Model& m) {
  const UpdateInfo* i = m.upd.updateInfo.get();
  return i && i->Available && i->ErrText.empty();
}

// Keys, answer lines and hints all take their rows from here, so one cursor value means the same
// row in each of them.
const std::vector<updateChoice>& updateChoices(const Model& m) {
  return updateNewer(m) ? newerChoices() : currentChoices();
}

// Serves both the first visit and a recheck with "r". Clearing the answer matters: until a new one
// arrives there are no rows to act on, and the cursor starts again at the first.
Cmd openUpdate(Model& m) {
  m.nav.view = kUpdate;
  m.upd.updateBusy = true;
  m.upd.updateApplying = false;
  m.upd.updateInfo = nullptr;
  m.upd.updateCursor = 0;
  m.act.actionResult = nullptr;
  m.act.actionLog.clear();
  return termui::Batch(toCmd(updateCheckJob(m.deps())), m.look.spin.Tick());
}

// Only the roll back asks first; "apply" and "force" start at once. A key other than "back" and
// "rollback" leads to an install.
Cmd activateUpdateChoice(Model& m, const std::string& key) {
  if (key == "back") return leaveUpdate(m);
  if (key == "rollback") {
    m.ix.confirm = inlineConfirm{"Roll back to the last version?", "Roll back", "Keep this version",
                                 std::make_shared<ModelStep>([](Model x) -> std::pair<Model, Cmd> {
                                   startApplying(x);
                                   // Built before x is moved into the pair, because it reads the
                                   // record and the spinner from x.
                                   Cmd c = termui::Batch(toCmd(updateRollbackJob(x.deps())), x.look.spin.Tick());
                                   return {std::move(x), std::move(c)};
                                 })};
    return {};
  }
  Job j = updateApplyJob(m, key);
  startApplying(m);
  return termui::Batch(toCmd(std::move(j)), m.look.spin.Tick());
}

// The checks run from the most to the least restrictive state: work in progress, a result on
// screen, no answer, and last the rows. Each state returns before the next is looked at, so row
// keys act only on a finished answer.
Cmd handleUpdateKeys(Model& m, const std::string& k) {
  // Ahead of the busy check, so it works during an install too; the tracked job then holds the
  // exit until it is done.
  if (k == "ctrl+c") return quitFromUpdate(m);
  if (m.upd.updateBusy || m.upd.updateApplying) {
    // An install or a roll back cannot be left half way from here.
    if ((k == "b" || k == "esc") && !m.upd.updateApplying) return leaveUpdate(m);
    return {};
  }
  if (m.act.actionResult) {
    if (k == "b" || k == "esc" || k == "enter") {
      // leaveUpdate clears only the update fields, so the shared result has to be dropped here.
      m.act.actionResult = nullptr;
      return leaveUpdate(m);
    }
    return {};
  }
  if (!m.upd.updateInfo) return {};
  const auto& rows = updateChoices(m);
  const int n = static_cast<int>(rows.size());
  // The cursor stops at either end and does not wrap.
  if (k == "h" || k == "k" || k == "up" || k == "left" || k == "shift+tab") {
    if (m.upd.updateCursor > 0) --m.upd.updateCursor;
    return {};
  }
  // Space moves on like the arrows; only Enter activates a row.
  if (k == "j" || k == "l" || k == "down" || k == "right" || k == "tab" || k == " ") {
    if (m.upd.updateCursor < n - 1) ++m.upd.updateCursor;
    return {};
  }
  // Refers to the static list, not to the answer, so row.Key stays valid while leaveUpdate drops
  // updateInfo.
  const updateChoice& row = rows[static_cast<std::size_t>(highlighted(m, rows))];
  if (k == "enter") return activateUpdateChoice(m, row.Key);
  if (k == "r") return openUpdate(m);
  if (k == "y") {
    // "Keep this version" has no command, so "y" leaves the clipboard and the notice alone there.
    if (!row.Cmd.empty()) m.nav.notice = copyText(m, row.Cmd, "the command");
    return {};
  }
  if (k == "b" || k == "esc") return leaveUpdate(m);
  return {};
}

// Needs an answer: updateInfo is dereferenced without a check, and viewUpdate calls this only when
// it is set.
std::vector<std::string> updateAnswerLines(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  const UpdateInfo& info = *m.upd.updateInfo;
  const int cw = std::max(m.nav.width - 4, 20);
  std::vector<std::string> lines;
  auto add = [&](const std::vector<std::string>& more) { lines.insert(lines.end(), more.begin(), more.end()); };
  // Tested before Available, in step with updateNewer, so an error text always stands above the
  // rows of currentChoices.
  if (!info.ErrText.empty()) {
    ui::Error e;
    e.title = "Couldn't check for updates";
    e.detail = ui::HTTPCause(info.ErrText);
    e.bar = true;
    add(e.Lines(p, std::min(cw, 100)));
  } else if (info.Available) {
    add(ui::Status{ui::Level::Info, "Update available", info.Current + " → " + info.Latest}.Lines(p, cw));
    lines.emplace_back();
    ui::Section s;
    s.rows.push_back({.label = "Current", .value = info.Current});
    s.rows.push_back({.label = "Latest", .value = info.Latest, .strong = true});
    if (!info.NotesURL.empty()) s.rows.push_back({.label = "Notes", .value = info.NotesURL});
    add(s.Lines(p, cw));
  } else {
    add(ui::Status{ui::Level::OK, "Up to date", "tessarin " + info.Current}.Lines(p, cw));
  }
  lines.emplace_back();

  const auto& rows = updateChoices(m);
  const int at = highlighted(m, rows);
  // Two spaces and a label padded to 10 put the first choice at column 12, where the description
  // below is indented to as well.
  std::string chips = "  " + p.Muted(ui::Pad("Action", 10));
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (i > 0) chips += p.Faint("  ·  ");
    const std::string& label = rows[static_cast<std::size_t>(i)].Label;
    if (i != at) {
      chips += p.Faint(label);
    } else if (m.look.theme.Color) {
      chips += p.Paint(theme::Token::Accent, true, label);
    } else {
      // Without colour the chosen row would look like its neighbours, so bold and underline mark
      // it.
      chips += termui::Style().Bold().Underline().Render(label);
    }
  }
  lines.push_back(chips);
  const updateChoice& row = rows[static_cast<std::size_t>(at)];
  lines.push_back(std::string(12, ' ') + p.Faint(row.Desc));
  lines.emplace_back();
  const std::string back = backLabel(m);
  lines.push_back("  " + p.PrimaryChip("⏎") + " " + termui::Style().Bold().Render(row.Verb) + "    " + p.Chip("esc") +
                  " " + p.Muted(back));
  if (!row.Cmd.empty()) {
    lines.emplace_back();
    lines.push_back(p.Faint("same as  ") + p.Text(row.Cmd) + "  " + p.Chip("y"));
  }
  return lines;
}

std::string updateHints(const Model& m) {
  const auto& rows = updateChoices(m);
  const updateChoice& row = rows[static_cast<std::size_t>(highlighted(m, rows))];
  // With a newer release and the cursor on the first row this reads "enter update · ←→ choose · r
  // recheck · esc not now · y copy command".
  std::string hints = "enter " + lib::ToLower(row.Verb) + " · ←→ choose · r recheck · esc " + lib::ToLower(backLabel(m));
  if (!row.Cmd.empty()) hints += " · y copy command";
  return hints;
}

// Shows one state at a time, in the order the key handler tests them: checking, installing,
// result, answer. An old result can therefore not cover a running install.
std::string viewUpdate(const Model& m) {
  // 80 columns leave 74 for a card; a very narrow terminal still gets 24.
  const int e = std::max(m.nav.width - 6, 24);
  const std::string header = pageHeader(m, "Update", "Keep the tessarin CLI current");
  if (m.upd.updateBusy) {
    std::string first = m.look.spin.View() + " Checking for updates…";
    return joinLines({header, "", card(m, {termui::StripAnsi(first)}, first, std::min(e, 36))});
  }
  if (m.upd.updateApplying) {
    const auto& log = m.act.actionLog;
    // The last 12 lines at most. The length is tested first because end() - 12 on a shorter log
    // would point before its start.
    std::vector<std::string> shown(log.size() > 12 ? log.end() - 12 : log.begin(), log.end());
    // At least 36 cells, wider for longer lines, but never beyond the room: with 40 columns e is
    // 34 and wins over the 36.
    const int c = std::min(e, std::max(36, longestLineWidth(shown)));
    std::string content = m.look.spin.View() + " Downloading and installing…";
    for (const auto& l : shown) content += "\n" + m.look.theme.Dim.Render(wrapText(l, c));
    std::vector<std::string> plain = shown;
    plain.push_back(termui::StripAnsi(m.look.spin.View() + " Downloading and installing…"));
    return joinLines({header, "", card(m, plain, content, c)});
  }
  if (m.act.actionResult) return joinLines({header, "", renderResultCard(m, *m.act.actionResult)});
  if (m.upd.updateInfo) {
    std::vector<std::string> lines = {header, ""};
    for (auto& l : updateAnswerLines(m)) lines.push_back(std::move(l));
    lines.push_back(keysLine(updateHints(m)));
    return joinLines(lines);
  }
  // Neither busy nor answered, so there are no rows or key hints to draw.
  return joinLines({header, "", m.look.theme.Dim.Render("No update info.")});
}

}  // namespace tui
