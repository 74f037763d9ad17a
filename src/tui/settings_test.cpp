/*
 * Drives the settings screen with key presses and messages, then checks the model, the
 * process-wide theme and the drawn text. The fixture gives each test the same start, tide in dark
 * mode with colour and without the variables that switch colour or motion off, and puts the
 * process back afterwards. Tests that need something else, such as another variable or colour
 * profile, set it themselves before opening the screen. Two kinds of model are used: TestModel,
 * which comes up mono and without motion, and Coloured, which shows whether colours really follow
 * a choice and come back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "termui/text.h"
#include "theme/apply.h"
#include "tui/testutil.h"
#include "ui/textfmt.h"

namespace tui {
namespace {

using testing::Key;
using testing::Shows;
using testing::Step;
using testing::TestModel;

// Keeps the process-wide look and the environment the screen reads, and puts them back.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = theme::Current();
    reduced_ = theme::ReducedMotion();
    // CI turns motion off for the whole process, which would change what is tried and saved.
    for (const char* v : {"NO_COLOR", "TESSARIN_REDUCED_MOTION", "CI"}) {
      const char* x = std::getenv(v);
      // The optional tells a variable that was not set from one set to an empty string, so that
      // TearDown can restore either exactly.
      env_.emplace_back(v, x ? std::optional<std::string>(x) : std::nullopt);
      unsetenv(v);
    }
    // Comes after the old theme is saved, and gives each test a known palette to step from: one
    // press of "l" on the first row is ember.
    theme::SetCurrent(theme::New(theme::MustLookup("tide"), theme::Mode::Dark, true));
  }
  void TearDown() override {
    theme::SetCurrent(saved_);
    theme::SetReducedMotion(reduced_);
    for (const auto& [k, v] : env_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  // A model with colour, as the interface opens without --no-color.
  static Model Coloured(Deps d = {}) {
    if (d.Version.empty()) d.Version = "0.45.1";
    Model m = New(false, std::move(d));
    // Under the 132 columns at which the shell narrows a page, and over the 24 rows above which it
    // adds a blank top line, so the page is drawn in its normal roomy form.
    m.nav.width = 120;
    m.nav.height = 40;
    return m;
  }
  // Compares the colour of every token as well as name, mode and colour flag, so a theme put back
  // with only the right name does not pass.
  static bool Same(const theme::Theme& a, const theme::Theme& b) {
    if (a.name != b.name || a.mode != b.mode || a.color != b.color) return false;
    for (int i = 0; i < theme::kTokenCount; ++i)
      if (a.Hex(static_cast<theme::Token>(i)) != b.Hex(static_cast<theme::Token>(i))) return false;
    return true;
  }
  theme::Theme saved_;
  bool reduced_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

// Walks the three rows down and up again, checking that the cursor stops at both ends while the
// values wrap round.
TEST_F(Settings, CycleOrderAndRowBounds) {
  Model m = TestModel();
  Key(m, ",");
  ASSERT_EQ(m.nav.view, kSettings);
  // Already on the first row, so the cursor must stay there.
  Key(m, "up");
  EXPECT_EQ(m.set.cursor, 0);
  Key(m, "j");
  std::vector<std::string> modes;
  // Three steps from "auto" go once round the list and end where they began.
  for (int i = 0; i < 3; ++i) {
    Key(m, "l");
    modes.push_back(m.set.cur.Mode);
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"light", "dark", "auto"}));
  // Back from the first value wraps to the last: (0 - 1) % 3 + 3 is 2, "dark".
  Key(m, "h");
  EXPECT_EQ(m.set.cur.Mode, "dark");
  // Moves to the last row; the "down" after it has nowhere to go.
  Key(m, "tab");
  Key(m, "down");
  EXPECT_EQ(m.set.cursor, 2);
  EXPECT_EQ(m.set.cur.Motion, "reduced") << "the test model runs without motion";
  // Space steps forward like "l", and with two values a second press returns to the first choice.
  Key(m, " ");
  EXPECT_EQ(m.set.cur.Motion, "on");
  Key(m, " ");
  EXPECT_EQ(m.set.cur.Motion, "reduced");
  Key(m, "shift+tab");
  Key(m, "k");
  Key(m, "h");
  EXPECT_EQ(m.set.cur.Theme, "signal") << "mono (the --no-color theme) back one is signal";
  // Written straight into the field, because the keys can only reach names that are in the list.
  m.set.cur.Theme = "sepia";
  cycleSetting(m, 1);
  EXPECT_EQ(m.set.cur.Theme, "ember") << "an unknown name counts from the first palette";
}

// Checks the wording and spacing of the page, then the help text that goes with each mode.
TEST_F(Settings, ViewTexts) {
  Model m = TestModel();
  Key(m, ",");
  for (const char* t : {"● tessarin › Tools › Settings", "How tessarin looks on this machine", "THEME", "Tide", "Ember",
                        "Signal", "Mono", "MODE    ● auto   ○ light   ○ dark", "MOTION",
                        "PREVIEW  sample screen, not your setup", "tessarin-core-runtime v0.19.2",
                        "tessarin install  the next thing to run", "⏎  Save     esc  Cancel",
                        "Saves to ~/.tessarin/config.yaml"})
    EXPECT_TRUE(Shows(m, t)) << t;
  // The hints are asked for on the very last row, so this also covers their way from the page text
  // into the footer bar.
  const std::string footer = testing::Rows(m).back();
  EXPECT_NE(footer.find(" ↑↓  setting"), std::string::npos) << footer;
  EXPECT_NE(footer.find(" esc  cancel"), std::string::npos) << footer;
  Key(m, "j");
  Key(m, "l");
  EXPECT_TRUE(Shows(m, "● light"));
  EXPECT_TRUE(Shows(m, "for light terminals"));
  // From light through dark, back to auto.
  Key(m, "l");
  Key(m, "l");
  EXPECT_TRUE(Shows(m, "● auto"));
  Key(m, "h");
  EXPECT_TRUE(Shows(m, "● dark"));
  EXPECT_TRUE(Shows(m, "for dark terminals"));
}

TEST_F(Settings, FirstClause) {
  const std::pair<std::string, std::string> cases[] = {
      {"Deep sea blues: calm and legible", "Deep sea blues"},
      {"Warm; for long sessions", "Warm"},
      {"High contrast (accessible)", "High contrast"},
      {"No colour at all", "No colour at all"},
      {":leading colon", ":leading colon"},
      {"", ""},
  };
  // The leading colon and the empty text are the two inputs that must come back whole rather than
  // cut.
  for (const auto& [in, want] : cases) EXPECT_EQ(firstClause(in), want) << in;
}

// Tries a palette and a mode one after the other, then leaves with esc: a single revert has to
// undo both, in the process theme and in the interface.
TEST_F(Settings, ApplyWithColourAndRevertExactly) {
  Model m = Coloured();
  // Both copies are taken before the screen opens, as the first change already alters the process
  // theme.
  const theme::Theme before = theme::Current();
  const std::string homeBefore = View(m);
  ASSERT_TRUE(m.look.theme.Color);
  Key(m, ",");
  EXPECT_TRUE(m.set.colorOK);
  Key(m, "l");
  EXPECT_EQ(theme::Current().name, "ember") << "the process theme follows at once";
  EXPECT_TRUE(theme::Current().color);
  EXPECT_EQ(m.look.theme.Tokens.Hex(theme::Token::Accent),
            theme::New(theme::MustLookup("ember"), theme::Mode::Dark, true).Hex(theme::Token::Accent));
  const std::string ember = View(m);
  // The marker is painted with the model's new theme, so finding it, escape codes included, shows
  // the page itself uses the new accent and not just the model.
  EXPECT_NE(ember.find(m.look.theme.Paint.Accent("›")), std::string::npos) << "the page is drawn in ember";
  Key(m, "j");
  // The mode row starts on "auto", so one step picks light.
  Key(m, "l");
  EXPECT_EQ(theme::Current().mode, theme::Mode::Light);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_TRUE(Same(theme::Current(), before));
  m.nav.cursor = 0;  // "," put the menu cursor on Settings
  EXPECT_EQ(View(m), homeBefore) << "home is drawn exactly as before";
}

// The art starts on the default background of the mode, without asking the terminal;
// the terminal's answer, whenever it comes, is taken as DetectBackground would take it,
// for the look in use and for the look the settings screen goes back to.
TEST_F(Settings, TheArtFollowsTheTerminalsBackgroundWhenItAnswers) {
  // The colour profile is process-wide and the fixture does not keep it, so the test saves it here
  // and puts it back in its last line.
  const theme::Profile profile = theme::CurrentProfile();
  theme::SetProfile(theme::Profile::TrueColor);
  struct Case {
    theme::Mode mode;
    std::string answer;
    brand::RGB want;
  };
  const brand::RGB dark = brand::DarkBackground, light = brand::LightBackground;
  // The last three answers, without the hash, one digit short and empty, are not colours, and the
  // default background has to stay. Black counts as an answer on a dark theme but not on a light
  // one.
  const Case cases[] = {
      {theme::Mode::Dark, "#1e1e2e", {0x1e, 0x1e, 0x2e}},
      {theme::Mode::Dark, "#000000", {0, 0, 0}},
      {theme::Mode::Light, "#000000", light},  // black is no answer on a light theme
      {theme::Mode::Light, "#fdf6e3", {0xfd, 0xf6, 0xe3}},
      {theme::Mode::Dark, "1e1e2e", dark},
      {theme::Mode::Dark, "#1e1e2", dark},
      {theme::Mode::Dark, "", dark},
  };
  for (const auto& c : cases) {
    // Set before the model is built, since the model takes its mode, and with it the default
    // background, from the process theme.
    theme::SetCurrent(theme::New(theme::MustLookup("tide"), c.mode, true));
    Model m = Coloured();
    ASSERT_NE(m.look.brand, nullptr);
    EXPECT_EQ(m.look.brand->BG, c.mode == theme::Mode::Light ? light : dark) << "nothing was asked";
    // Keeps the old renderer alive, so its address cannot be used again and comparing the pointers
    // below really tells whether a new one was made.
    const auto before = m.look.brand;
    const int spinner = m.look.spin.ID();
    const bool cmd = static_cast<bool>(Step(m, termui::BackgroundColorMsg{c.answer}));
    EXPECT_EQ(m.look.brand->BG, c.want) << c.answer;
    // Worked out from the colours: "#1e1e2e" on dark differs from the default and needs a new
    // renderer, while a malformed answer wants the default again and needs none.
    const bool retargeted = c.want != before->BG;
    EXPECT_EQ(m.look.brand == before, !retargeted) << c.answer << ": a renderer only for a new colour";
    // The spinner's colours follow: a new spinner, and the tick that starts its chain.
    EXPECT_EQ(m.look.spin.ID() != spinner, retargeted) << c.answer;
    EXPECT_EQ(cmd, retargeted) << c.answer;
  }

  theme::SetCurrent(theme::New(theme::MustLookup("tide"), theme::Mode::Dark, true));
  Model m = Coloured();
  Key(m, ",");
  Key(m, "l");  // ember, tried
  // The answer comes while a palette is being tried, so it must reach the renderer in use and the
  // one in the snapshot; with the first alone, esc would bring the old background back.
  Step(m, termui::BackgroundColorMsg{"#1e1e2e"});
  EXPECT_EQ(m.look.brand->BG, (brand::RGB{0x1e, 0x1e, 0x2e}));
  Key(m, "esc");
  EXPECT_EQ(m.look.brand->BG, (brand::RGB{0x1e, 0x1e, 0x2e})) << "the look gone back to follows too";
  theme::SetProfile(profile);
}

// The appearance settings are not read before the first frame: the reading that Init
// starts, or the screen's own when it opens first, decides whether "auto" has followed
// the terminal's background since the interface opened.
TEST_F(Settings, TheModeFollowedTheBackgroundOnlyWhenTheSettingsSaidAuto) {
  struct Case {
    std::string mode;  // in the settings when the interface opened
    bool message;      // the opening reading came back before the screen opened
    std::string help;
  };
  const Case cases[] = {
      {"auto", true, "follows the terminal background"},
      {"auto", false, "follows the terminal background"},
      {"light", true, "follows the terminal background from the next launch"},
      {"light", false, "follows the terminal background from the next launch"},
  };
  for (const auto& c : cases) {
    // Shared pointers, because the callback is copied into the model along with Deps: the test and
    // each copy then see the same counter and the same mode.
    auto calls = std::make_shared<int>(0);
    auto mode = std::make_shared<std::string>(c.mode);
    Deps d;
    d.Appearance = [calls, mode] {
      ++*calls;
      Appearance a;
      a.Theme = "tide";
      a.Mode = *mode;
      a.Motion = "on";
      return a;
    };
    Model m = Coloured(d);
    EXPECT_EQ(*calls, 0) << c.mode << ": nothing read before the first frame";
    if (c.message) {
      // The callback is called by the test here, so the count is checked before this line.
      Step(m, appearanceMsg{d.Appearance()});
      *mode = c.mode == "auto" ? "light" : "auto";  // a change after the opening does not count
    }
    // With "light" read at the opening and the settings switched to "auto" since, the screen shows
    // auto but must still say "from the next launch". The other way round, it opens on light, one
    // step back gives auto, and the plain text is right.
    Key(m, ",");
    Key(m, "j");
    if (m.set.cur.Mode == "light") Key(m, "h");  // the mode row onto "auto"
    ASSERT_EQ(m.set.cur.Mode, "auto") << c.mode;
    EXPECT_TRUE(Shows(m, c.help)) << c.mode << (c.message ? ", read by Init" : ", read by the screen");
    // The short help is the beginning of the long one, so finding it proves nothing by itself; the
    // longer ending has to be ruled out too.
    if (c.help == "follows the terminal background") {
      EXPECT_FALSE(Shows(m, "from the next launch")) << c.mode;
    }
    Key(m, "esc");
  }
}

// Covers both ways to refuse colour: a model opened without it, and the environment variable on a
// model that has it.
TEST_F(Settings, WithoutColourNothingTurnsColourOn) {
  // --no-color: the interface is mono while the process theme is still tide.
  Model m = TestModel();
  const theme::Theme before = theme::Current();
  Key(m, ",");
  EXPECT_FALSE(m.set.colorOK);
  Key(m, "l");  // mono, then round to tide
  Key(m, "l");
  // Two steps from mono go round the end to tide and on to ember. The palette changes by name, but
  // without colour.
  EXPECT_EQ(theme::Current().name, "ember");
  EXPECT_FALSE(theme::Current().color);
  EXPECT_FALSE(m.look.theme.Color);
  // 38 and 48 start the terminal codes for extended text and background colours, so neither may
  // turn up anywhere in the drawn page.
  EXPECT_EQ(View(m).find("38;"), std::string::npos);
  EXPECT_EQ(View(m).find("48;"), std::string::npos);
  Key(m, "esc");
  EXPECT_TRUE(Same(theme::Current(), before)) << "the process theme, not the interface's mono, comes back";

  // The variable is read when the screen opens, so it must be set before the key below; the
  // fixture puts it back.
  setenv("NO_COLOR", "1", 1);
  Model n = Coloured();
  Key(n, ",");
  EXPECT_FALSE(n.set.colorOK) << "NO_COLOR keeps colour off";
  Key(n, "l");
  EXPECT_FALSE(theme::Current().color);
  Key(n, "esc");
}

// Three models in turn: one that saves, one with no way to save, and one whose save fails. Only
// the first leaves the screen on enter.
TEST_F(Settings, SaveOrSayWhyNot) {
  // A fixed home directory makes the path in the notice shorten to "~" on any machine; the old
  // function is put back at the end.
  ui::HomeDirFunc old = ui::SetHomeDirFunc([] { return std::string("/home/dev"); });
  Deps d;
  tui::Appearance saved;
  // Stands in for the settings file: it keeps the record it was given and reports the path that
  // the notice shows.
  d.SaveAppearance = [&saved](const tui::Appearance& a) -> lib::Result<std::string> {
    saved = a;
    return std::string("/home/dev/.tessarin/config.yaml");
  };
  Model m = Coloured(d);
  Key(m, ",");
  Key(m, "j");
  Key(m, "l");
  Key(m, "enter");
  EXPECT_EQ(m.nav.view, kHome);
  EXPECT_EQ(saved.Mode, "light");
  EXPECT_EQ(saved.Theme, "") << "only what was picked is written";
  EXPECT_EQ(saved.Motion, "");
  EXPECT_TRUE(Shows(m, "✓ Saved mode light to ~/.tessarin/config.yaml"));
  EXPECT_EQ(theme::Current().mode, theme::Mode::Light) << "a save keeps the look";
  Key(m, "j");
  EXPECT_FALSE(Shows(m, "✓ Saved")) << "the notice lasts until the next key";

  // No SaveAppearance is supplied here, so enter must explain itself and stay, and esc must still
  // work afterwards.
  Model n = TestModel();
  Key(n, ",");
  Key(n, "l");
  Key(n, "enter");
  EXPECT_EQ(n.nav.view, kSettings);
  EXPECT_TRUE(Shows(n, "✗ Saving is not available in this build."));
  Key(n, "esc");
  EXPECT_EQ(n.nav.view, kHome);

  Deps f;
  f.SaveAppearance = [](const tui::Appearance&) -> lib::Result<std::string> {
    return std::unexpected(lib::Err("disk full"));
  };
  // Supplies an override and a path outside the home directory, so the warning line and the
  // unshortened path can be checked as well.
  f.Appearance = [] {
    tui::Appearance a;
    a.Theme = "tide";
    a.Mode = "auto";
    a.Motion = "on";
    a.Override = "the project's .tessarin/config.yaml sets theme: signal";
    a.UserPath = "/srv/conf/config.yaml";
    return a;
  };
  Model o = TestModel(f);
  Key(o, ",");
  EXPECT_FALSE(Shows(o, "it still wins")) << "the warning waits for a change";
  EXPECT_TRUE(Shows(o, "Saves to /srv/conf/config.yaml"));
  Key(o, "l");
  EXPECT_TRUE(Shows(o, "! The project's .tessarin/config.yaml sets theme: signal; it still wins after you save."));
  Key(o, "enter");
  EXPECT_TRUE(Shows(o, "✗ Could not save: disk full"));
  EXPECT_EQ(o.nav.view, kSettings);
  Key(o, "esc");
  ui::SetHomeDirFunc(old);
}

// A value the session shows because of the environment is written only when the person
// picks another one: what is saved is what was changed here.
TEST_F(Settings, SavesOnlyWhatThePersonChanged) {
  ui::HomeDirFunc old = ui::SetHomeDirFunc([] { return std::string("/home/dev"); });
  // The callback captures these by reference and every case shares them, which is why the loop
  // resets both before it builds a model.
  int calls = 0;
  tui::Appearance saved;
  Deps d;
  d.SaveAppearance = [&](const tui::Appearance& a) -> lib::Result<std::string> {
    ++calls;
    saved = a;
    return std::string("/home/dev/.tessarin/config.yaml");
  };
  d.Appearance = [] {
    tui::Appearance a;
    a.Theme = "ember";
    a.ThemeFrom = "env";
    a.Mode = "auto";
    a.ModeFrom = "default";
    a.Motion = "reduced";
    a.MotionFrom = "env";
    a.Override = "TESSARIN_THEME sets theme for this session";
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // pressed after opening, before enter
    int calls;
    std::string theme, mode, motion, notice;
  } cases[] = {
      {"motion only", {"j", "j", "h"}, 1, "", "", "on", "✓ Saved motion on to ~/.tessarin/config.yaml"},
      {"theme and mode", {"l", "j", "l"}, 1, "signal", "light", "", "✓ Saved theme signal · mode light to ~/.tessarin/config.yaml"},
      {"changed and changed back", {"l", "h"}, 0, "", "", "", "✓ Nothing changed, so nothing was saved"},
      {"nothing", {}, 0, "", "", "", "✓ Nothing changed, so nothing was saved"},
  };
  for (const auto& c : cases) {
    calls = 0;
    saved = {};
    Model m = Coloured(d);
    Key(m, ",");
    for (const auto& k : c.keys) Key(m, k);
    Key(m, "enter");
    EXPECT_EQ(m.nav.view, kHome) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(saved.Theme, c.theme) << c.name;
    EXPECT_EQ(saved.Mode, c.mode) << c.name;
    EXPECT_EQ(saved.Motion, c.motion) << c.name;
    EXPECT_TRUE(Shows(m, c.notice)) << c.name << "\n" << termui::StripAnsi(View(m));
  }
  ui::SetHomeDirFunc(old);
}

// Each block opens a fresh model, tries ember and leaves by another way. All compare with the same
// theme taken at the top, since a block that failed to revert would also spoil the start of the
// next.
TEST_F(Settings, EveryOtherWayOutReverts) {
  const theme::Theme before = theme::Current();
  {
    Model m = Coloured();
    Key(m, ",");
    Key(m, "l");
    Key(m, ":");
    // Types the command's name into the palette one key at a time, as a person would.
    for (char c : std::string("doctor")) Key(m, std::string(1, c));
    Key(m, "enter");
    EXPECT_EQ(m.nav.view, kAction);
    EXPECT_TRUE(Same(theme::Current(), before)) << "the palette left the screen";
    EXPECT_FALSE(m.set.open);
  }
  {
    Model m = Coloured();
    Key(m, ",");
    Key(m, "l");
    Step(m, bootActionMsg{"doctor", {}});
    EXPECT_TRUE(Same(theme::Current(), before)) << "a boot key left the screen";
  }
  {
    Model m = Coloured();
    Key(m, ",");
    Key(m, "l");
    Key(m, ":");
    for (char c : std::string("settings")) Key(m, std::string(1, c));
    Key(m, "enter");
    EXPECT_EQ(m.nav.view, kSettings);
    EXPECT_TRUE(Same(theme::Current(), before)) << "opened over itself, the screen starts from the old look";
    // Home and not the settings page itself: opening the screen over itself keeps the first way
    // back.
    Key(m, "esc");
    EXPECT_EQ(m.nav.view, kHome);
    EXPECT_TRUE(Same(theme::Current(), before));
  }
  {
    Model m = Coloured();
    Key(m, ",");
    Key(m, "l");
    Key(m, "ctrl+c");
    EXPECT_TRUE(Same(theme::Current(), before)) << "ctrl+c puts the look back before quitting";
  }
}

// The variable keeps the interface still whatever is chosen, while the row and the process mark go
// on following the choice.
TEST_F(Settings, MotionForcedOffStaysOff) {
  setenv("TESSARIN_REDUCED_MOTION", "1", 1);
  Model m = Coloured();
  Key(m, ",");
  Key(m, "j");
  Key(m, "j");
  // No Appearance callback is given, so the row starts from the look, which has no motion here.
  EXPECT_EQ(m.set.cur.Motion, "reduced");
  Key(m, "l");
  EXPECT_EQ(m.set.cur.Motion, "on");
  // The two differ on purpose: "on" clears the reduced mark, but the forced flag keeps the look
  // from moving.
  EXPECT_FALSE(m.look.motion);
  EXPECT_FALSE(theme::ReducedMotion());
  EXPECT_TRUE(Shows(m, "off here: CI, an agent or TESSARIN_REDUCED_MOTION"));
  Key(m, "l");
  EXPECT_TRUE(theme::ReducedMotion());
  EXPECT_TRUE(Shows(m, "no logo animation or pulsing"));
  Key(m, "esc");
}

}  // namespace
}  // namespace tui
