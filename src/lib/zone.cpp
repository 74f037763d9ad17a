/*
 * Turns TZif bytes into change times and offsets, and answers which offset holds at a moment.
 * Loading checks the name, reads the file up to a size limit and parses it, taking the 64-bit
 * block where the version has one and then the POSIX TZ line behind it. A lookup searches the
 * listed changes and uses the rule from that line for moments from the last change on. The footer
 * helpers each consume the front of one shared view, so they must run in the order of the grammar,
 * and a failure ends the footer parse.
 */
#include "lib/zone.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/files.h"

namespace lib {

namespace {

namespace chr = std::chrono;

// The dot is left out, which is what stops "." and ".." as path parts. Explicit ranges keep the
// answer independent of the locale.
bool TzNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '-';
}

// Big-endian reads over the data, failing rather than reading past its end.
struct TzReader {
  std::string_view d;
  std::size_t at = 0;
  // Once false it stays false and later reads give 0, so a run of reads can be checked once at its
  // end.
  bool ok = true;
  bool Has(std::size_t n) {
    // Subtracting keeps a huge n from overflowing a sum; at never passes d.size(), so the
    // difference cannot wrap.
    if (!ok || d.size() - at < n) ok = false;
    return ok;
  }
  std::uint64_t Be(int n) {
    if (!Has(static_cast<std::size_t>(n))) return 0;
    std::uint64_t v = 0;
    // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended over the
    // bytes already gathered.
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(d[at++]);
    return v;
  }
  void Skip(std::size_t n) {
    if (Has(n)) at += n;
  }
};

struct TzHeader {
  char version = 0;
  std::uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

bool TzReadHeader(TzReader& r, TzHeader& h) {
  // 44 bytes are the magic (4), the version (1), 15 unused bytes and six counts of 4 bytes each.
  if (!r.Has(44) || r.d.substr(r.at, 4) != "TZif") return false;
  h.version = r.d[r.at + 4];
  r.Skip(20);
  h.isut = static_cast<std::uint32_t>(r.Be(4));
  h.isstd = static_cast<std::uint32_t>(r.Be(4));
  h.leap = static_cast<std::uint32_t>(r.Be(4));
  h.time = static_cast<std::uint32_t>(r.Be(4));
  h.type = static_cast<std::uint32_t>(r.Be(4));
  h.chars = static_cast<std::uint32_t>(r.Be(4));
  // Counts from the file bound every loop below: no more than the data could hold.
  return r.ok && h.type >= 1 && h.type <= 256 && h.time <= r.d.size() && h.chars <= r.d.size() &&
         h.leap <= r.d.size() && h.isut <= h.type && h.isstd <= h.type;
}

// Bytes in the block after a header. A change takes a time and a one-byte type index, and a type
// takes 6 bytes. One type with 4 name characters and no changes gives 6 + 4 = 10, whatever the
// time size.
std::size_t TzDataSize(const TzHeader& h, std::size_t time_size) {
  return h.time * time_size + h.time + h.type * 6 + h.chars + h.leap * (time_size + 4) + h.isstd + h.isut;
}

// POSIX TZ footer parts ------------------------------------------------------------

bool TzName(std::string_view& s) {
  std::size_t n = 0;
  if (!s.empty() && s[0] == '<') {
    std::size_t close = s.find('>');
    // At least three characters must stand between the brackets: in "<-05>" the ">" is at index 4.
    // The name itself is not kept.
    if (close == std::string_view::npos || close < 4) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

bool TzNumber(std::string_view& s, int most, int& out) {
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && n < 3 && s[n] >= '0' && s[n] <= '9') out = out * 10 + (s[n++] - '0');
  // Three digits at most are read, so out cannot overflow; a fourth digit stays in s for the
  // caller's next check to trip over.
  if (n == 0 || out > most) return false;
  s.remove_prefix(n);
  return true;
}

// [+-]hh[:mm[:ss]] in seconds; hours up to 167 (the rule times of the extended form).
bool TzClock(std::string_view& s, int& out) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  int h = 0, m = 0, sec = 0;
  if (!TzNumber(s, 167, h)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!TzNumber(s, 59, m)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!TzNumber(s, 59, sec)) return false;
    }
  }
  // The sign covers the whole value: "-1:30" is -(3600 + 1800) = -5400.
  out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

// A change rule: {kind, a, b, c, time}: kind 0 "Mm.w.d", 1 "Jn", 2 "n".
bool TzChange(std::string_view& s, int (&out)[4], int& kind) {
  int a = 0, b = 0, c = 0;
  if (!s.empty() && s[0] == 'M') {
    s.remove_prefix(1);
    if (!TzNumber(s, 12, a) || a < 1 || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TzNumber(s, 5, b) || b < 1 || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TzNumber(s, 6, c)) return false;
    kind = 0;
  } else if (!s.empty() && s[0] == 'J') {
    s.remove_prefix(1);
    if (!TzNumber(s, 365, a) || a < 1) return false;
    kind = 1;
  } else {
    if (!TzNumber(s, 365, a)) return false;
    kind = 2;
  }
  // Without "/time" a change happens at 02:00 local time.
  int time = 7200;
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!TzClock(s, time)) return false;
  }
  // Kind and first number share one slot: "M10.5.0" stores 10, "J60" stores 1060 and a bare "59"
  // stores 2059. The number stays at or below 365, so TzChangeAt can split them again.
  out[0] = kind * 1000 + a;
  out[1] = b;
  out[2] = c;
  out[3] = time;
  return true;
}

// Unix seconds of the change in year y, as local time with offset off.
std::int64_t TzChangeAt(const int (&r)[4], int y, std::int32_t off) {
  int kind = r[0] / 1000, a = r[0] % 1000;
  chr::sys_days day;
  if (kind == 0) {
    chr::year_month_day first{chr::year{y}, chr::month{static_cast<unsigned>(a)}, chr::day{1}};
    chr::sys_days d0{first};
    unsigned wd = chr::weekday{d0}.c_encoding();
    // First the wanted weekday's first date in the month, then whole weeks on. For M10.5.0 in
    // 2026, October 1 is a Thursday (4), so 1 + 3 + 28 = 32; that is past the 31st and drops back
    // to the 25th. Week 5 thus means the last one.
    int dom = 1 + static_cast<int>((static_cast<unsigned>(r[2]) + 7 - wd) % 7) + (r[1] - 1) * 7;
    unsigned last = static_cast<unsigned>(chr::year_month_day_last{chr::year{y}, chr::month_day_last{chr::month{static_cast<unsigned>(a)}}}.day());
    while (dom > static_cast<int>(last)) dom -= 7;
    day = d0 + chr::days{dom - 1};
  } else {
    chr::sys_days jan1{chr::year_month_day{chr::year{y}, chr::January, chr::day{1}}};
    int n = a;
    // "Jn" counts 1..365 and never names February 29.
    if (kind == 1) n = a - 1 + ((a >= 60 && chr::year{y}.is_leap()) ? 1 : 0);
    day = jan1 + chr::days{n};
  }
  // The off passed in must be the offset in force just before the change: 02:00 on 2026-03-29 with
  // 3600 is 01:00Z.
  return day.time_since_epoch().count() * 86400 + r[3] - off;
}

}  // namespace

bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  std::size_t part = 0;
  for (char c : name) {
    if (c == '/') {
      // An empty part, as in "a//b", is refused here; a slash at either end was refused above.
      if (part == 0) return false;
      part = 0;
    } else if (!TzNameChar(c)) {
      return false;
    } else {
      ++part;
    }
  }
  return name.size() <= 255;
}

Result<Zone> Zone::FromTZif(std::string name, std::string_view data) {
  TzReader r{data};
  TzHeader h;
  if (!TzReadHeader(r, h)) return Fail(Err("not a zoneinfo file"));
  std::size_t time_size = 4;
  if (h.version >= '2') {
    // The 64-bit data follow the 32-bit ones; only they are read.
    r.Skip(TzDataSize(h, 4));
    if (!TzReadHeader(r, h)) return Fail(Err("not a zoneinfo file"));
    time_size = 8;
  }
  // Checked before the vectors are sized, so the counts are backed by bytes that exist.
  if (!r.Has(TzDataSize(h, time_size))) return Fail(Err("zoneinfo file is cut short"));
  Zone z;
  z.name_ = std::move(name);
  std::vector<std::int64_t> when(h.time);
  for (auto& w : when) {
    std::uint64_t v = r.Be(static_cast<int>(time_size));
    // 32-bit times need their sign extended: 0xffffffff is -1, not 4294967295.
    w = time_size == 4 ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v);
  }
  std::vector<unsigned> idx(h.time);
  for (auto& i : idx) i = static_cast<unsigned>(r.Be(1));
  std::vector<std::int32_t> offs(h.type);
  for (auto& o : offs) {
    o = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.Be(4)));
    // Passes over the daylight flag and the name index; only the offset is used.
    r.Skip(2);
  }
  r.Skip(h.chars + h.leap * (time_size + 4) + h.isstd + h.isut);
  if (!r.ok) return Fail(Err("zoneinfo file is cut short"));
  for (std::size_t i = 0; i < when.size(); ++i) {
    if (idx[i] >= offs.size()) return Fail(Err("zoneinfo file names a missing time type"));
    // OffsetAt does a binary search over these times, which needs them ascending.
    if (i > 0 && when[i] <= when[i - 1]) return Fail(Err("zoneinfo changes are out of order"));
  }
  z.before_ = offs[0];
  z.when_ = std::move(when);
  for (unsigned i : idx) z.after_.push_back(offs[i]);

  // The footer: "\n" TZ "\n", the rule for moments after the last change.
  if (time_size == 8 && r.at < data.size() && data[r.at] == '\n') {
    std::string_view rest = data.substr(r.at + 1);
    std::size_t nl = rest.find('\n');
    std::string_view tz = rest.substr(0, nl);
    int std_off = 0, dst_off = 0, kind = 0;
    // A footer that is missing or does not parse is no error: has_footer_ stays false and the last
    // listed offset goes on.
    bool parsed = nl != std::string_view::npos && TzName(tz) && TzClock(tz, std_off);
    if (parsed && tz.empty()) {
      z.has_footer_ = true;
      // POSIX counts west as positive and Zone counts east, so "CET-1" parses to -3600 and is
      // stored as 3600.
      z.std_off_ = -std_off;
    } else if (parsed && TzName(tz)) {
      // Daylight time without its own offset is one hour ahead, which in the POSIX sense means
      // 3600 less.
      dst_off = std_off - 3600;
      if (!tz.empty() && tz[0] != ',') parsed = TzClock(tz, dst_off);
      if (parsed && !tz.empty() && tz[0] == ',') {
        tz.remove_prefix(1);
        parsed = TzChange(tz, z.start_, kind) && !tz.empty() && tz[0] == ',';
        if (parsed) {
          tz.remove_prefix(1);
          parsed = TzChange(tz, z.end_, kind) && tz.empty();
        }
        if (parsed) {
          // Set only after both changes parsed to the end; until then start_ and end_ may be half
          // filled, and OffsetAt does not read them without dst_.
          z.has_footer_ = z.dst_ = true;
          z.std_off_ = -std_off;
          z.dst_off_ = -dst_off;
        }
      }
    }
  }
  return z;
}

std::int32_t Zone::OffsetAt(std::int64_t t) const {
  if (!when_.empty() && t < when_.front()) return before_;
  if (!when_.empty() && (t < when_.back() || !has_footer_)) {
    // Finds the first change later than t; the one before it is in force. A moment equal to a
    // change already has the new offset.
    auto it = std::upper_bound(when_.begin(), when_.end(), t);
    return after_[static_cast<std::size_t>(it - when_.begin()) - 1];
  }
  if (!has_footer_) return before_;
  if (!dst_) return std_off_;
  // The year of the moment in standard time; the changes lie well inside it.
  auto local = chr::sys_seconds{chr::seconds{t + std_off_}};
  int y = static_cast<int>(chr::year_month_day{chr::floor<chr::days>(local)}.year());
  std::int64_t start = TzChangeAt(start_, y, std_off_);
  std::int64_t end = TzChangeAt(end_, y, dst_off_);
  // With start after end, as in the southern hemisphere, daylight time covers both ends of the
  // year instead of the middle.
  bool in_dst = start < end ? (t >= start && t < end) : (t < end || t >= start);
  return in_dst ? dst_off_ : std_off_;
}

Result<Zone> LoadZone(std::string_view name, const std::string& dir) {
  if (name.empty() || name == "UTC") return Zone();
  if (!ValidZoneName(name)) return Fail(Err("not a time zone name"));
  FileText f = ReadRegularFile(dir + "/" + std::string(name), kZoneFileLimit);
  if (f.error) return Fail(f.error);
  return Zone::FromTZif(std::string(name), f.text);
}

}  // namespace lib
