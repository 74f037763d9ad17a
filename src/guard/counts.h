// What a guard team learns about this machine, computed from the guard's event log and
// nothing else: daily totals per rule and outcome, daily totals of interventions, and
// (when the person shares them) one record per rule that fired. Never a command, a
// path, a prompt, a repository or a branch. Pure functions of the events.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "guard/event.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/timefmt.h"

namespace guard {

// The counts read an event-log line's time, kind, host, tool-use id, session, verdict and
// rule lists.
using CountEvent = Event;

// The event-log lines at or after since, in file order (the rotated file first). A
// line that does not read as an event (broken JSON, a key of the wrong type, a time
// that does not parse) is skipped; a missing log is no events.
lib::Result<std::vector<CountEvent>> ReadCountEvents(const std::string& home, const lib::Time& since);
// One event-log line, or nullopt when it does not read as one.
std::optional<CountEvent> ParseCountEvent(std::string_view line);

// A daily total of interventions without rule ids.
struct ActionCount {
  std::string day;      // YYYY-MM-DD in UTC
  std::string outcome;  // asked, approved, stopped, remembered
  std::int64_t n = 0;
  std::string host;  // empty when counted without hosts
};

// A daily total per rule.
struct DayCount {
  std::string day;
  std::string rule;
  std::string outcome;  // asked, approved, stopped, excepted, remembered, shadow
  std::int64_t n = 0;
  std::string host;
};

// One decision record.
struct DecisionUpload {
  std::string decision_id{};  // UUID v5, the same for the same event, rule and verdict
  std::string rule{};
  std::string verdict{};  // ask, deny, exception, shadow, remembered
  std::string host{};
  std::string session_id{};  // the task hint's only key; may be empty
  std::string at{};          // RFC 3339 UTC, whole seconds
};

lib::json::Value ToJSON(const ActionCount& c);
lib::json::Value ToJSON(const DayCount& c);
lib::json::Value ToJSON(const DecisionUpload& d);

std::vector<ActionCount> DayActions(const std::vector<CountEvent>& events, bool with_hosts);
std::vector<DayCount> DayTotals(const std::vector<CountEvent>& events, bool with_hosts);
// The records of the "pre" events strictly after since, sorted by "at" (stable), and the
// latest such event's time (since when there is none).
std::pair<std::vector<DecisionUpload>, lib::Time> DecisionUploads(const std::vector<CountEvent>& events,
                                                                  const lib::Time& since, bool with_remembered);
// The ids in "remembered" that are not in "rules", each once, in first-seen order.
std::vector<std::string> RememberedOnly(const CountEvent& e);

// The name-based (SHA-1, version 5) UUID of name under the decision-id namespace.
std::string DecisionUUID(std::string_view name);
// The UTC day of a time, "YYYY-MM-DD".
std::string UTCDay(const lib::Time& t);

}  // namespace guard
