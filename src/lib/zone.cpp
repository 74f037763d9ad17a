// The TZif reader (RFC 8536, versions 1 to 4) and the POSIX TZ rules of its footer.
#include "lib/zone.h"

#include <algorithm>

#include "lib/files.h"

namespace lib {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Real zone files are a few kilobytes; a bigger file is not one.
constexpr std::size_t kZoneFileLimit = 1u << 20;

std::int64_t Be(std::string_view d, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  if (bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

struct Header {
  std::int64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

lib::Result<Header> ReadHeader(std::string_view d, std::size_t at) {
  if (d.size() < at + 44 || d.substr(at, 4) != "TZif") return lib::Fail(lib::Err("not a TZif file"));
  Header h;
  h.isut = Be(d, at + 20, 4);
  h.isstd = Be(d, at + 24, 4);
  h.leap = Be(d, at + 28, 4);
  h.time = Be(d, at + 32, 4);
  h.type = Be(d, at + 36, 4);
  h.chars = Be(d, at + 40, 4);
  for (std::int64_t n : {h.isut, h.isstd, h.leap, h.time, h.type, h.chars}) {
    if (n < 0 || n > 1'000'000) return lib::Fail(lib::Err("TZif counts out of range"));
  }
  if (h.type == 0) return lib::Fail(lib::Err("TZif file without local time types"));
  return h;
}

std::size_t BlockSize(const Header& h, int time_bytes) {
  auto tb = static_cast<std::size_t>(time_bytes);
  return static_cast<std::size_t>(h.time) * (tb + 1) + static_cast<std::size_t>(h.type) * 6 +
         static_cast<std::size_t>(h.chars) + static_cast<std::size_t>(h.leap) * (tb + 4) +
         static_cast<std::size_t>(h.isstd) + static_cast<std::size_t>(h.isut);
}

// Parses a POSIX TZ text left to right.
class PosixReader {
 public:
  explicit PosixReader(std::string_view s) : s_(s) {}
  bool End() const { return i_ >= s_.size(); }
  bool Eat(char c) {
    if (!End() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Name() {
    if (Eat('<')) {
      auto close = s_.find('>', i_);
      if (close == std::string_view::npos || close - i_ < 3) return false;
      i_ = close + 1;
      return true;
    }
    std::size_t start = i_;
    while (!End() && ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z'))) ++i_;
    return i_ - start >= 3;
  }
  bool Number(int max_digits, std::int64_t& out) {
    std::size_t start = i_;
    out = 0;
    while (!End() && s_[i_] >= '0' && s_[i_] <= '9' && static_cast<int>(i_ - start) < max_digits) {
      out = out * 10 + (s_[i_] - '0');
      ++i_;
    }
    return i_ > start;
  }
  // [+-]hh[:mm[:ss]] as seconds; hours up to 167 (the RFC 8536 extension of times).
  bool Clock(std::int64_t& out) {
    bool neg = false;
    if (Eat('-')) {
      neg = true;
    } else {
      (void)Eat('+');
    }
    std::int64_t h = 0, m = 0, sec = 0;
    if (!Number(3, h) || h > 167) return false;
    if (Eat(':')) {
      if (!Number(2, m) || m > 59) return false;
      if (Eat(':') && (!Number(2, sec) || sec > 59)) return false;
    }
    out = h * 3600 + m * 60 + sec;
    if (neg) out = -out;
    return true;
  }
  bool RuleDate(Zone::Rule& r) {
    std::int64_t a = 0, b = 0, c = 0;
    if (Eat('J')) {
      if (!Number(3, a) || a < 1 || a > 365) return false;
      r.kind = 'J';
    } else if (Eat('M')) {
      if (!Number(2, a) || a < 1 || a > 12 || !Eat('.') || !Number(1, b) || b < 1 || b > 5 || !Eat('.') ||
          !Number(1, c) || c > 6) {
        return false;
      }
      r.kind = 'M';
    } else {
      if (!Number(3, a) || a > 365) return false;
      r.kind = 'D';
    }
    r.a = static_cast<int>(a);
    r.b = static_cast<int>(b);
    r.c = static_cast<int>(c);
    r.time = 7200;
    if (Eat('/') && !Clock(r.time)) return false;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The local day of the year y on which the rule falls.
sys_days RuleDay(const Zone::Rule& r, int y) {
  using namespace std::chrono;
  const sys_days jan1 = sys_days(year{y} / January / 1);
  if (r.kind == 'J') return jan1 + days{r.a - 1 + ((Leap(y) && r.a >= 60) ? 1 : 0)};
  if (r.kind == 'D') return jan1 + days{r.a};
  const auto m = month{static_cast<unsigned>(r.a)};
  const sys_days first = sys_days(year{y} / m / 1);
  const unsigned first_wd = weekday{first}.c_encoding();
  int day = static_cast<int>((static_cast<unsigned>(r.c) + 7 - first_wd) % 7) + (r.b - 1) * 7;
  const int month_days = static_cast<int>(static_cast<unsigned>((year{y} / m / last).day()));
  while (day >= month_days) day -= 7;
  return first + days{day};
}

std::int64_t DaysToSeconds(sys_days d) { return static_cast<std::int64_t>(d.time_since_epoch().count()) * 86400; }

std::int64_t PosixOffset(const Zone::Posix& p, std::int64_t t) {
  if (!p.has_dst) return p.std_offset;
  using namespace std::chrono;
  const std::int64_t local_days = (t + p.std_offset) >= 0 ? (t + p.std_offset) / 86400
                                                          : -((-(t + p.std_offset) + 86399) / 86400);
  const int y = static_cast<int>(year_month_day(sys_days(days{local_days})).year());
  // Both transitions of that year in UTC: the start is written in standard time, the end
  // in daylight time.
  const std::int64_t start = DaysToSeconds(RuleDay(p.start, y)) + p.start.time - p.std_offset;
  const std::int64_t end = DaysToSeconds(RuleDay(p.end, y)) + p.end.time - p.dst_offset;
  const bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? p.dst_offset : p.std_offset;
}

bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '+' || c == '.';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

lib::Result<Zone::Posix> Zone::ParsePosix(std::string_view text) {
  PosixReader r(text);
  Posix p;
  std::int64_t west = 0;
  auto bad = [&] { return lib::Fail(lib::Err("bad TZ rule " + std::string(text))); };
  if (!r.Name() || !r.Clock(west)) return bad();
  p.std_offset = -west;
  if (r.End()) return p;
  if (!r.Name()) return bad();
  p.has_dst = true;
  p.dst_offset = p.std_offset + 3600;
  const Rule us_start{'M', 3, 2, 0, 7200}, us_end{'M', 11, 1, 0, 7200};
  if (r.End()) {
    // No rule given: the United States' rule, as POSIX systems assume.
    p.start = us_start;
    p.end = us_end;
    return p;
  }
  if (!r.Eat(',')) {
    std::int64_t dst_west = 0;
    if (!r.Clock(dst_west)) return bad();
    p.dst_offset = -dst_west;
    if (r.End()) {
      p.start = us_start;
      p.end = us_end;
      return p;
    }
    if (!r.Eat(',')) return bad();
  }
  if (!r.RuleDate(p.start) || !r.Eat(',') || !r.RuleDate(p.end) || !r.End()) return bad();
  return p;
}

lib::Result<Zone> Zone::FromTZif(std::string name, std::string_view d) {
  auto h1 = ReadHeader(d, 0);
  if (!h1) return lib::Fail(h1.error());
  const char version = d[4];
  Header h = *h1;
  std::size_t at = 44;
  int tb = 4;
  if (version != '\0') {
    // Version 2 and later repeat the data with 64-bit times after the first block.
    at += BlockSize(*h1, 4);
    auto h2 = ReadHeader(d, at);
    if (!h2) return lib::Fail(h2.error());
    h = *h2;
    at += 44;
    tb = 8;
  }
  const std::size_t block = BlockSize(h, tb);
  if (d.size() < at + block) return lib::Fail(lib::Err("TZif file cut short"));
  Zone z;
  z.name_ = std::move(name);
  const auto n = static_cast<std::size_t>(h.time);
  z.transitions_.resize(n);
  z.transition_types_.resize(n);
  for (std::size_t i = 0; i < n; ++i) z.transitions_[i] = Be(d, at + i * static_cast<std::size_t>(tb), tb);
  std::size_t types_at = at + n * static_cast<std::size_t>(tb);
  for (std::size_t i = 0; i < n; ++i) {
    z.transition_types_[i] = static_cast<std::uint8_t>(d[types_at + i]);
    if (z.transition_types_[i] >= h.type) return lib::Fail(lib::Err("TZif transition names no type"));
  }
  std::size_t ttinfo_at = types_at + n;
  for (std::int64_t i = 0; i < h.type; ++i) {
    z.type_offsets_.push_back(Be(d, ttinfo_at + static_cast<std::size_t>(i) * 6, 4));
  }
  if (!std::is_sorted(z.transitions_.begin(), z.transitions_.end())) {
    return lib::Fail(lib::Err("TZif transitions out of order"));
  }
  // Before the first transition the first local time type holds (RFC 8536, 3.2).
  z.before_first_ = z.type_offsets_[0];
  if (version != '\0') {
    std::size_t foot = at + block;
    if (foot < d.size() && d[foot] == '\n') {
      auto close = d.find('\n', foot + 1);
      if (close == std::string_view::npos) return lib::Fail(lib::Err("TZif footer not closed"));
      std::string_view tz = d.substr(foot + 1, close - foot - 1);
      if (!tz.empty()) {
        auto p = ParsePosix(tz);
        if (!p) return lib::Fail(p.error());
        z.footer_ = *p;
        z.has_footer_ = true;
      }
    }
  }
  return z;
}

std::int64_t Zone::OffsetAt(std::int64_t t) const {
  if (transitions_.empty() || t < transitions_.front()) {
    if (transitions_.empty() && has_footer_) return PosixOffset(footer_, t);
    return before_first_;
  }
  if (t >= transitions_.back() && has_footer_) return PosixOffset(footer_, t);
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  const auto i = static_cast<std::size_t>(it - transitions_.begin()) - 1;
  return type_offsets_[transition_types_[i]];
}

std::chrono::sys_days Zone::DayOf(std::int64_t t) const {
  const std::int64_t local = t + OffsetAt(t);
  const std::int64_t d = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  return std::chrono::sys_days(std::chrono::days{d});
}

std::string& ZoneDir() {
  static std::string dir = "/usr/share/zoneinfo";
  return dir;
}

lib::Result<Zone> LoadZone(std::string_view name) {
  const std::string shown(name);
  if (!ValidZoneName(name)) return lib::Fail(lib::Err("unknown time zone " + shown));
  FileText f = ReadRegularFile(ZoneDir() + "/" + shown, kZoneFileLimit);
  if (f.error) {
    if (f.missing() || f.code == EISDIR || f.code == ENOTDIR) return lib::Fail(lib::Err("unknown time zone " + shown));
    return lib::Fail(lib::WrapWith("time zone " + shown, f.error));
  }
  auto z = Zone::FromTZif(shown, f.text);
  if (!z) return lib::Fail(lib::WrapWith("time zone " + shown, z.error()));
  return z;
}

}  // namespace lib
