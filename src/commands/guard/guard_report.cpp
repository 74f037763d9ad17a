// tessarin guard report: how often each rule stopped, asked or let a call through over
// a period, from the local event log.
#include <algorithm>
#include <chrono>
#include <utility>

#include "cli/options.h"
#include "commands/guard/guard_cmd.h"
#include "commands/guard/guard_home.h"
#include "guard/report.h"
#include "lib/text.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/table.h"

namespace guardcmd {
using namespace cli;

namespace {

// Turns the guard's event log into a summary for a period, as JSON or as blocks for the terminal.
// runGuardReport works out the start time, reads the events, builds one EventReport and gives it
// to buildGuardReportJSON or guardReportDoc, which work from that report alone. The --since value
// reaches it through the static object behind reportOptions, so the flag has to be bound and
// parsed before the command runs.
constexpr std::chrono::hours kDefaultPeriod{168};

// The default period is 168 hours, and 168 / 24 = 7 days, which the help text calls the last seven
// days.
struct guardReportOptions {
  std::chrono::nanoseconds since = kDefaultPeriod;
};

// One object for the whole process. newGuardReportCmd gives the flag parser the address of its
// since field and runGuardReport reads the same field, so it must outlive both.
guardReportOptions& reportOptions() {
  static guardReportOptions o;
  return o;
}

lib::json::Value CountsJSON(const guard::Counts& counts) {
  lib::json::Map m;
  for (const auto& [id, n] : counts) m[id] = n;
  return lib::json::FromMap(std::move(m));
}

// Rows of a rule table: highest count first, equal counts by id.
ui::Table RuleTable(const std::string& title, const guard::Counts& counts) {
  // Copied into a vector because the order wanted is by count. For a: 2, b: 2, c: 5 the rows come
  // out as c, a, b.
  std::vector<std::pair<std::string, std::int64_t>> rows(counts.begin(), counts.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  ui::Table t;
  t.title = title;
  t.columns = {{"Rule", false, false, 16}, {"Times", false, true}};
  for (const auto& [id, n] : rows) t.rows.push_back({id, std::to_string(n)});
  return t;
}

// Gives the date in the reader's own time zone, which can differ from the UTC date: 23:30 UTC is
// already the next day at UTC+2. Month and day are padded to two digits, as in 2026-03-05.
std::string LocalDate(const lib::Time& t) {
  // The zero time lies before what a system-clock reading holds; it stays as it is.
  lib::CivilTime c = (t.IsZero() ? t : lib::LocalTime(t.Sys())).Civil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

lib::Error runGuardReport(lib::cmd::Command&, const lib::cmd::Args&) {
  // The tick of system_clock differs between platforms, so the reading is cast to nanoseconds
  // explicitly.
  lib::Time now =
      lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  lib::Time since = now.Add(-reportOptions().since);
  auto home = config::homeDir();
  if (!home) return home.error();
  // The same start time goes to the reader and to BuildReport, so the period printed is the period
  // that was read.
  auto events = guard::ReadEvents(*home, since);
  if (!events) return events.error();
  guard::EventReport report = guard::BuildReport(*events, since);
  if (Opts().format == "json") {
    lib::json::Value v = buildGuardReportJSON(report);
    // Falls back to writing indented JSON to standard output when there is no current UI.
    if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
    return lib::Stdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
  }
  ui::Doc doc;
  doc.blocks = guardReportDoc(report);
  return ui::renderDoc(doc);
}

}  // namespace

// Every key is set even when its counts are empty, so a script need not test for missing ones. The
// start time is given in UTC, while the terminal report shows a local date, and the remembered
// counts appear only here.
lib::json::Value buildGuardReportJSON(const guard::EventReport& r) {
  lib::json::Value v = lib::json::Value::object();
  v["since"] = lib::FormatRFC3339(r.since.UTC());
  v["checked"] = r.checked;
  v["errors"] = r.errors;
  v["slowest_ms"] = r.slowest_ms;
  v["stopped"] = CountsJSON(r.stopped);
  v["asked"] = CountsJSON(r.asked);
  v["asked_approved"] = CountsJSON(r.asked_approved);
  v["excepted"] = CountsJSON(r.excepted);
  v["remembered"] = CountsJSON(r.remembered);
  v["shadow"] = CountsJSON(r.shadow);
  // Created as an array up front, so that without any such rules the value is an empty list.
  lib::json::Value always = lib::json::Value::array();
  for (const std::string& id : r.always_ok_rules) always.push_back(id);
  v["always_ok_rules"] = std::move(always);
  v["by_host"] = CountsJSON(r.by_host);
  return v;
}

std::vector<ui::Block> guardReportDoc(const guard::EventReport& r) {
  std::vector<ui::Block> blocks;
  blocks.push_back(ui::Status{r.errors == 0 ? ui::Level::OK : ui::Level::Warn, "Guard report",
                              "since " + LocalDate(r.since)});
  ui::Section figures;
  figures.rows = {{"Checked", fmt::format("{} actions", r.checked)},
                  {"Errors", std::to_string(r.errors)},
                  {"Slowest", fmt::format("{} ms", r.slowest_ms)}};
  blocks.push_back(figures);

  // When Claude Code is the only agent, a table by agent would have just one row, so it is left
  // out.
  bool only_claude = r.by_host.size() == 1 && r.by_host.begin()->first == "claude-code";
  if (!r.by_host.empty() && !only_claude) {
    ui::Table hosts;
    hosts.title = "Checked, by agent";
    hosts.columns = {{"Agent", false, false, 12}, {"Actions", false, true}};
    // A fixed order of agents rather than the order of the map. A name outside this list gets no
    // row, and neither does a count of zero, which is why the table can still be empty afterwards.
    for (const char* host : {"claude-code", "cursor", "droid"}) {
      auto it = r.by_host.find(host);
      if (it != r.by_host.end() && it->second > 0) hosts.rows.push_back({host, std::to_string(it->second)});
    }
    if (!hosts.rows.empty()) blocks.push_back(hosts);
  }

  // Pointers avoid copying the counts, and the order here is the order on screen. Tables without
  // entries are skipped.
  const std::pair<const char*, const guard::Counts*> tables[] = {
      {"Stopped", &r.stopped},
      {"Asked", &r.asked},
      {"Asked, then let through", &r.asked_approved},
      {"Let through by an exception", &r.excepted},
      {"Shadow rules that would have fired", &r.shadow},
  };
  for (const auto& [title, counts] : tables) {
    if (!counts->empty()) blocks.push_back(RuleTable(title, *counts));
  }
  for (const std::string& id : r.always_ok_rules) {
    blocks.push_back(ui::Hint{fmt::format("You approved every {} ask. Consider relaxing it.", lib::Quote(id))});
  }
  // Both figures must be zero: with errors but no checked actions the guard has run, and advice to
  // install it would mislead.
  if (r.checked == 0 && r.errors == 0) {
    blocks.push_back(ui::Hint{"Nothing to report yet. Run tessarin guard install to start checking."});
  }
  return blocks;
}

std::unique_ptr<lib::cmd::Command> newGuardReportCmd() {
  auto report = std::make_unique<lib::cmd::Command>("report", "Summarise what the guard stopped, asked and allowed");
  report->long_help =
      "Counts how often each rule fired over a period: how often it stopped an agent,\n"
      "asked you, or let a call through. It reads the guard's local log, which never\n"
      "holds commands, file paths or what a check found. With --json it prints the\n"
      "counts as an object. Needs no login and no network.";
  report->example =
      "  # The last seven days\n  tessarin guard report\n\n"
      "  # The last day\n  tessarin guard report --since 24h";
  // Binds the flag straight to the static options, with the same default that the struct starts
  // from.
  report->LocalFlagsOwn().Duration(&reportOptions().since, "since", "", kDefaultPeriod,
                                   "How far back to report, as a duration (for example 24h)");
  report->run = runGuardReport;
  return report;
}

}  // namespace guardcmd
