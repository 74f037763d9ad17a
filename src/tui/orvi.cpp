// The Orvi chat screen: welcome card or status line, the history pane, the input bar,
// the slash commands, the background chat and lookup calls, and the word-by-word
// reveal of a reply. Everything here runs on the update loop except the two jobs.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lib/plaintext.h"
#include "lib/text.h"
#include "termui/text.h"
#include "tui/form.h"
#include "tui/model.h"
#include "ui/gauge.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

using namespace std::chrono_literals;

// The values /mode accepts, in lower case because the argument is lowered before the comparison.
// The error text in handleOrviCommand and the welcome card spell them out separately, so a new
// mode has to be added there too.
constexpr const char* kOrviModes[] = {"cloud_only", "local_first", "local_only"};
// From this inner width on the welcome card has two columns; below it the card is a single column.
constexpr int kOrviCardSplit = 68;
constexpr int kOrviLeftCol = 24;
constexpr const char* kOrviKeyTip = "Type /key to enter a different API key and signing secret.";

std::string orviTrim(std::string_view s) { return std::string(lib::TrimSpace(s)); }

// The role decides how orviHistoryLines draws the turn: "you", "orvi", "info" or "error". A turn
// with another role is skipped there without a message.
void addTurn(Model& m, std::string role, std::string content) {
  m.orvi.orviTurns.push_back({std::move(role), std::move(content)});
}

// Text from the service, cut to the budget on a character boundary and cleaned by the
// output layer's one cleaner: a whole escape sequence goes (a title, a clipboard
// write), not only its ESC byte. A line break in any form is one line feed and a tab a
// blank, as the chat lays its lines out.
std::string cleanReply(std::string_view s) {
  // If the byte at n continues a character, the cut would split it, so n steps back to the first
  // byte of that character. A three-byte character starting one byte before the budget is dropped
  // whole. When the text fits, n equals its size and nothing is stepped back.
  std::size_t n = std::min(s.size(), kOrviReplyBudget);
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s = s.substr(0, n);
  std::string lines;
  lines.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // In a CR LF pair the CR is skipped and the LF is copied in the next round, while a lone CR
    // becomes an LF: "a\r\nb\rc" gives "a\nb\nc".
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') continue;
      c = '\n';
    }
    lines += c == '\t' ? ' ' : c;
  }
  return lib::PlainText(lines);
}

// Taken off the free rows by both the history height and the check whether the full welcome card
// fits, so the two agree on tall terminals.
int extraRow(const Model& m) { return m.nav.height > 24 ? 1 : 0; }

// Asks for one step of the reveal. advanceOrviStream asks again while words remain, so the reveal
// ends simply by not asking.
Cmd streamTick() {
  return termui::Tick(45ms, [](std::chrono::system_clock::time_point) { return Msg(orviStreamTickMsg{}); });
}

// The reveal's turn once it is done or dropped: the whole reply, if the turn is still
// the reply's.
void finishStream(Model& m) {
  auto& o = m.orvi;
  // The reveal holds an index, not a reference, since the history may grow or be cleared
  // meanwhile. Range and role are both checked so that the text cannot land in a turn of another
  // kind.
  if (o.orviStreamTurn >= 0 && o.orviStreamTurn < static_cast<int>(o.orviTurns.size()) &&
      o.orviTurns[o.orviStreamTurn].Role == "orvi") {
    std::string full;
    for (char32_t c : o.orviStreamFull) lib::AppendRune(full, c);
    o.orviTurns[o.orviStreamTurn].Content = std::move(full);
  }
  o.orviStreaming = false;
  o.orviStreamFull.clear();
  o.orviStreamShown = 0;
  o.orviStreamTurn = -1;
}

// Ends the reveal without touching the turn's text, unlike finishStream. It is for the cases where
// the turn is gone or is no longer the reply's.
void dropStream(Model& m) {
  m.orvi.orviStreaming = false;
  m.orvi.orviStreamFull.clear();
  m.orvi.orviStreamShown = 0;
  m.orvi.orviStreamTurn = -1;
}

// The reveal must go together with the turns, because its index would point into a list that is
// now empty. A tick that arrives with no reveal running does nothing.
void clearHistory(Model& m) {
  m.orvi.orviTurns.clear();
  m.orvi.orviScroll = 0;
  dropStream(m);
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  for (auto l : termui::Lines(s)) out.emplace_back(l);
  return out;
}

// Without colour, or when the theme lacks the token, this is a plain style, so callers can go on
// adding widths to it either way.
termui::Style strongStyle(const Theme& t) {
  termui::Style s;
  if (t.Color && t.Tokens.Has(theme::Token::Strong)) s.Foreground(t.Tokens.Hex(theme::Token::Strong));
  return s;
}

}  // namespace

// ---- Sizes ------------------------------------------------------------------------------------

int orviInnerWidth(const Model& m) { return std::max(24, std::min(m.nav.width, 132) - 4); }

// Rows left for the history after the top block and seven fixed rows. With a height of 40 and the
// two-line status top it is 40 - 1 - 2 - 7 = 30. It does not go below 3, and before the window
// size is known it is 8.
int orviHistoryH(const Model& m, int top_lines) {
  if (m.nav.height <= 0) return 8;
  return std::max(3, m.nav.height - extraRow(m) - top_lines - 7);
}

// Decides the layout: while this is false and no call runs, orviTop draws the welcome card and
// orviHistoryLines returns nothing.
bool orviHasConversation(const Model& m) {
  for (const auto& t : m.orvi.orviTurns)
    if (t.Role == "you" || t.Role == "orvi" || t.Role == "error") return true;
  return false;
}

// ---- Opening ------------------------------------------------------------------------------------

Cmd openOrvi(Model& m) {
  const Deps& d = m.deps();
  // The key form comes first only if no key was typed in this run and the hook reports that none
  // is stored. Without the hook the screen opens, and a refused key shows up later as
  // BadCredential.
  if (m.orvi.orviAPIKey.empty() && d.OrviHasCredential && !d.OrviHasCredential()) {
    openOrviKeyForm(m, "");
    return {};
  }
  m.nav.view = kOrvi;
  OrviOpts o;
  if (d.Defaults) o = d.Defaults().Orvi;
  m.orvi.orviPersona = o.Persona;
  m.orvi.orviMode = o.Mode;
  m.orvi.orviModel = o.Model;
  m.orvi.orviSession = o.Session;
  m.orvi.orviBusy = false;
  // Jobs carry the number they were started with, so an answer from an earlier visit can be told
  // from one that belongs to this screen.
  ++m.orvi.orviGen;
  clearHistory(m);
  m.anim.orviBlinkPhase = 0;
  m.anim.orviBlink = 0;
  const Theme& t = m.look.theme;
  termui::TextInput in;
  in.placeholder = "Ask Orvi anything…";
  in.placeholder_style = t.Dim;
  in.char_limit = kOrviInputLimit;
  in.prompt = "❯ ";
  in.prompt_style = t.Accent;
  in.text_style = strongStyle(t);
  in.cursor_style = t.Accent;
  in.width = orviInnerWidth(m) - 4;
  m.orvi.orviInput = std::move(in);
  // Focus goes to the stored input, because the local one has been moved from.
  return m.orvi.orviInput.Focus();
}

// ---- The view -----------------------------------------------------------------------------------

std::string viewOrvi(const Model& m) {
  // The top is built first, since its line count sets the height of the history pane.
  // orviMaxScroll does the same sum, which keeps the scroll limit in line with what is drawn.
  std::vector<std::string> top = orviTop(m);
  std::string out = pageHeader(m, "Orvi", "");
  for (const auto& l : top) out += "\n" + l;
  out += "\n" + renderOrviHistoryPane(m, orviHistoryH(m, static_cast<int>(top.size())));
  out += "\n\n" + renderOrviInputBar(m);
  out += "\n" + keysLine("enter  send  ·  pgup/pgdn  scroll  ·  esc  leave");
  return out;
}

std::vector<std::string> orviTop(const Model& m) {
  if (orviHasConversation(m) || m.orvi.orviBusy) return {orviStatusLine(m), ""};
  const int w = orviInnerWidth(m);
  std::vector<std::string> card = orviWelcome(m, w, true);
  card.emplace_back();
  // The full card has to leave room for the history's minimum of 3 rows. At a height of 30 there
  // are 30 - 1 - 5 = 24 rows to share, so a card of 22 lines needs 25 and is built again without
  // the face.
  if (m.nav.height > 0 && static_cast<int>(card.size()) + 3 > m.nav.height - extraRow(m) - 5) {
    card = orviWelcome(m, w, false);
    card.emplace_back();
  }
  return card;
}

std::string orviStatusLine(const Model& m) {
  const ui::Painter& p = m.look.theme.Paint;
  const auto& o = m.orvi;
  std::string sep = p.Faint("  ·  ");
  // A blank persona or mode is shown by the name of its default; the stored value stays blank and
  // is sent that way.
  std::string out = orviTrim(o.orviPersona).empty() ? p.Paint(theme::Token::Strong, true, "default persona")
                                                     : p.Paint(theme::Token::Strong, true, o.orviPersona);
  out += sep + p.Muted(orviTrim(o.orviMode).empty() ? std::string("cloud_only") : o.orviMode);
  if (!o.orviModel.empty()) out += sep + p.Muted(o.orviModel);
  return out;
}

std::string orviGreetingName(const Model& m) {
  std::string s = orviTrim(m.acct.status.Email);
  if (s.empty()) return "";
  if (auto at = s.find('@'); at != std::string::npos && at > 0) s.resize(at);
  // Separators are tried in this order and the first one found ends the search: "sam_lee.x" is cut
  // at the dot and greets "Sam_lee". One at the very start is passed over, as cutting there would
  // leave no name.
  for (char sep : {'.', '_', '-'}) {
    if (auto at = s.find(sep); at != std::string::npos && at > 0) {
      s.resize(at);
      break;
    }
  }
  std::u32string r = lib::DecodeRunes(s);
  if (r.empty()) return s;
  std::string out;
  // The first character is raised as a whole code point, so an initial outside ASCII is not broken
  // up.
  lib::AppendRune(out, lib::ToUpperRune(r[0]));
  for (std::size_t i = 1; i < r.size(); ++i) lib::AppendRune(out, r[i]);
  return out;
}

std::vector<std::string> orviWelcome(const Model& m, int inner_width, bool full) {
  const ui::Painter& p = m.look.theme.Paint;
  const auto& o = m.orvi;
  std::vector<std::string> left;
  std::string name = orviGreetingName(m);
  left.push_back(p.Paint(theme::Token::Strong, true, name.empty() ? "Welcome to Orvi" : "Welcome back, " + name));
  left.push_back(p.Muted("State-aware assistant"));
  left.emplace_back();
  // Marks the end of the greeting, the subtitle and the blank after them. The narrow layout keeps
  // just these lines of the left column.
  const std::size_t head = left.size();
  if (full) {
    for (auto& l : splitLines(centerBlock(renderOrviFace(m.anim.orviBlink, m.look.theme), kOrviLeftCol)))
      left.push_back(std::move(l));
    left.emplace_back();
  }
  auto value = [&](const std::string& v, const char* fallback) {
    return p.Text(orviTrim(v).empty() ? std::string(fallback) : v);
  };
  left.push_back(p.Muted("persona  ") + value(o.orviPersona, "default"));
  left.push_back(p.Muted("mode     ") + value(o.orviMode, "cloud_only"));
  if (!o.orviModel.empty()) left.push_back(p.Muted("model    ") + p.Text(o.orviModel));
  if (!m.acct.status.OrgName.empty())
    left.push_back(p.Muted("org      ") + p.Text(m.acct.status.OrgName));
  else if (!m.acct.status.LoggedIn)
    left.push_back(p.Faint("not signed in"));

  static constexpr std::pair<const char*, const char*> kRows[] = {
      {"/personas", "list the personas (/show <id>: one)"},
      {"/persona <id>", "switch the coaching voice"},
      {"/mode <m>", "cloud_only, local_first or local_only"},
      {"/model <id>", "pin a model (bare /model resets)"},
      {"/new", "start a fresh session (/history: this one)"},
      {"/version", "show the Orvi install"},
      {"/key", "use a different API key"},
      {"/forget", "remove the saved API key"},
  };
  int a = 0;
  for (const auto& r : kRows) a = std::max(a, termui::Width(r.first));
  // The name column is as wide as the longest command, "/persona <id>" with 13 cells. An inner
  // width of 100 then leaves 100 - 13 - 33 = 54 cells for the description, and a narrow one gets
  // at least 8. Longer descriptions are truncated.
  const int desc = std::max(8, inner_width - a - 33);
  std::vector<std::string> right;
  right.push_back(p.Label("Ask about"));
  right.push_back(p.Text("recovery, focus, stress or sleep."));
  right.emplace_back();
  right.push_back(p.Label("Commands"));
  for (const auto& r : kRows)
    right.push_back("  " + p.Paint(theme::Token::Key, false, ui::Pad(r.first, a)) + "  " +
                    p.Muted(ui::Truncate(r.second, desc)));

  // Too narrow for two columns: the face, persona, mode, model and account lines are left out, and
  // the commands follow the greeting directly.
  if (inner_width >= kOrviCardSplit) return ui::SplitPane(left, right, kOrviLeftCol, p);
  std::vector<std::string> out(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(head));
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

std::string padCell(const std::string& text, int width) {
  // A width of zero or less is raised to 1, so the style is not given an empty or negative cell.
  int w = std::max(1, width);
  return termui::Style().Width(w).MaxWidth(w).Render(text);
}

std::string centerBlock(const std::string& text, int width) {
  std::vector<std::string> lines = splitLines(text);
  // The block is moved as a whole by its widest line, since centring each line alone would shift
  // the rows of a drawing against each other.
  int d = 0;
  for (const auto& l : lines) d = std::max(d, termui::Width(l));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    if (d < width) {
      // With width 24 and a widest line of 15 there are 4 blanks before and 5 after; the odd one
      // goes to the right. A line of 11 cells gets 4 more behind it, so each line ends up 24 wide.
      int before = (width - d) / 2;
      int lw = termui::Width(lines[i]);
      out += std::string(before, ' ') + lines[i] + std::string(d - lw, ' ') +
             std::string(width - d - before, ' ');
    } else {
      out += padCell(lines[i], width);
    }
  }
  return out;
}

// ---- History ------------------------------------------------------------------------------------

std::vector<std::string> orviHistoryLines(const Model& m) {
  // Builds the whole history as screen lines, not just the visible part. The pane and
  // orviMaxScroll both count these lines, so wrapping has to happen here and not later.
  std::vector<std::string> out;
  if (!orviHasConversation(m) && !m.orvi.orviBusy) return out;
  const Theme& t = m.look.theme;
  // Two of the four cells hold the prefix each wrapped line gets, the mark or two blanks.
  const int wrap = orviInnerWidth(m) - 4;
  auto wrapped = [&](const std::string& s) { return splitLines(wrapText(s, wrap)); };
  for (const auto& turn : m.orvi.orviTurns) {
    if (turn.Role == "you" || turn.Role == "orvi") {
      auto lines = wrapped(turn.Content);
      // A reply starts as an empty turn when its reveal begins. It still needs one line, or its
      // bullet would have nothing to stand on.
      if (lines.empty()) lines.emplace_back();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
          out.push_back("  " + lines[i]);
        else
          out.push_back((turn.Role == "you" ? t.Accent.Render("❯ ") : std::string("• ")) + lines[i]);
      }
    } else if (turn.Role == "info") {
      // Not wrapped, so a lookup's own line layout stays as it came.
      for (auto& l : splitLines(turn.Content)) out.push_back(std::move(l));
    } else if (turn.Role == "error") {
      auto lines = splitLines(turn.Content);
      if (lines.empty()) lines.emplace_back();
      // The first line is the message, marked and in the error style. What follows, such as the
      // hint orviInfoJob adds after a line feed, is wrapped, indented and dimmed.
      out.push_back(t.Err.Render("✗ " + lines[0]));
      for (std::size_t i = 1; i < lines.size(); ++i)
        for (const auto& piece : wrapped(lines[i])) out.push_back("  " + t.Dim.Render(piece));
    } else {
      continue;
    }
    out.emplace_back();
  }
  // Each turn leaves a blank line behind it. The blank separates the last turn from the
  // "Thinking…" line, and without that line it is removed, so that the newest text sits at the
  // bottom.
  if (m.orvi.orviBusy)
    out.push_back(t.Accent.Render("✶") + " " + t.Dim.Render("Thinking…"));
  else if (!out.empty() && out.back().empty())
    out.pop_back();
  return out;
}

std::string renderOrviHistoryPane(const Model& m, int height) {
  const int h = std::max(1, height);
  std::vector<std::string> lines = orviHistoryLines(m);
  const int n = static_cast<int>(lines.size());
  std::vector<std::string> shown;
  if (n <= h) {
    shown = std::move(lines);
  } else {
    int off = std::clamp(m.orvi.orviScroll, 0, n - h);
    int end = n - off;
    int start = end - h;
    shown.assign(lines.begin() + start, lines.begin() + end);
    // The hint replaces the top visible line and is not added above it, so the pane keeps its
    // height.
    if (start > 0) shown[0] = m.look.theme.Dim.Render("↑  pgup for earlier");
  }
  std::string text;
  for (std::size_t i = 0; i < shown.size(); ++i) text += (i ? "\n" : "") + shown[i];
  return termui::Style().Width(orviInnerWidth(m)).Height(h).Render(text);
}

std::string renderOrviInputBar(const Model& m) {
  const Theme& t = m.look.theme;
  std::string inner;
  if (m.orvi.orviBusy) {
    inner = t.Accent.Render("❯ ") + t.Dim.Render("…");
  } else {
    // The model is const here, so a copy gets the current width; the one set in openOrvi may be
    // out of date after a resize.
    termui::TextInput in = m.orvi.orviInput;
    in.width = orviInnerWidth(m) - 4;
    inner = in.View();
  }
  return strongStyle(t).Width(orviInnerWidth(m)).Render(inner);
}

int orviMaxScroll(const Model& m) {
  int n = static_cast<int>(orviHistoryLines(m).size());
  return std::max(0, n - orviHistoryH(m, static_cast<int>(orviTop(m).size())));
}

// ---- Keys ---------------------------------------------------------------------------------------

Cmd handleOrviKeys(Model& m, const termui::KeyMsg& key) {
  const std::string& k = key.name;
  auto& o = m.orvi;
  // Quitting and leaving are checked before the busy test, so they work while a call is running.
  if (k == "ctrl+c") {
    stopAll(m);
    return termui::Quit();
  }
  if (k == "esc") {
    leaveOrvi(m);
    return {};
  }
  const bool busy = o.orviBusy;
  // The arrows scroll only while a call runs and the input is replaced by dots. Otherwise they go
  // to the input field like other keys.
  if (k == "pgup" || (busy && k == "up")) {
    o.orviScroll = std::min(o.orviScroll + 1, orviMaxScroll(m));
    return {};
  }
  if (k == "pgdown" || (busy && k == "down")) {
    if (o.orviScroll > 0) --o.orviScroll;
    return {};
  }
  // Keys that are not handled above are dropped during a call, which also prevents a second
  // request from starting before the first has answered.
  if (busy) return {};
  if (k != "enter") return o.orviInput.Update(key);

  const std::string text = orviTrim(o.orviInput.Value());
  // The text is copied out before the reset. From here on the line is gone from the input, also
  // when it is refused below.
  o.orviInput.Reset();
  if (text.empty()) return {};
  if (text == "/quit" || text == "/exit" || text == "/q") {
    leaveOrvi(m);
    return {};
  }
  if (text == "/new") {
    // Without a session id the next message goes out with a blank one. Persona, mode and model are
    // kept.
    o.orviSession.clear();
    clearHistory(m);
    return {};
  }
  std::vector<std::string> words;
  for (auto w : lib::Fields(text)) words.emplace_back(w);
  if (!words.empty() && words[0].starts_with("/")) {
    Cmd cmd;
    // A word with a slash that is no known command returns false here and goes on to be sent as an
    // ordinary message.
    if (handleOrviCommand(m, words, cmd)) return cmd;
  }
  if (!m.deps().OrviChat) {
    addTurn(m, "error", "Orvi chat not wired");
    return {};
  }
  o.orviScroll = 0;
  addTurn(m, "you", text);
  o.orviBusy = true;
  // The request is filled on the update loop with all the job needs, so the job has no reason to
  // read the model from its own thread.
  OrviChatRequest req{text, o.orviPersona, o.orviSession, o.orviMode, o.orviModel, o.orviAPIKey, o.orviSecret};
  return termui::Batch(m.look.spin.Tick(), runOrviChat(m, std::move(req)));
}

// Returns true when the first word is a command, even if it was refused with an error turn. Only
// the lookups set cmd; the others take effect at once. Words after the second are ignored.
bool handleOrviCommand(Model& m, const std::vector<std::string>& words, Cmd& cmd) {
  auto& o = m.orvi;
  const Deps& d = m.deps();
  const std::string& w = words[0];
  const std::string arg = words.size() > 1 ? words[1] : std::string();
  auto lookup = [&](std::function<ActionResult(Ctx)> fn) {
    o.orviBusy = true;
    cmd = termui::Batch(m.look.spin.Tick(), runOrviInfo(m, std::move(fn)));
  };
  if (w == "/key") {
    openOrviKeyForm(m, "");
  } else if (w == "/mode") {
    if (arg.empty()) return true;
    // Case does not matter: "/mode LOCAL_ONLY" stores "local_only".
    const std::string lower = lib::ToLower(arg);
    for (const char* mode : kOrviModes) {
      if (lower == mode) {
        o.orviMode = lower;
        return true;
      }
    }
    addTurn(m, "error", "Unknown mode " + arg + " — expected cloud_only, local_first, local_only");
  } else if (w == "/model") {
    // A bare /model stores an empty string and so drops the pinned model, whereas a bare /persona
    // or /mode changes nothing.
    o.orviModel = arg;
  } else if (w == "/forget") {
    if (!d.OrviForgetCredential) {
      addTurn(m, "info", "Nothing is saved on this machine.");
    } else if (lib::Error e = d.OrviForgetCredential()) {
      addTurn(m, "info", "Couldn't forget the saved key: " + ui::SafeErr(e));
    } else {
      addTurn(m, "info", "Forgot the saved API key and signing secret.");
    }
  } else if (w == "/history" || w == "/show") {
    const bool history = w == "/history";
    // A bare /history means the running session, which has no id until an answer has brought one.
    // /show has no such default and needs its argument.
    const std::string target = history && arg.empty() ? o.orviSession : arg;
    const auto& svc = history ? d.OrviSessionShow : d.OrviPersonaShow;
    if (target.empty() || !svc) {
      addTurn(m, "error", history ? "No session yet: send a message first, or give one: /history <session-id>"
                                  : "Give a persona id: /show <id> (/personas lists them)");
      return true;
    }
    // The capture copies the function although svc is a reference, so the job does not depend on
    // the dependencies object.
    lookup([svc, target](Ctx c) { return svc(c, target); });
  } else if (w == "/persona") {
    if (!arg.empty()) o.orviPersona = arg;
  } else if (w == "/version") {
    // The hook may be unset here; orviInfoJob turns an empty function into an error answer.
    lookup(d.OrviVersion);
  } else if (w == "/personas") {
    lookup(d.OrviPersonas);
  } else {
    return false;
  }
  return true;
}

// ---- Background calls ---------------------------------------------------------------------------

// The chat service's own time limit (120 s) bounds the call; a stop token carries no
// deadline, and quitting does not wait for the thread.
Job orviChatJob(std::function<OrviChatResult(Ctx, const OrviChatRequest&)> fn, OrviChatRequest req,
                std::uint64_t gen) {
  return [fn = std::move(fn), req = std::move(req), gen]() -> Msg {
    std::stop_source src;
    return orviChatDoneMsg{fn(src.get_token(), req), gen};
  };
}

Job orviInfoJob(std::function<ActionResult(Ctx)> fn, std::uint64_t gen) {
  return [fn = std::move(fn), gen]() -> Msg {
    OrviChatResult r;
    // Checked inside the job, so that a missing lookup answers by the usual message and the busy
    // state ends in the usual way.
    if (!fn) {
      r.ErrText = "not available";
      return orviChatDoneMsg{r, gen};
    }
    std::stop_source src;
    ActionResult a = fn(src.get_token());
    // Puts the lookup's result into the form of a chat answer, so both kinds of call end in
    // onOrviChatDone. Info keeps a good result out of the word-by-word reveal.
    if (a.OK) {
      r.Reply = orDefault(a.Body, "(nothing to show)");
      r.Info = true;
    } else {
      // The text must not be empty: onOrviChatDone knows a failure only by ErrText, and would take
      // an empty one for a blank reply.
      r.ErrText = orDefault(a.ErrText, "lookup failed");
      if (!a.Hint.empty()) r.ErrText += "\n" + a.Hint;
    }
    return orviChatDoneMsg{r, gen};
  };
}

Cmd runOrviChat(const Model& m, OrviChatRequest req) {
  // The generation is read when the call starts. Reading it at the end would make each answer look
  // current.
  return toCmd(orviChatJob(m.deps().OrviChat, std::move(req), m.orvi.orviGen));
}

Cmd runOrviInfo(const Model& m, std::function<ActionResult(Ctx)> fn) {
  return toCmd(orviInfoJob(std::move(fn), m.orvi.orviGen));
}

void leaveOrvi(Model& m) {
  m.nav.view = kHome;
  // The running call is not stopped; raising the number makes its answer an old one. The turns
  // stay until openOrvi clears them.
  ++m.orvi.orviGen;
  m.orvi.orviBusy = false;
}

// ---- Answers and the reveal ---------------------------------------------------------------------

Cmd onOrviChatDone(Model& m, const OrviChatResult& r) {
  auto& o = m.orvi;
  o.orviBusy = false;
  o.orviScroll = 0;
  // Errors are handled first, so a failed call changes neither the session id nor a reveal that is
  // still running.
  if (!r.ErrText.empty()) {
    addTurn(m, "error", cleanReply(r.ErrText));
    if (r.BadCredential) addTurn(m, "info", kOrviKeyTip);
    return {};
  }
  // Kept for the next request, so that the conversation goes on. Lookup results carry no id and
  // leave the current one alone.
  if (!r.SessionID.empty()) o.orviSession = ui::Printable(r.SessionID);
  const std::string reply = cleanReply(r.Reply);
  const std::string trimmed = orviTrim(reply);
  if (trimmed.empty()) return {};
  if (r.Info) {
    // Only line feeds at the end are removed. Leading blanks stay, since they can be part of the
    // lookup's layout; a chat reply is trimmed on both sides.
    std::string kept = reply;
    while (!kept.empty() && kept.back() == '\n') kept.pop_back();
    addTurn(m, "info", std::move(kept));
    return {};
  }
  // A reply arriving during a reveal completes the earlier one at once.
  if (o.orviStreaming) finishStream(m);
  // The empty turn is added first, so that the reveal has a fixed index to write to.
  addTurn(m, "orvi", "");
  // Stored as code points, so a step of the reveal cannot end in the middle of a UTF-8 character.
  o.orviStreamFull = lib::DecodeRunes(trimmed);
  o.orviStreamShown = 0;
  o.orviStreamTurn = static_cast<int>(o.orviTurns.size()) - 1;
  o.orviStreaming = true;
  return streamTick();
}

Cmd advanceOrviStream(Model& m) {
  auto& o = m.orvi;
  // A tick can arrive after the reveal was finished or dropped; it ends here and asks for no
  // further one.
  if (!o.orviStreaming) return {};
  if (o.orviTurns.empty() || o.orviStreamTurn < 0 || o.orviStreamTurn >= static_cast<int>(o.orviTurns.size()) ||
      o.orviTurns[o.orviStreamTurn].Role != "orvi") {
    dropStream(m);
    return {};
  }
  const std::size_t total = o.orviStreamFull.size();
  if (static_cast<std::size_t>(o.orviStreamShown) < total) {
    o.orviStreamShown = static_cast<int>(nextWordBoundary(o.orviStreamFull, o.orviStreamShown));
    std::string shown;
    // The visible part is rebuilt from the start on each tick, so the turn's text is a prefix of
    // the reply and does not depend on what it held before.
    for (int i = 0; i < o.orviStreamShown; ++i) lib::AppendRune(shown, o.orviStreamFull[i]);
    o.orviTurns[o.orviStreamTurn].Content = std::move(shown);
    // Holds the view at the newest line while words arrive, so scrolling up during a reveal lasts
    // only until the next tick.
    o.orviScroll = 0;
    if (static_cast<std::size_t>(o.orviStreamShown) < total) return streamTick();
  }
  finishStream(m);
  return {};
}

// Goes past leading blanks, one word and the blanks behind it. From 0, "Hi  you all" gives 4, then
// 8, then 11, its length. Taking the blanks along means that a step shows a new word whenever one
// is left. A position beyond the end is brought back to the end.
std::size_t nextWordBoundary(const std::u32string& points, std::size_t pos) {
  auto space = [](char32_t c) { return c == U' ' || c == U'\n' || c == U'\r' || c == U'\t'; };
  std::size_t i = std::min(pos, points.size());
  while (i < points.size() && space(points[i])) ++i;
  while (i < points.size() && !space(points[i])) ++i;
  while (i < points.size() && space(points[i])) ++i;
  return i;
}

// ---- The text face --------------------------------------------------------------------------------

std::string renderOrviFaceFallback(int blink, const Theme& t) {
  // Each variant is one glyph and one blank, so changing the eyes keeps the row's make-up. Values
  // below 1 give the round eyes, 1 the flat ones and larger values the curved ones.
  const char* eye = blink < 1 ? "● " : blink == 1 ? "═ " : "⌣ ";
  termui::Style b = t.Accent, f = t.Dim;
  // Without colour the accent and dim styles set above stay in use. With colour the outline takes
  // the soft brand token, if the theme has it, and the features the strong one.
  if (t.Color) {
    b = termui::Style();
    f = strongStyle(t);
    if (t.Tokens.Has(theme::Token::BrandSoft)) b.Foreground(t.Tokens.Hex(theme::Token::BrandSoft));
  }
  const std::string e(eye);
  std::vector<std::string> rows = {
      "    " + b.Render("▄▄▄▄▄▄") + "    ",
      "  " + b.Render("▄█") + f.Render("        ") + b.Render("█▄") + "  ",
      " " + b.Render("██") + f.Render("  " + e + "  " + e + "  ") + b.Render("██") + " ",
      " " + b.Render("██") + f.Render("    ◡     ") + b.Render("██") + " ",
      "  " + b.Render("▀█") + f.Render("        ") + b.Render("█▀") + "  ",
      "    " + b.Render("▀▀▀▀▀▀") + "    ",
  };
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
  return out;
}

}  // namespace tui
