// The guard report's document and JSON object.
#include <gtest/gtest.h>

#include <string>

#include "commands/guard/guard_cmd.h"
#include "guard/report.h"
#include "ui/doc_testutil.h"

namespace guardcmd {
using namespace cli;
namespace {

// Flattens the report's blocks into one string, so the tests below match wording and relative
// position without pinning the layout.
std::string ReportText(const guard::EventReport& r) {
  ui::Doc doc;
  doc.blocks = guardReportDoc(r);
  return ui::testing::Plain(doc);
}

// Two rules tie at 3 asks and "often" has 5, so the document test can tell count order from id
// order: by id alone "often" would come last. Its 5 approvals equal its 5 asks, and it is the one
// entry in always_ok_rules.
guard::EventReport Sample() {
  guard::EventReport r;
  r.since = lib::Time::FromUnix(1'800'000'000, 500);
  r.checked = 12;
  r.errors = 1;
  r.slowest_ms = 31;
  r.stopped = {{"no-force", 2}};
  r.asked = {{"b-rule", 3}, {"a-rule", 3}, {"often", 5}};
  r.asked_approved = {{"often", 5}};
  r.remembered = {{"a-rule", 1}};
  r.by_host = {{"claude-code", 10}, {"droid", 2}};
  r.always_ok_rules = {"often"};
  return r;
}

TEST(GuardReportJSONTest, KeysInOrderAndEmptyCountsAsObjects) {
  guard::EventReport empty;
  // 1'800'000'000 is 08:00:00 UTC on 2027-01-15. The extra 999 ms and the one-hour offset must
  // both vanish from the output: "since" is written in UTC with the fraction cut, not rounded up.
  empty.since = lib::Time::FromUnix(1'800'000'000, 999'000'000, std::chrono::hours(1));
  EXPECT_EQ(lib::json::Dump(buildGuardReportJSON(empty)),
            R"({"since":"2027-01-15T08:00:00Z","checked":0,"errors":0,"slowest_ms":0,"stopped":{},"asked":{},)"
            R"("asked_approved":{},"excepted":{},"remembered":{},"shadow":{},"always_ok_rules":[],"by_host":{}})");
  lib::json::Value v = buildGuardReportJSON(Sample());
  // The JSON lists ids alphabetically, whereas the document sorts by count.
  EXPECT_EQ(lib::json::Dump(v["asked"]), R"({"a-rule":3,"b-rule":3,"often":5})");
  EXPECT_EQ(lib::json::Dump(v["by_host"]), R"({"claude-code":10,"droid":2})");
  EXPECT_EQ(lib::json::Dump(v["always_ok_rules"]), R"(["often"])");
}

TEST(GuardReportDocTest, FiguresTablesAndHints) {
  std::string text = ReportText(Sample());
  // The date is matched up to the month, which leaves the day and time shown open.
  for (const char* want : {"Guard report", "since 2027-01-", "Checked", "12 actions", "Errors", "Slowest", "31 ms",
                           "Checked, by agent", "claude-code", "droid", "Stopped", "no-force", "Asked",
                           "Asked, then let through",
                           "You approved every \"often\" ask. Consider relaxing it."}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Highest count first, equal counts by id; remembered counts are not shown.
  std::size_t asked = text.find("Asked\n");
  // Stops here on failure, because the searches below use this position as their start.
  ASSERT_NE(asked, std::string::npos) << text;
  std::size_t often = text.find("often", asked), a = text.find("a-rule", asked), b = text.find("b-rule", asked);
  EXPECT_LT(often, a);
  EXPECT_LT(a, b);
  EXPECT_EQ(text.find("Remembered"), std::string::npos);
  EXPECT_EQ(text.find("cursor"), std::string::npos);  // hosts without checks have no row
  EXPECT_EQ(text.find("Nothing to report yet"), std::string::npos);
}

// A table that would hold claude-code alone adds nothing to the "Checked" figure, so it is left
// out; a single other agent does bring it up.
TEST(GuardReportDocTest, HostTableOnlyBeyondClaudeCodeAlone) {
  guard::EventReport r;
  r.checked = 3;
  r.by_host = {{"claude-code", 3}};
  EXPECT_EQ(ReportText(r).find("Checked, by agent"), std::string::npos);
  r.by_host = {{"droid", 3}};
  std::string droid = ReportText(r);
  EXPECT_NE(droid.find("Checked, by agent"), std::string::npos);
  EXPECT_EQ(droid.find("claude-code"), std::string::npos);
}

// A default-constructed report still shows its zero figures, but no rule tables, and ends with the
// install hint.
TEST(GuardReportDocTest, AnEmptyPeriodSaysHowToStart) {
  std::string text = ReportText(guard::EventReport{});
  for (const char* want : {"Guard report", "0 actions", "0 ms",
                           "Nothing to report yet. Run tessarin guard install to start checking."}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("Stopped"), std::string::npos);
}

}  // namespace
}  // namespace guardcmd
