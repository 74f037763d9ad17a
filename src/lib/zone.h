// IANA time zones read from the system's zoneinfo files (TZif, versions 1 to 4): the UTC
// offset a zone has at a moment, past its last listed change by the file's footer rule.
//
// The zone name comes from outside (a service's answer, a flag), so it is checked before
// any file is opened: only letters, digits, "_", "+", "-" and "/" between non-empty
// parts, no leading "/", which keeps every name inside the zoneinfo directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace lib {

// The largest zoneinfo file read; real ones are a few KiB.
inline constexpr std::size_t kZoneFileLimit = 256u << 10;

bool ValidZoneName(std::string_view name);

class Zone {
 public:
  // UTC: no changes, offset 0.
  Zone() = default;

  // Seconds east of UTC at the moment (Unix seconds).
  std::int32_t OffsetAt(std::int64_t unix_seconds) const;
  const std::string& Name() const { return name_; }

  // The zone from TZif data (tests build their own).
  static Result<Zone> FromTZif(std::string name, std::string_view data);

 private:
  std::string name_ = "UTC";
  std::vector<std::int64_t> when_;   // change times, ascending
  std::vector<std::int32_t> after_;  // the offset from each change on
  std::int32_t before_ = 0;          // the offset before the first change
  // The footer's rule: standard offset, and with dst_ the daylight offset and the two
  // changes (month, week, weekday, seconds after local midnight).
  bool has_footer_ = false;
  std::int32_t std_off_ = 0, dst_off_ = 0;
  bool dst_ = false;
  int start_[4] = {}, end_[4] = {};
};

// The zone called name under dir ("UTC" and "" need no file). Fails for a name that
// ValidZoneName refuses, a missing or unreadable file, or data that is not TZif.
Result<Zone> LoadZone(std::string_view name, const std::string& dir = "/usr/share/zoneinfo");

}  // namespace lib
