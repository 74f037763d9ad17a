// The spinner, the download bar, the bar set and the multi-select prompt in a real
// terminal: a tmux pane runs the demo program, the test reads the screen between steps.
// Also: nothing is drawn when standard error is a pipe or the run's switches say so.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/text.h"
#include "lib/testutil.h"

namespace ui {
namespace {

using lib::testing::Repeat;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// The demo with a clean environment, so that markers of the surroundings (a coding
// agent, CI) do not leak into what is tested.
std::string Demo(const std::string& args, const std::string& env = "") {
  return "env -i PATH=/usr/bin:/bin TERM=xterm-256color " + env + " " + UI_TTY_DEMO + " " + args;
}

// One private tmux server on its own socket, with one 100 x 30 pane.
class Tmux {
 public:
  Tmux() {
    char tmpl[] = "/tmp/ui-tty-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/tmux.sock";
  }
  ~Tmux() {
    (void)Shell(Base() + "kill-server 2>/dev/null");
    fs::remove_all(dir_);
  }

  // Runs command in the pane. When it ends, "[exit N]" follows its output and the pane
  // stays: tmux may wipe the screen of a pane whose program has ended.
  void Start(const std::string& command) {
    int st = 0;
    std::string wrapped = command + "; echo \"[exit $?]\"; exec sleep 60";
    Shell(Base() + "new-session -d -s t -x 100 -y 30 " + Quoted(wrapped) + " 2>&1", &st);
    ASSERT_EQ(st, 0);
  }
  // The pane's lines, trailing blank lines dropped.
  std::vector<std::string> Screen() const {
    std::string text = Shell(Base() + "capture-pane -p -t t 2>/dev/null");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    while (!lines.empty() && lib::TrimSpace(lines.back()).empty()) lines.pop_back();
    return lines;
  }
  void Send(const std::string& keys) const { (void)Shell(Base() + "send-keys -t t " + keys); }
  // Waits up to five seconds for the screen to satisfy `ok`; the last screen is kept.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ok) {
    for (int i = 0; i < 250; ++i) {
      last_ = Screen();
      if (ok(last_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool WaitForLine(std::size_t i, const std::string& want) {
    return WaitFor([&](const auto& s) { return s.size() > i && s[i] == want; });
  }
  // Waits for the program to end with status 0; Output() then holds what it left.
  bool WaitForExit() {
    if (!WaitFor([](const auto& s) { return !s.empty() && s.back().starts_with("[exit "); })) return false;
    return last_.back() == "[exit 0]";
  }
  // The screen without the "[exit N]" line.
  std::vector<std::string> Output() const {
    std::vector<std::string> out = last_;
    if (!out.empty() && out.back().starts_with("[exit ")) out.pop_back();
    while (!out.empty() && lib::TrimSpace(out.back()).empty()) out.pop_back();
    return out;
  }
  std::string Dump() const {
    std::string out = "\n--- screen ---\n";
    for (const auto& l : last_) out += l + "\n";
    return out;
  }
  const std::vector<std::string>& Last() const { return last_; }

 private:
  std::string Base() const { return "env -u TMUX TMUX_TMPDIR=" + dir_ + " tmux -S " + sock_ + " -f /dev/null "; }
  static std::string Quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string dir_;
  std::string sock_;
  std::vector<std::string> last_;
};

// A spinner line: eight characters of the pulse, a space and the label.
bool IsSpinnerLine(const std::string& line, const std::string& label) {
  if (!line.ends_with(" " + label)) return false;
  std::u32string chars = lib::DecodeRunes(line.substr(0, line.size() - label.size() - 1));
  if (chars.size() != 8) return false;
  for (char32_t c : chars)
    if (c != U'⠤' && c != U'⠴' && c != U'⠲' && c != U'⠞' && c != U'⢧' && c != U'⡤') return false;
  return true;
}

bool HasBraille(const std::vector<std::string>& screen) {
  for (const auto& l : screen)
    for (char32_t c : lib::DecodeRunes(l))
      if (c >= 0x2800 && c <= 0x28FF) return true;
  return false;
}

class TerminalTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(TerminalTest, SpinnerAnimatesRelabelsAndEndsWithTheCheckMark) {
  Tmux t;
  t.Start(Demo("spinner"));
  ASSERT_TRUE(t.WaitFor([](const auto& s) { return !s.empty() && IsSpinnerLine(s[0], "resolving packages"); })) << t.Dump();
  std::string first = t.Last()[0];
  // It moves: a later screen shows another frame.
  ASSERT_TRUE(t.WaitFor([&](const auto& s) { return !s.empty() && s[0] != first && IsSpinnerLine(s[0], "resolving packages"); }))
      << t.Dump();
  EXPECT_EQ(t.Last().size(), 1u) << t.Dump();

  t.Send("n");
  ASSERT_TRUE(t.WaitFor([](const auto& s) { return !s.empty() && IsSpinnerLine(s[0], "signing in"); })) << t.Dump();
  EXPECT_EQ(t.Last()[0].find("resolving"), std::string::npos);

  t.Send("n");
  ASSERT_TRUE(t.WaitForLine(0, "✔ signed in as ada")) << t.Dump();
  EXPECT_FALSE(HasBraille(t.Last())) << t.Dump();
  EXPECT_EQ(t.Last().size(), 1u) << t.Dump();
  t.Send("n");
  ASSERT_TRUE(t.WaitForExit()) << t.Dump();
  EXPECT_EQ(t.Output(), std::vector<std::string>{"✔ signed in as ada"});
}

TEST_F(TerminalTest, SpinnerUnderReducedMotionShowsOneStillFrame) {
  Tmux t;
  t.Start(Demo("spinner", "TESSARIN_REDUCED_MOTION=1"));
  ASSERT_TRUE(t.WaitForLine(0, "⠴⠲⠤⠞⢧⡤⠤⠴ resolving packages")) << t.Dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.Screen(), std::vector<std::string>{"⠴⠲⠤⠞⢧⡤⠤⠴ resolving packages"});
  t.Send("n");
  t.Send("n");
  ASSERT_TRUE(t.WaitForLine(0, "✔ signed in as ada")) << t.Dump();
  EXPECT_FALSE(HasBraille(t.Last()));
  t.Send("n");
}

TEST_F(TerminalTest, DownloadBarShowsProgressThenCompletionThenClears) {
  Tmux t;
  t.Start(Demo("download"));
  const std::string half = Repeat("█", 12) + Repeat("─", 12) + " ●  50%  1.5 MB / 3.0 MB  runtime.tar.gz";
  ASSERT_TRUE(t.WaitForLine(0, half)) << t.Dump();
  EXPECT_EQ(t.Last().size(), 1u);
  t.Send("n");
  ASSERT_TRUE(t.WaitForLine(0, Repeat("█", 24) + " ✓ 100%  3.0 MB / 3.0 MB  runtime.tar.gz")) << t.Dump();
  t.Send("n");
  ASSERT_TRUE(t.WaitFor([](const auto& s) { return s.empty(); })) << t.Dump();
  t.Send("n");
  ASSERT_TRUE(t.WaitForExit()) << t.Dump();
  EXPECT_EQ(t.Output(), std::vector<std::string>{});
}

std::string BarLine(int i) {
  const char* sizes[] = {"512.0 KB / 1.0 MB", "1.0 MB / 2.0 MB", "1.5 MB / 3.0 MB", "2.0 MB / 4.0 MB",
                         "2.5 MB / 5.0 MB",   "3.0 MB / 6.0 MB", "3.5 MB / 7.0 MB", "4.0 MB / 8.0 MB"};
  return Repeat("█", 12) + Repeat("─", 12) + " ●  50%  " + sizes[i] + "  pkg-" + std::to_string(i);
}

TEST_F(TerminalTest, BarSetKeepsSixBarsBelowTheLogLinesAndVanishesOnClose) {
  Tmux t;
  t.Start(Demo("bars"));
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) want.push_back(BarLine(i));
  want.push_back("+2 queued");
  ASSERT_TRUE(t.WaitFor([&](const auto& s) { return s == want; })) << t.Dump();

  t.Send("n");
  want = {"✔ installed pkg-0", "resolved 8 packages"};
  for (int i = 1; i < 7; ++i) want.push_back(BarLine(i));
  want.push_back("+1 queued");
  ASSERT_TRUE(t.WaitFor([&](const auto& s) { return s == want; })) << t.Dump();

  t.Send("n");
  want = {"✔ installed pkg-0", "resolved 8 packages"};
  ASSERT_TRUE(t.WaitFor([&](const auto& s) { return s == want; })) << t.Dump();
  t.Send("n");
  ASSERT_TRUE(t.WaitForExit()) << t.Dump();
  EXPECT_EQ(t.Output(), want);
}

TEST_F(TerminalTest, NothingIsDrawnWhenTheSwitchesOrTheSurroundingsSaySo) {
  struct Case {
    const char* name;
    std::string args;
    std::string env;
    std::vector<std::string> screen;  // what remains once the demo ended
  };
  const Case cases[] = {
      {"quiet spinner", "spinner --quiet", "", {}},
      {"json spinner", "spinner --format json", "", {}},
      {"ndjson bars", "bars --format ndjson", "", {}},
      {"quiet download", "download --quiet", "", {}},
      // Under an agent the spinner gives way to the UI's own success line.
      {"agent spinner", "spinner", "TESSARIN_AGENT=1", {"ok: signed in as ada"}},
      {"agent bars", "bars", "TESSARIN_AGENT=1", {}},
  };
  for (const auto& c : cases) {
    Tmux t;
    t.Start(Demo(c.args, c.env));
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(150ms);
      EXPECT_FALSE(HasBraille(t.Screen())) << c.name;
      t.Send("n");
    }
    ASSERT_TRUE(t.WaitForExit()) << c.name << t.Dump();
    EXPECT_EQ(t.Output(), c.screen) << c.name << t.Dump();
  }
}

TEST(PipeTest, NothingReachesAPipe) {
  for (const char* mode : {"spinner", "download", "bars"}) {
    char tmpl[] = "/tmp/ui-pipe-test-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    int st = 0;
    // Standard error is a pipe to cat; standard input is no terminal, so no step waits.
    Shell(Demo(mode) + " </dev/null 2>&1 >" + dir + "/out | cat >" + dir + "/err", &st);
    EXPECT_EQ(st, 0) << mode;
    std::ifstream err(dir + "/err"), out(dir + "/out");
    std::string e((std::istreambuf_iterator<char>(err)), {}), o((std::istreambuf_iterator<char>(out)), {});
    EXPECT_EQ(e, "") << mode;
    // The spinner's success still reaches the person as the UI's success line.
    EXPECT_EQ(o, std::string(mode) == "spinner" ? "ok: signed in as ada\n" : "") << mode;
    fs::remove_all(dir);
  }
}

TEST_F(TerminalTest, MultiSelectAnswersAndLeavesNothingOnScreen) {
  Tmux t;
  t.Start(Demo("select"));
  const std::vector<std::string> list = {
      "? Which agents should send telemetry?",
      "  detected are pre-selected · <space> select, <enter> confirm, <a> toggle all, <i> invert",
      "❯◉ Claude Code  detected",
      " ○ Cursor",
      " ○ Codex",
  };
  ASSERT_TRUE(t.WaitFor([&](const auto& s) { return s == list; })) << t.Dump();
  t.Send("j");
  t.Send("Space");
  ASSERT_TRUE(t.WaitFor([](const auto& s) { return s.size() == 5 && s[3] == "❯◉ Cursor"; })) << t.Dump();
  t.Send("Down");
  t.Send("Enter");
  ASSERT_TRUE(t.WaitForExit()) << t.Dump();
  // The list is gone; the answer is printed where it was.
  EXPECT_EQ(t.Output(), std::vector<std::string>{"chosen: claude,cursor ok=1"}) << t.Dump();
}

TEST_F(TerminalTest, MultiSelectCancelledWithEscape) {
  Tmux t;
  t.Start(Demo("select"));
  ASSERT_TRUE(t.WaitFor([](const auto& s) { return s.size() == 5; })) << t.Dump();
  t.Send("a");
  t.Send("Escape");
  ASSERT_TRUE(t.WaitForExit()) << t.Dump();
  EXPECT_EQ(t.Output(), std::vector<std::string>{"chosen:  ok=0"}) << t.Dump();
}

}  // namespace
}  // namespace ui
