// The full-screen interface in a real terminal: `tessarin ui` runs in a pane of a
// private tmux server (its own socket, killed at the end) with a clean environment;
// the tests type into it and read the screen and the pane's modes.
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "httpc/testing/fake_platform.h"

#include "tui_pane.h"

namespace {

// Using-declarations, not a using-directive: a neighbour in the unity batch brings
// OpenSSL's global UI type, which a directive would make ambiguous.
using uie2e::HaveTmux;
using uie2e::Lines;
using uie2e::Pane;
using uie2e::Quoted;
using uie2e::Shell;
using uie2e::Trimmed;
using uie2e::UI;
using uie2e::Version;
using uie2e::kHome;
using namespace std::chrono_literals;

// Covers the first screen at the default size: a blank row, the title, the sign-in state, the menu
// in columns and the footer with its key chips.
TEST_F(UI, Home) {
  Pane p;
  Open(p);
  const Lines& s = p.Last();
  // The checks below read rows by fixed index and take the last one, so a short capture has to end
  // the test here instead of being read past its end.
  ASSERT_GE(s.size(), 40u) << p.Dump();
  EXPECT_EQ(s[0], "");
  EXPECT_EQ(s[1], "  Tessarin  Developer CLI · " + version_ + " · Zentrix Interface");
  EXPECT_EQ(s[2], "  ○ signed out");
  // Row gives the index of the row that holds a text, or a negative number. Equal indexes mean the
  // three headings stand side by side; the check against 0 is needed because three missing
  // headings would compare equal too.
  int build = Pane::Row(s, "BUILD");
  EXPECT_GE(build, 0);
  EXPECT_EQ(build, Pane::Row(s, "ACCOUNT"));
  EXPECT_EQ(build, Pane::Row(s, "TOOLS"));
  for (const char* item : {"Install", "Mock data", "Sign in", "Connect with Vaela", "Quit"})
    EXPECT_GE(Pane::Row(s, item), 0) << item;
  // The footer has the key chips on its left and the program's name and version at its right end;
  // ends_with also proves that nothing follows the version.
  const std::string& last = s.back();
  for (const char* chip : {"enter  open", "letter  jump", "q  quit"}) EXPECT_NE(last.find(chip), std::string::npos);
  EXPECT_TRUE(last.ends_with("tessarin " + version_)) << last;
  QuitsCleanly(p, "q");
}

// Opens the interface in three ways (`ui`, `tui` and no command at all) from the same project
// folder, and compares the whole screens row by row.
TEST_F(UI, TheAliasAndTheBareProgramOpenTheSameHome) {
  // Compared once the project overview is in (it moves the cursor to the next step).
  // The overview probes the project's mock port: here one this test holds, so that every
  // pane sees it taken whatever else runs on this machine.
  e2e::TempDir project;
  // Close-on-exec keeps the programs started below from inheriting the socket, so the port is held
  // by this test alone until the close at the end.
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which asks the kernel for any free port, so the test can't
  // collide with one already in use.
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  // Overwrites addr with the address really bound. Its port is in network byte order, hence the
  // ntohs where the config file is written.
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::filesystem::create_directories(project.path() / ".tessarin");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any pane starts and reads it.
  std::ofstream(project.path() / ".tessarin/config.yaml") << "mock:\n  port: " << ntohs(addr.sin_port) << "\n";
  // This goes where Open takes environment assignments, ahead of the program. The shell gets the
  // program as $0 and its arguments as $@, changes into the project and then execs, so the program
  // takes the shell's place and runs with the project as its working directory.
  const std::string in_project =
      "TESSARIN_REDUCED_MOTION=1 sh -c 'cd " + project.path().string() + " && exec \"$0\" \"$@\"'";
  Pane a;
  Open(a, "--no-color ui", in_project);
  ASSERT_TRUE(a.WaitText("GET STARTED")) << a.Dump();
  // A copy of the settled screen, kept as the reference for the other two panes. The wait before
  // it matters: a screen taken before the overview arrives could have the cursor elsewhere.
  Lines want = a.Last();
  for (const char* args : {"--no-color tui", "--no-color"}) {
    Pane b;
    Open(b, args, in_project);
    ASSERT_TRUE(b.WaitText("GET STARTED")) << b.Dump();
    EXPECT_EQ(b.Last(), want) << args << b.Dump();
    QuitsCleanly(b, "C-c");
  }
  close(held);
}

TEST_F(UI, MovesThroughTheMenu) {
  Pane p;
  Open(p);
  // Keys takes key names separated by spaces. The project overview can move the cursor after the
  // start, so a long run of k's comes first to give the five j's below a known starting point.
  std::string ks;
  for (int i = 0; i < 27; ++i) ks += "k ";
  p.Keys(ks);
  p.Keys("j j j j j");
  EXPECT_TRUE(p.WaitText("Stream mock wearable data to your app over WebSocket")) << p.Dump();
  // l and h move between columns. The same description is expected before and after the trip to
  // the right, so going back must land on the item that was left.
  EXPECT_TRUE(p.Press("l", "Projects in the active org")) << p.Dump();
  EXPECT_TRUE(p.Press("l", "CLI version and build info")) << p.Dump();
  EXPECT_TRUE(p.Press("h", "Projects in the active org")) << p.Dump();
}

// At 130 columns there is room for a panel beside the menu. The bar in front of RUNTIME belongs to
// the expected text, so the heading has to stand right at the panel's edge.
TEST_F(UI, SidePanelOnAWideTerminal) {
  Pane p;
  Open(p, "--no-color ui", "TESSARIN_REDUCED_MOTION=1", 130, 40);
  for (const char* text : {"│ RUNTIME", "MOCK     ○ stopped", "ACCOUNT  ○ signed out"})
    EXPECT_GE(Pane::Row(p.Last(), text), 0) << text << p.Dump();
}

TEST_F(UI, ScrollsANarrowHome) {
  Pane p;
  Open(p, "--no-color ui", "TESSARIN_REDUCED_MOTION=1", 70, 30);
  // The overview's first-run line takes one row of the list's room.
  ASSERT_TRUE(p.WaitText("GET STARTED")) << p.Dump();
  ASSERT_TRUE(p.WaitText("1–23 of 36 ↓")) << p.Dump();
  // The scroll marker belongs on the row just above the footer, the second from the bottom.
  EXPECT_NE(p.Last().at(p.Last().size() - 2).find("1–23 of 36 ↓"), std::string::npos) << p.Dump();
  int build = Pane::Row(p.Last(), "BUILD");
  ASSERT_GE(build, 0) << p.Dump();
  // An exact match, unlike the wide layout, where BUILD shares its row with ACCOUNT and TOOLS.
  EXPECT_EQ(p.Last()[static_cast<std::size_t>(build)], "  BUILD") << "one column: the headings stand alone";
  // With 23 of 36 rows in view, the last full window starts at 36 - 23 + 1 = 14. Page down
  // therefore stops at 14–36 instead of going on to 24, and the arrow moves to the front because
  // the hidden rows are now above.
  EXPECT_TRUE(p.Press("NPage", "↑ 14–36 of 36")) << p.Dump();
  EXPECT_TRUE(p.Press("C-u", "1–23 of 36 ↓")) << "half the height up";
  EXPECT_TRUE(p.Press("C-d", "↑ 14–36 of 36")) << p.Dump();
}

TEST_F(UI, ActionViewAndBack) {
  Pane p;
  Open(p);
  // A single letter on home opens an action directly, without moving the cursor to it first.
  ASSERT_TRUE(p.Press("e", "APP PROJECT")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "PATHS"), 0) << p.Dump();
  // The crumbs, with the project's name at the right once the overview is in.
  EXPECT_TRUE(p.Last().at(1).starts_with("  ● tessarin › Build › Env")) << p.Dump();
  EXPECT_NE(p.Last().back().find("y  copy"), std::string::npos) << p.Dump();
  EXPECT_NE(p.Last().back().find("esc/⏎  back"), std::string::npos) << p.Dump();
  // Goes home and opens the same view again, which shows that home takes its letter keys as before
  // once a view is closed.
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
  ASSERT_TRUE(p.Press("e", "APP PROJECT")) << p.Dump();
  // Ctrl-C has to quit from inside the view too, not just from home.
  QuitsCleanly(p, "C-c");
}

// Each case pairs an environment setting with the mode flags expected from the pane. The first
// flag stays 1 in all three; the second drops to 0 for the value 0 alone, while "false" acts like
// an unset variable.
TEST_F(UI, MouseReporting) {
  const std::pair<std::string, std::string> cases[] = {{"TESSARIN_MOUSE=0", "1 0"}, {"TESSARIN_MOUSE=false", "1 1"}, {"", "1 1"}};
  for (const auto& [env, modes] : cases) {
    Pane p;
    Open(p, "--no-color ui", "TESSARIN_REDUCED_MOTION=1 " + env);
    EXPECT_EQ(p.Modes(), modes) << env;
    QuitsCleanly(p, "q");
  }
}

// Three runs at three colour depths. Screen(true) keeps the escape sequences in the text, and its
// rows are joined so that a colour may turn up anywhere on the screen.
TEST_F(UI, Colours) {
  {
    Pane p;
    Open(p, "ui", "TESSARIN_REDUCED_MOTION=1 COLORTERM=truecolor");
    EXPECT_LT(Pane::Row(p.Last(), "Tessarin  Developer CLI"), 0) << "the brand art stands for the name" << p.Dump();
    EXPECT_GE(Pane::Row(p.Last(), "Developer CLI · " + version_), 0);
    std::string all;
    for (const auto& l : p.Screen(true)) all += l;
    // "38;2;" starts a 24-bit foreground colour, which COLORTERM=truecolor asks for.
    EXPECT_NE(all.find("38;2;"), std::string::npos);
  }
  {
    Pane p;
    Open(p, "ui", "TESSARIN_REDUCED_MOTION=1");
    std::string all;
    for (const auto& l : p.Screen(true)) all += l;
    // "38;5;" picks a foreground from the 256-colour palette. Without COLORTERM the program has to
    // stay with these, so the next check allows no 24-bit colour at all.
    EXPECT_NE(all.find("38;5;"), std::string::npos);
    EXPECT_EQ(all.find("38;2;"), std::string::npos);
  }
  {
    Pane p;
    Open(p, "ui", "TESSARIN_REDUCED_MOTION=1 NO_COLOR=1");
    std::string all;
    for (const auto& l : p.Screen(true)) all += l;
    // "38;" and "48;" are the common starts of the extended foreground and background colours, so
    // these two checks rule out both the palette and the 24-bit form.
    EXPECT_EQ(all.find("38;"), std::string::npos);
    EXPECT_EQ(all.find("48;"), std::string::npos);
    // Without colour the name is back as plain text, where the truecolor run above shows the art
    // in its place.
    EXPECT_GE(Pane::Row(p.Last(), "Tessarin  Developer CLI"), 0);
  }
}

// With the brand art, home's title lines all show beside it: the large lockup of a tall
// terminal, the small one below 28 rows.
TEST_F(UI, EveryTitleLineShowsBesideTheArt) {
  // 40 and 28 rows are tall enough for the large lockup, with 28 the exact limit; 25 falls below
  // it.
  for (int rows : {40, 28, 25}) {
    Pane p;
    Open(p, "ui", "TESSARIN_REDUCED_MOTION=1 COLORTERM=truecolor", 120, rows);
    EXPECT_TRUE(p.WaitText("GET STARTED")) << rows << p.Dump();
    EXPECT_GE(Pane::Row(p.Last(), "○ signed out"), 0) << rows << p.Dump();
    // Compares two booleans, so one line checks both directions: the version line must be there at
    // 40 and 28 rows and must be missing at 25.
    EXPECT_EQ(Pane::Row(p.Last(), "Developer CLI · " + version_) >= 0, rows >= 28) << rows << p.Dump();
    EXPECT_LT(Pane::Row(p.Last(), "Tessarin  "), 0) << "the art, not the text lockup" << p.Dump();
    QuitsCleanly(p, "q");
  }
}

TEST_F(UI, RefusedAtATerminalByTheEnvironment) {
  for (const char* env : {"CI=1", "TESSARIN_NO_TUI=1", "TERM=dumb"}) {
    Pane p;
    // Start is used here and not Open, because the program is expected to exit instead of showing
    // home. The pane prints its exit status, which is what the next line waits for.
    p.Start("ui", env);
    ASSERT_TRUE(p.WaitText("[exit 1]")) << env << p.Dump();
    EXPECT_NE(p.ErrText().find("Interactive TUI requires a terminal"), std::string::npos) << env << p.Dump();
  }
  // The refusals match exact values: "true" is not "1" and "DUMB" is not "dumb", so both of these
  // still open the interface.
  for (const char* env : {"TESSARIN_NO_TUI=true", "TERM=DUMB"}) {
    Pane p;
    Open(p, "--no-color ui", std::string("TESSARIN_REDUCED_MOTION=1 ") + env);
    QuitsCleanly(p, "q");
  }
}

TEST_F(UI, HelpScreenAndKeyOverlay) {
  Pane p;
  Open(p);
  // The meaning of ? depends on where it is pressed: on home it opens the help screen, on the help
  // screen it opens the key overlay, and in the overlay it goes back to the help screen.
  ASSERT_TRUE(p.Press("?", "Keyboard shortcuts")) << p.Dump();
  const Lines s = p.Last();
  EXPECT_TRUE(s.at(1).starts_with("  ● tessarin › Tools › Help")) << p.Dump();
  for (const char* t : {"HOME", "EVERYWHERE", "LISTS AND RESULTS", "MOCK DATA",
                        "Move between items and columns (hjkl works too)"})
    EXPECT_GE(Pane::Row(s, t), 0) << t << p.Dump();
  EXPECT_NE(s.back().find("y  copy"), std::string::npos);
  EXPECT_NE(s.back().find("esc  back"), std::string::npos);
  EXPECT_TRUE(p.Press("y", "✓ Copied this screen")) << p.Dump();
  ASSERT_TRUE(p.Press("?", "Keys · Help")) << p.Dump();
  for (const char* t : {"What each key does here. Press esc or ? to go back.", "THIS SCREEN", "EVERYWHERE",
                        "go to any screen or action", "quit from anywhere, stopping what runs"})
    EXPECT_GE(Pane::Row(p.Last(), t), 0) << t << p.Dump();
  ASSERT_TRUE(p.Press("?", "Keyboard shortcuts")) << p.Dump();
  // The help text alone would not prove that the overlay is gone, so its title has to be missing
  // as well.
  EXPECT_LT(Pane::Row(p.Last(), "Keys · Help"), 0);
  QuitsCleanly(p, "C-c");
}

TEST_F(UI, HelpScreenScrollsOnAShortTerminal) {
  Pane p;
  Open(p, "--no-color ui", "TESSARIN_REDUCED_MOTION=1", 120, 20);
  // Of the 20 rows, 14 show help text and the other 6 go to the rest of the page, so the marker
  // reads 1–14 with 28 lines in total.
  ASSERT_TRUE(p.Press("?", "1–14 of 28 ↓")) << p.Dump();
}

TEST_F(UI, ConfigHub) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press("c", "Resolved CLI configuration")) << p.Dump();
  EXPECT_TRUE(p.Last().at(1).starts_with("  ● tessarin › Tools › Config")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "› 1 Show   Resolved configuration for this app project"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "2 Path   Location of the project config file"), 0);
  EXPECT_NE(p.Last().back().find("enter  select"), std::string::npos);
  // A digit selects and opens its entry in one step, with no Enter.
  p.Keys("1");
  ASSERT_TRUE(p.WaitText("APPEARANCE")) << p.Dump();
  // The trailing space keeps the search on the word theme itself, not on a longer word that starts
  // with it. The value and its source are then looked for on that same row.
  int theme = Pane::Row(p.Last(), "theme ");
  ASSERT_GE(theme, 0) << p.Dump();
  EXPECT_NE(p.Last()[theme].find("tide"), std::string::npos) << p.Dump();
  EXPECT_NE(p.Last()[theme].find("default"), std::string::npos) << p.Dump();
  // The hub comes back with its cursor on the entry that was opened; after the second entry the
  // same is expected of "› 2 Path".
  ASSERT_TRUE(p.Press("Escape", "› 1 Show")) << p.Dump();
  p.Keys("2");
  // This entry ends in an error here, and Escape must lead back to the hub from that just as it
  // does from a result.
  ASSERT_TRUE(p.WaitText("KQ-CFG-002")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "› 2 Path")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
}

TEST_F(UI, Palette) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press(":", "Type to filter screens and actions. Each shows the command that does the same.")) << p.Dump();
  EXPECT_TRUE(p.Last().at(1).starts_with("  ● tessarin › Go to")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "› _install, mock, stop, sign in…"), 0) << p.Dump();
  int first = Pane::Row(p.Last(), "Install");
  ASSERT_GE(first, 0);
  EXPECT_NE(p.Last()[static_cast<std::size_t>(first)].find("tessarin install"), std::string::npos);
  // Keys hands its text to tmux, where -l means literal characters, so the word is typed letter by
  // letter and not looked up as a key name.
  p.Keys("-l doctor");
  ASSERT_TRUE(p.WaitText("Diagnose environment, runtime, auth and ports")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "tessarin doctor"), 0);
  // Plain letters go into the search text here, so copying needs a control key.
  EXPECT_TRUE(p.Press("C-y", "✓ Copied the command")) << p.Dump();
  p.Keys("-l qqzzxx");
  ASSERT_TRUE(p.WaitText("Nothing matches. Backspace to widen the search.")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << "the view underneath, as it was" << p.Dump();
  p.Keys(":");
  p.Keys("-l config");
  // Enter opens the selected match, so the filter has to have settled on config before it is
  // pressed.
  ASSERT_TRUE(p.WaitText("tessarin config show")) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "Resolved CLI configuration")) << p.Dump();
  p.Keys(":");
  ASSERT_TRUE(p.WaitText("Go to")) << p.Dump();
  // In the palette q would be typed into the search, so Ctrl-C is the key that quits from here.
  QuitsCleanly(p, "C-c");
}

// Opens screens that need an account while nobody is signed in. Each has to show a card with a way
// forward, and the keys for retry and back have to work from it.
TEST_F(UI, FetchedScreensWithoutTheirServices) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press("$", "Not signed in")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "KQ-AUTH-001"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "g  open Sign in"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "● tessarin › Account › Usage & plan"), 0) << p.Dump();
  EXPECT_NE(p.Last().back().find("r  retry    esc  back"), std::string::npos) << p.Dump();
  p.Keys("r");
  ASSERT_TRUE(p.WaitText("Not signed in")) << "r fetches again" << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
  ASSERT_TRUE(p.Press("d", "not signed in")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "open Sign in"), 0) << "the first fix's jump" << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "● tessarin › Tools › Doctor"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
  p.Keys(":");
  // Each letter is sent as a key of its own, which types "orgs" into the palette.
  p.Keys("o r g s");
  p.Keys("Enter");
  // Looks at the footer alone, whatever the card above it says. The emptiness check comes first
  // because back() on an empty vector is undefined.
  ASSERT_TRUE(p.WaitFor([](const Lines& s) { return !s.empty() && s.back().find("r  retry") != std::string::npos; }))
      << p.Dump();
  QuitsCleanly(p, "C-c");
}

TEST_F(UI, SettingsScreen) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press(",", "How tessarin looks on this machine")) << p.Dump();
  for (const char* t : {"● tessarin › Tools › Settings", "Tide", "Ember", "Signal", "Mono",
                        "MODE    ● auto   ○ light   ○ dark", "MOTION", "PREVIEW  sample screen, not your setup",
                        "tessarin-core-runtime v0.19.2", "Saves to ~/.tessarin/config.yaml"})
    EXPECT_GE(Pane::Row(p.Last(), t), 0) << t << p.Dump();
  EXPECT_NE(p.Last().back().find("↑↓  setting    ←→  change    enter  save    esc  cancel"), std::string::npos)
      << p.Dump();
  // Moves from the theme row to the mode row; from here on h and l change the mode.
  p.Keys("j");
  ASSERT_TRUE(p.Press("l", "● light")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "for light terminals"), 0) << p.Dump();
  // The modes run auto, light, dark and wrap round. From light, the first l gives dark and the
  // second gives auto; h from auto then wraps backwards to dark.
  p.Keys("l");
  ASSERT_TRUE(p.Press("l", "● auto")) << p.Dump();
  ASSERT_TRUE(p.Press("h", "● dark")) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "○ signed out")) << "a save goes home" << p.Dump();
  // Read from disk once home is back, so it shows what the save really wrote and not just what the
  // page displayed.
  std::string saved = e2e::Read(p.Home() / ".tessarin" / "config.yaml");
  EXPECT_NE(saved.find("mode: dark"), std::string::npos) << saved;
  // Only the mode was picked: the default theme and the motion this session took from
  // TESSARIN_REDUCED_MOTION stay out of the file.
  EXPECT_EQ(saved.find("theme:"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("motion:"), std::string::npos) << saved;
  EXPECT_GE(Pane::Row(p.Last(), "✓ Saved mode dark to ~/.tessarin/config.yaml"), 0) << p.Dump();
  QuitsCleanly(p, "q");
}

TEST_F(UI, SettingsTriesAPaletteLiveAndPutsTheOldOneBack) {
  Pane p;
  Open(p, "ui", "TESSARIN_REDUCED_MOTION=1 COLORTERM=truecolor");
  // The whole screen as one string with its colour sequences, so comparing two of these compares
  // both text and colours.
  auto painted = [&p] {
    std::string all;
    for (const auto& l : p.Screen(true)) all += l + "\n";
    return all;
  };
  // "," moves the menu cursor onto Settings: take home as it is with the cursor there.
  ASSERT_TRUE(p.Press(",", "How tessarin looks on this machine")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
  // The lockup's art is drawn off the loop after the first frame: home is taken once it
  // is there.
  ASSERT_TRUE(p.WaitFor([&](const Lines&) { return painted().find("▀") != std::string::npos; })) << p.Dump();
  // Kept by value as the reference for the last check, which asks for an exact match after the
  // palette has been tried and dropped.
  const std::string home = painted();
  EXPECT_NE(home.find("38;2;207;220;219"), std::string::npos) << "tide's text colour";
  ASSERT_TRUE(p.Press(",", "How tessarin looks on this machine")) << p.Dump();
  // On the theme row, l goes from Tide to Ember. Nothing is saved; the page is just repainted with
  // the new palette.
  p.Keys("l");
  ASSERT_TRUE(p.WaitFor([&](const Lines&) { return painted().find("38;2;217;210;199") != std::string::npos; }))
      << "the page is repainted in ember's text colour" << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
  // The sign-in text can be back before every cell is repainted, so this waits until the full
  // screen, art and colours included, equals the one taken earlier.
  ASSERT_TRUE(p.WaitFor([&](const Lines&) { return painted() == home; })) << "home in exactly its old colours";
  QuitsCleanly(p, "q");
}

// Needs no pane: the program is run directly without a terminal, and the exit code tells the kinds
// of refusal apart.
TEST(UIRefusals, WithoutATerminalOrForMachines) {
  e2e::TempDir home;
  e2e::Options agent;
  agent.env = {{"TESSARIN_AGENT", "1"}};
  // Agent mode answers on standard output in JSON, as a usage error with exit code 2; the missing
  // terminal below is exit code 1 with text on standard error.
  e2e::Result r = e2e::Run(home.path(), {"ui"}, agent);
  EXPECT_EQ(r.exit_code, 2);
  lib::json::Value v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-TUI-002");
  EXPECT_EQ(v["class"], "usage");
  EXPECT_EQ(v["message"], "tessarin ui is off in agent mode.");

  r = e2e::Run(home.path(), {"ui"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("KQ-TUI-001"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Interactive TUI requires a terminal"), std::string::npos) << r.err;

  // There is no terminal in this run either, yet the message names the flag, so the output flags
  // are checked before the terminal is. The same holds for -q below.
  r = e2e::Run(home.path(), {"ui", "--format", "json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(e2e::ParseJSON(r.out)["message"], "TUI is not available with --format json");
  r = e2e::Run(home.path(), {"ui", "-q"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("TUI is not available with --quiet"), std::string::npos) << r.err;

  // Without a terminal, giving no command is not an error as `ui` is: it prints help, or a JSON
  // description when asked for JSON, and exits with 0.
  r = e2e::Run(home.path(), {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("USAGE"), std::string::npos) << "a pipe gets the root help";
  r = e2e::Run(home.path(), {"--format", "json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(e2e::ParseJSON(r.out)["name"], "tessarin");
  r = e2e::Run(home.path(), {"foo"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unknown command \"foo\""), std::string::npos) << r.err;
}

// ---- Forms ------------------------------------------------------------------------------------

TEST_F(UI, SignInForm) {
  Pane p;
  Open(p);
  // Has to come before the first copy, so that Buffer can later return what the program put on the
  // clipboard. Tests that look just for the "Copied" notice do without it.
  p.AcceptClipboard();
  ASSERT_TRUE(p.Press("a", "Device-code sign-in")) << p.Dump();
  for (const char* text : {"● tessarin › Account › Sign in", "Open browser   ● on   ○ off", "⏎  Sign in", "esc  Cancel",
                           "same as  tessarin login   y"})
    EXPECT_GE(Pane::Row(p.Last(), text), 0) << text << p.Dump();
  // The form opens with the focus below the switch, so one Up reaches Open browser, where l turns
  // it off.
  p.Keys("Up");
  ASSERT_TRUE(p.Press("l", "○ on   ● off")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Open the sign-in page for you. Turn off to copy the link yourself."), 0) << p.Dump();
  // The command shown follows the form: plain `tessarin login` while the browser is on, with
  // --no-browser added once it is off.
  EXPECT_GE(Pane::Row(p.Last(), "same as  tessarin login --no-browser"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("y", "✓ Copied the command")) << p.Dump();
  // The clipboard can lag behind the notice on the screen, so this polls for up to five seconds
  // instead of reading it once.
  EXPECT_TRUE(p.WaitFor([&](const Lines&) { return p.Buffer() == "tessarin login --no-browser"; }, 5s)) << p.Buffer();
  EXPECT_TRUE(p.Press("Escape", "q  quit")) << p.Dump();
  QuitsCleanly(p, "q");
}

TEST_F(UI, SignInFormSubmits) {
  Pane p;
  // Nothing listens on the discard port: the sign-in fails at its first request.
  Open(p, "--no-color ui", "TESSARIN_REDUCED_MOTION=1 TESSARIN_API_URL=http://127.0.0.1:9");
  ASSERT_TRUE(p.Press("a", "Device-code sign-in")) << p.Dump();
  // Moves the focus off the button and onto the switch, so the Enter that follows shows that the
  // form can be submitted from a field too.
  p.Keys("Up");
  ASSERT_TRUE(p.Press("Enter", "OAuth device authorization")) << p.Dump();
  EXPECT_TRUE(p.WaitText("✗ Sign-in failed")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "KQ-NET-001"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "esc  back"), 0) << p.Dump();
  EXPECT_TRUE(p.Press("Escape", "q  quit")) << p.Dump();
  QuitsCleanly(p, "C-c");
}

// Follows the form as the folder changes: one without a lock file turns the button into Install,
// one with it turns the button back into Sync. The second folder is then submitted for real.
TEST_F(UI, SyncForm) {
  e2e::TempDir dirs;
  const auto bare = dirs.path() / "bare";
  const auto locked = dirs.path() / "locked";
  std::filesystem::create_directories(bare);
  std::filesystem::create_directories(locked);
  // The file only has to exist for the form to offer a sync. Its content is one the real sync
  // can't read, which gives the failure checked at the end.
  std::ofstream(locked / "tessarin.lock") << "version: 2\n";
  Pane p;
  Open(p);
  p.AcceptClipboard();
  ASSERT_TRUE(p.Press("s", "Project dir")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "● tessarin › Build › Sync"), 0) << p.Dump();
  // Up reaches the folder field, and one backspace clears what it holds, so that the path typed
  // next is the whole value.
  p.Keys("Up BSpace");
  p.Keys("-l " + Quoted(bare.string()));
  ASSERT_TRUE(p.WaitText("No tessarin.lock there · enter to install first")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "⏎  Install"), 0) << p.Dump();
  // Four backspaces remove "bare" and leave the parent path with its slash; typing "locked" then
  // makes the second folder's full path.
  for (int i = 0; i < 4; ++i) p.Keys("BSpace");
  p.Keys("-l locked");
  ASSERT_TRUE(p.WaitText("Install exactly what tessarin.lock specifies")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "⏎  Sync"), 0) << p.Dump();
  // The field is being edited, so a plain y would end up in the path; in the sign-in form, with
  // the focus on a switch, y itself copies.
  ASSERT_TRUE(p.Press("C-y", "✓ Copied the command")) << p.Dump();
  const std::string line = "tessarin sync --project-dir " + locked.string();
  EXPECT_GE(Pane::Row(p.Last(), "same as  " + line), 0) << p.Dump();
  EXPECT_TRUE(p.WaitFor([&](const Lines&) { return p.Buffer() == line; }, 5s)) << p.Buffer();
  // Escape while editing leaves the form and drops the text.
  ASSERT_TRUE(p.Press("x", "lockedx")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "q  quit")) << p.Dump();
  ASSERT_TRUE(p.Press("s", "Project dir")) << p.Dump();
  EXPECT_LT(Pane::Row(p.Last(), "lockedx"), 0) << p.Dump();
  // Submitting runs the action; a failure offers a retry (the re-run itself is a unit test).
  // The folder with the lock file: the tests' own folder has none, and the form would
  // offer an install there.
  p.Keys("Up BSpace");
  p.Keys("-l " + Quoted(locked.string()));
  ASSERT_TRUE(p.WaitText("Install exactly what tessarin.lock specifies")) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "r  retry")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "● tessarin › Build › Sync"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "✗ Couldn't read the lockfile"), 0) << "the real sync ran" << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "KQ-INST-003"), 0) << p.Dump();
  EXPECT_TRUE(p.Press("Escape", "q  quit")) << p.Dump();
  QuitsCleanly(p, "q");
}

// Whether the mock stream's default ports (8787, 8788 over TCP, 8789 over UDP) can be
// taken on 127.0.0.1 right now.
bool MockPortsFree() {
  // A bind without a listen is enough to learn whether a port can be taken. The socket is closed
  // before the result is returned, so the probe itself doesn't hold the port. Failing to get a
  // socket counts as taken.
  auto can_bind = [](int port, int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  };
  // TCP and UDP ports are separate, so each has to be tried with its own socket type: a TCP bind
  // on 8789 would say nothing about the UDP port.
  return can_bind(8787, SOCK_STREAM) && can_bind(8788, SOCK_STREAM) && can_bind(8789, SOCK_DGRAM);
}

TEST_F(UI, MockHubAndScenarioBrowser) {
  Pane p;
  Open(p);
  ASSERT_TRUE(p.Press("m", "Run locally › Mock data")) << p.Dump();
  // The hub's crumbs can paint a frame before its state line and last rows on a loaded
  // machine: read the hub once it is whole.
  ASSERT_TRUE(p.WaitFor([](const Lines& s) {
    return Pane::Row(s, "○ stopped") >= 0 && Pane::Row(s, "Play back a recorded session       p") >= 0;
  })) << p.Dump();
  for (const char* verb : {"Start streaming", "Record to a file", "Replay a recording", "Scenarios"})
    EXPECT_GE(Pane::Row(p.Last(), verb), 0) << verb << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Stream simulated data to your app  s"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Play back a recorded session       p"), 0) << p.Dump();
  // Copied, so that the hub as it was can be compared after the next key.
  const Lines hub = p.Last();
  p.Keys("o");
  // A key that does nothing gives no text to wait for, so a fixed pause leaves time for an
  // unwanted repaint to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.Screen(), hub) << "o means nothing while stopped";
  ASSERT_TRUE(p.Press("l", "› baseline")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Browse built-in scenarios"), 0);
  EXPECT_LT(Pane::Row(p.Last(), "continue"), 0) << "browsing has no continue hint";
  // The cursor moves one row per key, so the distance between the two rows is the number of j's to
  // send: with baseline on row 6 and focus_session on row 9, three.
  const int at = Pane::Row(p.Last(), "focus_session");
  ASSERT_GE(at, 0) << p.Dump();
  const int first = Pane::Row(p.Last(), "› baseline");
  for (int i = first; i < at; ++i) p.Keys("j");
  ASSERT_TRUE(p.Press("Enter", "3 phases: settle, focus, break")) << p.Dump();
  p.Keys("Escape");
  // Both texts have to be in the same capture, so the list is back and its cursor is on the
  // scenario just viewed.
  ASSERT_TRUE(p.WaitFor([](const Lines& s) {
    return Pane::Row(s, "Browse built-in scenarios") >= 0 && Pane::Row(s, "› focus_session ") >= 0;
  })) << "the cursor is kept" << p.Dump();
  QuitsCleanly(p, "C-c");
}

TEST_F(UI, MockStreamLiveScreen) {
  // Ports held by some other program say nothing about the interface, so the test is skipped then
  // and not failed.
  if (!MockPortsFree()) GTEST_SKIP() << "the mock stream's default ports are taken";
  Pane p;
  Open(p);
  p.AcceptClipboard();
  ASSERT_TRUE(p.Press("m", "Start streaming")) << p.Dump();
  ASSERT_TRUE(p.Press("s", "› baseline")) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "Scenario · baseline")) << p.Dump();
  ASSERT_TRUE(p.Press("Enter", "● Streaming  baseline · whoop · 50 Hz")) << p.Dump();
  // The clock after the URL is already running, so only its start is matched; the last digit is
  // left open.
  ASSERT_TRUE(p.WaitText("ws://127.0.0.1:8787/zxi   00:0")) << p.Dump();
  // Tells whether two texts share a row, which shows that the tiles stand side by side. When the
  // first is missing, the row is negative and the test ends before it is used as an index.
  auto same_row = [&](const std::string& a, const std::string& b) {
    int r = Pane::Row(p.Last(), a);
    return r >= 0 && p.Last()[static_cast<std::size_t>(r)].find(b) != std::string::npos;
  };
  EXPECT_TRUE(same_row("HEART RATE", "HRV · RMSSD")) << p.Dump();
  EXPECT_TRUE(same_row("EDA", "MOTION")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "CLIENTS  0 connected (ws 0 · sse 0 · udp 0)"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "PHASE  idle ━━━━━━━━━━━━━━━━ ∞"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "waiting for your app · connect to ws://127.0.0.1:8787/zxi · n snippets"), 0);
  EXPECT_NE(p.Last().back().find("● mock :8787"), std::string::npos) << p.Dump();

  // Space works as a toggle: it pauses the stream, and the footer then offers to resume with the
  // same key.
  ASSERT_TRUE(p.Press("Space", "● Paused")) << p.Dump();
  ASSERT_TRUE(p.WaitText("space  resume")) << p.Dump();
  ASSERT_TRUE(p.Press("Space", "● Streaming")) << p.Dump();

  ASSERT_TRUE(p.Press("p", "SWITCH SCENARIO")) << p.Dump();
  ASSERT_TRUE(p.WaitText("current · Normal day idle with minor variance")) << p.Dump();
  // As in the scenario browser, the number of j's comes from the distance between the rows,
  // counted from the scenario now playing.
  const int at = Pane::Row(p.Last(), "focus_session");
  const int cur = Pane::Row(p.Last(), "› baseline");
  ASSERT_GE(at, 0) << p.Dump();
  for (int i = cur; i < at; ++i) p.Keys("j");
  ASSERT_TRUE(p.Press("Enter", "Switched to focus_session")) << p.Dump();
  // The notice can come before the phase row has changed, so this waits until the row shows the
  // new scenario's first phase, with its 1/3 count.
  ASSERT_TRUE(p.WaitFor([](const Lines& s) {
    int r = Pane::Row(s, "PHASE  settle");
    return r >= 0 && s[static_cast<std::size_t>(r)].find("1/3") != std::string::npos;
  })) << p.Dump();

  ASSERT_TRUE(p.Press("y", "Copied the stream URL")) << p.Dump();
  EXPECT_EQ(p.Buffer(), "ws://127.0.0.1:8787/zxi");

  ASSERT_TRUE(p.Press("n", "Connect an app")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "http://127.0.0.1:8788/zxi/sse"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "udp://127.0.0.1:8789"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "2 Python"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("2", "Copied the Python snippet")) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "PHASE  settle")) << p.Dump();

  // The stop needs a confirmation. While the question is open y answers it, although the same key
  // copied the stream URL a moment ago.
  ASSERT_TRUE(p.Press("s", "Stop streaming? 0 apps connected")) << p.Dump();
  ASSERT_TRUE(p.Press("y", "Stopped the mock stream")) << p.Dump();
  ASSERT_TRUE(p.WaitText("○ stopped")) << p.Dump();
  // The screen can say stopped before the sockets are closed, so the ports are polled. The screen
  // passed to the predicate is not needed.
  ASSERT_TRUE(p.WaitFor([](const Lines&) { return MockPortsFree(); })) << "the ports close";
  // Undo starts it again on the switched scenario, and quitting frees the ports.
  ASSERT_TRUE(p.Press("u", "● Streaming  focus_session")) << p.Dump();
  QuitsCleanly(p, "C-c");
  // Checked once and without waiting, as the ports must already be free when the program has
  // exited.
  EXPECT_TRUE(MockPortsFree()) << "quitting frees the stream's ports before the process exits";
}


TEST_F(UI, OrviChat) {
  // Declared before the pane and so destroyed after it: the fake server is there for as long as
  // the program might call it.
  httpc::testing::FakePlatform fake;
  httpc::testing::Answer slow = httpc::testing::Reply(
      200, R"({"reply":"one two three four five six seven eight nine ten eleven twelve","session_id":"s-1"})");
  // Holds the first reply back, so that the Thinking line stays on the screen long enough to be
  // seen.
  slow.delay = 600ms;
  // Two answers for the same route are served in the order they are scripted: the first message
  // gets the slow reply, the second gets the 401.
  fake.Script("POST", "/orvi/v1/chat", slow);
  fake.Script("POST", "/orvi/v1/chat", httpc::testing::Reply(401, R"({"code":"api_key_invalid"})"));
  Pane p;
  Open(p, "--no-color ui",
       "TESSARIN_REDUCED_MOTION=1 TESSARIN_DISABLE_KEYRING=1 TESSARIN_API_URL=" + fake.URL() +
           " TESSARIN_API_KEY=tsk_live_abc123 TESSARIN_SIGNING_SECRET=s3cret");
  ASSERT_TRUE(p.Press("y", "Welcome to Orvi")) << p.Dump();
  for (const char* want : {"State-aware assistant", "ASK ABOUT", "recovery, focus, stress or sleep.", "COMMANDS",
                           "/personas      list the personas (/show <id>: one)", "/forget        remove the saved API key",
                           "persona  default", "mode     cloud_only", "not signed in", "❯ Ask Orvi anything…"})
    EXPECT_GE(Pane::Row(p.Last(), want), 0) << want << p.Dump();
  p.Keys("h e l l o");
  ASSERT_TRUE(p.Press("Enter", "✶ Thinking…")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "❯ hello"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "default persona  ·  cloud_only"), 0) << p.Dump();
  ASSERT_TRUE(p.WaitText("• one two three four five six seven eight nine ten eleven twelve")) << p.Dump();
  auto reqs = fake.Requests("POST", "/orvi/v1/chat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-API-Key"), "tsk_live_abc123");
  EXPECT_NE(reqs[0].body.find(R"("message":"hello")"), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[0].body.find(R"("execution_mode":"cloud_only")"), std::string::npos) << reqs[0].body;
  // The first message can't name a session yet. The reply brings s-1, and the second request below
  // has to send it back.
  EXPECT_EQ(reqs[0].body.find("session_id"), std::string::npos) << reqs[0].body;

  p.Keys("a g a i n");
  ASSERT_TRUE(p.Press("Enter", "✗ The API key was not accepted.")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Type /key to enter a different API key and signing secret."), 0) << p.Dump();
  // The log is fetched anew and covers the whole run, so it now holds both messages and the second
  // is at index 1.
  reqs = fake.Requests("POST", "/orvi/v1/chat");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(R"("session_id":"s-1")"), std::string::npos) << reqs[1].body;
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
  ASSERT_TRUE(p.Press("y", "Welcome to Orvi")) << "a fresh history" << p.Dump();
  QuitsCleanly(p, "C-c");
}


using httpc::testing::FakePlatform;

// Two orgs that differ in plan and role, with ids unlike their names, so a row on the screen and
// an id in a header can't be mistaken for each other.
constexpr const char* kTwoOrgs =
    R"({"success":true,"data":[{"org_id":"org_acme_x1","name":"Acme","plan_tier":"PRO","role":"ORG_ADMIN"},)"
    R"({"org_id":"org_beta","name":"Beta","plan_tier":"FREE","role":"ORG_MEMBER"}]})";

// The interface signed in (a stored CI token naming Acme) against a fake platform.
class UIPlatform : public UI {
 protected:
  // A member of the fixture, so it outlives the panes, which are local to each test.
  FakePlatform fake;
  // Has to agree with the settings SignIn uses: the same platform URL, and no keyring in either,
  // so that the interface finds the sign-in stored by the earlier command.
  std::string Env() const {
    return "TESSARIN_REDUCED_MOTION=1 TESSARIN_DISABLE_KEYRING=1 TESSARIN_API_URL=" + fake.URL();
  }
  // Runs the real login command in the pane's home folder, so it has to come before Open for the
  // interface to start signed in. A failed ASSERT in here returns from this helper alone; the
  // calling test goes on.
  void SignIn(Pane& p) {
    long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The token carries the org the session starts in, and its issue time is the present one in
    // whole seconds.
    std::string token = httpc::testing::MakeJWT(
        R"({"sub":"u1","email":"dev@example.com","org_id":"org_acme_x1","org_name":"Acme","iat":)" +
        std::to_string(now) + "}");
    e2e::Options o;
    o.env = {{"TESSARIN_API_URL", fake.URL()}, {"TESSARIN_DISABLE_KEYRING", "1"}};
    auto r = e2e::Run(p.Home(), {"login", "--ci-token", token}, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  void OpenList(Pane& p, const std::string& typed) {
    p.Keys(":");
    // Typing has to wait until the palette is open: home would take each letter as a jump to some
    // screen.
    ASSERT_TRUE(p.WaitText("Go to")) << p.Dump();
    // Quoting keeps an entry with a space, such as "API keys", together as one argument.
    p.Keys(Quoted(typed));
    p.Keys("Enter");
  }
};

TEST_F(UIPlatform, OrgsSwitchAndDelete) {
  Pane p;
  SignIn(p);
  // The first load and the reload with r take one answer each; the third is there for a further
  // load.
  fake.Script("GET", "/platform/v1/orgs", httpc::testing::Reply(200, kTwoOrgs));
  fake.Script("GET", "/platform/v1/orgs", httpc::testing::Reply(200, kTwoOrgs));
  fake.Script("GET", "/platform/v1/orgs", httpc::testing::Reply(200, kTwoOrgs));
  Open(p, "--no-color ui", Env());
  ASSERT_TRUE(p.WaitText("dev@example.com")) << "home names the signed-in account" << p.Dump();
  OpenList(p, "orgs");
  // The dot marks the org in use. It starts on Acme, which the token names, and has to move to
  // Beta after the switch and the reload.
  ASSERT_TRUE(p.WaitText("Acme \u25cf")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "org Acme"), 0) << p.Dump();
  int acme = Pane::Row(p.Last(), "Acme \u25cf");
  // The screen shows short lower-case forms of the platform's values: PRO as pro, ORG_ADMIN as
  // admin.
  EXPECT_NE(p.Last()[acme].find("pro"), std::string::npos) << p.Dump();
  EXPECT_NE(p.Last()[acme].find("admin"), std::string::npos) << p.Dump();
  int beta = Pane::Row(p.Last(), "Beta");
  ASSERT_GE(beta, 0) << p.Dump();
  EXPECT_NE(p.Last()[beta].find("free"), std::string::npos) << p.Dump();
  EXPECT_NE(p.Last()[beta].find("member"), std::string::npos) << p.Dump();

  p.Keys("j");
  ASSERT_TRUE(p.Press("o", "Using Beta for this session")) << p.Dump();
  ASSERT_TRUE(p.Press("r", "Beta \u25cf")) << p.Dump();
  auto lists = fake.Requests("GET", "/platform/v1/orgs");
  // The header tells which org each request was made for: the first list went out under Acme and
  // the reload under Beta, so the session's switch reaches the requests and not just the screen.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].Header("X-Org-ID"), "org_acme_x1");
  EXPECT_EQ(lists[1].Header("X-Org-ID"), "org_beta");

  // Scripted before the key is pressed, so the answer is ready when the request arrives.
  fake.Script("DELETE", "/platform/v1/orgs/org_beta", httpc::testing::Reply(204, ""));
  p.Keys("j");  // the reloaded list starts at its top
  ASSERT_TRUE(p.Press("d", "Delete organization Beta? It cannot be undone")) << p.Dump();
  p.Keys("y");
  // Waits on the server's log and not on the screen, as the request itself is what has to be
  // proved. Stopping at exactly one also makes the index 0 below valid.
  ASSERT_TRUE(p.WaitFor([&](const Lines&) { return fake.Requests("DELETE", "/platform/v1/orgs/org_beta").size() == 1; }))
      << p.Dump();
  auto del = fake.Requests("DELETE", "/platform/v1/orgs/org_beta");
  EXPECT_EQ(del[0].Header("X-Org-ID"), "org_beta");
  QuitsCleanly(p, "C-c");
}

TEST_F(UIPlatform, ForbiddenAPIKeysAndAFailingPlatform) {
  Pane p;
  SignIn(p);
  // The answers are served in this order: the 403 when the list opens, the 503 when r fetches it
  // again.
  fake.Script("GET", "/platform/v1/api-keys",
              httpc::testing::Reply(403, R"({"error":{"code":"forbidden","message":"role lacks keys:read"}})"));
  fake.Script("GET", "/platform/v1/api-keys", httpc::testing::Reply(503, ""));
  Open(p, "--no-color ui", Env());
  OpenList(p, "API keys");
  // The card for a refusal names the org and passes on the platform's own message. It offers
  // another org or a request to an admin, where the 503 below suggests trying again.
  ASSERT_TRUE(p.WaitText("You can't list API keys in Acme")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "role lacks keys:read"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "KQ-PLATFORM-403"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "switch org"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "copy a request for your admin"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("r", "KQ-PLATFORM-503")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "The platform had a problem"), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Try again in a moment."), 0) << p.Dump();
  QuitsCleanly(p, "C-c");
}

}  // namespace

namespace {

TEST_F(UI, SignedOutInfoCardsAndTheEnvironmentThemeNote) {
  Pane p;
  // The theme comes from the environment here, which outranks the saved settings; the note at the
  // end of the test has to say so.
  Open(p, "--no-color ui", "TESSARIN_REDUCED_MOTION=1 TESSARIN_THEME=ember");
  p.Keys(":");
  ASSERT_TRUE(p.WaitText("Go to")) << p.Dump();
  p.Keys("whoami");
  p.Keys("Enter");
  ASSERT_TRUE(p.WaitText("Not signed in")) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "Sign in, then try again."), 0) << p.Dump();
  EXPECT_GE(Pane::Row(p.Last(), "open Sign in"), 0) << p.Dump();
  ASSERT_TRUE(p.Press("Escape", "○ signed out")) << p.Dump();
  ASSERT_TRUE(p.Press(",", "How tessarin looks on this machine")) << p.Dump();
  // Moves down to the mode row, so the next key changes the mode and not the theme. The note about
  // the theme variable has to show even then.
  p.Keys("j");
  ASSERT_TRUE(p.Press("l", "! TESSARIN_THEME sets theme for this session; it still wins after you save.")) << p.Dump();
  QuitsCleanly(p, "C-c");
}

}  // namespace
