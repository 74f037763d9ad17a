// The terminal runtime in a real terminal: the demo runs in a pane of a private tmux
// server (its own socket, killed at the end), 120 x 40, TERM=xterm-256color and an
// otherwise empty environment; the tests type into it and read the screen and the
// pane's modes.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/text.h"
#include "termui/text.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the command through popen and collects its standard output only, so a caller that wants
// error text adds 2>&1 itself. The status is the raw value from pclose, not an exit code; compare
// it with 0 or decode it with the wait macros.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// Makes one shell word out of any text. A single quote cannot stand inside single quotes, so it
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

using Lines = std::vector<std::string>;

// One object owns one tmux server with a single session, t. Keys and text go in through send-keys,
// and results come back by polling. Line, Last and Dump read the copy of the screen that the
// latest WaitFor took, while Screen and Modes ask the pane afresh.
class Tmux {
 public:
  Tmux() {
    char tmpl[] = "/tmp/tui-demo-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The process id keeps test binaries running at once apart, and the counter does the same for
    // several Tmux objects within one binary.
    static std::atomic<int> n{0};
    sock_ = "tui-demo-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  }
  // The server goes first: its socket lies below dir_, and without that folder kill-server could
  // no longer reach it.
  ~Tmux() {
    (void)Shell(Base() + "kill-server 2>/dev/null");
    fs::remove_all(dir_);
  }

  // Runs the demo with the given extra environment. When it ends the pane shows
  // "[exit N]" and the terminal's line settings, and stays.
  void Start(const std::string& env = "", int cols = 120, int rows = 40) {
    // env stands unquoted so that the shell reads NAME=value as an assignment for env -i, and an
    // empty string adds nothing.
    std::string demo = "env -i PATH=/usr/bin:/bin HOME=" + dir_ + " TERM=xterm-256color " + env + " " + TUI_DEMO;
    // The exit code is echoed first, before another command can replace $?. The stty pipeline puts
    // each setting on its own line, keeps just echo and icanon with their sign, and sorts them, so
    // a restored terminal reads "stty echo icanon". The final sleep holds the pane open for a
    // minute; tmux would otherwise close it together with its text.
    std::string wrapped = demo + "; echo \"[exit $?]\"; echo \"stty $(stty -a | tr ' ;' '\\n\\n' | grep -x -E -- '-?icanon|-?echo' | sort | tr '\\n' ' ')\"; exec sleep 60";
    int st = 0;
    // The wrapped command passes through two shells. Quoted protects it from the one popen starts,
    // so $? and $(...) are expanded inside the pane.
    Shell(Base() + "new-session -d -s t -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " + Quoted(wrapped) +
              " 2>&1",
          &st);
    ASSERT_EQ(st, 0);
    (void)Shell(Base() + "set -g set-clipboard on");
  }
  // Blank rows at the bottom are dropped, so the size is that of the text and not of the pane.
  // Check it before indexing; a dead session gives no lines at all.
  Lines Screen(bool escapes = false) const {
    std::string text = Shell(Base() + "capture-pane -p " + (escapes ? "-e " : "") + "-t t 2>/dev/null");
    Lines lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    while (!lines.empty() && lib::TrimSpace(lines.back()).empty()) lines.pop_back();
    return lines;
  }
  // Four flags in order: alternate screen, mouse buttons reported, SGR mouse reports, cursor
  // visible. "1 1 1 0" is the demo running with the mouse on, "0 0 0 1" a plain shell screen.
  std::string Modes() const {
    std::string s = Shell(Base() + "display-message -p -t t '#{alternate_on} #{mouse_button_flag} #{mouse_sgr_flag} #{cursor_flag}'");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Unquoted on purpose: "Left Left" becomes two key names, and flags such as -H get through. Text
  // below quotes its argument and uses -l, so there the word Enter would be typed as five letters.
  void Keys(const std::string& keys) const { (void)Shell(Base() + "send-keys -t t " + keys); }
  void Text(const std::string& text) const { (void)Shell(Base() + "send-keys -t t -l " + Quoted(text)); }
  std::string Tmux_(const std::string& args) const { return Shell(Base() + args); }

  // Looks at least once, however short the limit. The last screen judged stays in last_ on success
  // and on time-out, so a Dump after a failure shows what the condition saw.
  bool WaitFor(const std::function<bool(const Lines&)>& ok, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      last_ = Screen();
      if (ok(last_)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Waits for a line of the screen, the first `row` lines from the top, to be `want`.
  bool WaitLine(std::size_t row, const std::string& want, std::chrono::milliseconds limit = 5s) {
    return WaitFor([&](const Lines& s) { return s.size() > row && s[row] == want; }, limit);
  }
  bool WaitAny(const std::string& want, std::chrono::milliseconds limit = 5s) {
    return WaitFor(
        [&](const Lines& s) {
          for (const auto& l : s)
            if (l == want) return true;
          return false;
        },
        limit);
  }
  // Polls for at least three seconds (300 rounds of 10 ms) before giving up. It leaves last_
  // alone, so a Dump afterwards may show an older screen.
  bool WaitModes(const std::string& want) {
    for (int i = 0; i < 300; ++i) {
      if (Modes() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string Dump() const {
    std::string out = "\n--- screen ---\n";
    for (const auto& l : last_) out += l + "\n";
    return out;
  }
  const Lines& Last() const { return last_; }
  std::string Line(std::size_t row) const { return row < last_.size() ? last_[row] : std::string(); }

 private:
  // Dropping TMUX, naming a socket and reading /dev/null as configuration keep the user's own tmux
  // session and settings out of the tests. The trailing space lets callers append a subcommand
  // directly.
  std::string Base() const { return "env -u TMUX TMUX_TMPDIR=" + dir_ + " tmux -L " + sock_ + " -f /dev/null "; }
  std::string dir_, sock_;
  Lines last_;
};

// The screen rows of the demo.
enum Row : std::size_t {
  // Counted from 0 in the order in which the demo's View writes its lines; a line added there must
  // be added here at the same place.
  kTitle, kSize, kKey, kMouse, kPaste, kTicks, kSpin, kSent, kInput, kValue, kChild, kReleased, kWait, kColour, kBoxes
};

// For "spin 12 ⠙" and "spin" this skips five characters, and atoi stops at the next space, giving
// 12. A line with another label gives -1, which no counter shows.
int Number(const std::string& line, const std::string& label) {
  if (!line.starts_with(label + " ")) return -1;
  return std::atoi(line.c_str() + label.size() + 1);
}

class TuiDemo : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
  // The demo draws nothing until it knows its size, so the title row already proves that a first
  // size message was handled.
  void Started(Tmux& t, const std::string& env = "") {
    t.Start(env);
    ASSERT_TRUE(t.WaitFor([](const Lines& s) { return !s.empty() && s[0].starts_with("tui demo pid "); })) << t.Dump();
    ASSERT_TRUE(t.WaitLine(kSize, "size 120x40")) << t.Dump();
  }
};

TEST_F(TuiDemo, TakesTheTerminalAndGivesItBackOnQuit) {
  // Only the exact value 0 turns the mouse off; "00" and "false" are there to pin that down.
  const std::pair<std::string, std::string> cases[] = {
      {"", "1 1 1 0"},
      {"TESSARIN_MOUSE=0", "1 0 0 0"},
      {"TESSARIN_MOUSE=00", "1 1 1 0"},
      {"TESSARIN_MOUSE=false", "1 1 1 0"},
  };
  for (const auto& [env, modes] : cases) {
    Tmux t;
    Started(t, env);
    EXPECT_EQ(t.Modes(), modes) << env;
    t.Keys("q");
    ASSERT_TRUE(t.WaitAny("[exit 0]")) << t.Dump();
    EXPECT_TRUE(t.WaitAny("demo bye")) << t.Dump();
    EXPECT_TRUE(t.WaitModes("0 0 0 1")) << t.Modes();
    EXPECT_TRUE(t.WaitAny("stty echo icanon")) << t.Dump();
  }
}

TEST_F(TuiDemo, FollowsResizesAndKeepsTheTopRows) {
  Tmux t;
  Started(t);
  auto start = std::chrono::steady_clock::now();
  t.Tmux_("resize-window -t t -x 100 -y 30");
  ASSERT_TRUE(t.WaitLine(kSize, "size 100x30", 2s)) << t.Dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  t.Tmux_("resize-window -t t -x 30 -y 10");
  ASSERT_TRUE(t.WaitLine(kSize, "size 30x10")) << t.Dump();
  EXPECT_TRUE(t.Line(kTitle).starts_with("tui demo pid ")) << t.Dump();
  // The tenth row is the value line, whose label is never blank, so Screen's trimming cannot
  // shorten this count.
  EXPECT_EQ(t.Last().size(), 10u) << "the frame is cut to the height";
  for (const auto& l : t.Last()) EXPECT_LE(termui::Width(l), 30) << l;
}

TEST_F(TuiDemo, KeysMouseAndPaste) {
  Tmux t;
  Started(t);
  const std::pair<std::string, std::string> keys[] = {
      {"BTab", "shift+tab"}, {"NPage", "pgdown"}, {"Space", " "}, {"C-c", "ctrl+c"},
      {"Escape", "esc"},     {"Home", "home"},    {"End", "end"}, {"BSpace", "backspace"},
      {"Up", "up"},          {"DC", "delete"},    {"M-x", "alt+x"},
  };
  // Neighbouring names differ, so each wait can succeed only once its own key has arrived.
  for (const auto& [key, name] : keys) {
    t.Keys(key);
    EXPECT_TRUE(t.WaitLine(kKey, "key \"" + name + "\"")) << key << t.Dump();
  }
  EXPECT_TRUE(t.Line(kTitle).starts_with("tui demo")) << "ctrl+c does not quit";
  t.Text("é");
  EXPECT_TRUE(t.WaitLine(kKey, "key \"é\"")) << t.Dump();
  // With -H the arguments are byte values in hex, which delivers a raw mouse report. This one and
  // the next differ in a single byte, 35 against 34.
  t.Keys("-H 1b 5b 3c 36 35 3b 31 30 3b 35 4d");
  EXPECT_TRUE(t.WaitLine(kMouse, "mouse \"wheel down\"")) << t.Dump();
  t.Keys("-H 1b 5b 3c 36 34 3b 31 30 3b 35 4d");
  EXPECT_TRUE(t.WaitLine(kMouse, "mouse \"wheel up\"")) << t.Dump();
  t.Tmux_("set-buffer 'abc def'");
  // -p wraps the text in paste brackets if the program asked for them, which lets it tell a paste
  // from typing.
  t.Tmux_("paste-buffer -p -t t");
  EXPECT_TRUE(t.WaitLine(kPaste, "paste 7 \"abc def\"")) << t.Dump();
  EXPECT_EQ(t.Line(kKey), "key \"é\"") << "a paste is no key press";

  // Copying with no display goes through the terminal, which keeps it as a buffer.
  t.Keys("c");
  bool copied = false;
  // The buffer set above is still the newest until the copy arrives, so the loop waits up to about
  // two seconds for it to change.
  for (int i = 0; i < 200 && !copied; ++i) {
    copied = t.Tmux_("show-buffer 2>/dev/null") == "demo-copy";
    if (!copied) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(copied) << t.Tmux_("show-buffer 2>&1");
}

TEST_F(TuiDemo, SpinnerRestartsAddNoChainAndBulkSendsAllArrive) {
  Tmux t;
  Started(t);
  for (int i = 0; i < 5; ++i) t.Keys("s");
  ASSERT_TRUE(t.WaitFor([](const Lines& s) { return s.size() > kSpin && Number(s[kSpin], "spin") > 0; })) << t.Dump();
  int first = Number(t.Line(kSpin), "spin");
  std::this_thread::sleep_for(2s);
  // A condition that is true at once just refreshes last_, which dates from before the sleep.
  t.WaitFor([](const Lines&) { return true; });
  int grown = Number(t.Line(kSpin), "spin") - first;
  // A frame lasts 71428571 ns, so two seconds bring about 28; the bounds allow six either way.
  // Five chains side by side would give about 140.
  EXPECT_GE(grown, 22) << t.Dump();
  EXPECT_LE(grown, 34) << "five starts, one chain of 14 frames a second" << t.Dump();

  t.Keys("t");
  EXPECT_TRUE(t.WaitLine(kTicks, "ticks 10", 3s)) << t.Dump();
  t.Keys("b");
  EXPECT_TRUE(t.WaitLine(kSent, "sent 1000 recv 1000", 5s)) << t.Dump();
}

TEST_F(TuiDemo, ChildAndReleasedPromptOwnTheTerminalMeanwhile) {
  Tmux t;
  Started(t);
  t.Keys("x");
  ASSERT_TRUE(t.WaitAny("CHILD-RAN")) << t.Dump();
  EXPECT_TRUE(t.WaitModes("0 0 0 1")) << "the child has the main screen: " << t.Modes();
  t.Text("ok");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitLine(kChild, "child exit status 3")) << t.Dump();
  EXPECT_EQ(t.Modes(), "1 1 1 0");
  EXPECT_TRUE(t.Line(kKey) != "key \"o\"" && t.Line(kKey) != "key \"k\"") << "the child's input stayed the child's";

  t.Keys("r");
  // The demo writes a space after the prompt, but the capture trims it, so the match ends at the
  // bracket.
  ASSERT_TRUE(t.WaitFor([](const Lines& s) { return !s.empty() && s.back().starts_with("PROMPT>"); })) << t.Dump();
  t.Text("hello");
  t.Keys("Enter");
  EXPECT_TRUE(t.WaitLine(kReleased, "released hello")) << t.Dump();
  EXPECT_EQ(t.Modes(), "1 1 1 0");

  t.Keys("w");
  EXPECT_TRUE(t.WaitLine(kWait, "wait busy")) << t.Dump();
  t.Keys("a");
  // The limit of one second is shorter than the command's three-second sleep, so the key must be
  // handled while the command is still running.
  EXPECT_TRUE(t.WaitLine(kKey, "key \"a\"", 1s)) << "a blocking command does not hold up the loop";
  EXPECT_TRUE(t.WaitLine(kWait, "wait done", 5s)) << t.Dump();
}

TEST_F(TuiDemo, TextInput) {
  Tmux t;
  Started(t);
  EXPECT_TRUE(t.WaitLine(kInput, "input > type here")) << t.Dump();
  t.Keys("i");
  t.Text("hello");
  t.Keys("Left Left");
  t.Text("X");
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitLine(kValue, "value helXlo")) << t.Dump();

  t.Keys("i End C-u");
  // Of the 25 letters the limit keeps a to t. The field is ten columns wide: nine letters, l to t,
  // and the caret's cell, which is blank and trimmed from the capture.
  t.Text("abcdefghijklmnopqrstuvwxy");
  EXPECT_TRUE(t.WaitLine(kInput, "input > lmnopqrst")) << "the tail and the caret" << t.Dump();
  t.Keys("Home");
  EXPECT_TRUE(t.WaitLine(kInput, "input > abcdefghij")) << t.Dump();
  t.Keys("Enter");
  EXPECT_TRUE(t.WaitLine(kValue, "value abcdefghijklmnopqrst")) << "25 characters keep 20" << t.Dump();

  t.Keys("I i End C-u");
  t.Text("secret");
  EXPECT_TRUE(t.WaitLine(kInput, "input > ••••••")) << t.Dump();
  t.Keys("Escape");
  // ESC and a letter that arrive together are alt with the letter: wait for the escape.
  ASSERT_TRUE(t.WaitLine(kKey, "key \"esc\"")) << t.Dump();
  t.Keys("q");
  EXPECT_TRUE(t.WaitAny("[exit 0]")) << t.Dump();
}

// The colour line with its escapes, as the pane holds it.
std::string ColourLine(Tmux& t) {
  Lines s = t.Screen(true);
  for (const auto& l : s)
    if (lib::TrimSpace(termui::StripAnsi(l)) == "colour colour") return l;
  return {};
}

TEST_F(TuiDemo, ColoursFollowTheProfileAndBoxesLineUp) {
  // #FF4D00 is 255, 77, 0 in full colour. In the 256-colour cube the nearest levels are 5, 1 and
  // 0, and 16 + 36*5 + 6*1 + 0 = 202.
  const std::pair<std::string, std::string> cases[] = {
      {"COLORTERM=truecolor", "38;2;255;77;0"},
      {"", "38;5;202"},
      {"NO_COLOR=1", ""},
  };
  for (const auto& [env, want] : cases) {
    Tmux t;
    Started(t, env);
    std::string line = ColourLine(t);
    ASSERT_FALSE(line.empty()) << env << t.Dump();
    if (want.empty()) {
      EXPECT_EQ(line.find("38;"), std::string::npos) << ::testing::PrintToString(line);
    } else {
      EXPECT_NE(line.find(want), std::string::npos) << env << " " << ::testing::PrintToString(line);
    }
  }
  Tmux t;
  Started(t);
  // The right border of both boxes stands in one column.
  int a = -1, b = -1;
  for (const auto& l : t.Last()) {
    // rfind gives a byte offset, so the text before the bar is measured in columns: the left
    // border and 18 inside make 19. The Japanese word takes nine bytes but six columns, which is
    // what could push its border out of line.
    std::size_t bar = l.rfind("│");
    if (bar == std::string::npos) continue;
    if (l.find("日本語") != std::string::npos) a = termui::Width(l.substr(0, bar));
    if (l.find("abc") != std::string::npos) b = termui::Width(l.substr(0, bar));
  }
  EXPECT_EQ(a, 19) << t.Dump();
  EXPECT_EQ(b, 19) << t.Dump();
}

TEST_F(TuiDemo, SigtermAndAFailingUpdateLeaveTheTerminalRestored) {
  {
    Tmux t;
    Started(t);
    int pid = std::atoi(t.Line(kTitle).c_str() + std::string("tui demo pid ").size());
    // atoi gives 0 for text that is no number, and kill with pid 0 would signal the test's own
    // process group.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(t.WaitAny("[exit 0]")) << "a stop is a quit: the program's own exit runs" << t.Dump();
    EXPECT_TRUE(t.WaitAny("demo bye")) << t.Dump();
    EXPECT_TRUE(t.WaitModes("0 0 0 1")) << t.Modes();
    EXPECT_TRUE(t.WaitAny("stty echo icanon")) << t.Dump();
  }
  {
    Tmux t;
    Started(t);
    // This key makes Update throw. The demo still says goodbye, then returns 1 because the run
    // ended with an error.
    t.Keys("!");
    EXPECT_TRUE(t.WaitAny("[exit 1]")) << t.Dump();
    EXPECT_TRUE(t.WaitAny("demo bye")) << t.Dump();
    EXPECT_TRUE(t.WaitModes("0 0 0 1")) << t.Modes();
    EXPECT_TRUE(t.WaitAny("stty echo icanon")) << t.Dump();
  }
}

}  // namespace
