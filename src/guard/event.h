// The guard's event log, ~/.tessarin/guard/events.jsonl: one JSON line per check that
// found something to judge, per finished tool call and per internal error. Many hook
// processes append to it at once, so each line goes out in one write to a file opened
// for appending, and lines never interleave. It holds rule ids, kinds and counts, never
// a command, a prompt or a found value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/timefmt.h"

namespace guard {

struct Event {
  lib::Time ts;
  std::string ev;  // "pre", "post" or "error"
  std::string host;
  std::string tool_use_id;
  std::string session;
  std::string tool;
  std::vector<std::string> kinds;
  std::string repo;
  std::string branch;
  std::string verdict;
  std::vector<std::string> rules;
  std::vector<std::string> excepted;
  std::vector<std::string> remembered;
  std::vector<std::string> shadow;
  std::map<std::string, std::int64_t> findings;
  std::string mode;
  std::string err;
  std::int64_t ms = 0;
};

// The line's JSON text without its line feed: keys in the order of Event, each but
// "ts" and "ev" left out when empty or zero, "<", ">" and "&" escaped.
std::string EventJSON(const Event& e);

// <home>/.tessarin/guard/events.jsonl, and the older lines it was rotated into.
std::string EventsPath(const std::string& home);
std::string RotatedEventsPath(const std::string& home);

// Once the log reaches this size, the next append first moves it to the rotated path
// (replacing the one kept there), so the log never fills the disk.
inline constexpr std::int64_t kEventsRotateBytes = 16 << 20;

// Appends the event as one line, creating the directory (0700) and the file (0600)
// when needed. Failures lose the line and are not reported.
void LogEvent(const std::string& home, const Event& e);
// Logs an "error" event at `at` (host left out when empty).
void LogError(const std::string& home, const lib::Time& at, const std::string& host, const std::string& err);

// A line made ready to append later from a signal handler, which may allocate nothing:
// everything but its moment is written out beforehand, and the moment is read when the
// line is appended, in the offset the local zone had when the line was made ready.
struct PreparedLine {
  std::vector<std::string> dirs;  // the log's directory and each of its parents, outermost first
  std::string path;
  std::string rotated;
  std::string tail;  // the JSON text after the moment, line feed included
  std::chrono::seconds offset{0};
};
// Writes all of data, going on after a signal; stops at an error. System calls only,
// so that a signal handler may call it.
void WriteFully(int fd, std::string_view data);

// The line of e (its ts is ignored) for appending under home.
PreparedLine PrepareLine(const std::string& home, const Event& e);
// Appends p with the clock's moment as LogEvent would, rotating a full log and creating
// a missing directory; only system calls, so that a signal handler may call it.
void AppendPrepared(const PreparedLine& p);

// What the hook reads the time from.
using Clock = std::function<lib::Time()>;
// The system clock, in the local time zone.
lib::Time SystemNow();

}  // namespace guard
