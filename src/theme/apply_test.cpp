/*
 * Checks how motion and theme settings are decided, applied and, on failure, described, mostly
 * through tables whose rows differ in a few inputs. The lookups are built from maps with Env, so a
 * CI variable on the build machine cannot change a result. The first tests call the deciding
 * functions alone; those that run ApplyTheme change the process-wide theme and motion mark, so
 * they share a fixture that resets both.
 */
#include "theme/apply.h"
#include "lib/testutil.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

// The case tables name only the inputs that matter with designated initializers; the
// rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace theme {
namespace {

using lib::testing::Env;

TEST(MotionForcedTest, Rules) {
  // The rows fix the order variable, CI, agent: with the variable and CI both set the variable is
  // the reason, with CI and an agent it is CI. An off word or an empty variable does not end the
  // search, so "no" with CI=1 is still forced.
  struct Case {
    std::map<std::string, std::string> env;
    bool forced;
    std::string reason;
  } cases[] = {
      {{}, false, ""},
      {{{"TESSARIN_REDUCED_MOTION", " No "}}, false, ""},
      {{{"TESSARIN_REDUCED_MOTION", "0"}}, false, ""},
      {{{"TESSARIN_REDUCED_MOTION", "FALSE"}}, false, ""},
      {{{"TESSARIN_REDUCED_MOTION", "  "}}, false, ""},
      {{{"TESSARIN_REDUCED_MOTION", "off"}}, true, "TESSARIN_REDUCED_MOTION"},
      {{{"TESSARIN_REDUCED_MOTION", "1"}}, true, "TESSARIN_REDUCED_MOTION"},
      {{{"TESSARIN_REDUCED_MOTION", "1"}, {"CI", "true"}}, true, "TESSARIN_REDUCED_MOTION"},
      {{{"TESSARIN_REDUCED_MOTION", ""}, {"CI", "false"}}, true, "CI"},
      {{{"TESSARIN_REDUCED_MOTION", "no"}, {"CI", "1"}}, true, "CI"},
      {{{"CI", ""}}, false, ""},
      {{{"TESSARIN_AGENT", "1"}}, true, "agent"},
      {{{"TESSARIN_AGENT", "1"}, {"CI", "1"}}, true, "CI"},
  };
  for (const auto& c : cases) {
    MotionForce f = MotionForced(Env(c.env));
    EXPECT_EQ(f.forced, c.forced) << c.reason;
    EXPECT_EQ(f.reason, c.reason);
  }
}

TEST(MotionChoiceTest, Sources) {
  // The two forced rows also carry a setting of "on", to show that a file cannot undo what the
  // surroundings force. The empty project row has "reduced" in the user settings and still wants
  // "", since a present value ends the search whatever it holds.
  struct Case {
    std::string label;
    MotionInputs in;
    MotionSetting want;
  } cases[] = {
      {"default", {.getenv = Env({})}, {"on", "default", ""}},
      {"forced by the variable",
       {.getenv = Env({{"TESSARIN_REDUCED_MOTION", "yes"}}), .project_motion = "on"},
       {"reduced", "env", "TESSARIN_REDUCED_MOTION"}},
      {"forced by CI", {.getenv = Env({{"CI", "1"}}), .user_motion = "on"},
       {"reduced", "env", "CI"}},
      {"project, even empty",
       {.getenv = Env({}), .project_motion = "", .project_source = "/p/c.yaml",
        .user_motion = "reduced"},
       {"", "project", "/p/c.yaml"}},
      {"user, lower-cased",
       {.getenv = Env({}), .user_motion = "Reduced", .user_source = "/h/c.yaml"},
       {"reduced", "user", "/h/c.yaml"}},
  };
  for (const auto& c : cases) {
    MotionSetting got = MotionChoice(c.in);
    EXPECT_EQ(got.value, c.want.value) << c.label;
    EXPECT_EQ(got.source, c.want.source) << c.label;
    EXPECT_EQ(got.from, c.want.from) << c.label;
  }
}

TEST(ThemeInputsTest, ColourCapable) {
  // The JSON, piped and plain-text rows each spoil one condition and keep the other two, so each
  // condition is shown to matter by itself. The last two give no profile, so it has to come from
  // TERM in the row's own lookup.
  struct Case {
    std::string label;
    ApplyInputs in;
    bool want;
  } cases[] = {
      {"terminal", {.stdout_is_terminal = true, .getenv = Env({}), .profile = Profile::ANSI16},
       true},
      {"json output",
       {.json_output = true, .stdout_is_terminal = true, .getenv = Env({}),
        .profile = Profile::TrueColor},
       false},
      {"piped", {.stdout_is_terminal = false, .getenv = Env({}), .profile = Profile::TrueColor},
       false},
      {"plain-text terminal",
       {.stdout_is_terminal = true, .getenv = Env({}), .profile = Profile::Ascii}, false},
      {"profile detected from the lookup",
       {.stdout_is_terminal = true, .getenv = Env({{"TERM", "dumb"}})}, false},
      {"detected colour", {.stdout_is_terminal = true, .getenv = Env({{"TERM", "xterm"}})}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThemeInputs(c.in).color_capable, c.want) << c.label;
  }
}

// Gives each test a motion mark that is off and restores the theme it found, so no test depends on
// the one before.
class ApplyThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Current();
    SetReducedMotion(false);
  }
  void TearDown() override {
    SetCurrent(saved_);
    SetReducedMotion(false);
  }
  Theme saved_;
};

TEST_F(ApplyThemeTest, ResolvedThemeBecomesCurrent) {
  // "Ember" has to match whatever its case, and with no mode given the background query decides:
  // not dark means Light.
  ApplyInputs in{.flag = "Ember", .stdout_is_terminal = true, .getenv = Env({}),
                 .profile = Profile::TrueColor, .is_dark = [] { return false; }};
  ASSERT_TRUE(ApplyTheme(in).ok());
  Theme t = Current();
  EXPECT_EQ(t.name, "ember");
  EXPECT_EQ(t.mode, Mode::Light);
  EXPECT_TRUE(t.color);
  EXPECT_FALSE(ReducedMotion());
}

TEST_F(ApplyThemeTest, NoColourFlagAndPipes) {
  // Terminal and profile would allow colour, so no_color alone turns it off; with no theme named
  // the result is tide.
  ApplyInputs in{.no_color = true, .stdout_is_terminal = true, .getenv = Env({}),
                 .profile = Profile::TrueColor};
  ASSERT_TRUE(ApplyTheme(in).ok());
  EXPECT_EQ(Current().name, "tide");
  EXPECT_FALSE(Current().color);
}

TEST_F(ApplyThemeTest, ReducedMotionFromSettingsOrSurroundings) {
  struct Case {
    std::string label;
    ApplyInputs in;
    bool reduced;
  } cases[] = {
      {"user setting", {.user_motion = "Reduced", .getenv = Env({})}, true},
      {"project setting wins over user",
       {.project_motion = "on", .user_motion = "reduced", .getenv = Env({})}, false},
      {"variable", {.getenv = Env({{"TESSARIN_REDUCED_MOTION", "1"}})}, true},
      {"nothing", {.getenv = Env({})}, false},
  };
  for (const auto& c : cases) {
    // ApplyTheme only sets the mark, so without this the first row's true would carry into the
    // second, which wants false.
    SetReducedMotion(false);
    ASSERT_TRUE(ApplyTheme(c.in).ok()) << c.label;
    EXPECT_EQ(ReducedMotion(), c.reduced) << c.label;
  }
}

TEST_F(ApplyThemeTest, MotionIsReducedEvenWhenTheThemeFails) {
  // Fails if the theme is resolved before the mark is set, because the error ends ApplyTheme
  // early.
  ApplyInputs in{.flag = "nope", .user_motion = "reduced", .getenv = Env({})};
  EXPECT_TRUE(ApplyTheme(in));
  EXPECT_TRUE(ReducedMotion());
}

TEST_F(ApplyThemeTest, ErrorsFallBackToMonoAndDescribeThemselves) {
  // The rows take the bad value from the flag, both variables, a project file and a user file;
  // only the flag rows want usage to be true. "Drak" comes back as "drak" and still finds "dark",
  // while "neon" is close to no name and gets no suggestion. In the last row both settings are bad
  // and only the theme is reported.
  struct Case {
    std::string label;
    ApplyInputs in;
    ErrorDescription want;
  } cases[] = {
      {"bad flag",
       {.flag = "tdie", .getenv = Env({})},
       {"KQ-CFG-003", true, "Unknown theme \"tdie\".", "Set by --theme.",
        "Use one of: tide, ember, signal, mono\n  e.g. tessarin --theme tide", {"tide"},
        {"tide", "ember", "signal", "mono"}}},
      {"bad variable",
       {.getenv = Env({{"TESSARIN_THEME", "neon"}})},
       {"KQ-CFG-003", false, "Unknown theme \"neon\".", "Set by TESSARIN_THEME.",
        "Use one of: tide, ember, signal, mono\n  e.g. tessarin --theme tide", {},
        {"tide", "ember", "signal", "mono"}}},
      {"bad project file",
       {.project_theme = "embr", .project_source = "/work/app/.tessarin/config.yaml",
        .getenv = Env({})},
       {"KQ-CFG-003", false, "Unknown theme \"embr\".",
        "Set by /work/app/.tessarin/config.yaml.",
        "Use one of: tide, ember, signal, mono\n  e.g. tessarin --theme tide", {"ember"},
        {"tide", "ember", "signal", "mono"}}},
      {"bad mode",
       {.getenv = Env({{"TESSARIN_THEME_MODE", "dim"}})},
       {"KQ-CFG-004", false, "Invalid theme mode \"dim\".", "Set by TESSARIN_THEME_MODE.",
        "Use auto, light or dark. auto follows the terminal background.", {},
        {"auto", "light", "dark"}}},
      {"mode typo in the user file",
       {.user_mode = "Drak", .user_source = "/h/.tessarin/config.yaml", .getenv = Env({})},
       {"KQ-CFG-004", false, "Invalid theme mode \"drak\".", "Set by /h/.tessarin/config.yaml.",
        "Use auto, light or dark. auto follows the terminal background.", {"dark"},
        {"auto", "light", "dark"}}},
      {"bad theme and bad mode: only the theme",
       {.flag = "x", .getenv = Env({{"TESSARIN_THEME_MODE", "dim"}})},
       {"KQ-CFG-003", true, "Unknown theme \"x\".", "Set by --theme.",
        "Use one of: tide, ember, signal, mono\n  e.g. tessarin --theme tide", {},
        {"tide", "ember", "signal", "mono"}}},
  };
  // Rows are copied because each gets the two fields below. With a terminal and full colour given,
  // the plain result can come only from the error.
  for (auto c : cases) {
    c.in.stdout_is_terminal = true;
    c.in.profile = Profile::TrueColor;
    // Starts each row from a coloured theme; otherwise the mono left by the row before would hide
    // a missing fallback.
    SetCurrent(New(MustLookup("tide"), Mode::Dark, true));
    lib::Error err = ApplyTheme(c.in);
    ASSERT_TRUE(err) << c.label;
    Theme cur = Current();
    EXPECT_EQ(cur.name, "mono") << c.label;
    EXPECT_FALSE(cur.color) << c.label;
    EXPECT_EQ(cur.mode, Mode::Dark) << c.label;

    // The extra layer shows that DescribeError finds the theme error inside a wrapped one.
    auto d = DescribeError(lib::WrapWith("pre-run", err));
    ASSERT_TRUE(d) << c.label;
    EXPECT_EQ(d->code, c.want.code) << c.label;
    EXPECT_EQ(d->usage, c.want.usage) << c.label;
    EXPECT_EQ(d->title, c.want.title) << c.label;
    EXPECT_EQ(d->detail, c.want.detail) << c.label;
    EXPECT_EQ(d->hint, c.want.hint) << c.label;
    EXPECT_EQ(d->did_you_mean, c.want.did_you_mean) << c.label;
    EXPECT_EQ(d->valid, c.want.valid) << c.label;
  }
}

TEST(DescribeErrorTest, OtherErrorsAreNotThemeErrors) {
  EXPECT_FALSE(DescribeError(lib::Err("disk full")));
  EXPECT_FALSE(DescribeError(lib::Error()));
  // Built by hand with no source, which DescribeError reads as the mode variable.
  auto d = DescribeError(InvalidModeError("dim", ""));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->detail, "Set by TESSARIN_THEME_MODE.");
}

}  // namespace
}  // namespace theme
