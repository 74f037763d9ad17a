/*
 * Pins the text form of moments in both directions, then the ordering, arithmetic and calendar
 * fields of the time type. Tables of cases run through one loop each, with expected text or
 * numbers written out by hand, so a fault shared by the formatter and the parser cannot hide. A
 * separate round-trip test then feeds the output of one into the other. The local-zone test
 * changes the process-wide TZ variable, so it runs in a fixture that restores the old state
 * afterwards.
 */
#include "lib/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

constexpr std::int64_t kSample = 1797621195;  // 2026-12-18T19:13:15Z

// Nanoseconds count forward from the second, also before 1970: At(-1, 500'000'000) is half a
// second before the epoch, 23:59:59.5. The offset moves only the clock that is shown, not the
// moment.
lib::Time At(std::int64_t unix, std::int64_t nanos = 0, seconds offset = 0s) {
  return lib::Time::FromUnix(unix, nanos, offset);
}

struct FormatCase {
  lib::Time t;
  lib::TimeDigits digits;
  std::string want;
};

TEST(FormatRFC3339, DigitsAndZones) {
  using D = lib::TimeDigits;
  // The digit modes differ in trailing zeros: 250'000'000 ns gives ".25" with kNanos but ".250"
  // with kMillis, and a whole second gives no fraction or ".000". 951868800 is
  // 2000-03-01T00:00:00Z, so one second less must land on February 29 of a century leap year. The
  // 9min + 21s rows move the clock by the full 561 seconds although the suffix shows only +00:09.
  const std::vector<FormatCase> cases = {
      {At(kSample), D::kSeconds, "2026-12-18T19:13:15Z"},
      {At(kSample, 0, 1h), D::kSeconds, "2026-12-18T20:13:15+01:00"},
      {At(kSample, 0, -(5h + 30min)), D::kSeconds, "2026-12-18T13:43:15-05:30"},
      {At(kSample, 0, 5h), D::kSeconds, "2026-12-19T00:13:15+05:00"},  // across midnight
      {At(kSample, 999'999'999), D::kSeconds, "2026-12-18T19:13:15Z"},  // cut, not rounded
      {At(kSample, 250'000'000), D::kNanos, "2026-12-18T19:13:15.25Z"},
      {At(kSample, 1), D::kNanos, "2026-12-18T19:13:15.000000001Z"},
      {At(kSample, 123'456'789), D::kNanos, "2026-12-18T19:13:15.123456789Z"},
      {At(kSample), D::kNanos, "2026-12-18T19:13:15Z"},
      {At(kSample, 250'000'000, 1h), D::kMillis, "2026-12-18T20:13:15.250+01:00"},
      {At(kSample, 999'999'999), D::kMillis, "2026-12-18T19:13:15.999Z"},
      {At(kSample), D::kMillis, "2026-12-18T19:13:15.000Z"},
      {At(-1, 500'000'000), D::kNanos, "1969-12-31T23:59:59.5Z"},
      {At(1709208000), D::kSeconds, "2024-02-29T12:00:00Z"},
      {At(951868800 - 1), D::kSeconds, "2000-02-29T23:59:59Z"},
      {At(253402300799), D::kSeconds, "9999-12-31T23:59:59Z"},
      {lib::Time{}, D::kNanos, "0001-01-01T00:00:00Z"},
      // Historical offsets with seconds show whole minutes, with their sign.
      {At(kSample, 0, 9min + 21s), D::kSeconds, "2026-12-18T19:22:36+00:09"},
      {At(kSample, 0, -(9min + 21s)), D::kSeconds, "2026-12-18T19:03:54-00:09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::FormatRFC3339(c.t, c.digits), c.want) << c.t.UnixSeconds() << "." << c.t.Nanosecond();
    // The fixed buffer's text, for a signal handler, is the same.
    char buf[lib::kRFC3339Max];
    // The return value marks where the text ends, so the check does not depend on a terminating
    // zero.
    EXPECT_EQ(std::string(buf, lib::FormatRFC3339Into(buf, c.t, c.digits)), c.want);
  }
  std::string out = "ts=";
  // Appending must keep what the string already holds.
  lib::AppendRFC3339(out, At(kSample));
  EXPECT_EQ(out, "ts=2026-12-18T19:13:15Z");
}

TEST(Time, FromSysHandlesTimesBeforeTheEpoch) {
  const lib::SysNanos t{std::chrono::nanoseconds{-500'000'000}};
  const lib::Time u = lib::UtcTime(t);
  // Half a second before the epoch rounds down to second -1 plus 500'000'000 ns; cutting toward
  // zero would give second 0 and a negative nanosecond part.
  EXPECT_EQ(u.UnixSeconds(), -1);
  EXPECT_EQ(u.Nanosecond(), 500'000'000);
  EXPECT_EQ(u.Sys(), t);
  // The clock's earliest and latest moments round-trip without overflow.
  for (auto n : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    // The minimum splits into -9223372037 s and 145'224'192 ns. Multiplying those seconds back to
    // nanoseconds before adding the rest would already fall below the int64 range, so the way back
    // needs care at this edge.
    const lib::SysNanos edge{std::chrono::nanoseconds{n}};
    EXPECT_EQ(lib::UtcTime(edge).Sys(), edge);
  }
}

// Sets TZ for one test and puts the old value back.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // not there is removed again rather than set to "".
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ now; POSIX does not require localtime_r to reread it.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, TakesTheOffsetOfTheMoment) {
  const auto winter = lib::SysNanos{std::chrono::seconds{kSample} + 250ms};
  const auto summer = lib::SysNanos{std::chrono::seconds{1782907200}};  // 2026-07-01T12:00:00Z
  // POSIX offsets count west as positive, so "CET-1" is one hour east of UTC. Daylight time runs
  // from the last Sunday of March to the last Sunday of October, which puts the December moment at
  // +01:00 and the July one at +02:00.
  Use("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(lib::FormatRFC3339(lib::LocalTime(winter), lib::TimeDigits::kMillis),
            "2026-12-18T20:13:15.250+01:00");
  EXPECT_EQ(lib::FormatRFC3339(lib::LocalTime(summer)), "2026-07-01T14:00:00+02:00");
  Use("UTC0");
  EXPECT_EQ(lib::FormatRFC3339(lib::LocalTime(winter), lib::TimeDigits::kMillis), "2026-12-18T19:13:15.250Z");
  // The name in angle brackets is only a label; the 3:30 after it sets the offset, west of UTC,
  // and so prints as -03:30.
  Use("<-0330>3:30");
  EXPECT_EQ(lib::FormatRFC3339(lib::LocalTime(summer)), "2026-07-01T08:30:00-03:30");
}

// The moment and the offset are expected separately, because the parser must keep the written
// offset as well as convert to UTC.
struct ParseCase {
  std::string in;
  std::int64_t unix;
  std::int32_t nanos;
  seconds offset;
};

TEST(ParseRFC3339, Accepts) {
  // The offset is subtracted from the written clock: 18:52:15+23:39 on the 19th is 19:13:15Z on
  // the 18th. Lower-case "t" and "z" are accepted too.
  const std::vector<ParseCase> cases = {
      {"2026-12-18T19:13:15Z", kSample, 0, 0s},
      {"2026-12-18T20:13:15+01:00", kSample, 0, 1h},
      {"2026-12-18T13:43:15-05:30", kSample, 0, -(5h + 30min)},
      {"2026-12-18t19:13:15z", kSample, 0, 0s},
      {"2026-12-18T19:13:15+00:00", kSample, 0, 0s},
      {"2026-12-18T19:13:15.25Z", kSample, 250'000'000, 0s},
      {"2026-12-18T19:13:15.000000001Z", kSample, 1, 0s},
      {"2026-12-18T19:13:15.1234567891234Z", kSample, 123'456'789, 0s},  // past nine digits: ignored
      {"2026-12-18T21:13:15.5+02:00", kSample, 500'000'000, 2h},
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000, 0s},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0s},
      {"2000-02-29T23:59:59Z", 951868800 - 1, 0, 0s},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0s},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0s},
      {"2026-12-19T18:52:15+23:39", kSample, 0, 23h + 39min},
  };
  for (const auto& c : cases) {
    auto got = lib::ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->UnixSeconds(), c.unix) << c.in;
    EXPECT_EQ(got->Nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(got->Offset(), c.offset) << c.in;
  }
  EXPECT_TRUE(lib::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // The zero time is one exact moment, so a tenth of a second after it no longer counts as zero.
  EXPECT_FALSE(lib::ParseRFC3339("0001-01-01T00:00:00.1Z")->IsZero());
}

struct ErrorCase {
  std::string in;
  std::string message;
};

TEST(ParseRFC3339, RejectsWithTheFieldThatFailed) {
  // The part shared by messages about malformed text. What follows it is the unread rest of the
  // input and the layout element expected there: "2026-1-18T..." stops at "1-18T..." because the
  // month "01" needs two digits.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  // Three message shapes appear: malformed text, extra text after a complete time, and a
  // well-formed field out of range. A point without digits is no fraction, so ".Z" is reported as
  // a bad zone. 1900 is no leap year, and second 60 is refused.
  const std::vector<ErrorCase> cases = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"2026-12-18", R"(parsing time "2026-12-18")" + as + R"("" as "T")"},
      {"2026-12-18 19:13:15Z", R"(parsing time "2026-12-18 19:13:15Z")" + as + R"(" 19:13:15Z" as "T")"},
      {"26-12-18T19:13:15Z", R"(parsing time "26-12-18T19:13:15Z")" + as + R"("26-12-18T19:13:15Z" as "2006")"},
      {"2026-1-18T19:13:15Z", R"(parsing time "2026-1-18T19:13:15Z")" + as + R"("1-18T19:13:15Z" as "01")"},
      {"2026-12-18T9:13:15Z", R"(parsing time "2026-12-18T9:13:15Z")" + as + R"("9:13:15Z" as "15")"},
      {"2026-12-18T19.13:15Z", R"(parsing time "2026-12-18T19.13:15Z")" + as + R"(".13:15Z" as ":")"},
      {"2026-12-18T19:13:15", R"(parsing time "2026-12-18T19:13:15")" + as + R"("" as "Z07:00")"},
      {"2026-12-18T19:13:15+0100", R"(parsing time "2026-12-18T19:13:15+0100")" + as + R"("+0100" as "Z07:00")"},
      {"2026-12-18T19:13:15+1:00", R"(parsing time "2026-12-18T19:13:15+1:00")" + as + R"("+1:00" as "Z07:00")"},
      {"2026-12-18T19:13:15.Z", R"(parsing time "2026-12-18T19:13:15.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2026-12-18T19:13:15Z ", R"(parsing time "2026-12-18T19:13:15Z ": extra text: " ")"},
      {"2026-12-18T19:13:15+01:00x", R"(parsing time "2026-12-18T19:13:15+01:00x": extra text: "x")"},
      {"2026-00-18T19:13:15Z", R"(parsing time "2026-00-18T19:13:15Z": month out of range)"},
      {"2026-13-18T19:13:15Z", R"(parsing time "2026-13-18T19:13:15Z": month out of range)"},
      {"2026-12-32T19:13:15Z", R"(parsing time "2026-12-32T19:13:15Z": day out of range)"},
      {"2026-02-29T19:13:15Z", R"(parsing time "2026-02-29T19:13:15Z": day out of range)"},
      {"1900-02-29T19:13:15Z", R"(parsing time "1900-02-29T19:13:15Z": day out of range)"},
      {"2026-04-31T19:13:15Z", R"(parsing time "2026-04-31T19:13:15Z": day out of range)"},
      {"2026-12-18T24:00:00Z", R"(parsing time "2026-12-18T24:00:00Z": hour out of range)"},
      {"2026-12-18T19:60:15Z", R"(parsing time "2026-12-18T19:60:15Z": minute out of range)"},
      {"2026-12-18T19:13:60Z", R"(parsing time "2026-12-18T19:13:60Z": second out of range)"},
      {"2026-12-18T19:13:15+24:00", R"(parsing time "2026-12-18T19:13:15+24:00": time zone offset hour out of range)"},
      {"2026-12-18T19:13:15-01:60", R"(parsing time "2026-12-18T19:13:15-01:60": time zone offset minute out of range)"},
  };
  for (const auto& c : cases) {
    auto got = lib::ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(ParseRFC3339, ReadsBackWhatFormatWrites) {
  // The last moment has a negative offset on purpose: ten hours east instead of west would carry
  // its local clock into year 10000, past the four digits of the format.
  for (const lib::Time& t : {At(kSample), At(kSample, 1, -(7h)), At(-1, 500'000'000, 30min), lib::Time{},
                             At(253402300799, 999'999'999, -10h)}) {
    const std::string text = lib::FormatRFC3339(t, lib::TimeDigits::kNanos);
    auto back = lib::ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
    // Checked on its own because equality compares moments and ignores the offset.
    EXPECT_EQ(back->Offset(), t.Offset()) << text;
    EXPECT_EQ(lib::FormatRFC3339(*back, lib::TimeDigits::kNanos), text);
  }
}

TEST(Time, ComparesMomentsNotOffsets) {
  const lib::Time utc = *lib::ParseRFC3339("2026-12-18T10:00:00Z");
  const lib::Time paris = *lib::ParseRFC3339("2026-12-18T11:00:00+01:00");
  EXPECT_EQ(utc, paris);
  // Later than 10:00:00 as text, but 09:59:59Z as a moment.
  EXPECT_LT(*lib::ParseRFC3339("2026-12-18T10:59:59+01:00"), utc);
  EXPECT_GT(*lib::ParseRFC3339("2026-12-18T10:00:00.000000001Z"), utc);
  EXPECT_EQ(FormatRFC3339(paris.UTC()), "2026-12-18T10:00:00Z");
  EXPECT_EQ(FormatRFC3339(utc.In(-3h)), "2026-12-18T07:00:00-03:00");
}

TEST(Time, ArithmeticAndClamping) {
  const lib::Time a = *lib::ParseRFC3339("2026-01-02T00:00:00Z");
  // This is 2025-12-31T23:00:00Z, an hour before the new year in UTC, hence 25 hours and not 24.
  const lib::Time b = *lib::ParseRFC3339("2026-01-01T00:00:00+01:00");
  EXPECT_EQ(a.Sub(b), 25h);
  EXPECT_EQ(b.Sub(a), -25h);

  const lib::Time t = At(10, 100, 2h);
  // 100 ns less 200 ns borrows a second: 10 s becomes 9 s and 999'999'900 ns.
  const lib::Time earlier = t.Add(-200ns);
  EXPECT_EQ(earlier.UnixSeconds(), 9);
  EXPECT_EQ(earlier.Nanosecond(), 999'999'900);
  EXPECT_EQ(earlier.Offset(), 2h);
  // 100 + 999'999'950 ns carries one second and leaves 50 ns, so the second becomes 10 + 1 + 1 =
  // 12.
  EXPECT_EQ(t.Add(1s + 999'999'950ns).Nanosecond(), 50);
  EXPECT_EQ(t.Add(1s + 999'999'950ns).UnixSeconds(), 12);

  // Moments that int64 nanoseconds cannot hold clamp instead of wrapping.
  using Lim = std::numeric_limits<std::int64_t>;
  // Signed 64-bit nanoseconds reach about 292 years either side of 1970, so both year 9999 and
  // year 1 lie outside.
  const lib::Time far = *lib::ParseRFC3339("9999-12-31T23:59:59Z");
  EXPECT_EQ(far.Sys().time_since_epoch().count(), Lim::max());
  EXPECT_EQ(lib::Time{}.Sys().time_since_epoch().count(), Lim::min());
  EXPECT_EQ(far.Sub(lib::Time{}).count(), Lim::max());
  EXPECT_EQ(lib::Time{}.Sub(far).count(), Lim::min());
  const auto now = lib::SysNanos{std::chrono::seconds{kSample}};
  EXPECT_EQ(lib::UtcTime(now).Sys(), now);
}

TEST(Time, CivilFieldsInItsOwnOffset) {
  const lib::CivilTime c = lib::ParseRFC3339("2024-02-29T23:30:05.5-01:00")->Civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.nanosecond, 500'000'000);
  // In UTC the same moment is 00:30:05.5 on March 1, so day and month must roll over with the
  // hour.
  const lib::CivilTime u = lib::ParseRFC3339("2024-02-29T23:30:05.5-01:00")->UTC().Civil();
  EXPECT_EQ(u.month, 3);
  EXPECT_EQ(u.day, 1);
  EXPECT_EQ(u.hour, 0);
}

}  // namespace
