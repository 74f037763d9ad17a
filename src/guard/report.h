// Reading the guard's event log back and summarising it: `guard report` counts what
// each rule stopped, asked and let through; the team sync and `guard status` read the
// same events.
//
// The log is events.jsonl plus, once it has grown past its size limit, the one older
// file it was rotated into (events.jsonl.1); both are read, older lines first. A line
// that cannot be used (broken JSON, a key of the wrong type, an unreadable time, the
// half-written last line of a killed process) is skipped and hides nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/event.h"
#include "lib/error.h"
#include "lib/timefmt.h"

namespace guard {

// One line of the log decoded, or nullopt when the line cannot be used. Keys match
// without regard to letter case, unknown keys are ignored, and a key of the wrong type
// spoils the line.
std::optional<Event> DecodeEvent(std::string_view line);

// The events at or after since, older file first, each in file order. Missing files
// give no events; any other failure to read one is the error.
lib::Result<std::vector<Event>> ReadEvents(const std::string& home, const lib::Time& since);

using Counts = std::map<std::string, std::int64_t>;

struct EventReport {
  lib::Time since;
  std::int64_t checked = 0;  // "pre" lines: checks and nudges
  Counts stopped;            // rule ids of lines whose verdict is "deny"
  Counts asked;              // rule ids of lines whose verdict is "ask"
  Counts asked_approved;     // the asks whose tool call then ran ("post" with the same id)
  Counts excepted;
  Counts remembered;
  Counts shadow;
  std::int64_t errors = 0;
  std::int64_t slowest_ms = 0;
  Counts by_host;  // "pre" lines per host; no host is Claude Code
  // Rules asked five times or more and approved every time, in ascending id order.
  std::vector<std::string> always_ok_rules;
};

EventReport BuildReport(const std::vector<Event>& events, const lib::Time& since);

}  // namespace guard
