#include "lib/zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "lib/testutil.h"

namespace lib {
namespace {

// The C library's own reading of the same database is the reference: for each zone,
// the offsets at instants spread from 1900 to 2100 (past the last transition of every
// file, where only the footer's rule answers) must agree.
TEST(Zone, AgreesWithTheCLibraryAcrossTwoCenturies) {
  const char* zones[] = {"Europe/Berlin",  "America/New_York", "Asia/Tokyo",         "Australia/Sydney",
                         "Asia/Kolkata",   "Pacific/Chatham",  "America/Sao_Paulo",  "Europe/Dublin",
                         "America/St_Johns", "Africa/Casablanca", "Pacific/Kiritimati", "UTC"};
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  for (const char* name : zones) {
    auto z = LoadZone(name);
    ASSERT_TRUE(z) << name << ": " << z.error().Message();
    EXPECT_EQ(z->Name(), name);
    ::setenv("TZ", name, 1);
    ::tzset();
    int mismatches = 0;
    // About 1.9 days apart, so that every hour of the day and every weekday is met.
    for (std::int64_t t = -2208988800; t < 4102444800 && mismatches < 3; t += 163'333) {
      std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      ASSERT_NE(::localtime_r(&tt, &tm), nullptr);
      if (z->OffsetAt(t) != tm.tm_gmtoff) {
        ++mismatches;
        ADD_FAILURE() << name << " at " << t << ": " << z->OffsetAt(t) << " vs " << tm.tm_gmtoff;
      }
    }
  }
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Zone, DayOfCrossesMidnightByTheOffset) {
  auto tokyo = LoadZone("Asia/Tokyo");
  ASSERT_TRUE(tokyo);
  const std::int64_t t = 1772469000;  // 2026-03-02T16:30:00Z, 01:30 on the 3rd in Tokyo
  using namespace std::chrono;
  EXPECT_EQ(tokyo->DayOf(t), sys_days(year{2026} / March / 3));
  EXPECT_EQ(Zone().DayOf(t), sys_days(year{2026} / March / 2));
  auto la = LoadZone("America/Los_Angeles");
  ASSERT_TRUE(la);
  EXPECT_EQ(la->DayOf(1772409600), sys_days(year{2026} / March / 1));  // 2026-03-02T00:00Z is 16:00 the day before
}

TEST(Zone, UnknownAndMalformedNamesAreErrors) {
  for (const char* name : {"Mars/Base", "", "/etc/passwd", "../zoneinfo/UTC", "Europe/../UTC", "Europe", "Europe/",
                           "UTC\n", "Asia/Tokyo "}) {
    auto z = LoadZone(name);
    ASSERT_FALSE(z) << "[" << name << "]";
    EXPECT_EQ(z.error().Message(), "unknown time zone " + std::string(name));
  }
}

TEST(Zone, RefusesFilesThatAreNotTZif) {
  lib::testing::TempDir dir;
  std::ofstream(dir.str() + "/Bad") << "TZif2 but nothing else";
  std::ofstream(dir.str() + "/Text") << "Europe/Berlin";
  const std::string saved = ZoneDir();
  ZoneDir() = dir.str();
  for (const char* name : {"Bad", "Text"}) {
    auto z = LoadZone(name);
    ASSERT_FALSE(z) << name;
    EXPECT_NE(z.error().Message().find("time zone " + std::string(name) + ": "), std::string::npos)
        << z.error().Message();
  }
  ZoneDir() = saved;
}

TEST(Zone, PosixRules) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t std_offset, dst_offset;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 3600, 7200},
      {"EST5EDT,M3.2.0,M11.1.0", true, -18000, -14400},
      {"<+0330>-3:30", true, 12600, 0},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true, 3600, 0},  // Dublin: "daylight" time in winter
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", true, -10800, -7200},
      {"JST-9", true, 32400, 0},
      {"AB-1", false, 0, 0},
      {"CET-1CEST,M13.5.0,M10.5.0", false, 0, 0},
      {"CET-1CEST,M3.5.0", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = Zone::ParsePosix(c.text);
    EXPECT_EQ(static_cast<bool>(p), c.ok) << c.text;
    if (!p || !c.ok) continue;
    EXPECT_EQ(p->std_offset, c.std_offset) << c.text;
    if (p->has_dst) {
      EXPECT_EQ(p->dst_offset, c.dst_offset) << c.text;
    }
  }
}

}  // namespace
}  // namespace lib
