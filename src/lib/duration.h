// Durations as text, in the notation people type on the command line and in scenario
// files: "1h30m", "250ms", "1.5s", "-2µs".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace lib {

// The shortest text of d in units h, m, s, ms, µs (U+00B5) and ns: "0s", "1.5s",
// "1m30s", "1h0m0s", "250ms", "2µs", "999ns", "-1.5s". Durations of a second or more are
// hours, minutes and seconds with up to nine fraction digits; shorter ones use the largest
// unit below a second that keeps an integer part. Trailing fraction zeros are dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a duration text: an optional sign, then one or more numbers, each with an
// optional fraction and a unit among "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s",
// "m", "h" ("1h15m30.5s", "-.5h"); "0" alone is zero. Errors:
//   time: invalid duration "<s>"                  (bad syntax, or beyond ±292 years)
//   time: missing unit in duration "<s>"
//   time: unknown unit "<u>" in duration "<s>"
// The quoted texts escape control and non-ASCII bytes as \xNN.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace lib
