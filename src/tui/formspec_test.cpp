/*
 * Checks the flow table, how applySpec merges an entry into a form, and the command line built
 * from the result. Most forms here are made with Row and newForm, then given a flow key, because
 * Command has no command or flags to write before that. The expected strings spell out the real
 * table's flags and defaults, so a change to an entry there can require a change here. shellQuote
 * is also tested on its own.
 */
#include <gtest/gtest.h>

#include "tui/form.h"

namespace tui {
namespace {

// Only webport gets a label that differs from its key, which lets a test tell that the More row's
// hint is built from labels.
formField Row(std::string key, int kind, std::string value = "", bool on = false) {
  formField f;
  f.Key = key;
  f.Label = key == "webport" ? "Web port" : key;
  f.Kind = kind;
  f.Value = std::move(value);
  f.Bool = on;
  return f;
}

TEST(FormSpec, TableHoldsTheThirteenFlows) {
  const auto& t = formSpecs();
  struct Want {
    std::string key, title, command;
    std::size_t fields;
  } want[] = {
      {"mock", "Start streaming", "tessarin mock start", 9},
      {"record", "Record to a file", "tessarin mock record", 5},
      {"replay", "Replay a recording", "tessarin mock replay", 5},
      {"local", "Start local platform", "tessarin local", 10},
      {"receiver", "Start receiver", "tessarin receiver", 6},
      {"install", "Install", "tessarin install", 6},
      {"sync", "Sync", "tessarin sync", 1},
      {"usage", "Usage & plan", "tessarin usage", 2},
      {"login", "Sign in", "tessarin login", 1},
      {"logout", "Sign out", "tessarin logout", 1},
      {"cleanup", "Clean up HTTPS", "tessarin local cleanup", 1},
      {"runtime-install", "Install a local runtime build", "tessarin runtime install", 2},
      {"runtime-upgrade", "Upgrade runtime", "tessarin runtime upgrade", 2},
  };
  // The table also holds the section forms' entries, which are left out of the count. A new flow
  // has to be added to the list above or this check fails.
  std::size_t flows = 0;
  for (const auto& [k, spec] : t) flows += !isSectionForm(k);
  EXPECT_EQ(flows, std::size(want));
  for (const auto& w : want) {
    auto it = t.find(w.key);
    // An assert, since going on with a missing entry would dereference the end iterator.
    ASSERT_NE(it, t.end()) << w.key;
    EXPECT_EQ(it->second.Title, w.title);
    EXPECT_EQ(it->second.Command, w.command);
    EXPECT_EQ(it->second.Fields.size(), w.fields) << w.key;
  }
  int inverted = 0;
  for (const auto& [k, spec] : t)
    if (!isSectionForm(k))
      for (const auto& [fk, m] : spec.Fields) inverted += m.Invert;
  EXPECT_EQ(inverted, 1) << "among the flows only the sign-in browser toggle is inverted";
  EXPECT_TRUE(t.at("login").Fields.at("browser").Invert);
}

TEST(FormSpec, ApplyInsertsMoreOptionsOnceBeforeTheButton) {
  form f = newForm("old", "", {Row("duration", kTextField), Row("webport", kTextField), Row("seed", kTextField),
                               Row("run", kSubmitButton)});
  f.cursor = 3;  // on the button
  f.applySpec("mock");
  // Stops the test if the row was not inserted, because the checks below index up to row 3.
  ASSERT_EQ(f.fields.size(), 5u);
  EXPECT_EQ(f.title, "Start streaming");
  EXPECT_EQ(f.command, "tessarin mock start");
  EXPECT_EQ(f.fields[3].Kind, kMoreRow);
  EXPECT_EQ(f.fields[3].Hint, "web port · seed");
  EXPECT_EQ(f.cursor, 4) << "the cursor stays on its button";
  EXPECT_EQ(f.fields[1].Meta.Default, "8790");
  // Serves as a marker: a second apply that ran in full would put "Start streaming" back.
  f.title = "changed";
  f.applySpec("mock");
  EXPECT_EQ(f.fields.size(), 5u) << "a second apply changes nothing";
  EXPECT_EQ(f.title, "changed");

  // The cursor on a hidden advanced row moves on to the next visible one.
  form g = newForm("t", "", {Row("vendor", kChoiceField), Row("web", kToggleField)});
  // The cursor starts on vendor, which mock marks as advanced, so it has to move on to web at
  // index 1. The More row lands behind it at index 2.
  g.applySpec("mock");
  EXPECT_EQ(g.fields.size(), 3u) << "no button: the row goes last";
  EXPECT_EQ(g.cursor, 1);
  // No advanced field, no row; an unknown flow leaves the form without a command.
  form h = newForm("t", "", {Row("browser", kToggleField, "", true), Row("run", kSubmitButton)});
  h.applySpec("login");
  EXPECT_EQ(h.fields.size(), 2u);
  form u = newForm("t", "", {Row("x", kTextField, "1")});
  u.applySpec("nothing-here");
  EXPECT_EQ(u.Command({"a"}, false), "");
}

TEST(FormSpec, CommandLine) {
  // Each row covers one rule: vendor equals its default and is left out, the blank duration is
  // left out, the port is trimmed and the file name is quoted. The empty string among the args
  // disappears.
  form f = newForm("t", "", {Row("vendor", kChoiceField, "whoop"), Row("web", kToggleField, "", true),
                             Row("duration", kTextField, "   "), Row("port", kTextField, " 9000 "),
                             Row("out", kTextField, "my file.ndjson"), Row("run", kSubmitButton)});
  f.applySpec("mock");
  EXPECT_EQ(f.Command({"--scenario", "", "deep focus"}, false),
            "tessarin mock start --scenario 'deep focus' --web --port 9000 --out 'my file.ndjson'");
  form login = newForm("t", "", {Row("browser", kToggleField, "", false)});
  login.applySpec("login");
  EXPECT_EQ(login.Command({}, false), "tessarin login --no-browser");
  login.fields[0].Bool = true;
  EXPECT_EQ(login.Command({}, false), "tessarin login");
  // A secret is masked in the display form only.
  form r = newForm("t", "", {Row("token", kTextField, "abc'def")});
  r.fields[0].Secret = true;
  r.applySpec("receiver");
  // The secret has seven bytes and so shows seven dots, with no quotes even though the real value
  // needs them.
  EXPECT_EQ(r.Command({}, true), "tessarin receiver --token •••••••");
  EXPECT_EQ(r.Command({}, false), "tessarin receiver --token 'abc'\\''def'");
}

TEST(FormSpec, ShellQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"a=b,c", "a=b,c"},
      {"--scenario", "--scenario"},
      {"it's", "'it'\\''s'"},
      {"a b", "'a b'"},
      {"*.ndjson", "'*.ndjson'"},
      {"~/x", "'~/x'"},
      {"$HOME", "'$HOME'"},
      {"a\nrm -rf x", "'a\nrm -rf x'"},
      {"a\rb", "'a\rb'"},
      {std::string("a\x1b") + "b", std::string("'a\x1b") + "b'"},
      {"é", "é"},
  };
  // In the escape character case the literals are split before the b, because "\x1bb" would be
  // read as one longer hex escape. The last case shows that bytes above ASCII need no quotes.
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tui
