// IANA time zones read from the system's zone database (/usr/share/zoneinfo), for the
// few places that must name a day in a zone other than the process's own: the compiler
// ships no zone database of its own, and TZ with localtime_r would change the whole
// process. A zone is the compiled TZif file: its transitions, and the POSIX TZ rule of
// its footer for the times after the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace lib {

class Zone {
 public:
  // UTC: no transitions, offset zero.
  Zone() = default;

  const std::string& Name() const { return name_; }
  // Seconds east of UTC in force at the moment (Unix seconds).
  std::int64_t OffsetAt(std::int64_t unix_seconds) const;
  // The local calendar day of the moment, as days since 1970-01-01.
  std::chrono::sys_days DayOf(std::int64_t unix_seconds) const;

  // The zone from a TZif file's bytes, or the error that says why they are not one.
  static lib::Result<Zone> FromTZif(std::string name, std::string_view data);

  // One rule of a POSIX TZ text (as in a TZif footer), public for the tests.
  struct Rule {
    char kind = 0;  // 'J' (1..365, no Feb 29), 'D' (0..365), 'M' (month, week, weekday)
    int a = 0, b = 0, c = 0;
    std::int64_t time = 7200;  // local seconds after midnight
  };
  struct Posix {
    std::int64_t std_offset = 0;  // seconds east of UTC
    bool has_dst = false;
    std::int64_t dst_offset = 0;
    Rule start, end;
  };
  // A POSIX TZ text such as "CET-1CEST,M3.5.0,M10.5.0/3", or an error.
  static lib::Result<Posix> ParsePosix(std::string_view text);

 private:
  std::string name_ = "UTC";
  std::vector<std::int64_t> transitions_;   // ascending Unix seconds
  std::vector<std::uint8_t> transition_types_;
  std::vector<std::int64_t> type_offsets_;
  std::int64_t before_first_ = 0;  // the offset before the first transition
  bool has_footer_ = false;
  Posix footer_;
};

// The zone named as in the IANA database ("Europe/Berlin", "UTC") from the directory
// that ZoneDir() names. A name outside the database's form (empty, absolute, with "..")
// or one that the database does not hold is an error, never UTC:
//   unknown time zone Mars/Base
lib::Result<Zone> LoadZone(std::string_view name);

// The zone database's directory, replaceable by tests; /usr/share/zoneinfo by default.
std::string& ZoneDir();

}  // namespace lib
