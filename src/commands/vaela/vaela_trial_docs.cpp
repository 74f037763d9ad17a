// The text output of a test: its progress, one tester's report and the pooled result.
#include <fmt/format.h>

#include "commands/vaela/vaela_trial.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "ui/redact.h"
#include "ui/table.h"

namespace vaelacmd {
using namespace cli;

namespace {

// Turns a test, a report or a pooled result into a list of blocks, and leaves the printing to the
// caller. The progress document takes its rows from vaelaTestRows and depends on their order. The
// report and pool documents take the verdict as already decided and only choose a level for it,
// but the pool document compares each figure with the rule again to mark its row. Absent values
// become a dash, a plain message or a row left out, so that missing data isn't mistaken for zero.
constexpr const char* kNote = "\u00b7 ";

// A real zero prints as "0.0" and a missing value as "-". 12.34 prints as "12.3".
std::string Fixed1(const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : "-"; }

// Changes only a leading ASCII letter, so an empty string or a first character outside a to z
// stays as it is. The documents compare verdicts in their original lower case and use this for
// display alone.
std::string UpperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Sets the level and has_mark together, so that a caller can't give one without the other.
ui::Row MarkedRow(std::string label, std::string value, std::string note, ui::Level mark) {
  ui::Row r{std::move(label), std::move(value), std::move(note)};
  r.mark = mark;
  r.has_mark = true;
  return r;
}

std::string Dates(const vaela::Trial& t) { return vaelaDay(t.starts_on) + " \u2013 " + vaelaDay(t.ends_on); }

}  // namespace

std::string vaelaDay(const std::string& date) {
  std::chrono::sys_days d;
  if (!vaela::ParseDate(date, d)) return date;
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::year_month_day ymd(d);
  // c_encoding counts from 0 for Sunday, which is why kWeekdays starts there, while months count
  // from 1 and need the minus one. For 2026-03-03 the indexes are 2 and 2, giving "Tue, Mar 3".
  return fmt::format("{}, {} {}", kWeekdays[std::chrono::weekday(d).c_encoding()],
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()));
}

std::string vaelaZone(const std::string& zone) {
  if (zone.empty()) return "UTC";
  // Keeps what follows the last slash, or the whole name if there is none:
  // "America/Argentina/Buenos_Aires" becomes "Buenos Aires" once the underscores are replaced.
  std::string last = zone.substr(zone.rfind('/') == std::string::npos ? 0 : zone.rfind('/') + 1);
  for (char& c : last) {
    if (c == '_') c = ' ';
  }
  return ui::Printable(last);
}

// The Progress row comes first in each phase, and vaelaTrialProgressDoc relies on that when it
// drops the row. A phase other than "scheduled" or "running" is shown as finished.
std::vector<ui::Row> vaelaTestRows(const vaela::Trial& t) {
  std::vector<ui::Row> rows;
  const std::string zone_note = std::string(kNote) + vaelaZone(t.time_zone) + " time";
  if (t.phase == "scheduled") {
    rows.push_back({"Progress", "Starts " + vaelaDay(t.starts_on)});
    rows.push_back({"Dates", Dates(t), zone_note});
  } else if (t.phase == "running") {
    // An absent day means that no test day falls today, although the test as a whole is running.
    rows.push_back({"Progress", t.day ? fmt::format("Day {} of {}", *t.day, t.total) : "No test today",
                    fmt::format("{}rated {}", kNote, t.rated_days)});
    rows.push_back({"Dates", Dates(t), zone_note});
    // Three cases: an absent value is unknown and gives no row, true gives no row, and only a
    // definite false warns.
    if (t.state_today && !*t.state_today) {
      rows.push_back(MarkedRow("Today", "No agent has got your state yet", "\u00b7 a day without it doesn't count",
                               ui::Level::Warn));
    }
    if (t.void_dates && !t.void_dates->empty()) {
      rows.push_back(MarkedRow("Didn't count", lib::plural(static_cast<long long>(t.void_dates->size()), "day", "days"),
                               "\u00b7 no agent got your state; Vaela added days at the end", ui::Level::Warn));
    }
  } else {
    // While the guess is awaited, its reminder takes the place of the rating count.
    rows.push_back({"Progress", "Finished",
                    t.awaiting_guess ? "\u00b7 waiting for your guess in Tessarin Vaela"
                                     : fmt::format("{}rated {} of {}", kNote, t.rated_days, t.total)});
    rows.push_back({"Dates", Dates(t)});
  }
  return rows;
}

std::vector<ui::Block> vaelaTrialProgressDoc(const vaela::Trial& t) {
  std::vector<ui::Block> blocks;
  // Comes before any look at the phase, because the test is over by then and the rows for a
  // running test would mislead. The early return leaves the rest to scheduled and running tests.
  if (t.awaiting_guess) {
    blocks.push_back(ui::Status{ui::Level::Warn, "One step left", "your guess, in Tessarin Vaela"});
    blocks.push_back(ui::Para{"The test is over. Before the results, Tessarin Vaela asks which days you think had the "
                              "real instruction. Answer or skip it in Tessarin Vaela \u203a Settings \u203a AI \u203a "
                              "Connect with Vaela, then run this again.",
                              false, 80});
    return blocks;
  }
  std::vector<ui::Row> rows = vaelaTestRows(t);
  if (t.phase == "scheduled") {
    blocks.push_back(ui::Status{ui::Level::Info, "Test scheduled", "starts " + vaelaDay(t.starts_on)});
    // Removes the Progress row, since the status line above already gives the start date.
    rows.erase(rows.begin());
  } else {
    blocks.push_back(ui::Status{ui::Level::OK, t.day ? "Test running" : "No test today", "ends " + vaelaDay(t.ends_on)});
  }
  blocks.push_back(ui::Section{"", rows});
  blocks.push_back(ui::Hint{"Rate each day in Tessarin Vaela. The report is ready the day after the test ends."});
  return blocks;
}

std::vector<ui::Block> vaelaTrialReportDoc(const vaela::Report& r) {
  std::vector<ui::Block> blocks;
  // The level depends on the exact verdict text. No clear effect is neutral, and a verdict
  // matching neither string is shown as a warning.
  const ui::Level level = r.verdict == "helped"            ? ui::Level::OK
                          : r.verdict == "no clear effect" ? ui::Level::None
                                                           : ui::Level::Warn;
  blocks.push_back(ui::Status{level, UpperFirst(r.verdict), r.reason});

  ui::Table arms;
  arms.title = "Real instruction vs always Normal";
  arms.columns = {{"", false, false, 22}, {"Real instruction", false, true, 0}, {"Always Normal", false, true, 0}};
  // In each row the real-instruction value comes before the always-Normal one, to match the
  // columns above.
  arms.rows = {
      {"Friction per 100 prompts", Fixed1(r.on.friction_per_100_prompts), Fixed1(r.sham.friction_per_100_prompts)},
      {"Mean rating (1\u20137)", Fixed1(r.on.mean_rating), Fixed1(r.sham.mean_rating)},
      {"Prompts", std::to_string(r.on.prompts), std::to_string(r.sham.prompts)},
      {"Days", std::to_string(r.on.days), std::to_string(r.sham.days)},
  };
  arms.footer = "Friction: corrections, interruptions and refused tool calls.";
  blocks.push_back(arms);

  ui::Section facts;
  // Exposure is a fraction, so 0.85 prints as "85%". This row stays with a dash when there is no
  // value, unlike the optional rows after it.
  facts.rows.push_back({"Adapted", r.exposure ? fmt::format("{:.0f}%", *r.exposure * 100) : "-",
                        "\u00b7 of the reads on real-instruction days"});
  // A reduction is positive when friction fell, so the sign is turned to show the change: 0.2
  // prints as "-20%" and -0.1 as "+10%".
  if (r.reduction) {
    facts.rows.push_back({"Friction change", fmt::format("{:+.0f}%", -*r.reduction * 100), "\u00b7 on real-instruction days"});
  }
  if (r.guess_correct) {
    // Each day is a choice between two arms, so chance is half of them. The cast keeps the half: 9
    // days give 4.5, where integer division would give 4.
    facts.rows.push_back({"Your guess", fmt::format("{} of {} right", *r.guess_correct, r.guess_of),
                          fmt::format("{}{} is chance", kNote, static_cast<double>(r.guess_of) / 2)});
  }
  // The listed days include those that didn't count, while guess_of serves as the number that did.
  // With 12 listed and a guess_of of 10, the row says 2 days. The row doesn't depend on a guess
  // having been made.
  const std::int64_t listed = r.days ? static_cast<std::int64_t>(r.days->size()) : 0;
  if (listed > r.guess_of) {
    facts.rows.push_back(
        {"Didn't count", lib::plural(listed - r.guess_of, "day", "days"), "\u00b7 no agent got your state"});
  }
  // An empty date means there is nothing to warn about. Otherwise the row tells the reader that
  // earlier days depend on saved counts.
  if (!r.transcripts_from.empty()) {
    facts.rows.push_back(MarkedRow("Transcripts", "Kept from " + vaelaDay(r.transcripts_from),
                                   "\u00b7 earlier days come from counts saved by earlier runs, if any",
                                   ui::Level::Warn));
  }
  blocks.push_back(facts);

  ui::Table days;
  days.title = "Days";
  days.count = std::to_string(listed);
  days.columns = {{"Date", false, false, 11}, {"Instruction"},          {"Prompts", false, true, 0},
                  {"Friction", false, true, 0}, {"Rating", false, true, 0}, {"Reads", false, true, 0},
                  {"Adapted", false, true, 0}};
  // The cell callback is given only a row number and text, so the void flags are kept beside the
  // table. One is pushed for each row, in the same order, to keep the indexes in step.
  std::vector<bool> void_rows;
  if (r.days) {
    for (const vaela::ReportDay& d : *r.days) {
      std::string arm = d.day.arm == "sham" ? "Normal" : "Real";
      if (d.day.is_void) arm += " \u00b7 didn't count";
      days.rows.push_back({vaelaDay(d.day.date), arm, std::to_string(d.counts.prompts),
                           std::to_string(d.counts.Friction()), d.day.rating ? std::to_string(*d.day.rating) : "\u2013",
                           std::to_string(d.day.responses), std::to_string(d.day.adapting)});
      void_rows.push_back(d.day.is_void);
    }
  }
  // The flags are captured by value because the callback runs after this function has returned.
  days.cell = [void_rows](const ui::Painter& p, int row, int col, std::string_view text) -> std::string {
    // The sign is tested before the cast, as a negative row would turn into a huge index. Rows
    // outside the flags get the ordinary styling.
    if (row >= 0 && static_cast<std::size_t>(row) < void_rows.size() && void_rows[static_cast<std::size_t>(row)]) {
      return p.Faint(text);
    }
    // The text is trimmed before the comparison so that padding doesn't hide a match. Void rows
    // have already returned, so the longer "didn't count" form never gets here.
    if (col == 1) return lib::TrimSpace(text) == "Real" ? p.Accent(text) : p.Muted(text);
    return p.Text(text);
  };
  blocks.push_back(days);
  blocks.push_back(ui::Hint{"One person over 10 days can only show a large effect; a null result means \u201cnot large\u201d."});
  return blocks;
}

std::vector<ui::Block> vaelaTrialPoolDoc(const vaela::PoolResult& r) {
  std::vector<ui::Block> blocks;
  // Too few testers is neutral, because the rule can't be judged yet. A verdict matching neither
  // string is a warning.
  const ui::Level level = r.verdict == "helps"                ? ui::Level::OK
                          : r.verdict == "not enough testers" ? ui::Level::None
                                                              : ui::Level::Warn;
  blocks.push_back(ui::Status{level, UpperFirst(r.verdict),
                              fmt::format("{} of {} testers counted", r.included, r.testers.size())});
  // With nobody counted there are no figures to hold against the rule, so the section is left out
  // and the testers table below gives the reasons.
  if (r.included > 0) {
    ui::Section rule;
    rule.title = "The rule";
    if (r.friction_reduction) {
      // The limit sits just under 0.15 so that a true 15% isn't failed by floating-point rounding.
      // The mark uses the full value and not the printed one: 0.149 prints as "-15%" but is still
      // marked as an error.
      rule.rows.push_back(MarkedRow(
          "Friction", fmt::format("{:+.0f}% on real days", -*r.friction_reduction * 100),
          fmt::format("\u00b7 {} vs {} per 100 prompts \u00b7 rule: at least 15% lower", Fixed1(r.friction_per_100_on),
                      Fixed1(r.friction_per_100_sham)),
          *r.friction_reduction >= 0.149999999 ? ui::Level::OK : ui::Level::Err));
    } else {
      // Without friction on Normal days there is no base for a percentage, and this part of the
      // rule is marked as not met.
      rule.rows.push_back(MarkedRow("Friction", "No friction on Normal days", "\u00b7 rule: at least 15% lower on real days",
                                    ui::Level::Err));
    }
    // Two-thirds is compared in whole numbers to avoid rounding. With 10 counted testers, 7 pass
    // because 21 is not below 20, and 6 fail because 18 is.
    rule.rows.push_back(MarkedRow("Less friction", fmt::format("{} of {} testers", r.fewer_friction, r.included),
                                  "\u00b7 rule: at least two-thirds",
                                  r.fewer_friction * 3 < r.included * 2 ? ui::Level::Err : ui::Level::OK));
    // Equal ratings pass, and the tiny allowance covers rounding error only. A difference of
    // -0.004 prints as "-0.00" and still fails.
    if (r.rating_diff) {
      rule.rows.push_back(MarkedRow("Rating", fmt::format("{:+.2f} points on real days", *r.rating_diff),
                                    fmt::format("\u00b7 {} testers rated enough \u00b7 rule: not lower", r.rated),
                                    *r.rating_diff >= -0.000000001 ? ui::Level::OK : ui::Level::Err));
    } else {
      rule.rows.push_back(
          MarkedRow("Rating", "Too few rated days", "\u00b7 rule: real days not rated lower", ui::Level::Err));
    }
    // The same kind of allowance on an upper limit: a mean of exactly 7 passes, while 7.04 prints
    // as "7.0" and fails.
    if (r.mean_guess_of_10) {
      rule.rows.push_back(MarkedRow(
          "Guesses", fmt::format("{:.1f} of 10 on average", *r.mean_guess_of_10),
          fmt::format("\u00b7 {} testers guessed, {} at 8 or more \u00b7 rule: at most 7; 5 is chance", r.guessed,
                      r.guessed_8_or_more),
          *r.mean_guess_of_10 <= 7.000000001 ? ui::Level::OK : ui::Level::Err));
    } else {
      rule.rows.push_back(MarkedRow("Guesses", "Nobody guessed", "\u00b7 so the test cannot be shown to have stayed blind",
                                    ui::Level::Err));
    }
    blocks.push_back(rule);
  }

  // Shown even when nobody counted, since its last column tells why each tester was left out.
  ui::WrapTable testers;
  testers.title = "Testers";
  testers.count = std::to_string(r.testers.size());
  testers.footer = "Real, Normal: friction per 100 Claude Code prompts. Rating: real minus Normal days.";
  testers.columns = {{"Tester", false, false, 6},  {"Prompts"},
                     {"Real", false, true, 0},     {"Normal", false, true, 0},
                     {"Rating", false, true, 0},   {"Guess", false, true, 0},
                     {"Counted", false, false, 10}};
  for (const vaela::PoolTester& t : r.testers) {
    // The ID comes from a file name, so it goes through ui::Printable. The two prompt counts stay
    // separate because the minimum applies to each kind of day, not to their sum.
    testers.rows.push_back({ui::Printable(t.id), fmt::format("{} + {}", t.prompts_on, t.prompts_sham),
                            Fixed1(t.friction_per_100_on), Fixed1(t.friction_per_100_sham),
                            t.rating_diff ? fmt::format("{:+.1f}", *t.rating_diff) : "-",
                            t.guess_of_10 ? fmt::format("{:.0f}/10", *t.guess_of_10) : "\u2013",
                            t.included ? "yes" : "no: " + t.excluded_because});
  }
  testers.cell = [](const ui::Painter& p, int, int col, std::string_view text) -> std::string {
    return col == 0 ? p.Paint(theme::Token::Strong, true, text) : p.Text(text);
  };
  blocks.push_back(testers);

  if (r.randomization_p || r.axes) {
    ui::Section beside;
    beside.title = "Beside the rule";
    // Three decimals would show a very small value as "0.000", so 0.0004 prints as "< 0.001",
    // while 0.0123 prints as "0.012".
    if (r.randomization_p) {
      beside.rows.push_back({"Randomization p",
                             *r.randomization_p < 0.001 ? "< 0.001" : fmt::format("{:.3f}", *r.randomization_p),
                             "\u00b7 arms re-drawn within each tester's counted days"});
    }
    if (r.axes && !r.axes->empty()) {
      beside.rows.push_back({"Signals", ui::Printable(lib::Join(*r.axes, ", ")), "\u00b7 what every counted tester's instruction read"});
    }
    blocks.push_back(beside);
  }
  // Only the first reason is shown, and the emptiness check has to come before front(), which
  // needs at least one element.
  if (r.verdict == "not enough testers" && !r.reasons.empty()) {
    blocks.push_back(ui::Hint{UpperFirst(r.reasons.front()) + "."});
  }
  if (r.verdict == "not shown yet") {
    blocks.push_back(ui::Hint{"\u201cNot shown yet\u201d is not \u201cdoesn't work\u201d: a group this size over 10 days can "
                              "only show a clear effect."});
  }
  return blocks;
}

}  // namespace vaelacmd
