// The result card, the one rendering of an ActionResult, and the text helpers the
// screens share (wrapping, cutting, fitting a card).
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brand/color.h"
#include "brand/motion.h"
#include "lib/text.h"
#include "termui/text.h"
#include "tui/model.h"
#include "ui/chrome.h"
#include "ui/textfmt.h"

namespace tui {

namespace {

bool isBlank(std::string_view s) { return lib::TrimSpace(s).empty(); }

// The characters of s (whole UTF-8 sequences).
std::vector<std::string> runes(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    // At least one byte per step, so that the loop also moves on when the decoder reports a width
    // of 0.
    std::size_t n = std::max<std::size_t>(lib::DecodeRune(s.substr(i)).width, 1);
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Joins the characters from up to but not including to; an end past the last one is cut to the
// size.
std::string concat(const std::vector<std::string>& rs, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < rs.size(); ++i) out += rs[i];
  return out;
}

}  // namespace

int longestLineWidth(const std::vector<std::string>& texts) {
  int w = 0;
  for (const auto& t : texts)
    for (auto l : termui::Lines(t)) w = std::max(w, termui::Width(l));
  return w;
}

// A string of spaces counts as missing too. A string that is kept comes back untrimmed.
std::string orDefault(const std::string& s, const std::string& fallback) { return isBlank(s) ? fallback : s; }

// Drops blank lines and trailing spaces and tabs, but keeps the indent at the front, which may
// carry meaning in a log.
std::vector<std::string> splitNonEmpty(std::string_view s) {
  std::vector<std::string> out;
  for (auto l : termui::Lines(s)) {
    std::string line(l);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!isBlank(line)) out.push_back(std::move(line));
  }
  return out;
}

// Text that fits comes back unchanged, with its spacing; only wrapped text has its gaps reduced to
// single spaces. At width 10, "alpha beta gamma" gives "alpha beta" (5 + 4 + 1 = 10) and "gamma".
// A word wider than the width stands alone and is not cut.
std::vector<std::string> wrapWords(std::string_view s, int width) {
  if (width <= 0 || termui::Width(s) <= width) return {std::string(s)};
  std::vector<std::string> words;
  for (auto w : lib::Fields(s)) words.emplace_back(w);
  // Text of nothing but spaces still yields one line, so the result is never empty.
  if (words.empty()) return {""};
  std::vector<std::string> out;
  std::string line;
  for (const auto& w : words) {
    if (line.empty()) {
      line = w;
    } else if (termui::Width(line) + termui::Width(w) + 1 <= width) {
      line += " " + w;
    } else {
      out.push_back(line);
      line = w;
    }
  }
  out.push_back(line);
  return out;
}

// Shortens from the end until the text and its ellipsis fit. At width 4, "abcdef" is tried as
// "abcde…" and "abcd…" and ends as "abc…". It expects plain text, as it could cut through a colour
// sequence.
std::string truncateRunes(std::string_view s, int width) {
  if (width < 1) return {};
  if (termui::Width(s) <= width) return std::string(s);
  if (width == 1) return "…";
  std::vector<std::string> rs = runes(s);
  while (!rs.empty()) {
    rs.pop_back();
    std::string t = concat(rs, 0, rs.size()) + "…";
    if (termui::Width(t) <= width) return t;
  }
  return "…";
}

std::string wrapText(std::string_view text, int width) {
  std::string s(lib::TrimSpace(text));
  // Below 20 columns the text is returned trimmed but not wrapped.
  if (width < 20) return s;
  std::string out;
  for (auto l : termui::Lines(s)) {
    std::vector<std::string> line = runes(l);
    while (termui::Width(concat(line, 0, line.size())) > width) {
      // Starts with as many characters as there are columns and gives some back if wide ones
      // overflow. It stops at 1, so that the loop always gets further.
      std::size_t take = std::min(line.size(), static_cast<std::size_t>(width));
      while (take > 1 && termui::Width(concat(line, 0, take)) > width) --take;
      std::size_t cut = take;
      // Looks back for the last space in the piece and breaks there, unless that would leave a
      // very short line. At width 30 a space at index 10 or later is used; with the last one at
      // index 4, the long word is cut at take instead.
      for (std::size_t i = take; i-- > 0;) {
        if (line[i] == " ") {
          if (i >= static_cast<std::size_t>(width / 3)) cut = i;
          break;
        }
      }
      std::string head = concat(line, 0, cut);
      while (!head.empty() && head.back() == ' ') head.pop_back();
      out += head + "\n";
      // Spaces at the break belong to neither line. cut is at least 1, since width / 3 is 6 or
      // more here, so something is removed on each pass.
      std::size_t rest = cut;
      while (rest < line.size() && line[rest] == " ") ++rest;
      line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(rest));
    }
    out += concat(line, 0, line.size()) + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The width comes from plain, while content is what gets drawn. With 80 columns, a longest line of
// 20 gives a card of 36, 50 gives 50 and 120 gives 80. With 10 columns the card is still 24 wide.
std::string renderFittedCard(int avail, const std::vector<std::string>& plain, const std::string& content,
                             const termui::Style& style) {
  int a = std::max(avail, 24);
  int w = longestLineWidth(plain);
  if (w < 36) w = std::min(a, 36);
  termui::Style s = style;
  return s.Width(std::min(w, a)).Render(content);
}

// Returns the heart for the current step of the beat, or nothing when no beat runs, the level is
// close to zero, or the theme has no colour. renderResultCard can therefore append it without a
// test.
std::string resultHeart(const Model& m) {
  const int b = m.anim.resultBeat;
  if (b < 0 || b >= static_cast<int>(brand::BeatCurve.size())) return {};
  double level = brand::BeatCurve[static_cast<std::size_t>(b)];
  const Theme& t = m.look.theme;
  if (level <= 0.02 || !t.Color) return {};
  auto faint = brand::ParseHex(t.Tokens.Hex(theme::Token::Faint));
  auto br = brand::ParseHex(t.Tokens.Hex(theme::Token::Brand));
  if (!faint || !br) return {};
  brand::RGB c = brand::Mix(*faint, *br, level);
  return "  " + termui::Style().Foreground(fmt::format("#{:02X}{:02X}{:02X}", c.R, c.G, c.B)).Render("♥");
}

std::vector<ui::Key> errorActions(const Model& m, const ActionResult& r) {
  std::vector<ui::Key> keys = r.Actions;
  // The key is offered only if the target has a label, so it never names an unknown screen.
  if (auto label = gotoLabel(m, r.Goto)) keys.push_back({"g", "open " + *label});
  return keys;
}

// The order of the tests is the priority: the screen kind comes first, then a paused action, a
// failed one, and last a result with a target. The keys named here must match what the key handler
// accepts.
std::string resultKeys(const Model& m, const ActionResult& r) {
  const bool error = !r.OK && !isBlank(r.ErrText);
  auto label = gotoLabel(m, r.Goto);
  if (m.scr.kind == "usage") return error ? "r  retry  ·  esc  back" : "r  refresh  ·  y  copy as JSON  ·  esc  back";
  if (m.scr.kind == "doctor") {
    if (error) return "r  retry  ·  esc  back";
    if (label) return "g  open " + *label + "  ·  r  rerun  ·  y  copy  ·  esc  back";
    return "r  rerun  ·  y  copy  ·  esc  back";
  }
  if (m.scr.kind == "list") {
    if (error) return "r  retry  ·  esc  back";
    if (m.scr.filtering) return "enter  done  ·  esc  clear";
    if (m.scr.pick) return "↑/↓  move  ·  enter  use this org  ·  /  filter  ·  esc  cancel";
    std::string d = "  ·  d  delete";
    if (m.scr.listKind == "apikeys") d += "  ·  x  revoke";
    // The long form needs 100 usable columns, that is a window of 104 or more.
    if (std::max(m.nav.width - 4, 20) >= 100)
      return "↑/↓  move  ·  /  filter  ·  o  switch org  ·  y  copy id" + d + "  ·  esc  back";
    return "↑/↓  move  ·  enter  open  ·  /  filter  ·  o  org  ·  y  copy" + d + "  ·  esc  back";
  }
  // Tested before the error, as a paused result is marked OK and would otherwise get the plain
  // copy line.
  if (m.act.actionPaused && m.act.actionRerun) return "r  resume  ·  esc  back";
  if (error && m.act.actionRerun) return "r  retry  ·  esc  back";
  if (!error && label) return "g  open " + *label + "  ·  y  copy  ·  esc  back";
  return "y  copy  ·  esc/enter  back";
}

// Chooses one form for the result, in this order: error text, list, document, plain success, plain
// text. An error text wins even if a list or document is also set. The key line closes each form.
std::string renderResultCard(const Model& m, const ActionResult& r) {
  const ui::Painter& p = painterOf(m.look.theme);
  const int d = std::max(m.nav.width - 4, 20);
  // Running text stops at 100 columns while lists and documents may use d. A window of 140 gives d
  // = 136 and t = 100.
  const int t = std::min(d, 100);
  std::vector<std::string> lines;
  if (!isBlank(r.ErrText)) {
    ui::TrySplitResult split = ui::TrySplit(r.Hint);
    ui::Error e;
    e.title = r.ErrText;
    e.code = r.Code;
    e.detail = r.Body;
    e.try_ = split.tries;
    e.notes = split.prose;
    e.keys = errorActions(m, r);
    e.bar = true;
    lines = e.Lines(p, t);
    // The log is added only to a failed result. Its lines are wrapped to t - 2 to leave room for
    // the two-space indent.
    std::vector<std::string> log = splitNonEmpty(r.Log);
    if (!log.empty()) {
      lines.emplace_back();
      lines.push_back(p.Label("Output before the failure"));
      for (const auto& l : log)
        for (const auto& piece : ui::Wrap(l, t - 2)) lines.push_back("  " + p.Muted(piece));
    }
  } else if (r.List) {
    lines = listLines(m, *r.List);
  } else if (!r.Doc.blocks.empty()) {
    lines = r.Doc.Lines(p, d);
    if (r.OK && !lines.empty()) lines[0] += resultHeart(m);
  } else if (r.OK) {
    ui::Status s;
    s.level = ui::Level::OK;
    s.state = orDefault(r.Title, "Done");
    lines = s.Lines(p, d);
    if (!lines.empty()) lines[0] += resultHeart(m);
    if (!isBlank(r.Body)) {
      lines.emplace_back();
      const std::string body = wrapText(r.Body, t);
      for (auto l : termui::Lines(body)) lines.push_back(p.Text(l));
    }
  } else {
    if (!isBlank(r.Title)) {
      lines.push_back(p.Strong(lib::TrimSpace(r.Title)));
      lines.emplace_back();
    }
    const std::string body = wrapText(r.Body, t);
    for (auto l : termui::Lines(body)) lines.push_back(p.Text(l));
  }
  lines.emplace_back();
  lines.push_back(keysLine(resultKeys(m, r)));
  return joinLines(lines);
}

// Sums up the transfers for a paused action. onActionDone calls it while m.act.transfers still
// holds that run.
ActionResult pausedResult(const Model& m, const std::string& title) {
  std::int64_t expected = 0, done = 0;
  int finished = 0;
  for (const auto& t : m.act.transfers) {
    // A transfer of unknown size has Total 0 and counts with what has arrived, so done cannot
    // exceed expected. With 30 of 100 and 50 of 0, the sums are 80 of 150.
    expected += std::max(t.Done, t.Total);
    done += t.Done;
    // A file without a known total is not counted as finished, so the example above gives 0 of 2
    // files.
    if (t.Total > 0 && t.Done >= t.Total) ++finished;
  }
  std::string summary = expected <= 0 ? "nothing downloaded yet"
                                      : fmt::format("{} of {} · {} of {} files", humanBytes(done), humanBytes(expected),
                                                    finished, m.act.transfers.size());
  ActionResult r;
  r.Title = title;
  // Marked OK so that resultKeys and the card do not treat the pause as an error; the warning
  // level shows the state instead.
  r.OK = true;
  ui::Status s;
  s.level = ui::Level::Warn;
  s.state = "Paused";
  s.detail = summary;
  ui::Para para;
  para.text =
      "What has arrived is kept. Resume to download the rest; running the same install later also picks up where it "
      "stopped.";
  r.Doc = ui::Doc{s, para};
  return r;
}

}  // namespace tui
