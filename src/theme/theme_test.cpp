/*
 * Checks the palettes, the theme they produce, the choice between sources and the process-wide
 * current theme. Environments are passed in as lookups built from maps and the terminal background
 * as a function, so no real terminal is asked. The error cases run Choose and then Resolve on the
 * same inputs, which shows that a failed choice comes through unchanged. The last test replaces
 * the shared theme and puts the first one back.
 */
#include "theme/theme.h"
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

// The last two cases cast numbers just outside 0..17, where the name must come from the number and
// not from the table of names.
TEST(TokenTest, NamesAndOutOfRange) {
  struct Case {
    int token;
    std::string name;
  } cases[] = {
      {0, "text"},          {1, "strong"},     {4, "border"},     {7, "ok"},
      {10, "key"},          {11, "selection_bg"}, {13, "brand_soft"}, {14, "on_brand"},
      {15, "word_from"},    {16, "word_to"},   {17, "on_accent"}, {18, "Token(18)"},
      {-1, "Token(-1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenName(static_cast<Token>(c.token)), c.name) << c.token;
  }
}

TEST(ModeTest, TextForm) {
  EXPECT_EQ(ModeName(Mode::Dark), "dark");
  EXPECT_EQ(ModeName(Mode::Light), "light");
  // A value that is neither Dark nor Light reads as dark.
  EXPECT_EQ(ModeName(static_cast<Mode>(7)), "dark");
}

TEST(PaletteTest, NamesOrderAndLookup) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"tide", "ember", "signal", "mono"}));
  ASSERT_EQ(Palettes().size(), 4u);

  // Outer white space and letter case are ignored, but the rest must match a whole name: "tid" is
  // no prefix match, and the space inside "tide mono" is kept and so finds nothing.
  struct Case {
    std::string query;
    std::optional<std::string> found;
  } cases[] = {
      {"tide", "tide"}, {" Ember ", "ember"}, {"SIGNAL", "signal"}, {"mono\t", "mono"},
      {"", std::nullopt}, {"tid", std::nullopt}, {"tide mono", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = Lookup(c.query);
    if (!c.found) {
      EXPECT_FALSE(p) << c.query;
    } else {
      // Stops the test here on a miss, since the next line reads through the optional.
      ASSERT_TRUE(p) << c.query;
      EXPECT_EQ(p->name, *c.found);
    }
  }
  EXPECT_EQ(MustLookup("ember").name, "ember");
}

// ParseHex would take lower case as well, so this test is what holds the palettes to upper case.
// Empty entries are allowed, as in mono or for on_accent.
TEST(PaletteTest, EveryColourIsUpperCaseHexOrEmpty) {
  for (const auto& p : Palettes()) {
    for (const Colors* list : {&p.dark, &p.light}) {
      for (int i = 0; i < kTokenCount; ++i) {
        std::string_view c = (*list)[i];
        if (c.empty()) continue;
        // A wrong length ends the test before the single characters are looked at.
        ASSERT_EQ(c.size(), 7u) << p.name << " " << i;
        EXPECT_EQ(c[0], '#');
        for (char d : c.substr(1)) {
          EXPECT_TRUE((d >= '0' && d <= '9') || (d >= 'A' && d <= 'F')) << p.name << " " << c;
        }
      }
    }
  }
}

// MustLookup ends the process, so it runs as a death test, which also matches the text written to
// stderr.
TEST(PaletteTest, MissingBuiltInAborts) {
  EXPECT_DEATH(MustLookup("nope"), "theme: missing built-in palette nope");
}

// The on_accent rows expect colours that are empty in the palettes and filled in by New according
// to the mode. The selection background of signal is empty too, but gets no such replacement, so
// it must stay without a colour. The last two rows use tokens outside the range.
TEST(NewTest, TokenColoursPerPaletteAndMode) {
  struct Case {
    std::string palette;
    Mode mode;
    Token token;
    std::string hex;
  } cases[] = {
      {"tide", Mode::Dark, Token::Text, "#CFDCDB"},
      {"tide", Mode::Light, Token::Text, "#244042"},
      {"tide", Mode::Dark, Token::SelectionBg, "#143236"},
      {"ember", Mode::Dark, Token::Key, "#FF8551"},
      {"ember", Mode::Light, Token::SelectionBg, "#FBE3D3"},
      {"signal", Mode::Dark, Token::Info, "#C9C9CC"},
      {"signal", Mode::Light, Token::WordTo, "#C23A00"},
      {"signal", Mode::Dark, Token::SelectionBg, ""},
      {"signal", Mode::Light, Token::SelectionBg, ""},
      {"tide", Mode::Dark, Token::OnAccent, "#141210"},
      {"ember", Mode::Light, Token::OnAccent, "#FFFFFF"},
      {"signal", Mode::Dark, Token::OnAccent, "#141210"},
      {"tide", Mode::Dark, static_cast<Token>(18), ""},
      {"tide", Mode::Dark, static_cast<Token>(-3), ""},
  };
  for (const auto& c : cases) {
    Theme t = New(MustLookup(c.palette), c.mode, true);
    // Holds for each row because the table leaves out mono.
    EXPECT_TRUE(t.color);
    EXPECT_EQ(t.Hex(c.token), c.hex) << c.palette << " " << TokenName(c.token);
    EXPECT_EQ(t.Has(c.token), !c.hex.empty());
    EXPECT_EQ(t.C(c.token).none(), c.hex.empty());
  }
}

// Colour can be off for two reasons, the mono palette or the caller's flag, and either one must
// leave all tokens empty while name and mode are still recorded.
TEST(NewTest, WithoutColourEveryTokenIsEmpty) {
  struct Case {
    std::string palette;
    bool color;
  } cases[] = {{"mono", true}, {"mono", false}, {"tide", false}, {"signal", false}};
  for (const auto& c : cases) {
    for (Mode m : {Mode::Dark, Mode::Light}) {
      Theme t = New(MustLookup(c.palette), m, c.color);
      EXPECT_EQ(t.name, c.palette);
      EXPECT_EQ(t.mode, m);
      EXPECT_FALSE(t.color);
      for (int i = 0; i < kTokenCount; ++i) {
        EXPECT_EQ(t.Hex(static_cast<Token>(i)), "") << c.palette << " " << i;
      }
    }
  }
}

// Neighbouring sources are set against each other, strongest first. Theme and mode are chosen
// independently: in the case with generic source names the theme comes from the user file and the
// mode from the project file. Blank values, whether empty or just spaces, must pass the choice on
// to the next source.
TEST(ChooseTest, Precedence) {
  struct Case {
    std::string label;
    ResolveInputs in;
    ThemeChoice want;
  } cases[] = {
      {"defaults", {}, {"tide", "default", "", "auto", "default", ""}},
      {"flag trimmed and lower-cased",
       {.flag = "  Ember "},
       {"ember", "flag", "--theme", "auto", "default", ""}},
      {"flag beats env",
       {.flag = "tide", .getenv = Env({{"TESSARIN_THEME", "signal"}})},
       {"tide", "flag", "--theme", "auto", "default", ""}},
      {"blank flag passes to env",
       {.flag = "   ", .getenv = Env({{"TESSARIN_THEME", "Signal"}})},
       {"signal", "env", "TESSARIN_THEME", "auto", "default", ""}},
      {"env beats project",
       {.project_theme = "ember", .getenv = Env({{"TESSARIN_THEME", "mono"}})},
       {"mono", "env", "TESSARIN_THEME", "auto", "default", ""}},
      {"project beats user",
       {.project_theme = "ember", .project_source = "/p/.tessarin/config.yaml",
        .user_theme = "signal", .user_source = "/h/.tessarin/config.yaml"},
       {"ember", "project", "/p/.tessarin/config.yaml", "auto", "default", ""}},
      {"user when the rest are blank",
       {.project_theme = " ", .user_theme = "signal", .user_source = "/h/u.yaml"},
       {"signal", "user", "/h/u.yaml", "auto", "default", ""}},
      {"sources default to a generic name",
       {.project_mode = "Light", .user_theme = "ember"},
       {"ember", "user", "user config", "light", "project", "project config"}},
      {"mode env beats project and user",
       {.project_mode = "light", .user_mode = "dark",
        .getenv = Env({{"TESSARIN_THEME_MODE", " DARK "}})},
       {"tide", "default", "", "dark", "env", "TESSARIN_THEME_MODE"}},
      {"mode from user",
       {.project_mode = "", .user_mode = "auto", .user_source = "/h/u.yaml"},
       {"tide", "default", "", "auto", "user", "/h/u.yaml"}},
  };
  for (const auto& c : cases) {
    ThemeChoice got;
    lib::Error err = Choose(c.in, got);
    EXPECT_TRUE(err.ok()) << c.label << ": " << err.Message();
    EXPECT_EQ(got.theme, c.want.theme) << c.label;
    EXPECT_EQ(got.theme_source, c.want.theme_source) << c.label;
    EXPECT_EQ(got.theme_from, c.want.theme_from) << c.label;
    EXPECT_EQ(got.mode, c.want.mode) << c.label;
    EXPECT_EQ(got.mode_source, c.want.mode_source) << c.label;
    EXPECT_EQ(got.mode_from, c.want.mode_from) << c.label;
  }
}

// The messages show the normalised value, so "TDIE" is reported as "tdie", and a quote inside a
// name is escaped. The case with both a bad theme and a bad mode expects the theme error, because
// Choose checks the theme before it reads the mode.
TEST(ChooseTest, Errors) {
  struct Case {
    std::string label;
    ResolveInputs in;
    std::string message;
    bool unknown;  // else an invalid mode
    std::string value, source;
  } cases[] = {
      {"bad flag", {.flag = "TDIE"},
       "unknown theme \"tdie\" (from --theme); valid themes: tide, ember, signal, mono", true,
       "tdie", "--theme"},
      {"bad env", {.getenv = Env({{"TESSARIN_THEME", "neon"}})},
       "unknown theme \"neon\" (from TESSARIN_THEME); valid themes: tide, ember, signal, mono",
       true, "neon", "TESSARIN_THEME"},
      {"bad project file", {.project_theme = "x\"y", .project_source = "/p/c.yaml"},
       "unknown theme \"x\\\"y\" (from /p/c.yaml); valid themes: tide, ember, signal, mono",
       true, "x\"y", "/p/c.yaml"},
      {"bad theme hides bad mode",
       {.flag = "nope", .getenv = Env({{"TESSARIN_THEME_MODE", "dim"}})},
       "unknown theme \"nope\" (from --theme); valid themes: tide, ember, signal, mono", true,
       "nope", "--theme"},
      {"bad env mode", {.getenv = Env({{"TESSARIN_THEME_MODE", "Dim"}})},
       "invalid theme mode \"dim\" (from TESSARIN_THEME_MODE; expected auto, light or dark)",
       false, "dim", "TESSARIN_THEME_MODE"},
      {"bad user mode", {.user_mode = "sepia", .user_source = "/h/u.yaml"},
       "invalid theme mode \"sepia\" (from /h/u.yaml; expected auto, light or dark)", false,
       "sepia", "/h/u.yaml"},
  };
  for (const auto& c : cases) {
    ThemeChoice got;
    lib::Error err = Choose(c.in, got);
    ASSERT_TRUE(err) << c.label;
    EXPECT_EQ(err.Message(), c.message) << c.label;
    if (c.unknown) {
      // As gives a null pointer when the error is of another type, so it is checked before the
      // fields are read.
      auto* e = err.As<UnknownError>();
      ASSERT_NE(e, nullptr) << c.label;
      EXPECT_EQ(e->name, c.value);
      EXPECT_EQ(e->source, c.source);
      // Choose writes the rejected name into its output before it returns the error.
      EXPECT_EQ(got.theme, c.value) << "the choice so far is kept";
    } else {
      auto* e = err.As<InvalidModeError>();
      ASSERT_NE(e, nullptr) << c.label;
      EXPECT_EQ(e->value, c.value);
      EXPECT_EQ(e->source, c.source);
    }
    // The same inputs through Resolve must give no theme and the same message.
    lib::Result<Theme> r = Resolve(c.in);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// Choose gives an origin with each mode it takes from a source, and its default "auto" is valid,
// so the empty source is tested by building the error directly.
TEST(InvalidModeErrorTest, EmptySourceNamesTheVariable) {
  EXPECT_EQ(InvalidModeError("dim", "").Message(),
            "invalid theme mode \"dim\" (from TESSARIN_THEME_MODE; expected auto, light or dark)");
}

// Besides the result, each case says whether the background may be queried. An explicit mode or
// missing colour must prevent the query. Mono still causes one, because Resolve decides on it
// before New turns the colour off for that palette.
TEST(ResolveTest, ColourAndMode) {
  struct Case {
    std::string label;
    ResolveInputs in;
    std::optional<bool> dark_background;  // nullopt: no query given
    std::string name;
    Mode mode;
    bool color;
    bool queried;
  } cases[] = {
      {"colour terminal, dark", {.color_capable = true}, true, "tide", Mode::Dark, true, true},
      {"colour terminal, light", {.color_capable = true}, false, "tide", Mode::Light, true, true},
      {"no background query", {.color_capable = true}, std::nullopt, "tide", Mode::Dark, true, false},
      {"piped", {.color_capable = false}, false, "tide", Mode::Dark, false, false},
      {"--no-color", {.no_color = true, .color_capable = true}, false, "tide", Mode::Dark, false,
       false},
      {"NO_COLOR", {.getenv = Env({{"NO_COLOR", "1"}}), .color_capable = true}, false, "tide",
       Mode::Dark, false, false},
      {"NO_COLOR empty", {.getenv = Env({{"NO_COLOR", ""}}), .color_capable = true}, true, "tide",
       Mode::Dark, true, true},
      {"TERM dumb", {.getenv = Env({{"TERM", "dumb"}}), .color_capable = true}, false, "tide",
       Mode::Dark, false, false},
      {"TERM dumber is not dumb", {.getenv = Env({{"TERM", "dumb2"}}), .color_capable = true},
       true, "tide", Mode::Dark, true, true},
      {"explicit light without colour", {.user_mode = "light"}, true, "tide", Mode::Light, false,
       false},
      {"explicit dark on a light background",
       {.getenv = Env({{"TESSARIN_THEME_MODE", "dark"}}), .color_capable = true}, false, "tide",
       Mode::Dark, true, false},
      {"mono on a colour terminal", {.flag = "mono", .color_capable = true}, true, "mono",
       Mode::Dark, false, true},
  };
  // The case is taken by value because the loop sets its is_dark function.
  for (auto c : cases) {
    int calls = 0;
    if (c.dark_background) {
      bool dark = *c.dark_background;
      // The lambda refers to calls of this iteration, which is still alive when Resolve runs
      // below.
      c.in.is_dark = [&calls, dark] {
        ++calls;
        return dark;
      };
    }
    lib::Result<Theme> r = Resolve(c.in);
    ASSERT_TRUE(r.has_value()) << c.label;
    EXPECT_EQ(r->name, c.name) << c.label;
    EXPECT_EQ(r->mode, c.mode) << c.label;
    EXPECT_EQ(r->color, c.color) << c.label;
    EXPECT_EQ(calls > 0, c.queried) << c.label;
    // The text token has a colour in tide, ember and signal for both modes, so its presence must
    // agree with the colour flag.
    EXPECT_EQ(r->Has(Token::Text), c.color) << c.label;
  }
}

TEST(CurrentTest, StartsAsTideDarkWithColourAndIsReplaced) {
  // The checks on start hold only while nothing earlier in the process has called SetCurrent. The
  // copy also serves to restore the theme at the end.
  Theme start = Current();
  EXPECT_EQ(start.name, "tide");
  EXPECT_EQ(start.mode, Mode::Dark);
  EXPECT_TRUE(start.color);
  EXPECT_EQ(start.Hex(Token::Accent), "#FF7438");

  // Name and colour are both checked afterwards, to show that the whole theme was replaced.
  SetCurrent(New(MustLookup("ember"), Mode::Light, true));
  EXPECT_EQ(Current().name, "ember");
  EXPECT_EQ(Current().Hex(Token::Text), "#3A322A");
  EXPECT_EQ(start.name, "tide") << "a copy taken earlier does not change";
  SetCurrent(start);
}

}  // namespace
}  // namespace theme
