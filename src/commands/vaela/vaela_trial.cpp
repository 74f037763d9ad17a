// vaela trial report and pool: one person's test read out from the app and their own
// transcripts, and several testers' reports pooled under the organiser's rule.
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "cli/errors.h"
#include "cli/options.h"
#include "commands/vaela/vaela_trial.h"
#include "config/paths.h"
#include "lib/files.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/redact.h"
#include "ui/writer.h"

namespace vaelacmd {
using namespace cli;

namespace {

// Both commands end the same way: each builds a value, then prints it as JSON or as blocks,
// whichever the format option asks for. The report path fetches, counts, merges and summarises in
// that order, because the fetched test supplies the dates and time zone for counting, and the
// merged counts feed the summary. The pool path works from report files keyed by tester name and
// stops at the first one it can't use, so a partial pool is not printed. newTrialCmd ties both
// paths to the command tree.
constexpr std::chrono::milliseconds kTrialFetchLimit{5'000};
// A report is a few kilobytes; a pool input beyond this is not one.
constexpr std::size_t kPoolFileLimit = 16u << 20;

bool TrialJSONOutput() { return Opts().format == "json"; }

// With no current UI, the indented text goes straight to the command's output, and the closing
// newline is added here.
lib::Error printTrialJSON(lib::cmd::Command& c, const lib::json::Value& v) {
  if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
  auto text = lib::json::Write(v, lib::json::kIndented);
  if (!text) return text.error();
  return c.OutOrStdout().Write(*text + "\n");
}

lib::Error renderBlocks(const std::vector<ui::Block>& blocks) {
  ui::Doc doc;
  for (const auto& b : blocks) doc.Add(b);
  return ui::renderDoc(doc);
}

// The message can carry text from outside, such as the test's time zone name, so it goes through
// ui::Printable before it is shown.
lib::Error trialError(const lib::Error& e) { return NewUserError("KQ-VAELA-TRIAL", ui::Printable(e.Message())); }

lib::Error poolError(std::string title) { return NewUserError("KQ-VAELA-POOL", ui::Printable(title)); }

// The tester's name: the base name (after the last "/" or "\") without its extension.
std::string testerName(const std::string& path) {
  // The dot is looked for in the base name only, so "a.b/t01" gives "t01" and not "a". Only the
  // last extension goes: "reports/t01.json" gives "t01", "t01.final.json" gives "t01.final", and
  // ".json" gives an empty name.
  std::size_t slash = path.find_last_of("/\\");
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

lib::Error runTrialReport(lib::cmd::Command& c) {
  auto home = Ops().home();
  if (!home) return home.error();
  // An empty stop token can never ask for a stop, so only the time limit cuts the fetch short
  // here.
  auto r = vaelaTrialReport({}, *home);
  if (!r) return r.error();
  // A missing report is a normal outcome, not an error: the test is unfinished or awaits the
  // guess. This branch must return before the lines below dereference the optional.
  if (!r->report) {
    if (TrialJSONOutput()) return printTrialJSON(c, vaela::TrialJSON(r->trial, false));
    return renderBlocks(vaelaTrialProgressDoc(r->trial));
  }
  if (TrialJSONOutput()) return printTrialJSON(c, vaela::ReportJSON(*r->report));
  return renderBlocks(vaelaTrialReportDoc(*r->report));
}

lib::Error runTrialPool(lib::cmd::Command& c, const lib::cmd::Args& args) {
  // The map is ordered by name, so Pool receives the testers in the same order however the files
  // were listed.
  std::map<std::string, vaela::Report> reports;
  for (const std::string& path : args) {
    struct stat st {};
    // The size is looked at only after stat succeeds on a regular file. In any other case too_big
    // stays false and the read below reports the problem. The limit is 16,777,216 bytes, and a
    // file of exactly that size passes.
    const bool too_big = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         static_cast<std::uintmax_t>(st.st_size) > kPoolFileLimit;
    if (too_big) {
      return poolError(path + " is not a trial report (tessarin vaela trial report --json): the file is larger than " +
                       std::to_string(kPoolFileLimit) + " bytes");
    }
    // The limit is given again because the file can grow between the stat and the read.
    lib::FileText f = lib::ReadRegularFile(path, kPoolFileLimit);
    if (f.error) return lib::WrapWith("open " + path, f.error);
    auto doc = lib::json::Parse(f.text);
    // A parse error is put into the same Result type as a decode error, so both kinds of bad file
    // end in the one message below.
    lib::Result<vaela::Report> report =
        doc ? vaela::DecodeReport(*doc) : lib::Result<vaela::Report>(std::unexpected(doc.error()));
    if (!report) {
      return poolError(path + " is not a trial report (tessarin vaela trial report --json): " + report.error().Message());
    }
    std::string name = testerName(path);
    // Names must be unique, since they are the map's keys: "a/t01.json" and "b/t01.json" both give
    // "t01". Without this check emplace would silently keep the first report and drop the second.
    if (reports.contains(name)) return poolError("two files are named " + lib::Quote(name) + "; give each tester their own name");
    reports.emplace(std::move(name), std::move(*report));
  }
  vaela::PoolResult pooled = vaela::Pool(reports);
  if (TrialJSONOutput()) return printTrialJSON(c, vaela::PoolJSON(pooled));
  return renderBlocks(vaelaTrialPoolDoc(pooled));
}

}  // namespace

TrialOps& TrialSeams() {
  // The static is built on the first call and returned by reference, so a replaced clock stays in
  // place for later calls.
  static TrialOps ops{[] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }};
  return ops;
}

lib::Result<vaelaTrialResult> vaelaTrialReport(std::stop_token stop, const std::string& home) {
  vaela::Client client;
  // The client and the call below get the same limit.
  client.timeout = kTrialFetchLimit;
  client.home = home;
  auto trial = vaela::FetchTrial(client, {kTrialFetchLimit, stop});
  if (!trial) return lib::Fail(trialError(trial.error()));
  vaelaTrialResult out;
  out.trial = std::move(*trial);
  // Refers to the moved-into copy in out, because the fetched result has been moved from by now.
  const vaela::Trial& t = out.trial;
  // An unknown zone ends the run instead of falling back to another, as the count below needs it
  // along with the dates.
  auto zone = t.Location();
  if (!zone) {
    return lib::Fail(trialError(lib::Err("the test's time zone " + lib::Quote(t.time_zone) +
                                         " is unknown here: " + zone.error().Message())));
  }
  // Collects the planned dates and the dates with results. Either list can be absent, and with
  // neither the set stays empty.
  vaela::DateSet dates;
  if (t.dates) dates.insert(t.dates->begin(), t.dates->end());
  if (t.results) {
    for (const vaela::TrialDay& d : *t.results) dates.insert(d.date);
  }
  vaela::Counts counts;
  if (lib::Error e = vaela::CountTranscripts(home + "/.claude/projects", dates, *zone, counts)) {
    // Having no transcripts is not a failure: counts saved by earlier runs may still cover the
    // days. Other errors end the run before anything is merged or saved.
    if (!e.Matches(vaela::ErrNoTranscripts())) return lib::Fail(e);
    counts.clear();
  }
  // This also happens while the test is still running, so that a day's counts are kept before its
  // transcript is deleted. A failed save only warns, and the summary still uses the merged days in
  // memory.
  vaela::SavedMerge merged = vaela::MergeSavedCounts(home + "/.tessarin", t.starts_on, counts);
  if (merged.error) {
    (void)lib::Stderr().Write("warning: the test's counts were not saved: " + ui::Printable(merged.error.Message()) + "\n");
  }
  // Both conditions are needed: a finished test that still waits for the guess yields no report,
  // so the result can't influence the guess.
  if (t.phase == "finished" && !t.awaiting_guess) {
    vaela::Report report = vaela::Summarize(merged.days, t);
    // Set after Summarize, which gets neither the cleanup setting nor the clock. The time comes
    // through TrialSeams so that tests can fix it.
    report.transcripts_from = vaela::TranscriptsAtRisk(
        t.starts_on, vaela::CleanupDays(home + "/.claude/settings.json"), TrialSeams().now(), *zone);
    out.report = std::move(report);
  }
  return out;
}

std::unique_ptr<lib::cmd::Command> newTrialCmd() {
  auto trial = std::make_unique<lib::cmd::Command>("trial", "Read out a Connect with Vaela test");
  trial->long_help =
      "Tessarin Vaela can test whether Connect with Vaela helps you: for 10 working\n"
      "days, half the days your agents get the real instruction and half always get\n"
      "Normal, in an order Vaela keeps hidden until the end. A day on which no agent\n"
      "got your state does not count, and Vaela adds one at the end in its place.\n"
      "Start it in Tessarin Vaela (Settings \u203a AI \u203a Connect with Vaela) and rate each\n"
      "day there.";
  trial->example =
      "  # How far along the test is, or its result once it is over\n"
      "  tessarin vaela trial report";

  auto report = std::make_unique<lib::cmd::Command>("report", "Compare real-instruction days with always-Normal days");
  report->long_help =
      "Once the test is over, counts your Claude Code prompts on each test day\n"
      "(corrections, interruptions and refused tool calls per 100 prompts) and\n"
      "compares the real-instruction days with the always-Normal days, together with\n"
      "your daily ratings, over the days that counted. While the test runs it shows\n"
      "only how far along it is (with --json, Vaela's progress fields and\n"
      "\"results\": null).\n"
      "\n"
      "Everything is read on this computer: your transcripts under ~/.claude/projects\n"
      "and Tessarin Vaela's record of the days. Only counts are printed; no prompt,\n"
      "response or file name. Cursor and Codex conversations are not counted. Each run also\n"
      "saves the days' counts to ~/.tessarin/vaela-trial-counts.json, so a day stays\n"
      "counted after Claude Code deletes its transcript (cleanupPeriodDays, 30 days\n"
      "by default).";
  report->example =
      "  tessarin vaela trial report\n"
      "\n"
      "  # Counts and verdict as JSON, to pool with other people's results\n"
      "  tessarin vaela trial report --json";
  report->annotations["supports_json"] = "true";
  report->run = [](lib::cmd::Command& cmd, const lib::cmd::Args&) { return runTrialReport(cmd); };

  auto pool = std::make_unique<lib::cmd::Command>("pool <report.json>...",
                                                  "Pool testers' reports and apply the organizer's rule");
  // The figures for friction, testers and guesses are repeated as thresholds and notes in
  // vaelaTrialPoolDoc, so a change to the rule has to reach both places.
  pool->long_help =
      "For whoever runs a Connect with Vaela test across several people: reads each\n"
      "tester's \"tessarin vaela trial report --json\" output, one file per tester, and\n"
      "applies the rule fixed before the results came in. The main measure is\n"
      "friction: corrections, interruptions and refused tool calls per 100 Claude\n"
      "Code prompts. It helps if, over at least 10 counted testers, friction is at\n"
      "least 15% lower on real-instruction days, at least two-thirds of testers had\n"
      "less friction on them, real-instruction days were not rated lower on\n"
      "average, and guesses average at most 7 of 10.\n"
      "\n"
      "A tester counts when their instruction read the same signals as most\n"
      "testers', the real instruction adapted on their real-instruction days, and\n"
      "they have at least 20 Claude Code prompts on each kind of day. Days that did\n"
      "not count in Vaela are left out.\n"
      "\n"
      "Each file's name, without .json, is that tester's ID in the output: name the\n"
      "files with codes, not people's names.";
  pool->example =
      "  tessarin vaela trial pool t01.json t02.json t03.json\n"
      "\n"
      "  tessarin vaela trial pool --json reports/*.json";
  pool->annotations["supports_json"] = "true";
  pool->run = [](lib::cmd::Command& cmd, const lib::cmd::Args& args) { return runTrialPool(cmd, args); };

  // Adding a subcommand moves its pointer away and leaves it null, so each one must be fully set
  // up before this point.
  trial->Add(std::move(report));
  trial->Add(std::move(pool));
  return trial;
}

}  // namespace vaelacmd
