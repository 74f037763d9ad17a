/*
 * Exercises the terminal layer, from plain decoding of byte strings up to real terminal devices.
 * The decoder tests are tables: a row feeds bytes to DecodeKey or DecodeInput and checks the
 * event, the bytes used, and whether the decoder waits when told that more input may come. The
 * device tests open a fresh Pty, act on its slave side, and play the terminal or its user from the
 * master side. Raw mode can be held only once at a time, so these tests keep it in locals that are
 * gone before the next test. Cases that end a process or need another session run in forked
 * children, whose wait status brings the verdict back.
 */
#include "lib/term.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace lib::term {
namespace {

// A pseudo-terminal pair; the slave side is the "terminal" under test.
struct Pty {
  // Both descriptors stay -1 until openpty fills them in, and the destructor closes only those
  // that were filled.
  int master = -1;
  int slave = -1;
  Pty() {
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    // A fatal gtest assertion returns from its function and cannot be used in a constructor, so
    // the failure is only recorded here.
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty failed";
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  // Bytes written to the master arrive on the slave as if they had been typed. A short write
  // counts as a failure. The fatal assertion leaves only this helper, not the test that called it.
  void Send(std::string_view s) const { ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // The settings belong to the terminal, not to the descriptor, so this sees whatever RawMode
  // changed through the slave.
  struct termios Attr() const {
    struct termios t {};
    tcgetattr(slave, &t);
    return t;
  }
};

// All three flags must be off: echo, line-by-line input, and the keys that raise signals. One of
// them left on is enough to make the answer false.
bool IsRaw(const struct termios& t) { return (t.c_lflag & (ECHO | ICANON | ISIG)) == 0; }

// One call takes one key from the front of the input. So "ab" gives "a" with 1 byte used, and the
// rest is left for the next call.
TEST(DecodeKey, NamesKeysAndSequences) {
  struct Case {
    std::string in;
    std::string name;
    // Counted in bytes, not characters: "é" uses 2 and "❯" uses 3.
    std::size_t used;
  };
  // The number after the semicolon is one more than the sum of the modifiers held, with shift 1,
  // alt 2 and ctrl 4: so 2 is shift, 3 is alt and 5 is ctrl. The literal "\x1b" "a" is split
  // because the a would otherwise be read as another digit of the hex escape. An ESC before a
  // whole sequence is a key by itself, with 1 byte used, so that the arrow behind it survives.
  const Case cases[] = {
      {"a", "a", 1},
      {"k", "k", 1},
      {" ", " ", 1},
      {"\r", "enter", 1},
      {"\n", "enter", 1},
      {"\t", "tab", 1},
      {"\x7f", "backspace", 1},
      {"\x03", "ctrl+c", 1},
      {"\x01", "ctrl+a", 1},
      {"\x1a", "ctrl+z", 1},
      {"\x1b[A", "up", 3},
      {"\x1b[B", "down", 3},
      {"\x1b[C", "right", 3},
      {"\x1b[D", "left", 3},
      {"\x1bOA", "up", 3},
      {"\x1bOB", "down", 3},
      {"\x1b[1;5A", "ctrl+up", 6},
      {"\x1b[1;2B", "shift+down", 6},
      {"\x1b[1;3C", "alt+right", 6},
      {"\x1b[H", "home", 3},
      {"\x1b[4~", "end", 4},
      {"\x1b[3~", "delete", 4},
      {"\x1b[5~", "pgup", 4},
      {"\x1b[6~", "pgdown", 4},
      {"\x1b[15~", "f5", 5},
      {"\x1bOP", "f1", 3},
      {"\x1b[Z", "shift+tab", 3},
      {"\x1b[99~", "unknown", 5},
      {"\x1b[?1;2c", "unknown", 7},
      {"\x1b" "a", "alt+a", 2},
      {"\x1b\r", "alt+enter", 2},
      {"é", "é", 2},
      {"❯x", "❯", 3},
      {"\x1b\x1b[A", "esc", 1},
      {"ab", "a", 1},
  };
  for (const auto& c : cases) {
    auto d = DecodeKey(c.in, true);
    // Fatal, because the lines below dereference the result. PrintToString keeps control bytes
    // readable in the failure message.
    ASSERT_TRUE(d) << testing::PrintToString(c.in);
    EXPECT_EQ(d->key.name, c.name) << testing::PrintToString(c.in);
    EXPECT_EQ(d->used, c.used) << testing::PrintToString(c.in);
  }
}

// The same prefix is decoded twice. With more input possible there must be no result; with none to
// come at least one byte must be used, or a caller looping over its buffer would never get past
// it.
TEST(DecodeKey, WaitsForTheRestOfASequenceOnlyWhenMoreMayCome) {
  // The last entry is the first two bytes of a three-byte character (❯ is e2 9d af).
  const std::string partial[] = {"\x1b", "\x1b[", "\x1b[1;5", "\x1bO", "\xe2\x9d"};
  for (const auto& p : partial) {
    EXPECT_FALSE(DecodeKey(p, true)) << testing::PrintToString(p);
    auto d = DecodeKey(p, false);
    ASSERT_TRUE(d) << testing::PrintToString(p);
    EXPECT_GE(d->used, 1u);
  }
  EXPECT_EQ(DecodeKey("\x1b", false)->key.name, "esc");
  // DecodeKey falls back to the escape key here, while DecodeInput names the same two bytes
  // "alt+[" in a later test.
  EXPECT_EQ(DecodeKey("\x1b[", false)->key.name, "esc");
  EXPECT_FALSE(DecodeKey("", false));
}

// Mouse reports count columns and rows from 1 and events from 0, so "10;5" must come out as column
// 9, row 4. A final M is a press and a final m a release; 32 added to the button number marks
// motion.
TEST(DecodeInput, ReadsMouseReportsAndPasteMarks) {
  using K = InputEvent::Kind;
  struct Case {
    std::string in;
    K kind;
    MouseButton button;
    MouseAction action;
    int col, row;
    std::size_t used;
  };
  // The paste rows leave button and action at their defaults, since only kind and length are
  // compared for them. In "\x1b[200~abc" just the 6 bytes of the mark are used, and the pasted
  // text stays in the input.
  const Case cases[] = {
      {"\x1b[<65;10;5M", K::Mouse, MouseButton::WheelDown, MouseAction::Press, 9, 4, 11},
      {"\x1b[<64;1;1M", K::Mouse, MouseButton::WheelUp, MouseAction::Press, 0, 0, 10},
      {"\x1b[<0;3;4M", K::Mouse, MouseButton::Left, MouseAction::Press, 2, 3, 9},
      {"\x1b[<0;3;4m", K::Mouse, MouseButton::Left, MouseAction::Release, 2, 3, 9},
      {"\x1b[<32;7;2M", K::Mouse, MouseButton::Left, MouseAction::Motion, 6, 1, 10},
      {"\x1b[<2;1;1M", K::Mouse, MouseButton::Right, MouseAction::Press, 0, 0, 9},
      {"\x1b[200~abc", K::PasteStart, {}, {}, 0, 0, 6},
      {"\x1b[201~", K::PasteEnd, {}, {}, 0, 0, 6},
  };
  for (const auto& c : cases) {
    auto e = DecodeInput(c.in, true);
    ASSERT_TRUE(e) << testing::PrintToString(c.in);
    EXPECT_EQ(e->kind, c.kind) << testing::PrintToString(c.in);
    EXPECT_EQ(e->used, c.used) << testing::PrintToString(c.in);
    if (c.kind != K::Mouse) continue;
    EXPECT_EQ(e->mouse.button, c.button) << testing::PrintToString(c.in);
    EXPECT_EQ(e->mouse.action, c.action) << testing::PrintToString(c.in);
    EXPECT_EQ(e->mouse.col, c.col);
    EXPECT_EQ(e->mouse.row, c.row);
  }
  // 20 is 16 for ctrl plus 4 for shift; alt would have added 8.
  auto shifted = DecodeInput("\x1b[<20;1;1M", true);  // ctrl and shift held
  ASSERT_TRUE(shifted);
  EXPECT_TRUE(shifted->mouse.ctrl && shifted->mouse.shift && !shifted->mouse.alt);
  // Malformed reports are keys that mean nothing, never mouse events at row -1.
  EXPECT_EQ(DecodeInput("\x1b[<0;0;4M", true)->key.name, "unknown");
  // Only two of the three numbers are there, so no position can be made of them.
  EXPECT_EQ(DecodeInput("\x1b[<0;4M", true)->key.name, "unknown");
}

TEST(DecodeInput, KeysAsDecodeKeyNamesThemAndUnfinishedSequencesAreBounded) {
  // Terminals differ in what they send for one key: home appears here as 1~, 7~ and the ESC O
  // form, and both 08 and 7f are backspace.
  const std::pair<std::string, std::string> keys[] = {
      {"\x1b[Z", "shift+tab"}, {"\x1b[6~", "pgdown"}, {"\x1b[1~", "home"}, {"\x1b[7~", "home"},
      {"\x1b[8~", "end"},      {"\x1bOH", "home"},    {"\x1bOF", "end"},   {"\x1b[F", "end"},
      {"\x08", "backspace"},   {"\x7f", "backspace"}, {" ", " "},          {"\x03", "ctrl+c"},
      {"é", "é"},              {"\x1bx", "alt+x"},
  };
  for (const auto& [in, name] : keys) {
    auto e = DecodeInput(in, true);
    ASSERT_TRUE(e) << testing::PrintToString(in);
    EXPECT_EQ(e->kind, InputEvent::Kind::Key);
    EXPECT_EQ(e->key.name, name) << testing::PrintToString(in);
    // Each input is exactly one key, so nothing may be left over.
    EXPECT_EQ(e->used, in.size());
  }
  // An unfinished sequence waits while more may come, then is one unknown key.
  EXPECT_FALSE(DecodeInput("\x1b[1;5", true));
  // All 5 bytes go into one unknown key. If only the ESC were taken, the "[1;5" behind it would
  // reach the program as typed text.
  auto cut = DecodeInput("\x1b[1;5", false);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->key.name, "unknown");
  EXPECT_EQ(cut->used, 5u);
  // Alt+[ sends these same two bytes, so when nothing follows they are a key and not a broken
  // sequence.
  EXPECT_EQ(DecodeInput("\x1b[", false)->key.name, "alt+[");
  EXPECT_EQ(DecodeInput("\x1b", false)->key.name, "esc");
  EXPECT_FALSE(DecodeInput("\x1b", true));
  // Parameters without end are not waited for past the limit.
  std::string endless = "\x1b[" + std::string(kMaxSequence, '1');
  // The input is two bytes longer than kMaxSequence. The decoder must give up although more may
  // follow, or a stream of digits would block every key after it.
  auto e = DecodeInput(endless, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key.name, "unknown");
  EXPECT_EQ(e->used, endless.size());
}

// The terminal's answers to queries are reports, never keys: whole, split across reads,
// cut off for good, or too long.
TEST(DecodeInput, TakesTheTerminalsAnswersForReports) {
  using K = InputEvent::Kind;
  struct Case {
    const char* name;
    std::string in;
    bool more;                      // more_may_follow
    std::optional<K> kind;          // nullopt: wait for more
    // Not compared in the rows that wait, which put 0 here.
    std::size_t used;
    std::optional<std::string> bg;  // BackgroundOfReport of a report
  };
  // A complete colour without its terminator; the rows add an ending of their own, or none.
  const std::string osc = "\x1b]11;rgb:1e1e/1e1e/2e2e";
  // The colour may end in BEL or in ST (ESC and a backslash), and the terminator counts as used:
  // the BEL row takes 18 bytes and leaves the x. If another sequence starts instead, the report
  // stops just before it and yields no colour. Where the bytes after ESC ] cannot be an answer,
  // only those 2 bytes are taken, as alt+], and the rest is decoded afresh.
  const Case cases[] = {
      {"colour ended by ST", osc + "\x1b\\", true, K::Report, osc.size() + 2, "#1e1e2e"},
      {"colour ended by BEL, a key after it", "\x1b]11;rgb:ff/ff/ff\x07x", true, K::Report, 18, "#ffffff"},
      {"colour ended by the next sequence", osc + "\x1b[?62c", true, K::Report, osc.size(), std::nullopt},
      {"another colour's answer", "\x1b]10;rgb:0/0/0\x07", true, K::Report, 15, std::nullopt},
      {"device attributes", "\x1b[?62;22c", true, K::Report, 9, std::nullopt},
      {"secondary device attributes", "\x1b[>41;380;0c", true, K::Report, 12, std::nullopt},
      {"colour still arriving", osc, true, std::nullopt, 0, std::nullopt},
      {"attributes still arriving", "\x1b[?62;", true, std::nullopt, 0, std::nullopt},
      {"colour cut off for good", osc, false, K::Report, osc.size(), std::nullopt},
      {"attributes cut off for good", "\x1b[?62;", false, K::Report, 6, std::nullopt},
      {"no terminator within the bound", "\x1b]11;" + std::string(kMaxReport, 'a'), true, K::Report, kMaxReport,
       std::nullopt},
      {"alt+] alone", "\x1b]", false, K::Key, 2, std::nullopt},
      {"alt+] and digits", "\x1b]12", false, K::Key, 2, std::nullopt},
      {"alt+] and a letter", "\x1b]x", true, K::Key, 2, std::nullopt},
      {"a control character inside", "\x1b]11;ab\rcd\x07", true, K::Key, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = DecodeInput(c.in, c.more);
    if (!c.kind) {
      EXPECT_FALSE(e) << c.name;
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->kind, *c.kind) << c.name;
    EXPECT_EQ(e->used, c.used) << c.name;
    if (e->kind == K::Key) {
      EXPECT_EQ(e->key.name, "alt+]") << c.name;
    }
    if (e->kind == K::Report) {
      // The report holds the raw bytes, terminator included, exactly as many as were used.
      EXPECT_EQ(e->report, c.in.substr(0, c.used)) << c.name;
      EXPECT_EQ(BackgroundOfReport(e->report), c.bg) << c.name;
    }
  }
}

// What a program may hold longer while it waits for answers: only what no key sends.
TEST(IsReportStart, OnlyTheStartsOfAnswers) {
  // ESC [ alone does not qualify, because arrow keys begin the same way; it takes the ? or > after
  // it. A finished answer is no longer a start, and neither is one that has outgrown the length
  // bound.
  const std::pair<std::string, bool> cases[] = {
      {"\x1b]", true},
      {"\x1b]11", true},
      {"\x1b]11;rgb:1e1e/", true},
      {"\x1b]11;rgb:1e1e/1e1e/2e2e\x1b", true},  // ST may be coming
      {"\x1b[?", true},
      {"\x1b[?62;", true},
      {"\x1b[>41;380", true},
      {"", false},
      {"\x1b", false},  // the escape key
      {"\x1b[", false},
      {"\x1b[1;5", false},  // ctrl+arrow on its way
      {"\x1bO", false},
      {"\x1b]x", false},  // alt+] and x: no report
      {"\x1b]11;ab\r", false},
      {"\x1b[?62c", false},  // finished
      {"\x1b[?" + std::string(kMaxSequence, '1'), false},
      {"\xc3", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IsReportStart(in), want) << ::testing::PrintToString(in);
}

TEST(KeyReader, ReadsKeysFromATerminal) {
  Pty pty;
  // Raw mode has to come first: in line mode the terminal would hold the bytes back until a
  // newline, and none is sent.
  auto raw = RawMode::Enable(pty.slave);
  ASSERT_TRUE(raw) << raw.error().Message();
  KeyReader reader(pty.slave);

  // Three keys arrive in a single write, so the reader has to keep what is left over from one Read
  // to the next.
  pty.Send("j\x1b[Bq");
  const char* want[] = {"j", "down", "q"};
  for (const char* w : want) {
    auto k = reader.Read(std::chrono::milliseconds(1000));
    // Two layers are checked: the outer result fails on an error, the inner one is empty when the
    // time ran out.
    ASSERT_TRUE(k) << k.error().Message();
    ASSERT_TRUE(*k);
    EXPECT_EQ((*k)->name, w);
  }
  // Nothing pending: the timeout ends the wait.
  auto none = reader.Read(std::chrono::milliseconds(20));
  // A timeout is a success without a key, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(KeyReader, ALoneEscapeIsTheEscapeKeyAndASplitSequenceIsJoined) {
  Pty pty;
  auto raw = RawMode::Enable(pty.slave);
  ASSERT_TRUE(raw);
  KeyReader reader(pty.slave);

  // Nothing follows this ESC, so the reader must stop waiting for a sequence by itself and report
  // the key.
  pty.Send("\x1b");
  auto k = reader.Read(std::chrono::milliseconds(1000));
  ASSERT_TRUE(k && *k);
  EXPECT_EQ((*k)->name, "esc");

  // The final byte comes about 5 ms after the first half. A reader that gave up on the sequence
  // sooner would report something other than "up".
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pty.Send("A");
  });
  pty.Send("\x1b[");
  k = reader.Read(std::chrono::milliseconds(1000));
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  later.join();
  ASSERT_TRUE(k && *k);
  EXPECT_EQ((*k)->name, "up");
}

// With the write end closed, the pipe is at end of file from the start. That must be told apart
// from a timeout, or a caller would keep polling an input that can never deliver again.
TEST(KeyReader, ClosedInputIsAnError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  KeyReader reader(fds[0]);
  auto k = reader.Read(std::chrono::milliseconds(1000));
  EXPECT_FALSE(k);
  close(fds[0]);
}

TEST(RawMode, SwitchesTheTerminalAndGivesItBack) {
  Pty pty;
  struct termios before = pty.Attr();
  // Without this starting point, the later check for raw mode would prove nothing.
  ASSERT_FALSE(IsRaw(before));
  {
    auto raw = RawMode::Enable(pty.slave);
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_TRUE(raw->Active());
    struct termios during = pty.Attr();
    EXPECT_TRUE(IsRaw(during));
    // With ICRNL off, the enter key arrives as \r instead of being turned into \n.
    EXPECT_EQ(during.c_iflag & ICRNL, 0u);
    // A second raw mode while one is active is refused.
    Pty other;
    // It is a different terminal and still refused, so the limit holds for the process and not per
    // terminal.
    EXPECT_FALSE(RawMode::Enable(other.slave));

    // The move hands over the duty to restore. The source goes inactive, the terminal stays raw,
    // and the end of the block gives it back through moved.
    RawMode moved = std::move(*raw);
    EXPECT_FALSE(raw->Active());
    EXPECT_TRUE(IsRaw(pty.Attr()));
  }
  struct termios after = pty.Attr();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // Given back, a new raw mode may start.
  auto again = RawMode::Enable(pty.slave);
  EXPECT_TRUE(again);
}

TEST(RawMode, RefusesWhatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto raw = RawMode::Enable(fds[0]);
  ASSERT_FALSE(raw);
  // The exact text is part of what is tested.
  EXPECT_EQ(raw.error().Message(), "raw mode: not a terminal");
  close(fds[0]);
  close(fds[1]);
}

// The terminal comes back even when the process ends without unwinding: by a signal
// or by exit(). The restore sequence is written on the way out.
TEST(RawMode, GivesTheTerminalBackWhenTheProcessEnds) {
  struct Case {
    const char* name;
    int how;  // a signal, or 0 for exit()
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"exit", 0}};
  for (const auto& c : cases) {
    Pty pty;
    struct termios before = pty.Attr();
    // The parent keeps its own copies of both descriptors, so the pty outlives the child and can
    // be examined afterwards.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto raw = RawMode::Enable(pty.slave);
      // _exit skips the exit handlers inherited from the test program; status 3 means that the
      // set-up failed.
      if (!raw) _exit(3);
      raw->SetRestoreSequence("<bye>");
      // The signal has to kill the child. If it were swallowed, the child would go on to exit(0)
      // and the WIFSIGNALED check would fail.
      if (c.how != 0) raise(c.how);
      // std::exit runs exit handlers but does not destroy locals, so the destructor of raw cannot
      // be what restores the terminal.
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.how != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
      EXPECT_EQ(WTERMSIG(status), c.how) << c.name;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << c.name;
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    }
    struct termios after = pty.Attr();
    EXPECT_EQ(after.c_lflag, before.c_lflag) << c.name;
    char buf[64] = {};
    // Without O_NONBLOCK, the read would hang whenever the child wrote nothing.
    fcntl(pty.master, F_SETFL, O_NONBLOCK);
    ssize_t n = read(pty.master, buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "<bye>") << c.name;
  }
}

TEST(GetSize, ReadsTheTerminalSize) {
  Pty pty;
  auto s = GetSize(pty.slave);
  ASSERT_TRUE(s);
  // The 100 columns and 30 rows that the Pty constructor set. A pipe, tried next, has no size to
  // give.
  EXPECT_EQ(*s, (Size{100, 30}));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(GetSize(fds[1]));
  close(fds[0]);
  close(fds[1]);
}

TEST(ParseColorAnswer, ScalesEachChannelToEightBits) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // One to four hex digits per channel are accepted and scaled to the full range: f becomes ff, 8
  // becomes 88 and 8585 becomes 85. Five digits, a missing channel or the rgba form give no
  // colour.
  const Case cases[] = {
      {"rgb:1818/1818/1818", "#181818"},
      {"rgb:ffff/8585/5151", "#ff8551"},
      {"rgb:ff/85/51", "#ff8551"},
      {"rgb:f/8/0", "#ff8800"},
      {"rgb:0000/0000/0000", "#000000"},
      {"rgb:1818/1818", std::nullopt},
      {"rgb:12345/0/0", std::nullopt},
      {"rgb:zz/00/00", std::nullopt},
      {"rgba:ff/ff/ff/ff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseColorAnswer(c.in), c.want) << c.in;
}

// A terminal stand-in on the master side: reads the query and answers it.
void Answer(const Pty& pty, std::string reply) {
  // Collected over several reads, because the request searched for may be split between two of
  // them.
  std::string got;
  char buf[64];
  while (got.find("\x1b[c") == std::string::npos) {
    ssize_t n = read(pty.master, buf, sizeof buf);
    if (n <= 0) return;
    got.append(buf, n);
  }
  // An empty reply keeps the terminal silent, which leaves the query to its timeout.
  if (!reply.empty()) pty.Send(reply);
}

TEST(QueryBackground, ReadsTheAnswerOfTheTerminal) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"osc answer with BEL, then attributes", "\x1b]11;rgb:1818/1818/1818\x07\x1b[?62;c", "#181818"},
      {"osc answer with ST", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?1;2c", "#ffffff"},
      {"attributes only", "\x1b[?1;2c", std::nullopt},
      {"a key typed before the answers", "x\x1b]11;rgb:0/8/f\x07\x1b[?62c", "#0088ff"},
      {"no answer at all", "", std::nullopt},
  };
  for (const auto& c : cases) {
    Pty pty;
    // The answer needs a thread of its own, since QueryBackground blocks this one until it is
    // done.
    std::thread term([&] { Answer(pty, c.reply); });
    auto start = std::chrono::steady_clock::now();
    auto got = QueryBackground(pty.slave, std::chrono::milliseconds(300));
    auto took = std::chrono::steady_clock::now() - start;
    // The thread uses pty and c by reference, so it must end before this round of the loop does.
    term.join();
    EXPECT_EQ(got, c.want) << c.name;
    // The attributes answer ends the wait early.
    if (!c.reply.empty()) {
      // 250 ms is below the 300 ms limit, so passing means that the query did not sit out its full
      // wait.
      EXPECT_LT(took, std::chrono::milliseconds(250)) << c.name;
    }
    EXPECT_FALSE(IsRaw(pty.Attr())) << c.name;
  }
}

// A background job asks nothing: it would be stopped for touching the terminal.
TEST(QueryBackground, ABackgroundJobKeepsTheDefault) {
  Pty pty;
  // The first child leads a session on the pty and its own child is the background job. Status 0
  // means that no colour was returned, 1 that one was, 3 a failed set-up, 4 a job that ended
  // abnormally, and 5 a job that was stopped.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session whose controlling terminal is the pty, with the job in the foreground...
    if (setsid() < 0 || ioctl(pty.slave, TIOCSCTTY, 0) != 0) _exit(3);
    pid_t job = fork();
    if (job < 0) _exit(3);
    if (job == 0) {
      // ...and this process in a group of its own, in the background.
      if (setpgid(0, 0) != 0) _exit(3);
      _exit(QueryBackground(pty.slave, std::chrono::milliseconds(300)) ? 1 : 0);
    }
    int st = 0;
    // WUNTRACED also reports a stopped child; without it, this wait would never return for one.
    waitpid(job, &st, WUNTRACED);
    if (WIFSTOPPED(st)) {  // stopped by SIGTTOU: it touched the terminal
      kill(job, SIGKILL);
      waitpid(job, &st, 0);
      _exit(5);
    }
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing was written to the terminal.
  fcntl(pty.master, F_SETFL, O_NONBLOCK);
  char buf[64];
  // With nothing to read the call gives -1, or 0 at end of file; a positive count would mean
  // output from the job.
  EXPECT_LE(read(pty.master, buf, sizeof buf), 0);
}

TEST(CursorControl, Sequences) {
  EXPECT_EQ(CursorUp(3), "\x1b[3A");
  // Terminals read a count of 0 as 1, so moving by nothing has to produce no sequence at all.
  EXPECT_EQ(CursorUp(0), "");
  EXPECT_EQ(MoveTo(2, 5), "\x1b[2;5H");
}

}  // namespace
}  // namespace lib::term
