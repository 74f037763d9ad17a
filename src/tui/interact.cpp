// The interaction layer in front of every view's keys: the inline question, the undo
// toast, the key overlay and the help screen, and the stop questions of the services.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/text.h"
#include "telemetry/telemetry.h"
#include "termui/text.h"
#include "tui/model.h"
#include "ui/chrome.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

using namespace std::chrono_literals;

// One line of the help screen. The keys are drawn as separate chips, so a row can list several
// that share a description.
struct helpRow {
  std::vector<std::string> keys;
  std::string desc;
};
struct helpGroup {
  std::string title;
  std::vector<helpRow> rows;
};

// Built on the first call and kept until the program ends, so the reference stays valid. The table
// is display text only: changing a row does not change what a key does. The number of rows sets
// the length of the help screen, which the tests check.
const std::vector<helpGroup>& helpTable() {
  static const std::vector<helpGroup> groups = {
      {"Home",
       {{{"↑", "↓", "←", "→"}, "Move between items and columns (hjkl works too)"},
        {{"enter"}, "Open the focused item"},
        {{"a-z"}, "Jump straight to an item (its letter is shown at its right)"},
        {{"r"}, "Refresh sign-in and update status"},
        {{","}, "Settings: theme, light or dark, and motion"},
        {{"q"}, "Quit"}}},
      {"Everywhere",
       {{{"esc"}, "Back"}, {{"PgUp", "PgDn"}, "Scroll a long screen"}, {{"j", "k"}, "Scroll results one line"}}},
      {"Lists and results",
       {{{"/"}, "Filter a list"},
        {{"o"}, "Switch organization (Projects, API keys)"},
        {{"y"}, "Copy the focused value, or the whole screen as text"},
        {{"1-9"}, "Run an example on an Explain page"}}},
      {"Mock data",
       {{{"space"}, "Pause or resume the stream"},
        {{"p"}, "Switch scenario without restarting"},
        {{"r"}, "Record the stream, or stop recording"},
        {{"s"}, "Stop the stream (asks first; u undoes)"},
        {{"esc"}, "Back to the hub; the stream keeps running"}}},
  };
  return groups;
}

// The "Everywhere" part of the key overlay, drawn in this order under the keys of any view. A
// second key for a row is named inside its description, as with pgdn.
const std::vector<std::pair<std::string, std::string>>& globalKeys() {
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {":", "go to any screen or action"},
      {"?", "these keys"},
      {"esc", "back one screen"},
      {"pgup", "scroll up a page (pgdn down)"},
      {"q", "quit, from home"},
      {"ctrl+c", "quit from anywhere, stopping what runs"},
  };
  return rows;
}

// True while typed characters belong to a text: a list being filtered, the kOrvi view or an open
// form. handleInteractKeys then leaves ":", "?" and "u" to the view, where they would otherwise be
// lost as input.
bool takesText(const Model& m) {
  return (m.nav.view == kAction && m.scr.kind == "list" && m.scr.filtering) || m.nav.view == kOrvi ||
         (m.nav.view == kForm && m.forms.form);
}

// A null pointer or an empty function returns the model unchanged with an empty command, so a
// question may be set up without a step.
std::pair<Model, Cmd> runStep(const std::shared_ptr<ModelStep>& step, Model m) {
  if (!step || !*step) return {std::move(m), Cmd{}};
  return (*step)(std::move(m));
}

}  // namespace

// Compares the clock as well as testing for a toast, so a toast past its deadline no longer takes
// "u" even if its expiry message has not arrived yet.
bool toastActive(const Model& m) { return m.ix.toast && Clock::now() < m.ix.toast->until; }

// Replaces any earlier toast, whose undo is then gone. The number tells the timers apart: with
// toast 2 showing, the message from toast 1 carries 1 and must leave it alone. The caller has to
// return the command, since the expiry message comes from it.
Cmd withUndo(Model& m, const std::string& text, ModelStep undo) {
  const int seq = ++m.ix.toastSeq;
  m.ix.toast = undoToast{text, seq, Clock::now() + 6s, std::make_shared<ModelStep>(std::move(undo))};
  m.nav.notice.clear();
  return termui::Tick(6s, [seq](std::chrono::system_clock::time_point) { return Msg(toastExpireMsg{seq}); });
}

// Returns nullopt when the key is not for this layer and should go on to the view, and a command,
// often an empty one, when the key was used or swallowed. The order of the checks is the priority:
// question, overlay, text input, undo, then ":" and "?".
std::optional<Cmd> handleInteractKeys(Model& m, const termui::KeyMsg& key) {
  const std::string& k = key.name;
  if (m.ix.confirm) {
    if (k == "y" || k == "enter") {
      // The step is taken out and the question closed before it runs. The model is moved into the
      // step, and the step may set a toast or a question of its own, which a later reset would
      // wipe.
      auto run = m.ix.confirm->run;
      m.ix.confirm.reset();
      auto [next, cmd] = runStep(run, std::move(m));
      m = std::move(next);
      // The explicit move is needed because a structured binding is not moved from automatically
      // on return.
      return std::move(cmd);
    }
    if (k == "n" || k == "esc") {
      m.ix.confirm.reset();
      return Cmd{};
    }
    // Lets ctrl+c through so the program can be quit while a question is open. Other keys stop
    // here and cannot act on the view behind it.
    if (k == "ctrl+c") return std::nullopt;
    return Cmd{};
  }
  if (m.ix.overlay == "palette") return handlePaletteKey(m, key);
  if (m.ix.overlay == "help") {
    if (k == "?" || k == "q" || k == "esc" || k == "enter") {
      m.ix.overlay.clear();
      return Cmd{};
    }
    if (k == "ctrl+c") return std::nullopt;
    return Cmd{};
  }
  // Stands after the question and the overlays, which take keys even over a text field, and before
  // the single-letter shortcuts.
  if (takesText(m)) return std::nullopt;
  // Without a live toast "u" falls through to the view, which may have its own use for it, as home
  // does.
  if (k == "u" && toastActive(m)) {
    auto undo = m.ix.toast->undo;
    m.ix.toast.reset();
    auto [next, cmd] = runStep(undo, std::move(m));
    m = std::move(next);
    return std::move(cmd);
  }
  if (k == ":") {
    m.ix.overlay = "palette";
    m.ix.query.clear();
    m.ix.pcursor = 0;
    return Cmd{};
  }
  if (k == "?") {
    // On home "?" changes the view to the full help screen. Elsewhere it lays the key overlay on
    // top and leaves nav.view alone, so closing it needs no return view.
    if (m.nav.view == kHome) {
      m.nav.view = kHelp;
    } else {
      m.ix.overlay = "help";
    }
    return Cmd{};
  }
  return std::nullopt;
}

// Needs m.ix.confirm to be set, as it is dereferenced unchecked.
std::string confirmBar(const Model& m, int width) {
  const ui::Painter& p = painterOf(m.look.theme);
  const inlineConfirm& c = *m.ix.confirm;
  std::string answers = p.PrimaryChip("⏎") + " " + termui::Style().Bold().Render(c.verb) + "    " + p.Chip("esc") +
                        " " + p.Muted(c.keep);
  // The 6 is the "? " in front plus the four spaces before the answers. With answers 30 columns
  // wide, a width of 116 leaves 80 for the question; a width of 20 would give -16, so the minimum
  // of 12 applies and the bar grows wider than asked.
  int room = std::max(width - termui::Width(answers) - 6, 12);
  return p.Warn("? ") + p.Paint(theme::Token::Strong, true, ui::Truncate(c.prompt, room)) + "    " + answers;
}

// The count is taken when the question is asked. confirmStopMock stores the finished string, so it
// does not follow apps that connect later.
std::string stopMockPrompt(const Model& m) {
  if (!m.mock.mockInfo || !m.mock.mockInfo->Live) return "Stop streaming?";
  telemetry::MockSnapshot s = m.mock.mockInfo->Live->Snapshot();
  // Casting the first term makes the whole sum long long. A total of 1 reads "1 app connected",
  // while 0 and 2 take "apps".
  long long n = static_cast<long long>(s.Clients.WS) + s.Clients.SSE + s.Clients.UDP;
  return fmt::format("Stop streaming? {} {} connected", n, n == 1 ? "app" : "apps");
}

std::string chipRow(const std::vector<std::string>& keys, const ui::Painter& p) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + p.Chip(keys[i]);
  return out;
}

// Takes the last part of a breadcrumb. "● tessarin › Tools › Config        app" is cut at the
// first double space and split at "›", which leaves "Config". A header without "›" gives an empty
// title.
std::string screenTitle(const std::vector<std::string>& header) {
  if (header.empty()) return {};
  std::string line = termui::StripAnsi(header[0]);
  if (line.find("›") == std::string::npos) return {};
  // A line that begins with two spaces is not cut, because the first double space would be at 0
  // and nothing would remain.
  if (!line.starts_with("  ")) {
    auto dbl = line.find("  ");
    if (dbl != std::string::npos) line = line.substr(0, dbl);
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto at = line.find("›", start);
    pieces.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    // Steps over the separator by its length in bytes, since "›" takes more than one byte in
    // UTF-8.
    start = at + std::string("›").size();
  }
  std::string last(lib::TrimSpace(pieces.back()));
  if (pieces.size() == 1 && last.find("tessarin") != std::string::npos) return {};
  return last;
}

// Draws the view underneath from a copy with the overlay cleared, then reads the title from its
// header and the keys from its hint line. A view's hints are therefore the source of its "This
// screen" list, and the real model stays as it was.
std::string viewKeyOverlay(const Model& m) {
  Model under = m;
  under.ix.overlay.clear();
  SplitPage page = splitView(viewContent(under));
  std::string title = "Keys";
  if (m.nav.view == kHome) {
    title = "Keys · Home";
  } else if (std::string t = screenTitle(page.header); !t.empty()) {
    title = "Keys · " + t;
  }
  const ui::Painter& p = painterOf(m.look.theme);
  auto row = [&](const std::string& key, const std::string& desc) {
    std::string chip = ui::KeyBar({{key, ""}}, p);
    // Descriptions start 14 columns after the indent: a chip 5 wide gets 9 spaces. A chip wider
    // than 12 still gets 2 and pushes its description right.
    int pad = std::max(14 - termui::Width(chip), 2);
    return "  " + chip + std::string(static_cast<std::size_t>(pad), ' ') + p.Text(desc);
  };
  std::vector<std::string> lines = {pageHeader(m, title, "What each key does here. Press esc or ? to go back."), "",
                                    p.Label("This screen")};
  std::vector<ui::Key> keys = ui::ParseHints(page.keys);
  if (keys.empty()) lines.push_back("  " + p.Faint("No keys of its own."));
  for (const auto& k : keys) lines.push_back(row(k.key, k.label));
  lines.emplace_back();
  lines.push_back(p.Label("Everywhere"));
  for (const auto& [k, d] : globalKeys()) lines.push_back(row(k, d));
  lines.push_back(keysLine("esc back"));
  return joinLines(lines);
}

std::string viewHelp(const Model& m) {
  const ui::Painter& p = painterOf(m.look.theme);
  // The widest chip row is measured over all groups first, so the descriptions line up in one
  // column down the whole screen.
  int widest = 0;
  for (const auto& g : helpTable())
    for (const auto& r : g.rows) widest = std::max(widest, termui::Width(chipRow(r.keys, p)));
  const int page = std::max(m.nav.width - 4, 20);
  // The 4 is the indent of two and the gap of two. At a width of 30 the page is 26, too little
  // beside the chips, so descriptions keep 20 columns and the line may run past the edge.
  const int room = std::max(page - widest - 4, 20);
  std::vector<std::string> lines = {pageHeader(m, "Help", "Keyboard shortcuts"), ""};
  bool first = true;
  for (const auto& g : helpTable()) {
    if (!first) lines.emplace_back();
    first = false;
    lines.push_back(p.Label(g.title));
    for (const auto& r : g.rows)
      lines.push_back("  " + ui::Pad(chipRow(r.keys, p), widest) + "  " + p.Text(ui::Truncate(r.desc, room)));
  }
  lines.emplace_back();
  lines.push_back(p.Faint("TESSARIN_REDUCED_MOTION=1 turns animations off for one session."));
  lines.emplace_back();
  lines.push_back(keysLine("y  copy  ·  esc  back"));
  return joinLines(lines);
}

// Only asks; nothing stops until handleInteractKeys runs the step. The step works on the model it
// is handed and captures nothing from m, which has been moved by then.
void confirmStopMock(Model& m) {
  m.ix.confirm = inlineConfirm{stopMockPrompt(m), "Stop", "Keep streaming",
                               std::make_shared<ModelStep>([](Model x) -> std::pair<Model, Cmd> {
                                 if (x.mock.mockCancel) {
                                   x.mock.mockCancel();
                                   x.mock.mockCancel = nullptr;
                                 }
                                 x.mock.mockStarting = false;
                                 x.mock.mockCursor = 0;
                                 // Without the options of an earlier start there is nothing to
                                 // restart, so a plain notice replaces the undo toast.
                                 if (!x.ix.lastMock) {
                                   x.nav.notice = "Stopped the mock stream";
                                   return {std::move(x), Cmd{}};
                                 }
                                 MockStartOpts again = *x.ix.lastMock;
                                 // A scenario switched during the run wins over the one it started
                                 // with: started as "baseline" and switched to "focus", undo
                                 // starts "focus".
                                 if (!x.mock.mockScenario.empty()) again.Scenario = x.mock.mockScenario;
                                 // The options are captured by value because the toast outlives
                                 // this step. Undo begins a new run with them rather than resuming
                                 // the stopped one.
                                 Cmd c = withUndo(x, "Stopped the mock stream", [again](Model y) {
                                   Cmd start = beginMockRun(y, again);
                                   return std::pair<Model, Cmd>{std::move(y), std::move(start)};
                                 });
                                 return {std::move(x), std::move(c)};
                               })};
}

// One question for two services, chosen by local. The flag and the name are captured by value, as
// the step runs after this function has returned.
void confirmStopService(Model& m, bool local) {
  const std::string name = local ? "the local platform" : "the receiver";
  m.ix.confirm = inlineConfirm{
      local ? "Stop the local platform? Apps lose it" : "Stop the receiver? Senders get errors", "Stop",
      "Keep running", std::make_shared<ModelStep>([local, name](Model x) -> std::pair<Model, Cmd> {
        x.hubs.svcFullLog = false;
        if (local) {
          stopLocal(x);
          x.nav.view = kLocalHub;
          x.run.localInfo = nullptr;
        } else {
          stopReceiver(x);
          x.nav.view = kReceiverHub;
          x.run.receiverInfo = nullptr;
        }
        x.hubs.svcCursor = 0;
        // The two services keep options of different types, so each has its own branch. When none
        // were kept, both fall through to the notice at the end.
        if (local && x.ix.lastLocal) {
          LocalStartOpts again = *x.ix.lastLocal;
          // withUndo writes the toast into x, so it has to run before x is moved into the result.
          Cmd c = withUndo(x, "Stopped " + name, [again](Model y) {
            Cmd start = startLocal(y, again);
            return std::pair<Model, Cmd>{std::move(y), std::move(start)};
          });
          return {std::move(x), std::move(c)};
        }
        if (!local && x.ix.lastReceiver) {
          ReceiverStartOpts again = *x.ix.lastReceiver;
          Cmd c = withUndo(x, "Stopped " + name, [again](Model y) {
            Cmd start = startReceiver(y, again);
            return std::pair<Model, Cmd>{std::move(y), std::move(start)};
          });
          return {std::move(x), std::move(c)};
        }
        x.nav.notice = "Stopped " + name;
        return {std::move(x), Cmd{}};
      })};
}

}  // namespace tui
