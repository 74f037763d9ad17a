/*
 * Presses keys on a model and checks the state and the drawn screen that result, first for the
 * install hub and at the end for the sequence number of a running action. The hub tests put a
 * chosen Overview into the model and press "i", mostly through hubModel, so the verbs and the
 * summary follow from that Overview. Key changes the model in place, and the checks then read nav,
 * inst, forms and act, or search the rendered rows for text. The order matters: the overview is
 * set before the hub opens, and the picker's keys mean something only after "a". The last test
 * calls a stamped job directly, with no model.
 */
#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/form.h"
#include "tui/testutil.h"
#include "tui/transfer.h"

namespace tui {
namespace {

using testing::Key;
using testing::Rows;
using testing::Shows;
using testing::TestModel;

// Lockfile is true here, so the hub offers all five verbs; the cursor tests count on indexes 0 to
// 4.
Overview pinnedOverview(std::vector<PackageState> pkgs) {
  Overview o;
  o.Project = "/work/app";
  o.Lockfile = true;
  o.Packages = std::move(pkgs);
  return o;
}

// A project folder that the overview has read, with or without a lock file.
Overview hubProject(bool lock) {
  Overview o;
  o.Project = "/p";
  o.Lockfile = lock;
  return o;
}

// The hub as home's "i" opens it.
Model hubModel(Overview o = {}, Deps d = {}) {
  Model m = TestModel(std::move(d));
  m.acct.overview = std::move(o);
  Key(m, "i");
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns a Model.
  EXPECT_EQ(m.nav.view, kInstallHub);
  return m;
}

// Keeps the order of installVerbs, so comparing the result checks the order of the verbs as well
// as their presence.
std::vector<std::string> hubVerbKeys(const Model& m) {
  std::vector<std::string> out;
  for (const auto& v : installVerbs(m)) out.push_back(v.Key);
  return out;
}

// Gives the first row that holds the text, or -1. Callers assert on the result before using it as
// an index, or search for text they know is drawn.
int hubRowOf(const std::vector<std::string>& rows, const std::string& text) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// The lock file decides the verbs and the package list decides the summary. A lock file with no
// packages therefore offers five verbs, yet has the same summary as no lock file.
TEST(InstallHub, VerbsFollowTheLockFile) {
  struct Case {
    const char* name;
    Overview overview;
    std::vector<std::string> keys;
    const char* summary;
  };
  // The first two cases expect the same two verbs. What separates them is that hubProject sets
  // Project, which turns "reading this app project…" into "nothing installed in this app project
  // yet".
  const std::vector<Case> cases = {
      {"overview not read yet", {}, {"add", "local"}, "reading this app project…"},
      {"no lock file", hubProject(false), {"add", "local"}, "nothing installed in this app project yet"},
      {"lock file without packages", hubProject(true), {"add", "sync", "upgrade", "current", "local"},
       "nothing installed in this app project yet"},
      {"one package", pinnedOverview({{"core-runtime", "1.4.0", "ok", ""}}), {"add", "sync", "upgrade", "current", "local"},
       "1 package installed  tessarin.lock"},
      {"two packages", pinnedOverview({{"a", "1", "ok", ""}, {"b", "2", "ok", ""}}),
       {"add", "sync", "upgrade", "current", "local"}, "2 packages installed"},
  };
  for (const auto& c : cases) {
    Model m = hubModel(c.overview);
    EXPECT_EQ(hubVerbKeys(m), c.keys) << c.name;
    EXPECT_TRUE(Shows(m, c.summary)) << c.name << "\n" << View(m);
    EXPECT_TRUE(Shows(m, "↑↓  move    enter  open    esc  back")) << c.name;
  }
}

// A model in colour: the ok and warn dots differ only in colour.
Model colourHub(Overview o) {
  // Built with New instead of TestModel, so motion, brand and size have to be set by hand before
  // the hub is drawn.
  Model m = New(false, Deps{});
  m.look.motion = false;
  m.look.brand = nullptr;
  m.nav.width = 120;
  m.nav.height = 40;
  m.acct.overview = std::move(o);
  Key(m, "i");
  return m;
}

// The summary dot has two outcomes here, OK or Warn, while a row shows its own level. A package in
// state "error" is marked Err on its row but turns the dot above only to Warn.
TEST(InstallHub, SummaryDotAndRowMarks) {
  struct Case {
    const char* name;
    std::vector<PackageState> pkgs;
    ui::Level dot;
    std::vector<std::pair<const char*, ui::Level>> marks;  // row text and its mark
  };
  const std::vector<Case> cases = {
      {"all fine", {{"core-runtime", "1.4.0", "ok", "2 files"}}, ui::Level::OK, {{"core-runtime", ui::Level::OK}}},
      {"one broken",
       {{"core-runtime", "1.4.0", "ok", ""}, {"orvi-spec", "0.2.0", "error", "1 missing"}},
       ui::Level::Warn,
       {{"core-runtime", ui::Level::OK}, {"orvi-spec", ui::Level::Err}}},
      {"one warned", {{"orvi-runtime", "0.3.0", "warn", "1 missing"}}, ui::Level::Warn, {{"orvi-runtime", ui::Level::Warn}}},
  };
  for (const auto& c : cases) {
    Model m = colourHub(pinnedOverview(c.pkgs));
    const ui::Painter& p = painterOf(m.look.theme);
    const std::string view = View(m);
    std::vector<std::string> lines;
    for (auto l : termui::Lines(view)) lines.emplace_back(l);
    // The summary is found by its word "installed", as in "1 package installed". A package whose
    // text held that word could not mislead this search as long as the summary is drawn first.
    int head = hubRowOf(lines, "installed");
    ASSERT_GE(head, 0) << c.name;
    const std::string& summary = lines[static_cast<std::size_t>(head)];
    // The opposite dot must be absent as well. For "all fine" the line has to hold the OK dot and
    // must not hold the Warn dot, so drawing both would fail.
    const ui::Level other = c.dot == ui::Level::OK ? ui::Level::Warn : ui::Level::OK;
    EXPECT_NE(summary.find(p.Dot(c.dot) + " "), std::string::npos) << c.name << ": " << summary;
    EXPECT_EQ(summary.find(p.Dot(other)), std::string::npos) << c.name << ": " << summary;
    for (const auto& [text, level] : c.marks) {
      int r = hubRowOf(lines, text);
      ASSERT_GE(r, 0) << c.name << " " << text;
      EXPECT_NE(lines[static_cast<std::size_t>(r)].find(p.Mark(level)), std::string::npos) << c.name << " " << text;
    }
  }
  auto rows = Rows(hubModel(pinnedOverview({{"core-runtime", "1.4.0", "ok", "2 files"}})));
  int pkg = hubRowOf(rows, "core-runtime");
  ASSERT_GE(pkg, 0);
  EXPECT_NE(rows[static_cast<std::size_t>(pkg)].find("1.4.0"), std::string::npos);
  EXPECT_NE(rows[static_cast<std::size_t>(pkg)].find("2 files"), std::string::npos) << "the note follows the version";
}

// The name carries the terminal sequence that clears the screen, and the note one that sets the
// window title and ends in a BEL byte. A hex escape in a C++ literal runs on through hex digits,
// so the characters after \x1b must not be such digits; here they are brackets.
TEST(InstallHub, PackageTextFromTheLockFileIsCleaned) {
  Model m = hubModel(pinnedOverview({{"evil\x1b[2Jname", "1.0\x07", "ok", "note\x1b]0;x\x07"}}));
  const std::string v = View(m);
  EXPECT_EQ(v.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(v.find('\x07'), std::string::npos);
}

// Without a lock file sync, upgrade and current are not offered, so their letters must not act
// either. The keys go to one model in turn, and none may leave the verb list or open the picker.
TEST(InstallHub, ShortcutsOfAbsentVerbsDoNothing) {
  Model m = hubModel(hubProject(false));
  for (const char* k : {"s", "u", "c"}) {
    Key(m, k);
    EXPECT_EQ(m.nav.view, kInstallHub) << k;
    EXPECT_FALSE(m.inst.installPicking) << k;
  }
}

// The three letters in the loop open forms, each on a new model, and esc follows formBack to the
// hub. The letter "c" starts an action instead, so it is checked apart through actionBack.
TEST(InstallHub, VerbKeysOpenTheirScreens) {
  const Overview lock = pinnedOverview({{"core-runtime", "1.4.0", "ok", ""}});
  struct Case {
    const char* key;
    const char* formKind;
  };
  for (const Case& c : {Case{"s", "sync"}, Case{"u", "runtime-upgrade"}, Case{"l", "runtime-install"}}) {
    Model m = hubModel(lock);
    Key(m, c.key);
    ASSERT_EQ(m.nav.view, kForm) << c.key;
    EXPECT_EQ(m.forms.formKind, c.formKind);
    EXPECT_EQ(m.forms.formBack, kInstallHub) << c.key << ": the form comes back to the hub";
    Key(m, "esc");
    EXPECT_EQ(m.nav.view, kInstallHub) << c.key;
  }
  Model m = hubModel(lock);
  Key(m, "c");
  EXPECT_EQ(m.nav.view, kAction);
  EXPECT_EQ(m.act.actionTitle, "What's pinned");
  EXPECT_EQ(m.act.actionBack, kInstallHub);
  EXPECT_TRUE(m.act.actionBusy);
}

// The cursor is an index from 0 to 4 and stops at both ends. After "up" it goes from 4 to 3, and
// enter picks the verb at index 3, which is "current".
TEST(InstallHub, CursorMovesWithoutWrappingAndEnterPicks) {
  Model m = hubModel(pinnedOverview({{"core-runtime", "1.4.0", "ok", ""}}));
  Key(m, "k");
  EXPECT_EQ(m.inst.installCursor, 0);
  // Seven presses go three past the end. With wrapping, the cursor would stand at 7 mod 5 = 2 and
  // not at 4.
  for (int i = 0; i < 7; ++i) Key(m, "down");
  EXPECT_EQ(m.inst.installCursor, 4) << "stops on the last of five verbs";
  Key(m, "up");
  Key(m, "enter");
  EXPECT_EQ(m.nav.view, kAction) << "the fourth verb is What's pinned";
}

TEST(InstallHub, CursorIsClampedWhenTheLockFileGoes) {
  Model m = hubModel(pinnedOverview({{"core-runtime", "1.4.0", "ok", ""}}));
  for (int i = 0; i < 4; ++i) Key(m, "j");
  // The overview is replaced with no key press, so the cursor was moved to 4 while only two verbs
  // remain. Drawing and enter must both fall back to the last one, index 1.
  m.acct.overview = hubProject(false);
  auto rows = Rows(m);
  int local = hubRowOf(rows, "Install a local build");
  ASSERT_GE(local, 0);
  EXPECT_NE(rows[static_cast<std::size_t>(local)].find("›"), std::string::npos) << "drawn on the last row";
  Key(m, "enter");
  EXPECT_EQ(m.forms.formKind, "runtime-install");
}

TEST(InstallHub, LeavingGoesToTheReturnViewOrHome) {
  Model m = hubModel();
  Key(m, "b");
  EXPECT_EQ(m.nav.view, kHome);

  m = TestModel();
  // The view is set directly, so "i" is pressed from somewhere other than home and the hub has a
  // view to return to.
  m.nav.view = kConnect;
  Key(m, "i");
  ASSERT_EQ(m.nav.view, kInstallHub);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kConnect);
  EXPECT_EQ(m.nav.hubBackFor, kHome) << "the return view is used once";
}

TEST(InstallHub, PickerShowsTheSixTargets) {
  Model m = hubModel();
  Key(m, "a");
  ASSERT_TRUE(m.inst.installPicking);
  EXPECT_TRUE(Shows(m, "Add packages"));
  EXPECT_TRUE(Shows(m, "Choose what to pull, then set channel, version and platform"));
  EXPECT_TRUE(Shows(m, "enter  options    1-6  pick    esc  back"));
  auto rows = Rows(m);
  const auto& targets = addPackageTargets();
  ASSERT_EQ(targets.size(), 6u);
  // Starting at -1 lets one assertion check two things: a missing row gives -1, which is not
  // greater than -1, and a target drawn above its predecessor fails too.
  int last = -1;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    int r = hubRowOf(rows, std::to_string(i + 1) + " " + targets[i].Label);
    ASSERT_GT(r, last) << targets[i].Label << " in order\n" << View(m);
    EXPECT_NE(rows[static_cast<std::size_t>(r)].find(targets[i].Desc), std::string::npos);
    last = r;
  }
  EXPECT_NE(rows[static_cast<std::size_t>(hubRowOf(rows, "1 All runtimes"))].find("›"), std::string::npos);
}

// Digits count from 1 and the cursor from 0, so "4" leaves the cursor at 3. Digits above 6 change
// nothing, seven "j" stop at index 5, and space picks just as enter does.
TEST(InstallHub, PickerKeys) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> args;  // empty: no form opened
    int cursor;
  };
  const std::vector<Case> cases = {
      {{"4"}, {"orvi", "runtime"}, 3},
      {{"2"}, {"runtime", "core"}, 1},
      {{"6"}, {"interaction"}, 5},
      {{"7"}, {}, 0},
      {{"9"}, {}, 0},
      {{"j", "j", "enter"}, {"orvi"}, 2},
      {{"j", "j", "j", "j", "j", "j", "j", " "}, {"interaction"}, 5},
  };
  for (const auto& c : cases) {
    Model m = hubModel();
    Key(m, "a");
    std::string keys;
    for (const auto& k : c.keys) {
      Key(m, k);
      keys += k + " ";
    }
    EXPECT_EQ(m.inst.installCursor, c.cursor) << keys;
    if (c.args.empty()) {
      EXPECT_EQ(m.nav.view, kInstallHub) << keys;
      continue;
    }
    ASSERT_EQ(m.nav.view, kForm) << keys;
    EXPECT_EQ(m.forms.formKind, "install");
    EXPECT_EQ(m.forms.formArgs, c.args) << keys;
    EXPECT_TRUE(Shows(m, "What to install: " + c.args[0])) << keys;
    Key(m, "esc");
    EXPECT_EQ(m.nav.view, kInstallHub) << keys << ": the install form returns to the hub";
  }
}

// Esc on the action skips the form and the picker. The cursor is 0 again although "2" had put it
// on 1 in the picker.
TEST(InstallHub, AnInstallStartedFromThePickerReturnsToTheVerbs) {
  Model m = hubModel();
  Key(m, "a");
  Key(m, "2");
  ASSERT_EQ(m.forms.formKind, "install");
  Key(m, "enter");  // on the channel row: submits
  ASSERT_EQ(m.nav.view, kAction);
  EXPECT_EQ(m.act.actionTitle, "Install · runtime core");
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kInstallHub);
  EXPECT_FALSE(m.inst.installPicking);
  EXPECT_EQ(m.inst.installCursor, 0);
}

// The verb list and the picker share installCursor. It stood on verb 2 before "a" and moves again
// inside the picker, so going back sets it to 0, the row that opened the picker.
TEST(InstallHub, BackFromThePickerLandsOnAddPackages) {
  Model m = hubModel(pinnedOverview({{"core-runtime", "1.4.0", "ok", ""}}));
  Key(m, "j");
  Key(m, "j");
  Key(m, "a");
  Key(m, "j");
  Key(m, "b");
  EXPECT_FALSE(m.inst.installPicking);
  EXPECT_EQ(m.nav.view, kInstallHub);
  EXPECT_EQ(m.inst.installCursor, 0);
  auto rows = Rows(m);
  EXPECT_NE(rows[static_cast<std::size_t>(hubRowOf(rows, "Add packages"))].find("›"), std::string::npos);
}

// Key returns the command that the press produced. Its presence is the check, once on the verb
// list and once in the picker.
TEST(InstallHub, CtrlCQuits) {
  Model m = hubModel();
  EXPECT_TRUE(static_cast<bool>(Key(m, "ctrl+c")));
  Key(m, "a");
  EXPECT_TRUE(static_cast<bool>(Key(m, "ctrl+c")));
}

// What a download reports carries the number of the action whose work started it.
TEST(TransferSeq, TheRunningActionIsKnownOnItsThread) {
  // Zero stands for no running action, both before the job and after it.
  EXPECT_EQ(RunningActionSeq(), 0u);
  std::uint64_t seen = 0;
  // The body reads the number while the work runs and returns a message without setting Seq. The
  // 41 found in the message afterwards was therefore put there by stampAction.
  Job j = stampAction(41, Job([&seen]() -> Msg {
                        seen = RunningActionSeq();
                        return actionDoneMsg{};
                      }));
  Msg out = j();
  EXPECT_EQ(seen, 41u);
  EXPECT_EQ(RunningActionSeq(), 0u) << "cleared once the work is done";
  ASSERT_NE(out.As<actionDoneMsg>(), nullptr);
  EXPECT_EQ(out.As<actionDoneMsg>()->Seq, 41u);
}

}  // namespace
}  // namespace tui
