/*
 * Converts between moments, held as UTC seconds plus nanoseconds, and RFC 3339 text, using integer
 * calendar arithmetic. Formatting runs from Civil, which applies the offset and splits the seconds
 * into days and time of day, through CivilFromDays to WriteRFC3339. Parsing runs the other way:
 * ParseRFC3339 checks the fields, DaysFromCivil turns the date into days, and FromUnix builds the
 * result. FromUnix also keeps the nanoseconds in range for the other operations. The time zone
 * setting is consulted in LocalTime alone.
 */
#include "lib/timefmt.h"

#include <ctime>
#include <limits>

#include "lib/text.h"

namespace lib {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Go's reference layout, used here just to word errors; the parser does not read it.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Rounds toward negative infinity where C++ division cuts toward zero: -1 / 86400 is 0, but
// FloorDiv gives -1, which puts the second before 1970 into the day before it.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years start in March here, so January and February belong to the year before and a leap day
  // comes last, where it shifts no later month.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 31 for April, 61 for May.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so the
  // latter gives 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. Day 1460, the leap day ending the
  // fourth year, gives (1460 - 1) / 365 = 3; without them it would give 4, a year too far.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, as it indexes the table; the parser checks that range before calling.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// A fixed buffer that text is appended to like a string, allocating nothing; what does
// not fit is dropped.
struct FixedText {
  // Borrowed from the caller. No terminating NUL is written, so size alone marks the end of the
  // text.
  char* data;
  std::size_t cap;
  std::size_t size = 0;
  FixedText& operator+=(char c) {
    if (size < cap) data[size++] = c;
    return *this;
  }
  void append(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) *this += p[i];
  }
};

// width is a minimum: 7 with width 2 gives "07", while 12345 with width 4 keeps all five digits.
// Digits come out last first and are then written in reverse; the buffer holds the 20 digits of
// the largest value.
template <class Out>
void AppendPadded(Out& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at the front of s.
bool TakeDigits(std::string_view& s, std::size_t n, int& value) {
  if (s.size() < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDecimalDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  // Set after all n digits have passed, so a failure leaves both value and s untouched.
  value = v;
  s.remove_prefix(n);
  return true;
}

Error CannotParse(std::string_view value, std::string_view rest, std::string_view element) {
  return Err("parsing time " + QuoteBytes(value) + " as " + QuoteBytes(kLayout) + ": cannot parse " +
             QuoteBytes(rest) + " as " + QuoteBytes(element));
}

Error OutOfRange(std::string_view value, std::string_view what) {
  return Err("parsing time " + QuoteBytes(value) + ": " + std::string(what) + " out of range");
}

}  // namespace

// Keeps nsec_ within 0..999'999'999, which comparison relies on: 10 seconds and -1 nanoseconds
// become 9 and 999'999'999. The offset is stored for display and does not move the moment.
Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos, std::chrono::seconds offset) {
  Time t;
  t.sec_ = seconds + FloorDiv(nanos, kNanosPerSecond);
  // The remainder is taken directly: multiplying the floored quotient back overflows
  // for the earliest clock time.
  std::int64_t rem = nanos % kNanosPerSecond;
  if (rem < 0) rem += kNanosPerSecond;
  t.nsec_ = static_cast<std::int32_t>(rem);
  t.offset_ = static_cast<std::int32_t>(offset.count());
  return t;
}

Time Time::FromSys(SysNanos t, std::chrono::seconds offset) {
  return FromUnix(0, t.time_since_epoch().count(), offset);
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::In(std::chrono::seconds offset) const {
  Time t = *this;
  t.offset_ = static_cast<std::int32_t>(offset.count());
  return t;
}

SysNanos Time::Sys() const {
  using Lim = std::numeric_limits<std::int64_t>;
  constexpr std::int64_t kMaxSec = Lim::max() / kNanosPerSecond;  // 9223372036
  constexpr std::int64_t kMaxNsec = Lim::max() % kNanosPerSecond;  // 854775807
  constexpr std::int64_t kMinSec = FloorDiv(Lim::min(), kNanosPerSecond);  // -9223372037
  constexpr std::int64_t kMinNsec = kNanosPerSecond + Lim::min() % kNanosPerSecond;  // 145224192
  // The nanoseconds decide just at the edge second: 9223372036 s with 854775807 ns still fits, and
  // one nanosecond more is clamped.
  if (sec_ > kMaxSec || (sec_ == kMaxSec && nsec_ > kMaxNsec)) {
    return SysNanos{std::chrono::nanoseconds{Lim::max()}};
  }
  if (sec_ < kMinSec || (sec_ == kMinSec && nsec_ < kMinNsec)) {
    return SysNanos{std::chrono::nanoseconds{Lim::min()}};
  }
  // The earliest second's product alone is out of range even where the sum is not.
  const __int128 n = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  return SysNanos{std::chrono::nanoseconds{static_cast<std::int64_t>(n)}};
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  using Lim = std::numeric_limits<std::int64_t>;
  // 128 bits are needed before clamping: moments 300 years apart differ by about 9.47e18 ns, more
  // than int64 holds.
  const __int128 d = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  if (d > Lim::max()) return std::chrono::nanoseconds{Lim::max()};
  if (d < Lim::min()) return std::chrono::nanoseconds{Lim::min()};
  return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Splitting d first keeps the nanosecond sum small. It may be negative or exceed a second, which
  // FromUnix settles: 200 ns moved by -300 ns becomes 999'999'900 ns of the second before.
  return FromUnix(sec_ + d.count() / kNanosPerSecond, nsec_ + d.count() % kNanosPerSecond, Offset());
}

CivilTime Time::Civil() const {
  const std::int64_t local = sec_ + offset_;
  // Flooring keeps the time of day non-negative: local second -1 is day -1 with remainder 86399,
  // so 23:59:59 on 1969-12-31.
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t rem = local - days * kSecondsPerDay;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

Time UtcTime(SysNanos t) { return Time::FromSys(t); }

Time LocalTime(SysNanos t) {
  const std::int64_t ns = t.time_since_epoch().count();
  const std::int64_t sec = FloorDiv(ns, kNanosPerSecond);
  const auto tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  long offset = 0;
  // If the conversion fails, the offset stays 0 and the time is written in UTC.
  if (localtime_r(&tt, &tm) != nullptr) offset = tm.tm_gmtoff;
  return Time::FromSys(t, std::chrono::seconds{offset});
}

namespace {

// Out needs just += for a char and append for a range, so std::string and FixedText share one
// formatter.
template <class Out>
void WriteRFC3339(Out& out, const Time& t, TimeDigits digits) {
  const CivilTime c = t.Civil();
  if (c.year < 0) {
    out += '-';
    AppendPadded(out, static_cast<std::uint64_t>(-c.year), 4);
  } else {
    AppendPadded(out, static_cast<std::uint64_t>(c.year), 4);
  }
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += 'T';
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);

  if (digits == TimeDigits::kMillis) {
    out += '.';
    AppendPadded(out, static_cast<std::uint64_t>(c.nanosecond / 1'000'000), 3);
  } else if (digits == TimeDigits::kNanos && c.nanosecond != 0) {
    char frac[9];
    std::int32_t v = c.nanosecond;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // Nine digits with leading zeros are cut from the right: 250'000'000 becomes ".25". The loop
    // stops because the branch requires a non-zero nanosecond.
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<std::size_t>(len));
  }

  const std::int64_t offset = t.Offset().count();
  if (offset == 0) {
    out += 'Z';
    return;
  }
  // Whole minutes, cut toward zero; an offset under a minute still shows its sign.
  std::int64_t minutes = offset / 60;
  // The sign is removed before the casts to unsigned, where a negative value would turn into a
  // huge one: -5400 seconds give 90 minutes, written "-01:30".
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  AppendPadded(out, static_cast<std::uint64_t>(minutes / 60), 2);
  out += ':';
  AppendPadded(out, static_cast<std::uint64_t>(minutes % 60), 2);
}

}  // namespace

void AppendRFC3339(std::string& out, const Time& t, TimeDigits digits) { WriteRFC3339(out, t, digits); }

std::size_t FormatRFC3339Into(char (&buf)[kRFC3339Max], const Time& t, TimeDigits digits) {
  FixedText out{buf, sizeof buf};
  WriteRFC3339(out, t, digits);
  return out.size;
}

std::string FormatRFC3339(const Time& t, TimeDigits digits) {
  std::string out;
  // The longest text with a four-digit year: 19 for date and time, 10 for the fraction, 6 for the
  // zone.
  out.reserve(35);
  AppendRFC3339(out, t, digits);
  return out;
}

// s is the unread rest and shrinks as parts are accepted, while value stays whole for the
// messages. The first failure ends the parse.
Result<Time> ParseRFC3339(std::string_view value) {
  std::string_view s = value;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  // One numeric field: its digits, then its range.
  auto field = [&](int& out, std::size_t n, std::string_view element, int lo, int hi,
                   std::string_view name) -> Error {
    const std::string_view rest = s;
    if (!TakeDigits(s, n, out)) return CannotParse(value, rest, element);
    if (out < lo || out > hi) return OutOfRange(value, name);
    return {};
  };
  auto literal = [&](char want, char alt, std::string_view element) -> Error {
    if (s.empty() || (s[0] != want && s[0] != alt)) return CannotParse(value, s, element);
    s.remove_prefix(1);
    return {};
  };

  if (Error e = field(year, 4, "2006", 0, 9999, "year")) return Fail(e);
  if (Error e = literal('-', '-', "-")) return Fail(e);
  if (Error e = field(month, 2, "01", 1, 12, "month")) return Fail(e);
  if (Error e = literal('-', '-', "-")) return Fail(e);
  // 31 is a first bound for any month; the month's real length is checked once the whole text has
  // been read, so an error further on is reported before "2026-02-30".
  if (Error e = field(day, 2, "02", 1, 31, "day")) return Fail(e);
  if (Error e = literal('T', 't', "T")) return Fail(e);
  if (Error e = field(hour, 2, "15", 0, 23, "hour")) return Fail(e);
  if (Error e = literal(':', ':', ":")) return Fail(e);
  if (Error e = field(minute, 2, "04", 0, 59, "minute")) return Fail(e);
  if (Error e = literal(':', ':', ":")) return Fail(e);
  if (Error e = field(second, 2, "05", 0, 59, "second")) return Fail(e);

  std::int64_t nanos = 0;
  // A "." without a digit after it is left in s, and the zone step then rejects it.
  if (s.size() >= 2 && s[0] == '.' && IsDecimalDigit(s[1])) {
    std::size_t n = 1;
    std::int64_t scale = kNanosPerSecond;
    while (n < s.size() && IsDecimalDigit(s[n])) {
      // In ".25" the 2 adds 200'000'000 and the 5 adds 50'000'000. After nine digits scale is 1,
      // and further digits are consumed without effect.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[n] - '0') * scale;
      }
      ++n;
    }
    s.remove_prefix(n);
  }

  std::int64_t offset = 0;
  if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
    s.remove_prefix(1);
  } else {
    const std::string_view rest = s;
    int oh = 0, om = 0;
    // The length is tested first, so the indexing and substr calls below stay inside s.
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') {
      return Fail(CannotParse(value, rest, "Z07:00"));
    }
    const bool negative = s[0] == '-';
    std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
    if (!TakeDigits(hh, 2, oh) || !TakeDigits(mm, 2, om)) return Fail(CannotParse(value, rest, "Z07:00"));
    if (oh > 23) return Fail(OutOfRange(value, "time zone offset hour"));
    if (om > 59) return Fail(OutOfRange(value, "time zone offset minute"));
    s.remove_prefix(6);
    offset = (oh * 60 + om) * 60;
    if (negative) offset = -offset;
  }
  if (!s.empty()) return Fail(Err("parsing time " + QuoteBytes(value) + ": extra text: " + QuoteBytes(s)));
  if (day > DaysIn(month, year)) return Fail(OutOfRange(value, "day"));

  // The fields are counted as if they were UTC, then the offset is subtracted: 20:13:15+01:00 is
  // the moment 19:13:15Z.
  const std::int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nanos, std::chrono::seconds{offset});
}

}  // namespace lib
