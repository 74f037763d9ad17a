// Points in time as RFC 3339 texts ("2026-12-18T19:13:15Z", "2026-12-18T20:13:15.25+01:00").
//
// `Time` is a moment together with the UTC offset it is written in. It covers the years
// 0 to 9999 that the text form can hold (a system-clock time point of int64 nanoseconds
// reaches only 1678 to 2262), so a stored "0001-01-01T00:00:00Z" reads back unchanged.
// A default `Time` is that moment, the zero time that marks "never set".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace lib {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// The calendar fields of a time as read in its own offset.
struct CivilTime {
  std::int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
  std::int32_t nanosecond;  // 0..999'999'999
};

class Time {
 public:
  // 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The moment t, written with the given offset east of UTC.
  static Time FromSys(SysNanos t, std::chrono::seconds offset = std::chrono::seconds{0});
  // Seconds and nanoseconds since 1970-01-01T00:00:00Z; nanos is normalised into the
  // seconds when it lies outside 0..999'999'999.
  static Time FromUnix(std::int64_t seconds, std::int64_t nanos,
                       std::chrono::seconds offset = std::chrono::seconds{0});

  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanosecond() const { return nsec_; }
  std::chrono::seconds Offset() const { return std::chrono::seconds{offset_}; }
  bool IsZero() const;

  // The same moment in UTC, or written with another offset.
  Time UTC() const { return In(std::chrono::seconds{0}); }
  Time In(std::chrono::seconds offset) const;

  // The moment as a system-clock time point; moments outside what int64 nanoseconds hold
  // (before 1678, after 2262) are clamped to its ends.
  SysNanos Sys() const;
  // This moment minus other, clamped to the range of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;
  // This moment moved by d, keeping the offset.
  Time Add(std::chrono::nanoseconds d) const;

  CivilTime Civil() const;

  // Comparisons look at the moment only: 10:00Z equals 11:00+01:00.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;  // seconds east of UTC
};

// The moment t in UTC.
Time UtcTime(SysNanos t);
// The moment t with the offset that the local time zone (TZ) has at that moment.
Time LocalTime(SysNanos t);

// How many fraction digits an RFC 3339 text carries.
enum class TimeDigits {
  kSeconds,  // none: "2026-12-18T19:13:15Z"
  kMillis,   // exactly three, cut not rounded: "2026-12-18T19:13:15.250Z"
  kNanos,    // up to nine with trailing zeros dropped, none when zero: "…15.25Z", "…15Z"
};

// "Z" when the offset is zero, else "+hh:mm" / "-hh:mm" (seconds of an odd historical
// offset are dropped).
std::string FormatRFC3339(const Time& t, TimeDigits digits = TimeDigits::kSeconds);
void AppendRFC3339(std::string& out, const Time& t, TimeDigits digits = TimeDigits::kSeconds);
// The same text into a fixed buffer, allocating nothing (a signal handler may call it);
// returns its length.
inline constexpr std::size_t kRFC3339Max = 48;
std::size_t FormatRFC3339Into(char (&buf)[kRFC3339Max], const Time& t, TimeDigits digits = TimeDigits::kSeconds);

// Reads "YYYY-MM-DDThh:mm:ss", an optional fraction ("." and one or more digits, digits
// past the ninth ignored) and a zone, "Z" or "±hh:mm"; "t" and "z" may be lower case.
// Fields must have their full number of digits and lie in range (February 29 only in leap
// years; no leap second). The result keeps the text's offset. Errors read like
//   parsing time "2026-13-01T00:00:00Z": month out of range
//   parsing time "2026-01-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T"
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace lib
