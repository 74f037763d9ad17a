/*
 * Tests the explain operations that hand their results back as data: listing the topics, showing
 * one, and running a topic's example command. The example tests go furthest, since tuiRunExample
 * either refuses a line, holds it back with advice and a screen to go to, or runs the program and
 * captures its output. What it depends on is reached through process-wide hooks (ScreenForCommand,
 * ExecutableLookup, PathLookup). A test swaps in its own function and puts the saved one back, so
 * tests that touch the same hook must not run at the same time in one process.
 */
#include "commands/help/explain_tui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/strutil.h"
#include "proc/proc.h"

namespace helpcmd {
namespace {

using ::testing::HasSubstr;

TEST(StripANSI, RemovesCSISequencesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[1;32mok\x1b[0m", "ok"},
      {"a\x1b[2Kb", "ab"},
      {"open \x1b[12", "open \x1b[12"},   // never closed: kept
      {"\x1b]0;title\x07x", "\x1b]0;title\x07x"},  // not a CSI sequence
      {"", ""},
      {"\x1b", "\x1b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripANSI(in), want);
}

TEST(TuiExplain, FoundAndUnknown) {
  // The padding and capitals are deliberate: the topic is found whatever the case and surrounding
  // spaces.
  ActionResult ok = tuiExplain({}, " HRV ");
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.Title, "Explain");
  ASSERT_FALSE(ok.Doc.blocks.empty());
  EXPECT_TRUE(ok.Doc.blocks.front().As<ui::Heading>());

  ActionResult bad = tuiExplain({}, "Nope");
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.ErrText, "Unknown topic: Nope");
}

TEST(TuiListExplain, TopicsInKeyOrder) {
  auto topics = tuiListExplain();
  // An assertion rather than an expectation, because front(), back() and topics[1] below need a
  // filled list.
  ASSERT_EQ(topics.size(), 9u);
  EXPECT_EQ(topics.front().Key, "consent");
  EXPECT_EQ(topics.back().Key, "zxi");
  const ExplainTopic& hrv = topics[1];
  EXPECT_EQ(hrv.Title, "Heart Rate Variability (HRV)");
  ASSERT_EQ(hrv.Examples.size(), 3u);
  EXPECT_EQ(hrv.Examples[0].Cmd, "tessarin mock start --scenario stress_spike");
  EXPECT_EQ(hrv.Examples[0].Comment, "HRV drops during simulated stress");
  // The body is the heading and the text: no examples, no related line.
  for (const auto& b : hrv.Body.blocks) {
    EXPECT_FALSE(b.As<ui::Examples>());
    EXPECT_FALSE(b.As<ui::Labelled>());
  }
}

TEST(TuiRunExample, RefusesAndHoldsBack) {
  ScreenForCommandFn saved = ScreenForCommand();
  std::string asked;
  ScreenForCommand() = [&asked](std::string_view words) {
    asked = std::string(words);
    return std::string("mock");
  };
  // One line for each way to be refused: another program, no command after the name, blank, and a
  // first word that merely begins with the name.
  for (const char* line : {"ls", "tessarin", "  ", "tessarinx mock"}) {
    ActionResult r = tuiRunExample({}, line);
    EXPECT_FALSE(r.OK) << line;
    EXPECT_EQ(r.Title, "Example") << line;
    EXPECT_EQ(r.ErrText, "Only tessarin commands can run here") << line;
  }

  struct Case {
    const char* line;
    const char* detail;
    const char* go;
  };
  // The hook above answers "mock" to whatever it is asked, so the "update" of the last case must
  // come from somewhere other than the hook.
  const Case cases[] = {
      {"tessarin mock start --scenario workout", "This starts a stream that runs until stopped.", "mock"},
      {"tessarin mock replay --in s.ndjson", "This reads or writes a session file over time.", "mock"},
      {"tessarin local --https", "This starts a server that runs until stopped.", "mock"},
      {"tessarin upgrade --yes", "This contacts the network and can change the installed binary.", "update"},
  };
  for (const auto& c : cases) {
    ActionResult r = tuiRunExample({}, c.line);
    // Holding a command back is not a failure: the result is OK and carries the advice in place of
    // output.
    EXPECT_TRUE(r.OK) << c.line;
    EXPECT_EQ(r.Title, std::string("$ ") + c.line);
    EXPECT_EQ(r.Goto, c.go) << c.line;
    ASSERT_EQ(r.Doc.blocks.size(), 2u);
    const ui::Status* st = r.Doc.blocks[0].As<ui::Status>();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->level, ui::Level::Info);
    EXPECT_EQ(st->state, "Runs until you stop it");
    EXPECT_EQ(st->detail, c.detail);
    const ui::TryList* tl = r.Doc.blocks[1].As<ui::TryList>();
    ASSERT_TRUE(tl);
    ASSERT_EQ(tl->items.size(), 1u);
    EXPECT_EQ(tl->items[0].cmd, c.line);
    EXPECT_EQ(tl->items[0].comment, "in a terminal");
  }
  // Each call of the hook overwrites asked. The upgrade case ran last, yet the words of the case
  // before it are still here, so upgrade never reached the hook.
  EXPECT_EQ(asked, "local --https") << "the screen is looked up from the words after the program's name";
  ScreenForCommand() = saved;
}

// Replaces this program with a shell script for the runs of one test.
class FakeProgram {
 public:
  // Keep one object alive at a time: the directory is named by process id, so a second would share
  // it and the first destructor would delete it for both.
  explicit FakeProgram(const std::string& body) {
    dir_ = std::filesystem::temp_directory_path() / ("explain-tui-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "tessarin").string();
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is run.
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path_.c_str(), 0700);
    saved_exe_ = proc::ExecutableLookup();
    saved_path_ = proc::PathLookup();
    std::string p = path_;
    proc::ExecutableLookup() = [p]() -> lib::Result<std::string> { return p; };
    proc::PathLookup() = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  }
  ~FakeProgram() {
    proc::ExecutableLookup() = saved_exe_;
    proc::PathLookup() = saved_path_;
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  proc::ExecutableFunc saved_exe_;
  proc::LookPathFunc saved_path_;
};

TEST(TuiRunExample, RunsTheProgram) {
  {
    // Prints its arguments in part bold on stdout and three variables on stderr, so one run shows
    // the escape stripping, the argument passing, the environment and the capture of both streams.
    FakeProgram p(R"(printf '\033[1mbold\033[0m %s\n' "$*"; echo "env $NO_COLOR $TESSARIN_NO_TUI $TESSARIN_NO_UPDATE_CHECK" >&2)");
    ::setenv("NO_COLOR", "", 1);
    ActionResult r = tuiRunExample({}, "  tessarin explain hrv  ");
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(r.OK) << r.ErrText;
    EXPECT_EQ(r.Title, "$ tessarin explain hrv");
    // The parent set NO_COLOR to an empty string, but the child sees 1, so the run sets its own
    // value. The final newline is trimmed.
    EXPECT_EQ(r.Body, "bold explain hrv\nenv 1 1 1");
  }
  {
    FakeProgram p("echo oops; exit 3");
    ActionResult r = tuiRunExample({}, "tessarin doctor");
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.ErrText, "The command failed");
    EXPECT_EQ(r.Code, "exit 3");
    EXPECT_EQ(r.Body, "oops");
  }
  {
    // The shell kills itself with a signal and so has no exit status; that is reported as -1.
    FakeProgram p("kill -9 $$");
    ActionResult r = tuiRunExample({}, "tessarin doctor");
    EXPECT_EQ(r.ErrText, "The command failed");
    EXPECT_EQ(r.Code, "exit -1");
  }
  {
    FakeProgram p("true");
    ActionResult r = tuiRunExample({}, "tessarin version");
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Body, "(no output)");
  }
}

TEST(TuiRunExample, StopsAtTheDeadline) {
  // The background sleep inherits the script's output. Ending the shell alone would leave that
  // output open for 30 seconds, which the 5 second bound below would catch.
  FakeProgram p("echo started; sleep 30 & sleep 30");
  RunContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto begin = std::chrono::steady_clock::now();
  ActionResult r = tuiRunExample(ctx, "tessarin mock list-scenarios");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << "the child and its own child end";
  EXPECT_TRUE(r.OK);
  // Being stopped still counts as success and keeps the output so far. The 12s is not measured
  // from this run, whose deadline was 300 ms.
  EXPECT_EQ(r.Body, "started\n\n(stopped after 12s)");
}

TEST(TuiRunExample, MissingProgram) {
  proc::ExecutableFunc saved = proc::ExecutableLookup();
  proc::ExecutableLookup() = []() -> lib::Result<std::string> { return lib::Fail(lib::Err("no /proc")); };
  ActionResult r = tuiRunExample({}, "tessarin version");
  // Put back before the checks, so a failing one cannot leave the broken lookup in place for later
  // tests.
  proc::ExecutableLookup() = saved;
  EXPECT_EQ(r.Title, "Example");
  EXPECT_EQ(r.ErrText, "Could not find this program");
  EXPECT_THAT(r.Body, HasSubstr("no /proc"));
}

TEST(ExplainDeps, FillsTheThreeOperations) {
  ExplainDeps d = explainDeps();
  ASSERT_TRUE(d.ListExplain && d.Explain && d.RunExample);
  EXPECT_EQ(d.ListExplain().size(), 9u);
  EXPECT_EQ(d.Explain({}, "zxi").Title, "Explain");
}

}  // namespace
}  // namespace helpcmd
