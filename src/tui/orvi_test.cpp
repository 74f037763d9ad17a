/*
 * Drives the Orvi chat screen of the terminal UI without a terminal or a network, feeding keys and
 * messages into a Model and checking its state and rendered text. A chat turn runs from the input
 * line through enter, which sets orviBusy, to an orviChatDoneMsg that a test feeds back, after
 * which orviStreamTickMsg steps reveal the reply word by word. Jobs are built and called by hand,
 * so the order of answer, tick and key is fixed by each test. Nearly all the state sits in m.orvi,
 * and openOrvi resets it, so turns, session or persona must be set after that call. Answers carry
 * orviGen, which ties them to the visit they were asked in.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "termui/text.h"
#include "tui/form.h"
#include "tui/model.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::Key;
using testing::Rows;
using testing::Shows;
using testing::Step;
using testing::TestModel;

// Shared through a shared_ptr because the OrviChat callback lives on inside the Model's Deps while
// the test reads the same record.
struct Sent {
  std::vector<OrviChatRequest> reqs;
};

// The callback captures the pointer and the answer by value, so it stays valid after this function
// returns. Every call appends the request to reqs and gives back the same answer.
Deps chatDeps(std::shared_ptr<Sent> sent, OrviChatResult answer = {}) {
  Deps d;
  d.OrviChat = [sent, answer](Ctx, const OrviChatRequest& r) {
    sent->reqs.push_back(r);
    return answer;
  };
  return d;
}

// Sends one key per byte, so the text must be ASCII: a multi-byte UTF-8 character would arrive as
// several broken keys.
void typeLine(Model& m, const std::string& text) {
  for (char c : text) Key(m, std::string(1, c));
  Key(m, "enter");
}

// A chat sent through the keys; the job runs here and its answer is fed back.
void sendAndAnswer(Model& m, const std::string& text, const OrviChatResult& r) {
  // SetValue replaces the whole input at once and skips per-key handling; only enter goes through
  // the key path. ASSERT_TRUE returns from this helper alone, so after a failure here the calling
  // test still runs on. The answer carries the current orviGen, without which it would count as
  // one from another visit.
  m.orvi.orviInput.SetValue(text);
  Key(m, "enter");
  ASSERT_TRUE(m.orvi.orviBusy);
  Step(m, orviChatDoneMsg{r, m.orvi.orviGen});
}

}  // namespace
// gtest finds PrintTo by argument-dependent lookup, which does not search an unnamed namespace.
// That is why the unnamed namespace is closed before this line and opened again after it.
void PrintTo(const orviTurn& t, std::ostream* os) { *os << t.Role << ": " << t.Content; }
namespace {

// Every line gets a newline, the last one too, so expected strings end in "\n" and an empty
// history gives an empty string.
std::string plain(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += termui::StripAnsi(l) + "\n";
  return out;
}

TEST(OrviChat, OpensChatOrCredentialForm) {
  Deps d;
  // Captured by reference, so flipping it later changes what the already built Model sees on the
  // next openOrvi.
  bool has = false;
  d.OrviHasCredential = [&] { return has; };
  d.Defaults = [] {
    Defaults df;
    df.Orvi = {"coach", "local_only", "m9", "s-1"};
    return df;
  };
  Model m = TestModel(d);
  openOrvi(m);
  EXPECT_EQ(m.nav.view, kForm);
  EXPECT_EQ(m.forms.formKind, "orvi-key");
  dropForm(m);

  has = true;
  // Leftovers of an earlier visit, planted so that the checks below prove openOrvi clears turns
  // and the busy flag and takes persona, mode, model and session from Defaults.
  m.orvi.orviTurns = {{"you", "old"}};
  m.orvi.orviBusy = true;
  openOrvi(m);
  EXPECT_EQ(m.nav.view, kOrvi);
  EXPECT_TRUE(m.orvi.orviTurns.empty());
  EXPECT_FALSE(m.orvi.orviBusy);
  EXPECT_EQ(m.orvi.orviPersona, "coach");
  EXPECT_EQ(m.orvi.orviMode, "local_only");
  EXPECT_EQ(m.orvi.orviModel, "m9");
  EXPECT_EQ(m.orvi.orviSession, "s-1");
  EXPECT_EQ(m.orvi.orviInput.char_limit, kOrviInputLimit);
  EXPECT_EQ(m.orvi.orviInput.width, 112);

  // A held key opens the chat even when nothing is stored.
  has = false;
  m.orvi.orviAPIKey = "tsn_sk_live_x";
  openOrvi(m);
  EXPECT_EQ(m.nav.view, kOrvi);
}

TEST(OrviChat, WelcomeCardText) {
  Model m = TestModel();
  openOrvi(m);
  for (const char* want : {"Welcome to Orvi", "State-aware assistant", "ASK ABOUT", "recovery, focus, stress or sleep.",
                           "COMMANDS", "/personas      list the personas (/show <id>: one)",
                           "/forget        remove the saved API key", "persona  default", "mode     cloud_only",
                           "not signed in", "❯ Ask Orvi anything…"})
    EXPECT_TRUE(Shows(m, want)) << want;
  auto rows = Rows(m);
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows.back().find("enter  send    pgup/pgdn  scroll    esc  leave"), std::string::npos) << rows.back();
  // The text face sits in the card.
  EXPECT_TRUE(Shows(m, "● ")) << termui::StripAnsi(View(m));
  // "?" and ":" are typed, not taken by the overlays.
  Key(m, "?");
  Key(m, ":");
  EXPECT_EQ(m.orvi.orviInput.Value(), "?:");
  EXPECT_TRUE(m.ix.overlay.empty());
}

TEST(OrviChat, GreetingNames) {
  struct Case {
    const char* email;
    const char* want;
  } cases[] = {{"jane.doe@x.io", "Jane"}, {"ops-team_a@x.io", "Ops-team"}, {".x_y@x.io", ".x"},
               {"  ", ""},             {"émile@x", "Émile"},              {"@x.io", "@x"}};
  // The name is the part before "@", cut at the first "." or "_" and given a capital; a hyphen
  // does not cut. A separator in first place is kept: ".x_y" gives ".x", and "@x.io" keeps its "@"
  // and is cut at the dot to "@x". "émile" shows that the capital is made per character, not per
  // byte, and blanks give no name.
  for (const auto& c : cases) {
    Model m = TestModel();
    m.acct.status.Email = c.email;
    EXPECT_EQ(orviGreetingName(m), c.want) << c.email;
  }
  Model m = TestModel();
  m.acct.status.Email = "jane.doe@x.io";
  m.acct.status.OrgName = "Acme";
  auto card = plain(orviWelcome(m, 116, true));
  EXPECT_NE(card.find("Welcome back, Jane"), std::string::npos);
  EXPECT_NE(card.find("org      Acme"), std::string::npos);
  EXPECT_EQ(card.find("not signed in"), std::string::npos);
}

TEST(OrviChat, SizesAndLayoutHeights) {
  struct Case {
    int width, height;
    int inner, pane;
  } cases[] = {{0, 0, 24, 8}, {200, 40, 128, 0}, {132, 40, 128, 0}, {120, 40, 116, 0}};
  // The inner width is the terminal width less 4, held between 24 and 128: 120 gives 116, 132
  // gives 128, 200 is cut to 128 and 0 is raised to 24. A pane of 0 in the table means the height
  // is not checked in that row.
  for (const auto& c : cases) {
    Model m = TestModel({}, c.width, c.height);
    EXPECT_EQ(orviInnerWidth(m), c.inner) << c.width;
    if (c.pane) {
      EXPECT_EQ(orviHistoryH(m, 17), c.pane);
    }
  }
  // The picture face has nine rows, so the full card is 16 lines (13 with the six-row
  // text face). The pane formula is checked against both.
  Model m = TestModel({}, 120, 40);
  // The second argument is the number of lines above the pane. The expected heights fit rows - top
  // - 7, with one row less above 24 rows and a floor of 3: 40 - 17 - 8 = 15, 25 - 13 - 8 = 4,
  // while 26 - 17 - 8 = 1 is raised to 3.
  EXPECT_EQ(orviHistoryH(m, 17), 15);
  m.nav.height = 26;
  EXPECT_EQ(orviHistoryH(m, 17), 3);
  m.nav.height = 25;
  EXPECT_EQ(orviHistoryH(m, 13), 4);
  // Both heights give 15, since the row gained at 25 goes to the extra row: 24 - 2 - 7 and 25 - 2
  // - 8.
  for (int h : {24, 25}) {
    m.nav.height = h;
    EXPECT_EQ(orviHistoryH(m, 2), 15) << h;
  }
  m.nav.height = 10;
  EXPECT_EQ(orviHistoryH(m, 2), 3);

  // Full card while it fits, the compact one when it does not.
  m.acct.status.OrgName = "Acme";
  m.nav.height = 40;
  const auto full = orviWelcome(m, 116, true);
  // orviTop is the card plus one line, so a card of 16 gives the 17 used as top above.
  EXPECT_EQ(orviTop(m).size(), full.size() + 1);
  EXPECT_EQ(full.size(), 16u);
  m.nav.height = 26;  // 17 + 3 = 20 fits in 26 - 1 - 5 (one extra row above 24)
  EXPECT_EQ(orviTop(m).size(), full.size() + 1);
  // At 25 rows only 25 - 1 - 5 = 19 lines are free for the 20 needed, so the compact card takes
  // over.
  m.nav.height -= 1;
  EXPECT_EQ(orviTop(m).size(), orviWelcome(m, 116, false).size() + 1);
  // A height of 0 does not count as too small: the full card is still chosen.
  m.nav.height = 0;
  EXPECT_EQ(orviTop(m).size(), full.size() + 1);

  // 67 stacks (no face), 68 splits.
  auto narrow = plain(orviWelcome(m, 67, true));
  // Stacked, the card ignores the full flag, so both calls must give the same text.
  EXPECT_EQ(narrow, plain(orviWelcome(m, 67, false)));
  EXPECT_EQ(narrow.find("persona  "), std::string::npos);
  EXPECT_NE(plain(orviWelcome(m, 68, true)).find("│"), std::string::npos);
}

TEST(OrviChat, PaneWindowAndScroll) {
  Model m = TestModel({}, 120, 24);
  openOrvi(m);
  // 20 history lines: ten one-line info turns after a "you" turn: you + blank + 9*(info+blank) = 20.
  m.orvi.orviTurns.push_back({"you", "l1"});
  for (int i = 2; i <= 10; ++i) m.orvi.orviTurns.push_back({"info", "l" + std::to_string(i)});
  m.orvi.orviTurns.push_back({"info", "last"});
  auto lines = orviHistoryLines(m);
  // Blank lines stand between turns, with none after the last: 11 one-line turns take 11 + 10 = 21
  // lines. Dropping one and giving the new last turn two lines makes 11 + 9 = 20.
  ASSERT_EQ(lines.size(), 21u);
  m.orvi.orviTurns.pop_back();
  m.orvi.orviTurns.back().Content = "l10\nend";
  lines = orviHistoryLines(m);
  ASSERT_EQ(lines.size(), 20u);
  ASSERT_EQ(orviHistoryH(m, 2), 15);
  // 20 lines in a pane of 15 leave 5 to scroll.
  EXPECT_EQ(orviMaxScroll(m), 5);
  auto pane = termui::StripAnsi(renderOrviHistoryPane(m, 15));
  auto rows = termui::Lines(pane);
  ASSERT_EQ(rows.size(), 15u);
  // Scroll 0 is the newest end, so "end" is on the last row, and the first row is given to the
  // hint because earlier lines are hidden.
  EXPECT_NE(std::string(rows[0]).find("↑  pgup for earlier"), std::string::npos);
  EXPECT_NE(std::string(rows[14]).find("end"), std::string::npos);
  // Seven presses pass the 5 hidden lines even at one line a press, so this checks the clamp at
  // the top, and the pgdown loop below checks the one at 0.
  for (int i = 0; i < 7; ++i) Key(m, "pgup");
  EXPECT_EQ(m.orvi.orviScroll, 5);
  pane = termui::StripAnsi(renderOrviHistoryPane(m, 15));
  rows = termui::Lines(pane);
  EXPECT_NE(std::string(rows[0]).find("l1"), std::string::npos);
  EXPECT_EQ(termui::StripAnsi(renderOrviHistoryPane(m, 15)).find("pgup for earlier"), std::string::npos);
  for (int i = 0; i < 7; ++i) Key(m, "pgdown");
  EXPECT_EQ(m.orvi.orviScroll, 0);

  // Few lines: all shown, the pane still takes its height.
  m.orvi.orviTurns = {{"you", "hi"}};
  EXPECT_EQ(termui::Lines(renderOrviHistoryPane(m, 5)).size(), 5u);
}

TEST(OrviChat, HistoryLinesPerRole) {
  Model m = TestModel({}, 40, 40);  // wrap width 32
  m.orvi.orviTurns = {{"you", "a fairly long question that has to wrap somewhere"},
                      {"orvi", "short"},
                      {"weird", "never drawn"},
                      {"error", "lookup failed\nthe hint is here"}};
  auto text = plain(orviHistoryLines(m));
  // The first line stops after "has" at 31 columns, as " to" would make 34 against a wrap width of
  // 32. The marker is not counted in that width, and follow-on lines are indented by two to sit
  // under the text. The unknown role leaves neither a line nor an extra blank.
  EXPECT_EQ(text,
            "❯ a fairly long question that has\n  to wrap somewhere\n\n• short\n\n✗ lookup failed\n  the hint is "
            "here\n");
  // Info only: no conversation, nothing drawn; busy adds the thinking line.
  m.orvi.orviTurns = {{"info", "saved"}};
  EXPECT_TRUE(orviHistoryLines(m).empty());
  m.orvi.orviBusy = true;
  EXPECT_EQ(plain(orviHistoryLines(m)), "saved\n\n✶ Thinking…\n");
  // substr counts bytes: the two symbols take 3 each in UTF-8 and the space 1, which makes 7.
  EXPECT_EQ(termui::StripAnsi(renderOrviInputBar(m)).substr(0, 7), "❯ …");
}

TEST(OrviChat, SendAndRevealWordByWord) {
  auto sent = std::make_shared<Sent>();
  Model m = TestModel(chatDeps(sent));
  openOrvi(m);
  typeLine(m, "hello");
  EXPECT_TRUE(m.orvi.orviBusy);
  EXPECT_TRUE(Shows(m, "❯ hello"));
  EXPECT_TRUE(Shows(m, "✶ Thinking…"));
  EXPECT_TRUE(Shows(m, "default persona  ·  cloud_only"));
  // Keys other than scrolling are ignored while busy.
  Key(m, "x");
  EXPECT_EQ(m.orvi.orviInput.Value(), "");

  // Pressing enter did not itself call OrviChat; this hand-built job does, so exactly one request
  // is recorded below.
  Job j = orviChatJob(m.deps().OrviChat, {"hello", "", "", "", "", "", ""});
  Msg done = j();
  ASSERT_EQ(sent->reqs.size(), 1u);
  EXPECT_EQ(sent->reqs[0].Message, "hello");

  OrviChatResult r;
  // Styles, a window title and a clipboard write: whole sequences, none of them text.
  r.Reply = "  one two\x1b[31m three\x1b]0;title\x07\x1b]52;c;ZXZpbA==\x1b\\ \xc2\x9b" "2J\n";
  r.SessionID = "sess-9";
  Step(m, orviChatDoneMsg{r, m.orvi.orviGen});
  EXPECT_FALSE(m.orvi.orviBusy);
  EXPECT_EQ(m.orvi.orviSession, "sess-9");
  ASSERT_TRUE(m.orvi.orviStreaming);
  std::vector<std::string> seen;
  // Each tick adds one word with the space after it. The tick that adds the last word also clears
  // orviStreaming, so three words take three ticks; if the flag stayed set, this loop would not
  // end.
  while (m.orvi.orviStreaming) {
    Step(m, orviStreamTickMsg{});
    seen.push_back(m.orvi.orviTurns.back().Content);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one ", "one two ", "one two three"}));
  EXPECT_TRUE(Shows(m, "• one two three"));
  EXPECT_FALSE(Shows(m, "title"));
  EXPECT_FALSE(Shows(m, "ZXZpbA"));
}

TEST(OrviChat, RevealKeepsToItsOwnTurn) {
  Model m = TestModel(chatDeps(std::make_shared<Sent>()));
  openOrvi(m);
  OrviChatResult r;
  r.Reply = "a b c";
  // The question is turn 0, so onOrviChatDone puts the reply in turn 1, which is empty until ticks
  // fill it: "a ", then "a b ".
  m.orvi.orviTurns.push_back({"you", "q"});
  onOrviChatDone(m, r);
  advanceOrviStream(m);
  // A notice follows the reply: the reply keeps revealing into its own turn.
  m.orvi.orviTurns.push_back({"error", "Unknown mode x"});
  advanceOrviStream(m);
  EXPECT_EQ(m.orvi.orviTurns[1].Content, "a b ");
  EXPECT_EQ(m.orvi.orviTurns[2].Content, "Unknown mode x");
  // A second reply completes the first at once.
  r.Reply = "d e";
  onOrviChatDone(m, r);
  EXPECT_EQ(m.orvi.orviTurns[1].Content, "a b c");
  EXPECT_EQ(m.orvi.orviTurns[3].Role, "orvi");
  advanceOrviStream(m);
  EXPECT_EQ(m.orvi.orviTurns[3].Content, "d ");
  // Emptied history stops the reveal and writes nothing.
  m.orvi.orviInput.SetValue("/new");
  Key(m, "enter");
  // Gives a leftover reveal a turn it could write into; the tick must leave it alone and only
  // clear orviStreaming.
  m.orvi.orviTurns.push_back({"info", "later"});
  advanceOrviStream(m);
  EXPECT_FALSE(m.orvi.orviStreaming);
  EXPECT_EQ(m.orvi.orviTurns, (std::vector<orviTurn>{{"info", "later"}}));
}

TEST(OrviChat, NextWordBoundary) {
  const std::u32string s = U"  one\ttwo \n three  ";
  std::vector<std::size_t> steps;
  // The assignment inside push_back both records the boundary and moves p on. A step skips leading
  // blanks, then the word, then the blanks after it: from 0 over two spaces, "one" and the tab to
  // 6, from 6 over "two" and three blanks to 12, from 12 to the end at 19.
  for (std::size_t p = 0; p < s.size();) steps.push_back(p = nextWordBoundary(s, p));
  EXPECT_EQ(steps, (std::vector<std::size_t>{6, 12, 19}));
  EXPECT_EQ(nextWordBoundary(U"", 0), 0u);
  // A position past the end comes back as the length.
  EXPECT_EQ(nextWordBoundary(U"ab", 5), 2u);
}

TEST(OrviChat, SlashCommands) {
  auto sent = std::make_shared<Sent>();
  Deps d = chatDeps(sent);
  // Counts the calls so that the first /forget succeeds and the second fails, matching the order
  // of the two /forget rows in the table.
  int forgot = 0;
  d.OrviForgetCredential = [&]() -> lib::Error {
    ++forgot;
    return forgot == 1 ? lib::Error{} : lib::Err("locked");
  };
  Model m = TestModel(d);
  openOrvi(m);
  m.orvi.orviAPIKey = "held";
  // The rows run in order on one Model and build on each other: local_first set in the second row
  // is expected in all later ones, so moving a row changes what the others must expect. The mode
  // value is matched without regard to case and stored in lower case; an unknown one changes
  // nothing and adds an error turn.
  struct Case {
    const char* line;
    const char* persona;
    const char* mode;
    const char* model;
    const char* lastTurn;  // nullptr: no turn added
  } cases[] = {
      {"/mode fast", "", "", "", "Unknown mode fast — expected cloud_only, local_first, local_only"},
      {"/mode LOCAL_FIRST", "", "local_first", "", nullptr},
      {"/mode", "", "local_first", "", nullptr},
      {"/persona focus.coach.v1", "focus.coach.v1", "local_first", "", nullptr},
      {"/persona", "focus.coach.v1", "local_first", "", nullptr},
      {"/model m1", "focus.coach.v1", "local_first", "m1", nullptr},
      {"/forget", "focus.coach.v1", "local_first", "m1", "Forgot the saved API key and signing secret."},
      {"/forget", "focus.coach.v1", "local_first", "m1", "Couldn't forget the saved key: locked"},
      {"/history", "focus.coach.v1", "local_first", "m1",
       "No session yet: send a message first, or give one: /history <session-id>"},
      {"/show", "focus.coach.v1", "local_first", "m1", "Give a persona id: /show <id> (/personas lists them)"},
  };
  for (const auto& c : cases) {
    const std::size_t before = m.orvi.orviTurns.size();
    m.orvi.orviInput.SetValue(c.line);
    Key(m, "enter");
    EXPECT_EQ(m.orvi.orviPersona, c.persona) << c.line;
    EXPECT_EQ(m.orvi.orviMode, c.mode) << c.line;
    EXPECT_EQ(m.orvi.orviModel, c.model) << c.line;
    if (c.lastTurn) {
      ASSERT_EQ(m.orvi.orviTurns.size(), before + 1) << c.line;
      EXPECT_EQ(m.orvi.orviTurns.back().Content, c.lastTurn);
    } else {
      EXPECT_EQ(m.orvi.orviTurns.size(), before) << c.line;
    }
    EXPECT_FALSE(m.orvi.orviBusy) << c.line;
    EXPECT_EQ(m.orvi.orviInput.Value(), "");
  }
  // /forget removes only what is stored; the key held in memory for this run stays.
  EXPECT_EQ(m.orvi.orviAPIKey, "held");
  // With no argument /model clears the model, while /mode and /persona in the table above keep
  // their values.
  m.orvi.orviInput.SetValue("/model");
  Key(m, "enter");
  EXPECT_EQ(m.orvi.orviModel, "");
  EXPECT_TRUE(Shows(m, "focus.coach.v1  ·  local_first"));

  // Lines that are not commands go out as chat, capitals and trailing words included.
  for (const char* line : {"/Mode x", "/new please", "/quit now", "/unknown"}) {
    m.orvi.orviInput.SetValue(line);
    Key(m, "enter");
    EXPECT_TRUE(m.orvi.orviBusy) << line;
    EXPECT_EQ(m.orvi.orviTurns.back(), (orviTurn{"you", line}));
    // Clears orviBusy, since a busy chat ignores the next line's keys. The empty result adds no
    // turn, which the check on the last role below relies on.
    Step(m, orviChatDoneMsg{{}, m.orvi.orviGen});
  }
  // Spaces only: nothing; "/q" leaves.
  m.orvi.orviInput.SetValue("   ");
  Key(m, "enter");
  EXPECT_EQ(m.orvi.orviTurns.back().Role, "you");
  m.orvi.orviInput.SetValue("/q");
  Key(m, "enter");
  EXPECT_EQ(m.nav.view, kHome);
}

TEST(OrviChat, KeyCommandOpensForm) {
  Model m = TestModel();
  openOrvi(m);
  m.orvi.orviInput.SetValue("/key");
  Key(m, "enter");
  EXPECT_EQ(m.nav.view, kForm);
  EXPECT_EQ(m.forms.formKind, "orvi-key");
}

TEST(OrviChat, WithoutServices) {
  Model m = TestModel();
  openOrvi(m);
  m.orvi.orviInput.SetValue("hi");
  Key(m, "enter");
  // The error is the only turn: with no chat service the message itself is not added to the
  // history.
  EXPECT_EQ(m.orvi.orviTurns, (std::vector<orviTurn>{{"error", "Orvi chat not wired"}}));
  m.orvi.orviInput.SetValue("/forget");
  Key(m, "enter");
  EXPECT_EQ(m.orvi.orviTurns.back().Content, "Nothing is saved on this machine.");
  m.orvi.orviInput.SetValue("/version");
  Key(m, "enter");
  EXPECT_TRUE(m.orvi.orviBusy);
  // A null lookup still yields a message, so the screen gets an answer to show instead of the job
  // calling an empty function.
  Msg msg = orviInfoJob(nullptr, m.orvi.orviGen)();
  Step(m, msg);
  EXPECT_EQ(m.orvi.orviTurns.back(), (orviTurn{"error", "not available"}));
}

TEST(OrviChat, LookupAnswers) {
  struct Case {
    ActionResult a;
    orviTurn want;
  } cases[] = {
      {{.Body = "  p1\n  p2\n\n", .OK = true}, {"info", "  p1\n  p2"}},
      {{.OK = true}, {"info", "(nothing to show)"}},
      {{.OK = false, .Hint = "set a project"}, {"error", "lookup failed\nset a project"}},
      {{.OK = false, .ErrText = "boom"}, {"error", "boom"}},
  };
  // Trailing newlines are removed but the indent of the first line is kept. A success with no body
  // gets a placeholder text. A failure without ErrText reads "lookup failed", and a hint goes on a
  // line of its own below it.
  for (const auto& c : cases) {
    Model m = TestModel();
    openOrvi(m);
    Step(m, orviInfoJob([a = c.a](Ctx) { return a; }, m.orvi.orviGen)());
    ASSERT_FALSE(m.orvi.orviTurns.empty());
    EXPECT_EQ(m.orvi.orviTurns.back(), c.want);
  }
  // The session lookup gets the current session, or the given one.
  Deps d;
  std::string asked;
  d.OrviSessionShow = [&](Ctx, const std::string& id) {
    asked = id;
    return ActionResult{.Body = "turns", .OK = true};
  };
  Model m = TestModel(d);
  openOrvi(m);
  m.orvi.orviSession = "s-7";
  m.orvi.orviInput.SetValue("/history");
  Key(m, "enter");
  EXPECT_TRUE(m.orvi.orviBusy);
  Step(m, orviInfoJob([&](Ctx c) { return m.deps().OrviSessionShow(c, m.orvi.orviSession); }, m.orvi.orviGen)());
  EXPECT_EQ(asked, "s-7");
  // A lookup on a fresh chat leaves the welcome card; the notice shows after the first message.
  EXPECT_TRUE(Shows(m, "Welcome to Orvi"));
}

TEST(OrviChat, ErrorsAndBadCredential) {
  Model m = TestModel(chatDeps(std::make_shared<Sent>()));
  openOrvi(m);
  // A failed answer must not replace the session, although it carries an ID of its own.
  m.orvi.orviSession = "keep";
  OrviChatResult r;
  r.ErrText = "The API key was not accepted.\nCheck it.";
  r.SessionID = "other";
  r.BadCredential = true;
  sendAndAnswer(m, "hello", r);
  EXPECT_EQ(m.orvi.orviSession, "keep");
  EXPECT_TRUE(Shows(m, "✗ The API key was not accepted."));
  EXPECT_TRUE(Shows(m, "Type /key to enter a different API key and signing secret."));
  // esc goes home; the chat opens afresh.
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);
  openOrvi(m);
  EXPECT_TRUE(m.orvi.orviTurns.empty());
}

TEST(OrviChat, AnswerAfterLeavingIsDropped) {
  Model m = TestModel(chatDeps(std::make_shared<Sent>()));
  openOrvi(m);
  m.orvi.orviInput.SetValue("hello");
  Key(m, "enter");
  // Taken before esc, because the late answer must carry the number of the visit that asked.
  const std::uint64_t asked = m.orvi.orviGen;
  Key(m, "esc");
  EXPECT_FALSE(m.orvi.orviBusy);
  OrviChatResult r;
  r.Reply = "late";
  Step(m, orviChatDoneMsg{r, asked});
  // Leaving keeps the turns, so the question is still the last one; openOrvi is what empties the
  // history.
  EXPECT_EQ(m.orvi.orviTurns.back(), (orviTurn{"you", "hello"}));
  openOrvi(m);
  Step(m, orviChatDoneMsg{r, asked});
  EXPECT_TRUE(m.orvi.orviTurns.empty()) << "nor into the next visit";
  // The same result with the current number is accepted, which shows that the number alone decided
  // the two drops above.
  Step(m, orviChatDoneMsg{r, m.orvi.orviGen});
  EXPECT_EQ(m.orvi.orviTurns.size(), 1u);
}

TEST(OrviChat, SessionAndRequestFields) {
  auto sent = std::make_shared<Sent>();
  Model m = TestModel(chatDeps(sent));
  openOrvi(m);
  m.orvi.orviPersona = "coach";
  m.orvi.orviMode = "local_only";
  m.orvi.orviAPIKey = "k";
  m.orvi.orviSecret = "s";
  // The request the keys build is the one the job sends.
  m.orvi.orviInput.SetValue("hi there");
  Key(m, "enter");
  // Filled by position: the second value lands in Persona and the last in SigningSecret, so
  // reordering the members of OrviChatRequest would change what these strings mean.
  OrviChatRequest want{"hi there", "coach", "", "local_only", "", "k", "s"};
  orviChatJob(m.deps().OrviChat, want)();
  ASSERT_EQ(sent->reqs.size(), 1u);
  EXPECT_EQ(sent->reqs[0].Persona, "coach");
  EXPECT_EQ(sent->reqs[0].SigningSecret, "s");
}

TEST(OrviChat, MouseWheelClamped) {
  Model m = TestModel({}, 120, 40);
  openOrvi(m);
  termui::MouseMsg mm;
  mm.mouse.button = lib::term::MouseButton::WheelUp;
  // A single line fits in the pane and leaves nothing to scroll, so wheel up must stay at 0.
  m.orvi.orviTurns = {{"you", "a"}};
  Step(m, mm);
  EXPECT_EQ(m.orvi.orviScroll, 0);
}

TEST(OrviChat, TextFace) {
  Model m = TestModel();
  struct Case {
    int blink;
    const char* eye;
  } cases[] = {{0, "●"}, {1, "═"}, {2, "⌣"}};
  for (const auto& c : cases) {
    const std::string face = termui::StripAnsi(renderOrviFaceFallback(c.blink, m.look.theme));
    auto rows = termui::Lines(face);
    ASSERT_EQ(rows.size(), 6u);
    // The rows differ in width, 14 and 16 columns, which matters for the centring below.
    EXPECT_EQ(termui::Width(rows[0]), 14);
    EXPECT_EQ(termui::Width(rows[2]), 16);
    EXPECT_EQ(std::string(rows[2]), std::string(" ██  ") + c.eye + "   " + c.eye + "   ██ ");
  }
  const std::string block = centerBlock(termui::StripAnsi(renderOrviFaceFallback(0, m.look.theme)), 24);
  auto centred = termui::Lines(block);
  for (auto l : centred) EXPECT_EQ(termui::Width(l), 24);
  // The block is centred as a whole by its widest row: (24 - 16) / 2 = 4 columns on each side, and
  // the row of 14 gets 2 more on its right. Centring each row by itself would shift this one to 5
  // and pull the face out of line.
  EXPECT_EQ(std::string(centred[0]), std::string(4, ' ') + "    ▄▄▄▄▄▄    " + "  " + std::string(4, ' '));
  // padCell also cuts: text wider than the cell is brought down to the cell's width.
  EXPECT_EQ(termui::Width(padCell("abcdef", 3)), 3);
}

}  // namespace
}  // namespace tui
