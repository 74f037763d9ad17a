/*
 * Checks when and how the spinner, download bar and bar set draw, by comparing the exact bytes,
 * escape sequences included, that reach an in-memory writer. The fixture swaps out process-wide
 * state (terminal checks, environment lookup, theme, clock, current UI) before each test and puts
 * it back afterwards. Bar tests move a fake clock by hand and so run without waiting. Spinner
 * frames arrive in real time, so those tests poll the writer or sleep. Much expected text is built
 * with RenderBar, PulseFrames or Line, and a few literals pin what those helpers return.
 */
#include "ui/progress.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "brand/color.h"
#include "brand/motion.h"
#include "lib/text.h"
#include "theme/apply.h"
#include "theme/theme.h"
#include "ui/global.h"
#include "ui/writer.h"
#include "lib/testutil.h"

namespace ui {
namespace {

using lib::testing::Repeat;

using namespace std::chrono_literals;

// A terminal stand-in: keeps what was written, safe to read while a task writes.
class FakeTerminal final : public lib::Writer {
 public:
  lib::Error Write(std::string_view s) override {
    std::lock_guard lock(mu_);
    buf_.append(s);
    // Counting calls lets a test tell one redraw from several, which the joined text alone would
    // not show.
    ++writes_;
    return {};
  }
  // Returns a copy made under the lock, so the caller can search it while a spinner goes on
  // writing.
  std::string str() const {
    std::lock_guard lock(mu_);
    return buf_;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    buf_.clear();
    writes_ = 0;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
  int writes_ = 0;
};

// Counts occurrences that do not overlap. The part must not be empty: the search would then never
// move forward and the loop never end.
std::size_t Count(std::string_view s, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = s.find(part); at != std::string_view::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// Standard error is a terminal of the given width, the environment is empty, the theme
// is plain (no colour), the clock is under the test's control, and a UI exists.
class ProgressTest : public testing::Test {
 protected:
  void SetUp() override {
    // Everything replaced below is saved first, because TearDown can only restore what was read
    // before the change.
    saved_seams_ = TestSeams();
    saved_theme_ = theme::Current();
    saved_profile_ = theme::CurrentProfile();
    // Both lambdas read the members at call time, so a test may change stderr_tty_ or width_ after
    // SetUp and have it count from the next query.
    TestSeams().is_tty = [this](int fd) { return fd == STDERR_FILENO && stderr_tty_; };
    TestSeams().term_width = [this](int fd) { return fd == STDERR_FILENO ? width_ : 0; };
    Env({});
    theme::SetCurrent(theme::New(theme::MustLookup("tide"), theme::Mode::Dark, false));
    theme::SetProfile(theme::Profile::TrueColor);
    ProgressNow() = [this] { return now_; };
    // SetCurrent hands back the UI that was installed, and TearDown moves it in again.
    saved_ui_ = SetCurrent(std::make_unique<UI>(ui_out_, ui_err_, false, false, false));
  }
  // The clock and seam lambdas hold a pointer to this fixture, so they have to be gone before it
  // is destroyed.
  void TearDown() override {
    SetCurrent(std::move(saved_ui_));
    ProgressNow() = nullptr;
    theme::SetProfile(saved_profile_);
    theme::SetCurrent(saved_theme_);
    // One test switches this process-wide flag on; clearing it here keeps that from reaching the
    // next test, even when an assertion ends the test early.
    theme::SetReducedMotion(false);
    lookup_.reset();
    TestSeams() = saved_seams_;
  }

  void Env(std::map<std::string, std::string> vars) {
    // The old override is destroyed before the new one is built, so two overrides never exist at
    // the same time.
    lookup_.reset();
    // The map is captured by value because the lookup outlives this call. A name missing from it
    // reads as unset, which differs from set but empty.
    lookup_ = std::make_unique<agentenv::ScopedLookup>([vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  }
  // Moves only the time that ProgressNow reports. No real time passes, so it does not stand in for
  // the sleeps in the spinner tests.
  void Advance(std::chrono::milliseconds d) { now_ += d; }

  FakeTerminal term_;
  lib::StringWriter ui_out_, ui_err_;
  bool stderr_tty_ = true;
  int width_ = 80;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;

 private:
  ui::Env saved_seams_;
  theme::Theme saved_theme_;
  theme::Profile saved_profile_ = theme::Profile::Ascii;
  std::shared_ptr<UI> saved_ui_;
  std::unique_ptr<agentenv::ScopedLookup> lookup_;
};

TEST_F(ProgressTest, DrawsOnlyWhenAPersonWatches) {
  struct Case {
    const char* name;
    ProgressSwitches sw;
    std::map<std::string, std::string> env;
    bool tty;
    bool want;
  };
  const Case cases[] = {
      {"text on a terminal", {false, "text"}, {}, true, true},
      {"quiet", {true, "text"}, {}, true, false},
      {"json", {false, "json"}, {}, true, false},
      {"ndjson", {false, "ndjson"}, {}, true, false},
      {"coding agent", {false, "text"}, {{"TESSARIN_AGENT", "1"}}, true, false},
      {"redirected", {false, "text"}, {}, false, false},
  };
  for (const auto& c : cases) {
    // Environment and terminal state are set before the three widgets are built, so each case
    // applies from construction on.
    Env(c.env);
    stderr_tty_ = c.tty;
    EXPECT_EQ(SpinnerEnabled(c.sw), c.want) << c.name;

    // None of the three draws anything when disabled.
    term_.clear();
    // The spinner stays active while the bars draw to the same terminal. In the enabled case their
    // output may interleave, so only its presence is checked.
    Spinner s("resolving", c.sw, term_);
    s.Start();
    DownloadBar d("pkg.tar.gz", c.sw, term_);
    d.Update(5, 10);
    d.Update(10, 10);
    d.Clear();
    BarSet set(c.sw, term_);
    set.Add("a", 10).Begin();
    set.Log("resolved");
    set.Close();
    s.Stop();
    if (!c.want) {
      EXPECT_EQ(term_.str(), "") << c.name;
    } else {
      EXPECT_NE(term_.str(), "") << c.name;
    }
  }
}

// Waits up to two seconds for the terminal to show `part`.
bool WaitFor(const FakeTerminal& t, const std::string& part) {
  for (int i = 0; i < 200; ++i) {
    // The check comes before the sleep, so text that is already there costs no wait.
    if (t.str().find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ProgressTest, SpinnerAnimatesThePulseAndFollowsTheLabel) {
  const auto frames = PulseFrames();
  Spinner s("resolving", {}, term_);
  ASSERT_TRUE(s.enabled);
  // Taken before Start, so the measured time can only be longer than the real delay and the lower
  // bound below holds on a slow machine.
  auto started = std::chrono::steady_clock::now();
  s.Start();
  ASSERT_TRUE(WaitFor(term_, "\r\x1b[K" + frames[0] + " resolving"));
  // The first frame comes one tick after Start.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
  ASSERT_TRUE(WaitFor(term_, "\r\x1b[K" + frames[1] + " resolving"));
  s.UpdateLabel("signing in");
  ASSERT_TRUE(WaitFor(term_, " signing in"));
  s.Stop();
  const std::string out = term_.str();
  EXPECT_TRUE(out.starts_with("\r\x1b[K" + frames[0] + " resolving")) << out;
  // Stop erases the line and adds no newline, leaving the cursor at the start of an empty line.
  EXPECT_TRUE(out.ends_with("signing in\r\x1b[K")) << out;
  // Nothing is drawn after Stop.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(term_.str(), out);
}

TEST_F(ProgressTest, ASpinnerLeftRunningIsStoppedWhenItGoes) {
  {
    // The inner scope ends the spinner's life with no call to Stop, so the erase sequence expected
    // below has to come from its destructor.
    Spinner s("resolving", {}, term_);
    s.Start();
    ASSERT_TRUE(WaitFor(term_, " resolving"));
  }
  const std::string out = term_.str();
  EXPECT_TRUE(out.ends_with("resolving\r\x1b[K")) << out;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(term_.str(), out);
}

TEST_F(ProgressTest, ReducedMotionShowsOneStillFrame) {
  const auto frames = PulseFrames();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool mark;
  };
  const Case cases[] = {
      {"TESSARIN_REDUCED_MOTION=1", {{"TESSARIN_REDUCED_MOTION", "1"}}, false},
      {"CI", {{"CI", "true"}}, false},
      {"ui.motion reduced", {}, true},
  };
  for (const auto& c : cases) {
    Env(c.env);
    // Set on each pass, false included, so that only the last case depends on this flag and the
    // first two on the environment.
    theme::SetReducedMotion(c.mark);
    term_.clear();
    Spinner s("resolving", {}, term_);
    s.Start();
    // Read without waiting: the still frame is written by Start itself, not by a later tick.
    EXPECT_EQ(term_.str(), "\r" + frames[5] + " resolving") << c.name;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(term_.writes(), 1) << c.name;
    // The second Stop must write nothing, as the expected text holds a single erase sequence.
    s.Stop();
    s.Stop();
    EXPECT_EQ(term_.str(), "\r" + frames[5] + " resolving\r\x1b[K") << c.name;
  }
  // The cases above compare against PulseFrames itself; this literal pins what the still frame
  // looks like.
  EXPECT_EQ(frames[5], "⠴⠲⠤⠞⢧⡤⠤⠴");
}

TEST_F(ProgressTest, SuccessPrintsTheCheckMarkOrTheUISuccessLine) {
  {
    Spinner s("signing in", {}, term_);
    s.Start();
    s.Success("signed in as ada");
    // Success follows Start before the first tick is due, so no frame precedes the check mark.
    EXPECT_EQ(term_.str(), "\r\x1b[K✔ signed in as ada\n");
    EXPECT_EQ(ui_out_.str(), "");
  }
  term_.clear();
  {
    // Disabled (standard error redirected): the UI's own success line.
    stderr_tty_ = false;
    Spinner s("signing in", {}, term_);
    s.Start();
    s.Success("signed in as ada");
    EXPECT_EQ(term_.str(), "");
    EXPECT_EQ(ui_out_.str(), "ok: signed in as ada\n");
  }
  ui_out_.clear();
  for (const char* format : {"json", "ndjson"}) {
    // JSON output: nothing at all, on any stream.
    stderr_tty_ = true;
    Spinner s("signing in", {false, format}, term_);
    s.Start();
    s.Success("signed in as ada");
    EXPECT_EQ(term_.str(), "") << format;
    EXPECT_EQ(ui_out_.str(), "") << format;
    EXPECT_EQ(ui_err_.str(), "") << format;
  }
}

TEST_F(ProgressTest, DownloadBarShowsPercentageAndSizes) {
  DownloadBar d("runtime.tar.gz", {}, term_);
  d.Update(1536 * 1024, 3 * 1024 * 1024);
  EXPECT_EQ(term_.str(), "\r\x1b[K" + RenderBar(0.5) + "  50%  1.5 MB / 3.0 MB  runtime.tar.gz");
  // The bar is 24 cells wide: at 0.5, 12 are filled and 12 are not, followed by the dot that marks
  // an unfinished bar.
  EXPECT_EQ(RenderBar(0.5), Repeat("█", 12) + Repeat("─", 12) + " ●");
  term_.clear();
  Advance(60ms);
  // In floating point 0.29 * 100 falls just below 29, so cutting off the fraction would show 28%.
  d.Update(29, 100);
  EXPECT_EQ(term_.str(), "\r\x1b[K" + RenderBar(0.29) + "  29%  29 B / 100 B  runtime.tar.gz");
  term_.clear();
  Advance(60ms);
  d.Update(3 * 1024 * 1024, 3 * 1024 * 1024);
  EXPECT_EQ(term_.str(), "\r\x1b[K" + Repeat("█", 24) + " ✓ 100%  3.0 MB / 3.0 MB  runtime.tar.gz");
  term_.clear();
  d.Clear();
  EXPECT_EQ(term_.str(), "\r\x1b[K");
}

TEST_F(ProgressTest, DownloadBarIsThrottledExceptForTheFinalUpdate) {
  DownloadBar d("f", {}, term_);
  // These calls must not start the throttle either: if they did, the update at 0 ms would be held
  // back and the count below would be 2, not 3.
  d.Update(1, 0);
  d.Update(1, -1);
  EXPECT_EQ(term_.writes(), 0);  // no total, no bar
  // Updates 10 ms apart over 100 ms draw at 0, 50 and 100 ms.
  for (int i = 0; i <= 10; ++i) {
    d.Update(i, 1000);
    Advance(10ms);
  }
  EXPECT_EQ(term_.writes(), 3);
  // The update that reaches the total draws at once.
  d.Update(1000, 1000);
  // The clock stands at 110 ms, only 10 ms after the last draw, so this fourth write is owed to
  // reaching the total alone.
  EXPECT_EQ(term_.writes(), 4);
  EXPECT_NE(term_.str().find("100%"), std::string::npos);
}

TEST_F(ProgressTest, BarSetShowsSixBarsAndCountsTheQueue) {
  struct Case {
    const char* name;
    int running, waiting;
    int bars;
    std::string last;
  };
  // Running rows beyond the sixth count as queued, so eight running give "+2 queued". Waiting rows
  // get no bar even when there is room: two running and three waiting show two bars and "+3
  // queued".
  const Case cases[] = {
      {"eight running", 8, 0, 6, "+2 queued"},
      {"two running, three waiting", 2, 3, 2, "+3 queued"},
      {"three running", 3, 0, 3, ""},
  };
  for (const auto& c : cases) {
    BarSet set({}, term_);
    for (int i = 0; i < c.running; ++i) set.Add("run" + std::to_string(i), 100).Begin();
    for (int i = 0; i < c.waiting; ++i) set.Add("wait" + std::to_string(i), 100);
    auto lines = set.BlockLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.bars + (c.last.empty() ? 0 : 1))) << c.name;
    for (int i = 0; i < c.bars; ++i) EXPECT_TRUE(lines[i].ends_with("run" + std::to_string(i))) << c.name;
    if (!c.last.empty()) {
      EXPECT_EQ(lines.back(), c.last) << c.name;
    }
    // Adding a row draws nothing; the last Begin drew the block as it was then.
    if (c.waiting == 0) {
      EXPECT_EQ(set.Drawn(), static_cast<int>(lines.size())) << c.name;
    }
  }
}

TEST_F(ProgressTest, BarLinesFitTheWidth) {
  BarSet set({}, term_, [this] { return width_; });
  // The references are used after further calls to Add, so adding a row must not move the earlier
  // ones.
  BarRow& sized = set.Add("runtime.tar.gz", 2048);
  BarRow& unsized = set.Add("stream.bin", 0);
  BarRow& long_label = set.Add(std::string("packages/") + Repeat("x", 80), 100);
  sized.Begin();
  unsized.Begin();
  long_label.Begin();
  sized.Update(512, 0);  // an unknown total keeps the known one
  unsized.Update(5000, 0);
  long_label.Update(100, 100);

  EXPECT_EQ(sized.Line(80), RenderBar(0.25) + "  25%  512 B / 2.0 KB  runtime.tar.gz");
  // Without a total there is no percentage, only a dash and the amount so far: 5000 / 1024 is
  // 4.88, shown as 4.9 KB.
  EXPECT_EQ(unsized.Line(80), RenderBar(0) + "   -   4.9 KB  stream.bin");

  // 80 columns: the label is cut with "…" and the line fits.
  std::string line = long_label.Line(80);
  EXPECT_TRUE(line.ends_with("…")) << line;
  // One column stays free. Bar, percentage, sizes and gaps take 26 + 5 + 15 + 2 = 48 columns,
  // which leaves 31 for the label with its "…".
  EXPECT_EQ(lib::RuneCount(line), 79u) << line;
  // 20 columns: the label keeps 10 characters of room and the line overflows.
  std::string narrow = long_label.Line(20);
  EXPECT_TRUE(narrow.ends_with("  packages/…")) << narrow;
  EXPECT_GT(lib::RuneCount(narrow), 20u);
}

TEST_F(ProgressTest, BarSetRedrawsInPlaceWithLogLinesAbove) {
  BarSet set({}, term_);
  BarRow& a = set.Add("a", 100);
  BarRow& b = set.Add("b", 100);
  a.Begin();
  EXPECT_EQ(term_.str(), a.Line(80) + "\n+1 queued\n");
  term_.clear();

  b.Begin();
  // The first block had two lines, so the cursor goes up two, returns to the first column and
  // clears to the end of the screen. The clock has not moved since the previous draw: Begin is not
  // held back by the throttle.
  EXPECT_EQ(term_.str(), "\x1b[2A\r\x1b[J" + a.Line(80) + "\n" + b.Line(80) + "\n");
  term_.clear();

  // Unforced redraws wait 80 ms; the change shows at the next draw.
  Advance(10ms);
  a.Update(50, 100);
  EXPECT_EQ(term_.writes(), 0);
  Advance(80ms);
  // It is now 90 ms since the last draw, so this update draws the whole block and brings a's
  // withheld 50% with it.
  b.Update(10, 100);
  EXPECT_EQ(term_.writes(), 1);
  EXPECT_NE(term_.str().find(" 50%"), std::string::npos);
  term_.clear();

  set.Log("resolved 2 packages\n\n");
  // The log text takes the place of the erased block, which is drawn again beneath it. The extra
  // trailing line feed is dropped.
  EXPECT_EQ(term_.str(), "\x1b[2A\r\x1b[Jresolved 2 packages\n" + a.Line(80) + "\n" + b.Line(80) + "\n");
  term_.clear();

  a.Done("installed a");
  b.Fail("b: checksum mismatch");
  // Each finished row leaves the block for good and its message stays above. The second redraw
  // goes up one line only, because b was the last bar left.
  EXPECT_EQ(term_.str(), "\x1b[2A\r\x1b[J✔ installed a\n" + b.Line(80) + "\n\x1b[1A\r\x1b[J✖ b: checksum mismatch\n");
  EXPECT_EQ(set.Drawn(), 0);
  term_.clear();

  // After Close the block is gone and only the pending lines are printed.
  BarSet other({}, term_);
  other.Add("x", 10).Begin();
  other.Add("y", 10).Begin();
  other.Log("note");
  term_.clear();
  other.Log("last words");
  other.Close();
  EXPECT_TRUE(term_.str().ends_with("\x1b[2A\r\x1b[J")) << term_.str();
  EXPECT_EQ(other.Drawn(), 0);
  // Log and Close together must print the line once, neither losing nor repeating it.
  EXPECT_EQ(Count(term_.str(), "last words"), 1u);
}

TEST_F(ProgressTest, ActiveBarSetSlot) {
  EXPECT_FALSE(BarsEnabled(nullptr));
  EXPECT_EQ(CurrentBars(), nullptr);
  auto set = std::make_shared<BarSet>(ProgressSwitches{}, term_);
  SetActiveBars(set);
  EXPECT_EQ(CurrentBars(), set);
  EXPECT_TRUE(BarsEnabled(CurrentBars().get()));
  // Empties the process-wide slot, which would otherwise keep a set alive that writes to this
  // fixture's terminal.
  SetActiveBars(nullptr);
  EXPECT_EQ(CurrentBars(), nullptr);
}

TEST_F(ProgressTest, ColoursComeFromTheTheme) {
  theme::Theme t = theme::New(theme::MustLookup("tide"), theme::Mode::Dark, true);
  // RenderBar and PulseFrames take no theme argument and follow the current one, so switching it
  // here changes their next result.
  theme::SetCurrent(t);
  auto faint = brand::ParseHex(t.Hex(theme::Token::Faint));
  auto ok = brand::ParseHex(t.Hex(theme::Token::OK));
  ASSERT_TRUE(faint && ok);
  std::string half = RenderBar(0.5);
  EXPECT_NE(half.find(brand::Seq(theme::Profile::TrueColor, *faint) + "─"), std::string::npos);
  std::string full = RenderBar(1);
  EXPECT_NE(full.find(brand::Seq(theme::Profile::TrueColor, *ok) + " ✓"), std::string::npos);

  // The pulse dims toward the mode's background: light mode starts from white.
  EXPECT_TRUE(PulseFrames()[0].starts_with(
      brand::Seq(theme::Profile::TrueColor, brand::Mix(brand::DarkBackground, brand::BrandOrange, 0.35))));
  theme::SetCurrent(theme::New(theme::MustLookup("tide"), theme::Mode::Light, true));
  EXPECT_TRUE(PulseFrames()[0].starts_with(
      brand::Seq(theme::Profile::TrueColor, brand::Mix(brand::LightBackground, brand::BrandOrange, 0.35))));
  // A theme without colour gives bare characters.
  theme::SetCurrent(theme::New(theme::MustLookup("tide"), theme::Mode::Dark, false));
  EXPECT_EQ(RenderBar(0.5).find('\x1b'), std::string::npos);
  EXPECT_EQ(PulseFrames()[0], "⠤⠤⠤⠤⠤⠴⠲⠤");
}

}  // namespace
}  // namespace ui
