#include "lib/duration.h"

#include <array>
#include <cstdint>

#include "lib/text.h"

namespace lib {

namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// Writes the digits of v/10^prec's fraction, without trailing zeros, backwards from w;
// no decimal point when the fraction is zero. Returns the new start and v/10^prec.
std::size_t FormatFrac(std::array<char, 32>& buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInt(std::array<char, 32>& buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

std::uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

Error Invalid(std::string_view orig) { return Err("time: invalid duration " + QuoteBytes(orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buf;
  std::size_t w = buf.size();
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = ~u + 1;  // two's complement magnitude, right for the minimum too

  if (u < kSecond) {
    // Below a second: one unit with a fraction, such as "1.2ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf.data() + w, buf.size() - w);
    }
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    // u is now whole seconds.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days have different lengths.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return Fail(Invalid(orig));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));

    // The integer part: [0-9]*
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kTwo63 / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kTwo63) return Fail(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: (\.[0-9]*)? Digits past what 63 bits hold add no precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(Invalid(orig));  // no digits at all, as in ".s"

    // The unit: everything up to the next number.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Fail(Err("time: missing unit in duration " + QuoteBytes(orig)));
    const std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    const std::uint64_t unit = UnitValue(unitText);
    if (unit == 0) {
      return Fail(Err("time: unknown unit " + QuoteBytes(unitText) + " in duration " + QuoteBytes(orig)));
    }
    if (v > kTwo63 / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // A double is exact to the nanosecond here: the fraction of an hour is below 3.6e12.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return Fail(Invalid(orig));
    }
    if (v > kTwo63 - total) return Fail(Invalid(orig));
    total += v;
  }
  if (neg) {
    // total may be exactly 2^63, the magnitude of the most negative value.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
  }
  if (total > kTwo63 - 1) return Fail(Invalid(orig));
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace lib
