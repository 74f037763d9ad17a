/*
 * Drives a form the way a user would: the builders make rows, newForm lays them out, and Press
 * feeds one key at a time into handleKey. The tests then read the cursor, editing, drop-down,
 * error and value state that the form exposes. That state carries over from one press to the next,
 * so the checks inside a test depend on their order. The width in valueW, set by hand or by a call
 * to view, decides whether enter on a choice submits or opens the drop-down.
 */
#include "tui/form.h"

#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/testutil.h"

namespace tui {
namespace {

// A one-byte name such as "y", " " or "0" becomes a typed rune with text; a longer one such as
// "down" becomes a special key with empty text. The size is in bytes, so a name like "é" would
// count as special.
termui::KeyMsg K(const std::string& name) {
  termui::KeyMsg k;
  k.name = name;
  k.type = name.size() == 1 ? termui::KeyType::Runes : termui::KeyType::Special;
  k.text = name.size() == 1 ? name : std::string();
  return k;
}

// Keeps only the action code (stay, submit, back, copy or quit) and drops the second half of
// handleKey's pair.
int Press(form& f, const std::string& name) { return f.handleKey(K(name)).first; }

// Sends one byte per key press, so the text has to be ASCII; a multi-byte character would arrive
// in pieces. The action codes are ignored.
void Type(form& f, const std::string& text) {
  for (char c : text) Press(f, std::string(1, c));
}

// The value is not checked against the options, which lets tests start from a value like "other"
// that is not in the list.
formField Choice(std::string key, std::vector<std::string> opts, std::string value) {
  formField f;
  f.Key = key;
  f.Label = key;
  f.Kind = kChoiceField;
  f.Options = std::move(opts);
  f.Value = std::move(value);
  return f;
}
formField Toggle(std::string key, bool on) {
  formField f;
  f.Key = key;
  f.Label = key;
  f.Kind = kToggleField;
  f.Bool = on;
  return f;
}
// With the default check the row has no validator. The value goes straight into the field, so a
// test can start from one that its own check would reject.
formField Text(std::string key, std::string value = "", fieldCheck check = {}) {
  formField f;
  f.Key = key;
  f.Label = key;
  f.Kind = kTextField;
  f.Value = std::move(value);
  f.Validate = std::move(check);
  return f;
}
// Any kind other than kBackButton gets the key "run".
formField Button(int kind, std::string label = "Go") {
  formField f;
  f.Key = kind == kBackButton ? "back" : "run";
  f.Label = std::move(label);
  f.Kind = kind;
  return f;
}

TEST(FormEngine, MovesWrapAndSkipHiddenRows) {
  // The cursor starts on row 0. With row 1 hidden, down visits 0, 2, 3 and then 0 again, and up
  // goes back through 3, 2 and 0.
  form f = newForm("T", "", {Toggle("a", false), Text("hidden"), Toggle("c", false), Button(kSubmitButton)});
  f.fields[1].Meta.Advanced = true;
  Press(f, "down");
  EXPECT_EQ(f.cursor, 2) << "the hidden row is skipped";
  Press(f, "down");
  Press(f, "down");
  EXPECT_EQ(f.cursor, 0) << "wraps to the first visible row";
  Press(f, "up");
  EXPECT_EQ(f.cursor, 3);
  Press(f, "up");
  EXPECT_EQ(f.cursor, 2);
  Press(f, "up");
  EXPECT_EQ(f.cursor, 0);
  // Row 1 can be reached once showMore is set, with no need to rebuild the form.
  f.showMore = true;
  Press(f, "down");
  EXPECT_EQ(f.cursor, 1);
  EXPECT_TRUE(f.editing) << "landing on a text row starts editing";
}

TEST(FormEngine, NudgesAChoiceWhoseValueIsNotAnOption) {
  struct Case {
    std::string key;
    // A value outside the list counts as index 0: one step right gives index 1, "y", and one step
    // left wraps from 0 to 2, "z". The keys l and h act as right and left.
    std::string want;
  } cases[] = {{"right", "y"}, {"left", "z"}, {"l", "y"}, {"h", "z"}};
  for (const auto& c : cases) {
    form f = newForm("T", "", {Choice("c", {"x", "y", "z"}, "other")});
    Press(f, c.key);
    EXPECT_EQ(f.fields[0].Value, c.want) << c.key;
  }
  // "z" is index 2 of three options, so a step right wraps to index 0.
  form f = newForm("T", "", {Choice("c", {"x", "y", "z"}, "z"), Toggle("t", false)});
  Press(f, "right");
  EXPECT_EQ(f.fields[0].Value, "x") << "wraps";
  Press(f, "down");
  Press(f, "left");
  EXPECT_TRUE(f.fields[1].Bool) << "a toggle flips whatever the direction";
  Press(f, "left");
  EXPECT_FALSE(f.fields[1].Bool);
}

TEST(FormEngine, EnterOnChoicesAndToggles) {
  formField wide = Choice("c", {"alpha", "beta", "gamma"}, "other");
  {
    // No view call has filled valueW yet, so the form cannot tell that the options do not fit and
    // does not open the drop-down.
    form f = newForm("T", "", {wide});
    EXPECT_EQ(Press(f, "enter"), kFormSubmit) << "before the first render every choice submits";
  }
  {
    form f = newForm("T", "", {wide, Toggle("t", true)});
    // Setting the width by hand stands in for a render; 200 columns hold all three options side by
    // side.
    f.valueW = 200;
    EXPECT_EQ(Press(f, "enter"), kFormSubmit) << "a choice that fits submits";
    Press(f, "down");
    EXPECT_EQ(Press(f, "enter"), kFormSubmit) << "a toggle submits";
  }
  {
    form f = newForm("T", "", {wide});
    f.valueW = 10;  // narrower than the options side by side
    EXPECT_EQ(Press(f, "enter"), kFormStay);
    ASSERT_TRUE(f.dropOpen);
    EXPECT_EQ(f.dropIdx, 0) << "a value not among the options highlights the first";
    // From index 0 of three options, up wraps to index 2.
    Press(f, "up");
    EXPECT_EQ(f.dropIdx, 2) << "wraps";
    Press(f, "esc");
    EXPECT_FALSE(f.dropOpen);
    EXPECT_EQ(f.fields[0].Value, "other") << "esc keeps the value";
    // Esc kept "other", so reopening highlights index 0 again; down moves to index 1, and the
    // second enter picks "beta" instead of submitting the form.
    Press(f, "enter");
    Press(f, "down");
    Press(f, "enter");
    EXPECT_FALSE(f.dropOpen);
    EXPECT_EQ(f.fields[0].Value, "beta");
    Press(f, "enter");
    EXPECT_EQ(f.dropIdx, 1) << "opens on the current value";
    // The drop-down is still open here, and ctrl+c quits from inside it.
    EXPECT_EQ(Press(f, "ctrl+c"), kFormQuit);
  }
}

TEST(FormEngine, CommitAndSubmitWithAFailingAdvancedRow) {
  // The seed starts with a value its check rejects. Nothing complains while the row is hidden,
  // until submit checks every row.
  form f = newForm("T", "", {Text("port", "", validatePort), Text("seed", "1.5", validateInt64("seed")),
                              Button(kSubmitButton), Button(kBackButton)});
  f.fields[1].Meta.Advanced = true;
  // No key is needed to start the edit: the form opens on a text row, so typing goes straight into
  // it.
  Type(f, "0");
  EXPECT_EQ(Press(f, "tab"), kFormStay);
  EXPECT_EQ(f.cursor, 0) << "a failing edit stays";
  EXPECT_EQ(f.err, "port must be between 1 and 65535");
  // The rejected "0" is still in the edit buffer; without the backspace the next text would become
  // "09000".
  Press(f, "backspace");
  Type(f, "9000");
  Press(f, "tab");
  EXPECT_EQ(f.fields[0].Value, "9000");
  EXPECT_EQ(f.cursor, 2) << "the hidden seed row is skipped";
  EXPECT_EQ(f.err, "");
  // Submit also validates hidden rows. On a failure it sets showMore and moves the cursor to the
  // failing row, so the error appears beside a row the user can see.
  EXPECT_EQ(Press(f, "enter"), kFormStay) << "the hidden seed fails on submit";
  EXPECT_TRUE(f.showMore);
  EXPECT_EQ(f.cursor, 1);
  EXPECT_EQ(f.err, "seed must be a whole number");
  // Esc while editing drops the typed text and leaves.
  Type(f, "77");
  EXPECT_EQ(Press(f, "esc"), kFormBack);
  EXPECT_EQ(f.fields[1].Value, "1.5");
  EXPECT_FALSE(f.editing);
  // Ctrl+y copies only when the edit passes.
  f.cursor = 0;
  // Assigning the cursor directly bypasses the key handling that starts an edit on a text row, so
  // the edit has to be started by hand.
  f.ensureEdit();
  // The buffer becomes "9000x", which fails the port check, and the copy is refused until the x is
  // removed.
  Type(f, "x");
  EXPECT_EQ(Press(f, "ctrl+y"), kFormStay);
  EXPECT_EQ(f.err, "port must be a number");
  Press(f, "backspace");
  EXPECT_EQ(Press(f, "ctrl+y"), kFormCopy);
  EXPECT_TRUE(f.editing) << "editing resumes on the same row";
  EXPECT_EQ(f.Int("port", -1), 9000);
  // The seed is still "1.5", which is not a whole number, so the caller's fallback of 5 comes
  // back. An unknown key reads as an empty string or false in the checks that follow.
  EXPECT_EQ(f.Int64("seed", 5), 5) << "a value that does not read gives the fallback";
  EXPECT_EQ(f.Str("nope"), "");
  EXPECT_FALSE(f.Bool("nope"));
}

TEST(FormEngine, ButtonsAndMoreRow) {
  formField more;
  more.Key = "__more";
  more.Label = "More options";
  more.Kind = kMoreRow;
  // The More row is built by hand, with the same key and kind that applySpec gives it, so this
  // test needs no flow table.
  form f = newForm("T", "", {more, Button(kSubmitButton), Button(kBackButton)});
  EXPECT_EQ(Press(f, "enter"), kFormStay);
  EXPECT_TRUE(f.showMore);
  EXPECT_EQ(f.hint(), "enter fewer options · ↑↓ move · esc cancel");
  // Space flips showMore just as enter does, so the second press hides the advanced rows again.
  Press(f, " ");
  EXPECT_FALSE(f.showMore);
  Press(f, "down");
  EXPECT_EQ(Press(f, "enter"), kFormSubmit);
  Press(f, "down");
  EXPECT_EQ(Press(f, "enter"), kFormBack);
  EXPECT_EQ(f.hint(), "enter cancel · ↑↓ move · esc cancel");
  // On a button row no text is being edited, so plain letters work as shortcuts.
  EXPECT_EQ(Press(f, "y"), kFormCopy);
  EXPECT_EQ(Press(f, "b"), kFormBack);
}

TEST(FormEngine, Masks) {
  EXPECT_EQ(formMask("abc"), "•••");
  // Each "é" takes two bytes in UTF-8, so three of them give six dots.
  EXPECT_EQ(formMask("ééé"), "••••••") << "one dot per byte";
  // The mask stops at twelve dots, so a longer secret does not show its length.
  EXPECT_EQ(formMask(std::string(20, 'a')), std::string("••••••••••••"));
  formField f = Text("k", "topsecretvalue");
  f.Secret = true;
  EXPECT_EQ(f.display(), "••••••••••••");
  // A value of blanks counts as empty. The placeholder is then shown unmasked even on a secret
  // row, and a dash stands in when there is no placeholder either.
  f.Value = "  ";
  f.Placeholder = "ph";
  EXPECT_EQ(f.display(), "ph");
  f.Placeholder.clear();
  EXPECT_EQ(f.display(), "—");
}

TEST(FormEngine, Validators) {
  struct Case {
    fieldCheck check;
    std::string in;
    // Holds the exact error text, or nullopt when the input passes. An empty port passes, so
    // whether a value is required is a separate check from its format.
    std::optional<std::string> want;
  } cases[] = {
      {validatePort, "", std::nullopt},
      {validatePort, "0", "port must be between 1 and 65535"},
      {validatePort, "65536", "port must be between 1 and 65535"},
      {validatePort, "80a", "port must be a number"},
      {validatePort, "65535", std::nullopt},
      {validateInt64("seed"), "-9223372036854775808", std::nullopt},
      {validateInt64("seed"), "9223372036854775808", "seed must be a whole number"},
      {validateNonEmpty("output file"), "", "output file is required"},
      {validateVersionFlag, "v", "expected v<semver>, <semver>, or a named version like stable"},
      {validateVersionFlag, "V", "expected v<semver>, <semver>, or a named version like stable"},
      {validateVersionFlag, "v1.2.3", std::nullopt},
      {validateVersionFlag, "stable", std::nullopt},
      {validateSpeed, "0", "speed must be greater than 0"},
      {validateSpeed, "-1", "speed must be greater than 0"},
      {validateSpeed, "fast", "expected a number like 1, 0.5 or 2"},
      {validateSpeed, "0.5", std::nullopt},
      {validateDuration, "5", "expected a duration like 30s, 5m, 1h"},
      {validateDuration, "s", "expected a duration like 30s, 5m, 1h"},
      {validateDuration, "1h30m", std::nullopt},
      {validateDuration, "0", std::nullopt},
      {validateDuration, "-1.5s", std::nullopt},
      {validateDuration, "250\xC2\xB5s", std::nullopt},
      {validateDuration, "1d", "expected a duration like 30s, 5m, 1h"},
      {validateDuration, "1h30", "expected a duration like 30s, 5m, 1h"},
      {validateOrviKey, "short", "API keys start with " + std::string(kOrviSecretKeyPrefix)},
      {validateOrviKey, std::string(kOrviSecretKeyPrefix) + "abcdefgh", std::nullopt},
      {validateOrviKey, std::string(kOrviSecretKeyPrefix) + "abc", "API keys start with " + std::string(kOrviSecretKeyPrefix)},
      // A key the Orvi client accepts is accepted here too.
      {validateOrviKey, "tsk_live_abc123", std::nullopt},
  };
  // The rows sit on the edges. The lowest int64 passes while one above the highest fails. A
  // duration needs a unit on every number except a bare "0", so "1h30" fails. A key with the right
  // prefix but only three characters after it gets the same message as one without the prefix.
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.want) << c.in;
}

TEST(FormEngine, ViewShowsRowsHelpErrorAndCommandLine) {
  Model m = testing::TestModel({}, 120, 40);
  form f = newForm("Title", "Sub", {Toggle("browser", true), Choice("channel", {"latest", "stable"}, "latest"),
                                    Button(kSubmitButton, "Sign in"), Button(kBackButton, "Back")});
  f.fields[0].Meta.Help = "help of the toggle";
  f.fields[1].OptionHelp = {{"stable", "Settled builds."}};
  // Styling is stripped so that the searches match plain text. The call also records the value
  // column's width in valueW, which a later check reads.
  std::string page = termui::StripAnsi(f.view(m, "tessarin login"));
  EXPECT_NE(page.find("› browser   ● on   ○ off"), std::string::npos) << page;
  EXPECT_NE(page.find("help of the toggle"), std::string::npos);
  EXPECT_NE(page.find("latest  ·  stable"), std::string::npos);
  EXPECT_NE(page.find("⏎  Sign in"), std::string::npos) << page;
  EXPECT_NE(page.find("esc  Cancel"), std::string::npos);
  EXPECT_NE(page.find("same as  tessarin login   y"), std::string::npos) << page;
  EXPECT_GT(f.valueW, 12);
  // Down reaches the channel row and right changes "latest" to "stable", the one option with its
  // own help text. The empty command passed next removes the "same as" line.
  Press(f, "down");
  Press(f, "right");
  page = termui::StripAnsi(f.view(m, ""));
  EXPECT_NE(page.find("Settled builds."), std::string::npos) << "the option's help replaces the row's";
  EXPECT_EQ(page.find("same as"), std::string::npos);
  // Narrow: the choice shows its value and a marker, the drop-down its options.
  Model narrowM = testing::TestModel({}, 30, 40);
  // Side by side the two options need 13 + 16 columns plus a 5-column separator, 34 in all, which
  // is more than the whole 30-column page.
  f.fields[1].Options = {"a-long-option", "another-long-one"};
  f.fields[1].Value = "a-long-option";
  // Called for its effect on valueW: without it the width would still be that of the 120-column
  // page when enter decides between submitting and opening the list.
  f.view(narrowM, "");
  EXPECT_EQ(Press(f, "enter"), kFormStay);
  page = termui::StripAnsi(f.view(narrowM, ""));
  EXPECT_NE(page.find("a-long-option ▾"), std::string::npos) << page;
  EXPECT_NE(page.find("› a-long-option"), std::string::npos) << page;
  EXPECT_EQ(f.hint(), "↑↓ move · enter pick · esc close");
}

}  // namespace
}  // namespace tui
