// Zone names, TZif reading and the footer rule, against hand-made files and, where the
// machine has them, the system's own zoneinfo files.
#include <filesystem>

#include <gtest/gtest.h>

#include "lib/timefmt.h"
#include "lib/zone.h"

namespace lib {
namespace {

std::int64_t At(const char* rfc3339) { return ParseRFC3339(rfc3339).value().UnixSeconds(); }

// Most significant byte first, as TZif stores numbers: 3600 becomes 00 00 0e 10.
void Be32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A version 2 file with one time type (offset, "ABC") and no changes, then the footer.
std::string FooterOnly(std::int32_t offset, std::string_view footer) {
  std::string block;
  auto header = [&](std::string& s) {
    s += "TZif2";
    s.append(15, '\0');
    // Counts in file order; the last two give one type and four name characters.
    for (std::uint32_t n : {0u, 0u, 0u, 0u, 1u, 4u}) Be32(s, n);
    Be32(s, static_cast<std::uint32_t>(offset));
    s += '\0';
    s += '\0';
    // The explicit length keeps the closing zero byte, which counts as the fourth character.
    s += std::string("ABC\0", 4);
  };
  header(block);
  // Version 2 holds a 32-bit block and then a 64-bit one. With no changes and no leap seconds
  // there are no times to store, so the same 54 bytes serve as both.
  header(block);
  return block + "\n" + std::string(footer) + "\n";
}

TEST(Zone, NamesThatStayInsideTheDirectory) {
  for (const char* ok : {"Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "EST5EDT", "UTC"})
    EXPECT_TRUE(ValidZoneName(ok)) << ok;
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal. As a plain C string the last name would end at
  // its zero byte and pass as "Europe/Berlin".
  for (std::string_view bad : {""sv, "/etc/passwd"sv, "../../etc/passwd"sv, "Europe/../../x"sv, "Europe//Berlin"sv,
                               "Europe/"sv, "Europe/Berlin\n"sv, "Europe Berlin"sv, "Europe/./Berlin"sv, "a\\b"sv,
                               "Europe/Berlin\0x"sv})
    EXPECT_FALSE(ValidZoneName(bad)) << bad;
  // The directory does not exist, so this message shows that the name was refused before a file
  // was looked for.
  auto refused = LoadZone("../../../etc/passwd", "/nonexistent");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "not a time zone name");
  EXPECT_FALSE(LoadZone("Nowhere/City", "/nonexistent"));
  EXPECT_EQ(LoadZone("", "/nonexistent").value().OffsetAt(0), 0);
}

TEST(Zone, FooterRulesBothHemispheres) {
  // "/3" is 03:00 daylight time, so the autumn change falls at 01:00Z, the same UTC hour as the
  // spring one. The cases take the last second before each change and the change itself.
  auto berlin = Zone::FromTZif("x", FooterOnly(3600, "CET-1CEST,M3.5.0,M10.5.0/3"));
  ASSERT_TRUE(berlin) << berlin.error().Message();
  struct Case {
    const char* at;
    std::int32_t want;
  } north[] = {
      {"2026-01-15T12:00:00Z", 3600},  {"2026-03-29T00:59:59Z", 3600}, {"2026-03-29T01:00:00Z", 7200},
      {"2026-07-01T00:00:00Z", 7200},  {"2026-10-25T00:59:59Z", 7200}, {"2026-10-25T01:00:00Z", 3600},
      {"2026-11-01T22:30:00Z", 3600},  {"2031-03-30T01:00:00Z", 7200},
  };
  for (const auto& c : north) EXPECT_EQ(berlin->OffsetAt(At(c.at)), c.want) << c.at;

  // Southern: daylight time spans the new year; a fixed zone; Julian day rules.
  auto sydney = Zone::FromTZif("x", FooterOnly(36000, "AEST-10AEDT,M10.1.0,M4.1.0/3"));
  ASSERT_TRUE(sydney);
  EXPECT_EQ(sydney->OffsetAt(At("2026-01-10T00:00:00Z")), 39600);
  EXPECT_EQ(sydney->OffsetAt(At("2026-06-10T00:00:00Z")), 36000);
  EXPECT_EQ(sydney->OffsetAt(At("2026-12-10T00:00:00Z")), 39600);
  auto fixed = Zone::FromTZif("x", FooterOnly(-18000, "<-05>5"));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->OffsetAt(At("2026-07-01T00:00:00Z")), -18000);
  // "BBB" gives no offset and so gets one hour ahead of "AAA", the 3600 expected below.
  auto julian = Zone::FromTZif("x", FooterOnly(0, "AAA0BBB,J60/0,J300/0"));
  ASSERT_TRUE(julian);
  EXPECT_EQ(julian->OffsetAt(At("2028-02-29T12:00:00Z")), 0);  // J60 is March 1, also in a leap year
  EXPECT_EQ(julian->OffsetAt(At("2028-03-01T12:00:00Z")), 3600);
}

TEST(Zone, BrokenFilesAreRefused) {
  std::string good = FooterOnly(3600, "CET-1");
  EXPECT_TRUE(Zone::FromTZif("x", good));
  EXPECT_FALSE(Zone::FromTZif("x", "TZif2"));
  EXPECT_FALSE(Zone::FromTZif("x", "not a zone file at all, but long enough to hold a header......"));
  // Each block is 54 bytes long: the cuts fall inside the first header, right after it, inside the
  // first block's data and inside the second header.
  for (std::size_t cut : {10u, 44u, 50u, 60u}) EXPECT_FALSE(Zone::FromTZif("x", good.substr(0, cut))) << cut;
  // A footer that does not parse leaves the last known offset in force.
  auto odd = Zone::FromTZif("x", FooterOnly(3600, "CET-1CEST,M13.5.0,M10.5.0"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->OffsetAt(At("2026-07-01T00:00:00Z")), 3600);
}

TEST(Zone, SystemFilesAgreeWithTheFooterRule) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no zoneinfo";
  auto sys = LoadZone("Europe/Berlin");
  ASSERT_TRUE(sys) << sys.error().Message();
  auto rule = Zone::FromTZif("x", FooterOnly(3600, "CET-1CEST,M3.5.0,M10.5.0/3"));
  // The extra 17 seconds per step shift the samples against the clock, so they do not keep hitting
  // the same times of day.
  for (std::int64_t t = At("2024-01-01T00:00:00Z"); t < At("2040-01-01T00:00:00Z"); t += 3 * 3600 + 17)
    ASSERT_EQ(sys->OffsetAt(t), rule->OffsetAt(t)) << t;
  // These two moments lie before the footer's reach and test the changes listed in the file.
  EXPECT_EQ(sys->OffsetAt(At("1990-07-01T00:00:00Z")), 7200);
  EXPECT_EQ(sys->OffsetAt(At("1890-01-01T00:00:00Z")), 3208);  // local mean time before zones
  auto utc = LoadZone("Etc/UTC");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->OffsetAt(At("2026-07-01T00:00:00Z")), 0);
}

}  // namespace
}  // namespace lib
