/*
 * Tests duration text in both directions with tables of cases: formatting to an exact string,
 * parsing to an exact nanosecond count, and rejecting with an exact error message. A last test
 * feeds formatted text back to the parser. Many rows sit at the edges of signed 64-bit
 * nanoseconds, where the parser's unsigned running total and its overflow checks matter.
 */
#include "lib/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kMax{std::numeric_limits<std::int64_t>::max()};
// The magnitude of kMin is 2^63, one more than kMax, so it cannot be negated as a signed value;
// both directions handle it in unsigned arithmetic.
constexpr nanoseconds kMin{std::numeric_limits<std::int64_t>::min()};

struct FormatCase {
  nanoseconds d;
  std::string want;
};

TEST(FormatDuration, ShortestUnits) {
  // The rows around one second show the switch of form: 999999999ns is still below it and prints
  // as milliseconds with six fraction digits, while 1s starts the hour, minute and second form. In
  // that form the smaller units stay even when zero, hence "1h0m0s", but leading zero units are
  // left out.
  const std::vector<FormatCase> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {2us, "2\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7s + 1ms, "5h6m7.001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-2us, "-2\u00b5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::FormatDuration(c.d), c.want) << c.d.count();
}

struct ParseCase {
  std::string in;
  nanoseconds want;
};

TEST(ParseDuration, Accepts) {
  // Long fractions test the limit on kept digits. In "0.100000000000000000000h" the digits stop
  // counting once f is 10^18, and scale stops with them, so the ratio stays 0.1 and gives 6
  // minutes. "0.3333333333333333333h" comes just short of 1.2e12 ns, and rounding in the double
  // brings it to 20 minutes. 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row
  // shows that whole numbers stay in integer arithmetic.
  const std::vector<ParseCase> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-0s", 0ns},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds{(std::int64_t{1} << 53) + 1}},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    auto got = lib::ParseDuration(c.in);
    // Stops the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

struct ErrorCase {
  std::string in;
  std::string message;
};

TEST(ParseDuration, Rejects) {
  // A unit runs up to the next digit or dot, so "5 s" reports the unit " s" with its space. "00"
  // is not the special text "0" and therefore lacks a unit. For "2562048h", 2^63 ns divided by an
  // hour is 2562047 in whole hours, so the number is refused before it is multiplied. In
  // "-9223372036854775808ns1ns" the first part uses up the whole 2^63, leaving no room for 1 more.
  const std::vector<ErrorCase> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"unlimited", R"(time: invalid duration "unlimited")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5x", R"(time: unknown unit "x" in duration "1.5x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"2\u00b5h", R"(time: unknown unit "\xc2\xb5h" in duration "2\xc2\xb5h")"},
      {"3\x85\x85", R"(time: unknown unit "\x85\x85" in duration "3\x85\x85")"},
      // Past the range of signed 64-bit nanoseconds.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // Two halves that each fit but whose sum wraps an unsigned 64-bit count.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
  };
  for (const auto& c : cases) {
    auto got = lib::ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(Duration, FormatReadsBack) {
  for (nanoseconds d : std::vector<nanoseconds>{0ns, 1ns, 1500ms, 90s, 1h, -(3h + 1ns), 2us + 5ns, kMax, kMin}) {
    auto back = lib::ParseDuration(lib::FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << lib::FormatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
