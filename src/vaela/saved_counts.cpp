// The counts saved across report runs, so that a day stays counted after Claude Code
// deletes its transcript, and the retention that decides when that happens.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "lib/files.h"
#include "vaela/trial.h"

namespace vaela {

namespace {

using lib::json::Value;

// The file holds one test's days; anything much larger is not ours.
constexpr std::size_t kSavedCountsLimit = 4u << 20;
constexpr std::size_t kSettingsLimit = 16u << 20;

// The saved days when the file reads, decodes and belongs to the test starting on start.
Counts ReadSaved(const std::string& path, const std::string& start) {
  lib::FileText f = lib::ReadRegularFile(path, kSavedCountsLimit);
  // An empty result, for a missing file as for an unusable one, makes MergeSavedCounts start from
  // the fresh counts alone.
  if (f.error) return {};
  auto doc = lib::json::Parse(f.text);
  if (!doc || !doc->is_object()) return {};
  std::string starts_on;
  // Read returns an error, which tests as true, when the value has the wrong type. A file of
  // another test is ignored as a whole, so its days never mix with this one's.
  if (lib::json::Read(*doc, "starts_on", starts_on) || starts_on != start) return {};
  const Value* days = lib::json::FindCI(*doc, "days");
  if (!days || !days->is_object()) return {};
  Counts out;
  for (const auto& [date, v] : days->items()) {
    // A null day stays in the map with zero counts.
    if (v.is_null()) {
      out[date] = {};
      continue;
    }
    // One malformed day discards the whole file rather than giving a partial set of days.
    if (!v.is_object()) return {};
    DayCounts c;
    if (lib::json::Read(v, "prompts", c.prompts) || lib::json::Read(v, "corrective", c.corrective) ||
        lib::json::Read(v, "interrupts", c.interrupts) || lib::json::Read(v, "rejected_tools", c.rejected_tools)) {
      return {};
    }
    out[date] = c;
  }
  return out;
}

std::string SavedText(const std::string& start, const Counts& days) {
  Value o = Value::object();
  o["starts_on"] = start;
  Value d = Value::object();
  for (const auto& [date, c] : days) {  // the map is in ascending order of dates
    Value j = Value::object();
    j["prompts"] = c.prompts;
    j["corrective"] = c.corrective;
    j["interrupts"] = c.interrupts;
    j["rejected_tools"] = c.rejected_tools;
    d[date] = std::move(j);
  }
  o["days"] = std::move(d);
  return lib::json::Dump(o, {.indent = 2, .escape_html = false});
}

// The directory and its missing parents, owner-only; an existing one is left as it is.
lib::Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  // Starting at 1 steps over the leading slash of an absolute path, which would otherwise give an
  // empty first part. "/a/b" creates "/a", then "/a/b".
  std::size_t at = 1;
  for (;;) {
    auto slash = dir.find('/', at);
    std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return lib::Err("mkdir " + part + ": " + lib::ErrnoText(errno));
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  struct stat st {};
  // EEXIST is also what mkdir reports for a plain file of that name, so the final path is checked
  // here. stat follows links, so a link to a directory is accepted.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return lib::Err("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace

bool ParseDate(std::string_view s, std::chrono::sys_days& out) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int v[3] = {0, 0, 0};
  // Offset and length of the year, month and day within the text.
  std::size_t spans[3][2] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < spans[i][1]; ++k) {
      char c = s[spans[i][0] + k];
      if (c < '0' || c > '9') return false;
      v[i] = v[i] * 10 + (c - '0');
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year{v[0]}, std::chrono::month{static_cast<unsigned>(v[1])},
                                        std::chrono::day{static_cast<unsigned>(v[2])}};
  // Digits alone do not make a date: month 13 or 30 February is refused here. out is written only
  // on success.
  if (!ymd.ok()) return false;
  out = std::chrono::sys_days(ymd);
  return true;
}

// The zero padding makes text order equal date order, which the maps keyed by date rely on.
std::string FormatDate(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd(d);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

SavedMerge MergeSavedCounts(const std::string& dir, const std::string& start, const Counts& counts) {
  const std::string path = dir + "/" + kSavedCountsFile;
  SavedMerge out;
  out.days = ReadSaved(path, start);
  for (const auto& [date, c] : counts) {
    DayCounts& s = out.days[date];
    // The larger value is kept field by field, never the sum. Counting the same transcripts again
    // leaves 12 at 12 instead of 24, and a day whose transcripts are gone stays at 12 when the new
    // count is 0. Saved days absent from counts are kept as well.
    s.prompts = std::max(s.prompts, c.prompts);
    s.corrective = std::max(s.corrective, c.corrective);
    s.interrupts = std::max(s.interrupts, c.interrupts);
    s.rejected_tools = std::max(s.rejected_tools, c.rejected_tools);
  }
  // On failure the merged days are still returned next to the error, so a caller can use them
  // although they were not saved.
  if (lib::Error e = MakeDirs(dir)) {
    out.error = e;
    return out;
  }
  out.error = lib::WriteFileAtomic(path, SavedText(start, out.days), {.mode = 0600, .exact_mode = true, .refuse_link = true});
  return out;
}

// Falls back to 30 when the file cannot be read or parsed, or when the setting is absent, null or
// of the wrong type. A number that reads is returned unchecked, zero and negative ones included.
std::int64_t CleanupDays(const std::string& settings_path) {
  lib::FileText f = lib::ReadRegularFile(settings_path, kSettingsLimit);
  if (f.error) return 30;
  auto doc = lib::json::Parse(f.text);
  if (!doc || !doc->is_object()) return 30;
  std::optional<std::int64_t> days;
  if (const Value* m = lib::json::FindCI(*doc, "cleanupPeriodDays"); m && !m->is_null()) {
    std::int64_t v = 0;
    if (lib::json::Read(*doc, "cleanupPeriodDays", v)) return 30;
    days = v;
  }
  return days.value_or(30);
}

std::string TranscriptsAtRisk(std::string_view start, std::int64_t days, std::int64_t now_unix, const lib::Zone& zone) {
  std::chrono::sys_days first;
  if (!ParseDate(start, first)) return "";
  const std::chrono::sys_days cutoff = zone.DayOf(now_unix) - std::chrono::days{days};
  // With today the 20th and 7 days of retention the cutoff is the 13th: a test begun on the 10th
  // returns the 13th, one begun on the 13th returns an empty string. An unreadable start also
  // gives an empty string.
  if (first >= cutoff) return "";
  return FormatDate(cutoff);
}

}  // namespace vaela
