// The app's blinded test of Connect with Vaela: the record the app serves at /v1/trial,
// and the per-day counts of the person's Claude Code prompts read from the transcripts
// on this computer. Only counts leave here: no prompt, response or file name is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/zone.h"
#include "vaela/client.h"

namespace vaela {

// One day of the test.
struct TrialDay {
  std::string date;  // YYYY-MM-DD
  std::string arm;   // "on" (real instruction) or "sham" (always Normal)
  std::optional<std::int64_t> rating;  // 1..7, none when not rated
  std::int64_t responses = 0;  // state reads that agents made that day
  std::int64_t adapting = 0;   // reads whose instruction differed from Normal
  bool is_void = false;        // no agent got the state: the day does not count
  bool added = false;          // added at the end in place of a void day
};

// The test as the app serves it. Absent lists and values stay absent (written as null).
struct Trial {
  std::string phase;  // "scheduled", "running" or "finished"
  std::string starts_on, ends_on;
  std::int64_t total = 0;
  std::optional<std::int64_t> day;
  std::int64_t rated_days = 0;
  std::string time_zone;  // empty: UTC
  std::optional<std::vector<std::string>> axes, dates, void_dates;
  std::optional<bool> state_today;
  bool awaiting_guess = false;
  std::optional<std::int64_t> guess_correct;
  std::optional<std::vector<TrialDay>> results;

  // The test's zone: UTC for an empty name, else the named IANA zone or its error.
  lib::Result<lib::Zone> Location() const;
};

// The record as JSON, every key in order; with_results false writes "results" as null
// whatever the trial holds, so that the days' arms never show while the test runs.
lib::json::Value TrialJSON(const Trial& t, bool with_results = true);
// A JSON value as a Trial; a member of the wrong type is an error.
lib::Result<Trial> DecodeTrial(const lib::json::Value& v);

// GET /v1/trial: 404 is "this Tessarin Vaela has no test support yet; update it"; a 200
// body of null is "no test: start one in Tessarin Vaela (Settings › AI › Connect with
// Vaela)"; another status is "vaela agent server: <status line>" for an empty body,
// else "Tessarin Vaela: <the body's first 1,024 bytes, trimmed>". The body of a 200 is
// read up to 256 KiB; a longer one fails to decode.
lib::Result<Trial> FetchTrial(const Client& client, const Call& call);

// One date's counts.
struct DayCounts {
  std::int64_t prompts = 0;
  std::int64_t corrective = 0;
  std::int64_t interrupts = 0;
  std::int64_t rejected_tools = 0;
  // Corrections, interruptions and refused tool calls; prompts are no friction.
  std::int64_t Friction() const { return corrective + interrupts + rejected_tools; }
  friend bool operator==(const DayCounts&, const DayCounts&) = default;
};
using Counts = std::map<std::string, DayCounts>;  // by date, YYYY-MM-DD

using DateSet = std::set<std::string, std::less<>>;

// A date as YYYY-MM-DD, and such a text read back (false for anything else, such as
// "2026-02-30" or a date with a blank).
std::string FormatDate(std::chrono::sys_days d);
bool ParseDate(std::string_view s, std::chrono::sys_days& out);

// The date of an RFC 3339 time stamp (fractional seconds allowed) in the zone, or ""
// when the text is no such time.
std::string DayIn(std::string_view timestamp, const lib::Zone& zone);

// Counts the person's lines of one transcript (a stream of JSON lines) into counts,
// only for the dates of the set. A line longer than kMaxTranscriptLine is skipped
// without being held; reading stops at a read error.
inline constexpr std::size_t kMaxTranscriptLine = 8u << 20;
void CountFile(int fd, const DateSet& dates, const lib::Zone& zone, Counts& counts);
// One line (without its line feed) counted into counts; returns the mark for the next
// line: whether this one refused a tool call (sidechain lines keep the mark given).
bool CountLine(std::string_view line, bool mark, const DateSet& dates, const lib::Zone& zone, Counts& counts);
// CountLine through the JSON reader alone, without the one-pass reading of a line's
// common shape that CountLine tries first: the two agree on every line.
bool CountLineByReader(std::string_view line, bool mark, const DateSet& dates, const lib::Zone& zone, Counts& counts);

// The walk's error when its root does not exist; test with Matches.
const lib::Error& ErrNoTranscripts();
// Every file whose name ends in ".jsonl" under root, counted. Links to directories are
// not followed; entries that cannot be read are skipped. Only a failure at the root is
// returned (ErrNoTranscripts in the chain when it does not exist); counts hold what was
// counted either way.
lib::Error CountTranscripts(const std::string& root, const DateSet& dates, const lib::Zone& zone, Counts& counts);

// --- Counts kept across runs (~/.tessarin/vaela-trial-counts.json) ---

inline constexpr const char* kSavedCountsFile = "vaela-trial-counts.json";

struct SavedMerge {
  Counts days;      // the merged counts, valid even when the write failed
  lib::Error error;  // the write's error
};
// Merges this run's counts into the file in dir for the test that starts on start:
// field by field the larger of saved and counted; saved dates this run did not see stay;
// a file of another test, or one that does not read, is replaced.
SavedMerge MergeSavedCounts(const std::string& dir, const std::string& start, const Counts& counts);

// Claude Code's transcript retention (cleanupPeriodDays) from its settings file; 30 when
// the file, the key or an integer value is missing.
std::int64_t CleanupDays(const std::string& settings_path);

// The date from which transcripts still exist when the test began before it, else "".
std::string TranscriptsAtRisk(std::string_view start, std::int64_t days, std::int64_t now_unix, const lib::Zone& zone);

}  // namespace vaela
