/*
 * Tests the check-box prompt at two levels. The model tests feed events straight to
 * MultiSelectModel and read its cursor, ticks and text, with no terminal involved. The PromptOnPty
 * tests run the real MultiSelect on the slave end of a pseudo-terminal while a second thread, at
 * the master end, types keys and collects what is drawn. That thread alone touches screen_ while
 * Ask runs, and Ask joins it before returning, so tests may read screen_ without a lock
 * afterwards.
 */
#include "ui/multiselect.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "lib/style_key.h"

namespace ui {
namespace {

// One entry starts ticked and the others not, so toggling, ticking all and inverting each give a
// different result. Only the first has a note, which covers both forms of an entry's line.
std::vector<AgentChoice> Agents() {
  return {{"claude", "Claude Code", "detected", true}, {"cursor", "Cursor", "", false}, {"codex", "Codex", "", false}};
}

std::vector<bool> Ticks(const MultiSelectModel& m) {
  std::vector<bool> out;
  for (const auto& c : m.Choices()) out.push_back(c.On);
  return out;
}

TEST(MultiSelectModel, KeysMoveTheCursorAndChangeTicks) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    int cursor;
    std::vector<bool> ticks;
  };
  // With three entries the last index is 2, so four moves down still end there. "a" clears only
  // when everything is ticked; with one of three ticked it ticks the rest first.
  const Case cases[] = {
      {"nothing", {}, 0, {true, false, false}},
      {"up stays on the first", {"up", "k"}, 0, {true, false, false}},
      {"down stops on the last", {"down", "j", "down", "j"}, 2, {true, false, false}},
      {"down then up", {"j", "j", "k"}, 1, {true, false, false}},
      {"space flips the current entry", {"j", " "}, 1, {true, true, false}},
      {"space twice", {" ", " "}, 0, {true, false, false}},
      {"a ticks all when one is unticked", {"a"}, 0, {true, true, true}},
      {"a again clears all", {"a", "a"}, 0, {false, false, false}},
      {"i inverts", {"i"}, 0, {false, true, true}},
      {"other keys do nothing", {"x", "left", "tab", "ctrl+a"}, 0, {true, false, false}},
  };
  for (const auto& c : cases) {
    MultiSelectModel m("Which agents?", Agents());
    // Update returns true only to end the loop, so moves, ticks and unknown keys must all return
    // false.
    for (const auto& k : c.keys) EXPECT_FALSE(m.Update(PromptEvent::Key(k))) << c.name << " " << k;
    EXPECT_EQ(m.Cursor(), c.cursor) << c.name;
    EXPECT_EQ(Ticks(m), c.ticks) << c.name;
    EXPECT_FALSE(m.Done()) << c.name;
  }
}

TEST(MultiSelectModel, EnterAnswersAndQuitKeysCancel) {
  struct Case {
    std::string key;
    bool cancelled;
  };
  const Case cases[] = {{"enter", false}, {"q", true}, {"esc", true}, {"ctrl+c", true}};
  for (const auto& c : cases) {
    MultiSelectModel m("Which agents?", Agents());
    EXPECT_TRUE(m.Update(PromptEvent::Key(c.key))) << c.key;
    EXPECT_TRUE(m.Done()) << c.key;
    EXPECT_EQ(m.Cancelled(), c.cancelled) << c.key;
    // The empty view is what erases the list: the loop draws once more after the last key, and
    // that draw clears the old rows and adds nothing.
    EXPECT_EQ(m.View(), "") << c.key;
  }
}

TEST(MultiSelectModel, ViewShowsTitleHintAndEntries) {
  MultiSelectModel m("Which coding agents should send telemetry?", Agents());
  // Without a size the text wraps at 80 and the hint, 87 characters long, would take two lines; a
  // width of 100 leaves 98, enough for one.
  m.Update(PromptEvent::Size(100, 30));
  m.Update(PromptEvent::Key("j"));
  EXPECT_EQ(m.View(),
            "? Which coding agents should send telemetry?\n"
            "  detected are pre-selected · <space> select, <enter> confirm, <a> toggle all, <i> invert\n"
            " ◉ Claude Code  detected\n"
            "❯○ Cursor\n"
            " ○ Codex\n");
  m.Update(PromptEvent::Key("k"));
  EXPECT_NE(m.View().find("❯◉ Claude Code  detected\n"), std::string::npos);
}

TEST(MultiSelectModel, TitleAndHintWrapToTheWidth) {
  const std::string title = "Which of the coding agents found on this machine should send their telemetry to the local receiver?";
  struct Case {
    const char* name;
    int width;  // 0: no window-size event yet
    std::size_t limit;
  };
  // The limit is the width less 2 for the "? " or blank prefix, so 120 gives 118 and 40 gives 38.
  // Widths 0 and 15 give -2 and 13, both below 20, where WrapWords falls back to 80.
  const Case cases[] = {{"before the first size", 0, 80}, {"wide", 120, 118}, {"narrow", 40, 38}, {"too narrow", 15, 80}};
  for (const auto& c : cases) {
    MultiSelectModel m(title, Agents());
    if (c.width > 0) m.Update(PromptEvent::Size(c.width, 30));
    EXPECT_EQ(m.Width(), c.width);
    std::string view = m.View();
    std::vector<std::string> lines;
    for (std::size_t s = 0, nl; (nl = view.find('\n', s)) != std::string::npos; s = nl + 1) lines.push_back(view.substr(s, nl - s));
    auto want_title = WrapWords(title, static_cast<int>(c.limit));
    // The hint follows the title, so there must be more lines than the title needs. A failure
    // stops here, before lines[i] could read past the end.
    ASSERT_GT(lines.size(), want_title.size()) << c.name;
    for (std::size_t i = 0; i < want_title.size(); ++i) {
      EXPECT_EQ(lines[i], (i == 0 ? "? " : "  ") + want_title[i]) << c.name;
      // size() counts bytes, which equals characters here because the title is plain ASCII.
      EXPECT_LE(want_title[i].size(), c.limit) << c.name;
    }
  }
}

TEST(WrapWords, FillsLinesUpToTheLimit) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> want;
  };
  const std::string long_word(30, 'x');
  // Four words of five letters with three blanks make 23, which fits a limit of 23 and breaks at
  // 22. The é row has 19 characters but 29 bytes, so it stays on one line only if characters are
  // counted.
  const Case cases[] = {
      {"aaa bbb ccc", 20, {"aaa bbb ccc"}},
      {"aaaa bbbb cccc dddd eeee", 20, {"aaaa bbbb cccc dddd", "eeee"}},
      {"aaaaa bbbbb ccccc ddddd", 23, {"aaaaa bbbbb ccccc ddddd"}},
      {"aaaaa bbbbb ccccc ddddd", 22, {"aaaaa bbbbb ccccc", "ddddd"}},
      {"ab " + long_word + " cd", 20, {"ab", long_word, "cd"}},
      {"  spaced \t out\nwords ", 20, {"spaced out words"}},
      {"é é é é é é é é é é", 20, {"é é é é é é é é é é"}},
      {"", 20, {}},
      {"   ", 20, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(WrapWords(c.text, c.width), c.want) << c.text;
  // Below 20 the limit is 80.
  std::string words;
  for (int i = 0; i < 20; ++i) words += "word ";
  auto lines = WrapWords(words, 10);
  ASSERT_EQ(lines.size(), 2u);
  // Sixteen words of 4 letters and 15 blanks make 79; a seventeenth would make 84, so the other
  // four go to the second line.
  EXPECT_EQ(lines[0].size(), 79u);
}

// A pseudo-terminal that plays the person: it answers with keys and keeps everything
// the prompt drew.
class PromptOnPty : public testing::Test {
 protected:
  void SetUp() override {
    // The prompt asks the terminal for its size, so the pseudo-terminal needs a real one.
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }

  // Runs the prompt while a person types `keys` once the list shows; returns the answer.
  lib::Result<MultiSelectAnswer> Ask(std::vector<AgentChoice> choices, std::vector<std::string> keys) {
    // Atomic because the test's thread sets it while the person's thread polls it.
    std::atomic<bool> finished{false};
    std::thread person([&] {
      bool typed = false;
      while (!finished) {
        struct pollfd p {master_, POLLIN, 0};
        // The wait ends after 20 ms even without output, so the loop soon notices that the prompt
        // has finished. Reading on also keeps the terminal's buffer from filling up and blocking
        // the prompt's writes.
        if (poll(&p, 1, 20) > 0) {
          char buf[4096];
          ssize_t n = read(master_, buf, sizeof buf);
          if (n > 0) screen_.append(buf, n);
        }
        // Raw mode is on before the first draw, so once the marker shows, keys are read one by
        // one. In normal mode the terminal would hold them back until a line ends.
        if (!typed && screen_.find("❯") != std::string::npos) {
          for (const auto& k : keys) {
            (void)!write(master_, k.data(), k.size());
            // The pause lets the prompt take each key separately; the esc byte, for one, also
            // starts the sequence of an arrow key.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
          }
          typed = true;
        }
      }
    });
    auto answer = MultiSelect("Which agents?", std::move(choices), PromptTerminal{slave_, slave_});
    // Longer than the 20 ms poll, so the person's thread can still collect the final erase and
    // cursor codes before it is told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    finished = true;
    person.join();
    return answer;
  }

  // Raw mode switches off ICANON, the terminal's line-by-line input, so this bit tells whether the
  // old settings are back.
  bool Raw() const {
    struct termios t {};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ICANON) == 0;
  }

  int master_ = -1, slave_ = -1;
  std::string screen_;
};

TEST_F(PromptOnPty, ReturnsTheTickedIDsInListOrder) {
  // down, tick Cursor, down, tick Codex, up, enter.
  auto a = Ask(Agents(), {"\x1b[B", " ", "j", " ", "\x1b[A", "\r"});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->ok);
  // Claude Code was ticked from the start, so two ticks give three IDs.
  EXPECT_EQ(a->ids, (std::vector<std::string>{"claude", "cursor", "codex"}));
  EXPECT_NE(screen_.find("? Which agents?"), std::string::npos);
  EXPECT_NE(screen_.find(" ◉ Claude Code  detected"), std::string::npos);
  // The cursor is hidden while the list shows, the list is erased and the cursor shown
  // again at the end; the terminal is back in its normal mode.
  EXPECT_TRUE(screen_.starts_with("\x1b[?25l"));
  // The last draw clears to the end of the screen and adds an empty view, then Run shows the
  // cursor, so these two codes must close the output.
  EXPECT_TRUE(screen_.ends_with("\x1b[J\x1b[?25h")) << testing::PrintToString(screen_.substr(screen_.size() - 20));
  EXPECT_FALSE(Raw());
}

TEST_F(PromptOnPty, ALabelFromOutsideShowsPlain) {
  // An agent's name as a settings file could hold it: a title, conceal and blink.
  auto a = Ask({{"odd", "Odd\x1b]0;owned\x07\x1b[8m Agent\x1b[5;31m", "detected\x1b[2J", true}}, {"\r"});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_NE(screen_.find("Odd Agent"), std::string::npos) << testing::PrintToString(screen_);
  // None of these is a code the prompt writes itself: its own erase is "\x1b[J", without the 2, so
  // a match can only come from the label or the note.
  for (const char* seq : {"\x1b]", "\x1b[8m", "\x1b[5;31m", "\x1b[2J"}) {
    EXPECT_EQ(screen_.find(seq), std::string::npos) << testing::PrintToString(seq) << testing::PrintToString(screen_);
  }
  EXPECT_EQ(screen_.find(lib::SgrKey()), std::string::npos) << "the styles reach the terminal bare";
}

TEST_F(PromptOnPty, AnswersAndCancellations) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool ok;
    std::vector<std::string> ids;
  };
  // In the first case the space unticks Claude Code, and the answer is empty but ok. A cancel has
  // no IDs either, even after "a" ticked everything, so ok is what tells the two apart.
  const Case cases[] = {
      {"enter with nothing ticked", {" ", "\r"}, true, {}},
      {"esc even with ticks", {"a", "\x1b"}, false, {}},
      {"q", {"q"}, false, {}},
      {"ctrl+c", {"\x03"}, false, {}},
      {"invert", {"i", "\r"}, true, {"cursor", "codex"}},
  };
  for (const auto& c : cases) {
    // The marker left from the case before would make the person type at once, before the new
    // prompt has set raw mode.
    screen_.clear();
    auto a = Ask(Agents(), c.keys);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    EXPECT_EQ(a->ok, c.ok) << c.name;
    EXPECT_EQ(a->ids, c.ids) << c.name;
    EXPECT_FALSE(Raw()) << c.name;
  }
}

TEST_F(PromptOnPty, NoChoicesAsksNothing) {
  // Called directly rather than through Ask: MultiSelect returns before it touches the terminal,
  // so no keys are needed.
  auto a = MultiSelect("Which agents?", {}, PromptTerminal{slave_, slave_});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_TRUE(a->ids.empty());
  struct pollfd p {master_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);  // nothing was drawn
}

// A pipe has no terminal settings, so enabling raw mode fails and Run returns that error before it
// draws anything.
TEST(MultiSelect, FailsWhenTheInputIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto a = MultiSelect("Which agents?", Agents(), PromptTerminal{fds[0], fds[1]});
  EXPECT_FALSE(a);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace ui
