/*
 * Tests the usage document at two levels: the text helpers through tables of inputs and expected
 * strings, and usageDoc through the blocks it returns or the text they render to. The fixture
 * swaps the shared clock for a fixed one before each test and puts the old one back afterwards, so
 * expected years and day counts do not depend on the date of the run. Reports are filled in by
 * hand, with no billing client involved.
 */
#include "platform/usage_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "ui/gauge.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

// A fixed "now": 2026-06-15T12:00:00Z, far from any year boundary in every zone.
class UsageDoc : public ::testing::Test {
 protected:
  // The clock is process-wide, so the current one is saved before it is replaced.
  void SetUp() override {
    saved_ = usageDocsClock();
    usageDocsClock() = [] { return lib::SysNanos(std::chrono::seconds(1781524800)); };
  }
  // Without this, tests that run later in the same process would still see the fixed time.
  void TearDown() override { usageDocsClock() = saved_; }

  // The control character test searches the rendered text for escape bytes, so this painter must
  // not add any of its own.
  static ui::Painter Plain() {
    ui::Painter p;
    p.profile = theme::Profile::Ascii;
    return p;
  }
  // The pointer leads into the document passed in, so that document must outlive its use. Null
  // means that no gauges block was added, which one test expects.
  static const ui::Gauges* GaugesOf(const ui::Doc& d) {
    for (const auto& b : d.blocks) {
      if (auto g = b.As<ui::Gauges>()) return g;
    }
    return nullptr;
  }
  // Returns copies of the titles, so passing a temporary document is fine. A document without
  // gauges gives an empty list.
  static std::vector<std::string> GroupTitles(const ui::Doc& d) {
    std::vector<std::string> out;
    if (auto g = GaugesOf(d)) {
      for (const auto& grp : g->groups) out.push_back(grp.title);
    }
    return out;
  }

 private:
  // The clock that was in place before the test, handed back in TearDown.
  UsageDocClock saved_;
};

// Covers spelling variants of one code, the empty code, the sign before the symbol, a code without
// a symbol, and amounts under one unit, which keep two decimals. The extreme value is matched by
// its leading digits because dividing it by 100 as a double rounds the last ones.
TEST_F(UsageDoc, FormatMoney) {
  struct Case {
    std::int64_t cents;
    const char* currency;
    const char* want;
  };
  const Case cases[] = {
      {1999, "USD", "$19.99"},
      {1999, "usd", "$19.99"},
      {1999, " Usd ", "$19.99"},
      {1999, "", "$19.99"},
      {-500, "eur", "-€5.00"},
      {250, "GBP", "£2.50"},
      {12345, "chf", "CHF 123.45"},
      {0, "", "$0.00"},
      {5, "", "$0.05"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatMoney(c.cents, c.currency), c.want) << c.cents << " " << c.currency;
  // The most negative count has no exact absolute value as an integer; it still reads
  // as a negative amount.
  EXPECT_THAT(formatMoney(std::numeric_limits<std::int64_t>::min(), ""), ::testing::StartsWith("-$922337203685477"));
}

// Years are judged against 2026 from the fixed clock. Unparsable words such as "never" behave like
// an empty time. In the case with an offset, converting to UTC would wrongly give Mar 1 and Apr 1,
// as 23:30 at -05:00 is 04:30 on the next day.
TEST_F(UsageDoc, PeriodText) {
  struct Case {
    const char* start;
    const char* end;
    const char* want;
  };
  const Case cases[] = {
      {"2026-03-01T00:00:00Z", "2026-03-31T00:00:00Z", "Mar 1 – Mar 31"},
      {"2025-12-01T00:00:00Z", "2026-01-31T00:00:00Z", "Dec 1, 2025 – Jan 31, 2026"},
      {"2024-05-01T00:00:00Z", "2024-05-31T00:00:00Z", "May 1, 2024 – May 31, 2024"},
      {"", "2026-07-01T00:00:00Z", "– Jul 1"},
      {"", "2027-01-01T00:00:00Z", "– Jan 1, 2027"},
      {"2026-06-01T00:00:00Z", "never", "Jun 1 –"},
      {"2023-06-01T00:00:00Z", "", "Jun 1, 2023 –"},
      {"soon", "later", ""},
      {"", "", ""},
      // Each date in the zone it was written in, not in UTC.
      {"2026-02-28T23:30:00-05:00", "2026-03-31T23:30:00-05:00", "Feb 28 – Mar 31"},
  };
  for (const Case& c : cases) EXPECT_EQ(periodText(c.start, c.end), c.want) << c.start << " " << c.end;
}

// The rejected values fail at different checks: "2026-13" and "2026-00" have the right shape but
// no such month, "2026/03" has the right length but the wrong separator, and the others fail on
// length, the empty one before any character is read.
TEST_F(UsageDoc, PeriodMonth) {
  EXPECT_EQ(periodMonth("2026-03"), "Mar 2026");
  EXPECT_EQ(periodMonth("1999-12"), "Dec 1999");
  for (const char* bad : {"2026-13", "2026-00", "2026-3", "26-03", "2026/03", "", "March"}) {
    EXPECT_EQ(periodMonth(bad), bad);
  }
}

// The currency is left empty, so amounts appear in dollars. The expected texts also fix the
// console host that the configuration supplies.
TEST_F(UsageDoc, BillingText) {
  struct Case {
    std::int64_t due, overage, credits;
    const char* end;
    const char* want;
  };
  const Case cases[] = {
      {1999, 0, 0, "2026-06-27T12:00:00Z", "$19.99 due · resets in 12 days · manage at console.tessarin.dev"},
      {1999, 250, -100, "", "$19.99 due · $2.50 overage · -$1.00 credits · manage at console.tessarin.dev"},
      // Less than a day ahead, and less than a day behind: both round toward zero.
      {0, 0, 0, "2026-06-15T20:00:00Z", "$0.00 due · resets in 0 days · manage at console.tessarin.dev"},
      {0, 0, 0, "2026-06-14T20:00:00Z", "$0.00 due · resets in 0 days · manage at console.tessarin.dev"},
      {0, 0, 0, "2026-06-13T12:00:00Z", "$0.00 due · manage at console.tessarin.dev"},
      {0, 0, 0, "next month", "$0.00 due · manage at console.tessarin.dev"},
  };
  // Against noon on June 15, the ends work out as follows: 8 hours ahead is 0.33 days and 16 hours
  // behind is -0.67, both cut to 0, while 48 hours behind is -2 and drops the part.
  for (const Case& c : cases) {
    usageJSON r;
    r.Cost.AmountDueCents = c.due;
    r.Cost.PeriodOverageCents = c.overage;
    r.Cost.CreditsAppliedCents = c.credits;
    r.PeriodEnd = c.end;
    EXPECT_EQ(billingText(r), c.want) << c.end;
  }
}

// The first case shows a known name beating the display name that came with it; the third shows a
// blank display name giving way to the metric name.
TEST_F(UsageDoc, MeterNameAndUnit) {
  EXPECT_EQ(meterName("storage_written_bytes", "Bytes stored"), "Storage written");
  EXPECT_EQ(meterName("api_calls_count", "API calls"), "API calls");
  EXPECT_EQ(meterName("api_calls_count", "  "), "Api calls");
  EXPECT_EQ(meterName("blob_bytes", ""), "Blob");
  EXPECT_EQ(meterName("upload-size", ""), "Upload size");

  struct Case {
    const char* unit;
    double used, limit;
    std::string want_unit;
    double want_used, want_limit;
  };
  const Case cases[] = {
      {"", 3, 10, "", 3, 10},
      {" Events ", 3, 10, "", 3, 10},
      {"1k", 2.5, 10, "", 2500, 10000},
      {"Thousand", 1, 2, "", 1000, 2000},
      {"M", 1.5, 4, "", 1.5e6, 4e6},
      {"gb_month", 1, 5, "GB", 1, 5},
      {"GB-Month", 1, 5, "GB", 1, 5},
      {"api_request", 1, 5, "api request", 1, 5},
      {" Min_utes", 1, 5, " Min utes", 1, 5},
  };
  // The unit is printed on failure to identify the case. Amounts are compared with floating-point
  // tolerance because some of them are products.
  for (const Case& c : cases) {
    auto [unit, used, limit] = meterUnit(c.unit, c.used, c.limit);
    EXPECT_EQ(unit, c.want_unit) << c.unit;
    EXPECT_DOUBLE_EQ(used, c.want_used) << c.unit;
    EXPECT_DOUBLE_EQ(limit, c.want_limit) << c.unit;
  }
}

// The input mixes the two kinds and starts with a platform key, so the Orvi row can come first
// only through the grouping.
TEST_F(UsageDoc, EntitlementRowsPutOrviFirst) {
  usageJSON r;
  r.Entitlements = {"CLOUD_EXPORT", "ORVI_CLOUD_CHAT", "lab-access", "ORVI_PERSONAS"};
  auto rows = entitlementRows(r);
  // An assertion that stops the test, since the lines after it index into the rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "Orvi");
  EXPECT_EQ(rows[0].value, "Cloud chat · Personas");
  EXPECT_EQ(rows[1].label, "Platform");
  EXPECT_EQ(rows[1].value, "Cloud export · Lab access");

  // With one kind present there must be a single row, not a second one with an empty value.
  r.Entitlements = {"ORVI_CLOUD_CHAT"};
  rows = entitlementRows(r);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "Orvi");
  r.Entitlements.clear();
  EXPECT_TRUE(entitlementRows(r).empty());
}

TEST_F(UsageDoc, PlanState) {
  struct Case {
    const char* name;
    const char* tier;
    const char* want;
  };
  const Case cases[] = {{"Team (annual)", "team", "Team (annual)"}, {"", "pro", "Pro"}, {"", "", "Unknown plan"}};
  for (const Case& c : cases) {
    usageJSON r;
    // The plan's fields are in the order tier, name, the reverse of the table's columns.
    r.Plan = {c.tier, c.name};
    auto d = usageDoc(r);
    auto s = d.blocks.at(0).As<ui::Status>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, c.want);
    EXPECT_EQ(s->level, ui::Level::OK);
  }
}

// One report that feeds all three gauge groups. The second limit is -1 with its flag false, to
// show that the sign alone makes it unlimited, and the storage line includes 0, to show a meter
// without a limit.
TEST_F(UsageDoc, GroupsAndMeters) {
  usageJSON r;
  r.OrgID = "org_123";
  r.PeriodStart = "2026-06-01T00:00:00Z";
  r.PeriodEnd = "2026-06-30T00:00:00Z";
  r.Structure = {{"api_keys", "", 2, 5, false}, {"projects", "Projects", 3, -1, false}};
  r.Cost.Lines = {{"zxi_events_ingested_count", "", "1k", 2.5, 10},
                  {"storage_written_bytes", "", "gb_month", 1, 0},
                  {"orvi_sessions_count", "", "", 4, 10}};
  auto d = usageDoc(r);

  auto status = d.blocks.at(0).As<ui::Status>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->detail, "org_123 · Jun 1 – Jun 30");
  auto billing = d.blocks.at(1).As<ui::Labelled>();
  ASSERT_NE(billing, nullptr);
  EXPECT_EQ(billing->label, "Billing");

  // The order of the titles matters here as well as their presence: limits, then period usage,
  // then Orvi.
  EXPECT_EQ(GroupTitles(d), (std::vector<std::string>{"Plan limits", "Usage this period", "Orvi · this billing period"}));
  // A reference into the document's own block, valid as long as d is.
  const auto& groups = GaugesOf(d)->groups;
  // usageDoc sets no bar width, so the block must arrive with its default.
  EXPECT_EQ(GaugesOf(d)->bar_width, 0);
  EXPECT_EQ(groups[0].meters[0].label, "Api keys");
  EXPECT_FALSE(groups[0].meters[0].unlimited);
  EXPECT_EQ(groups[0].meters[1].label, "Projects");
  EXPECT_TRUE(groups[0].meters[1].unlimited);  // a negative limit

  const ui::Meter& events = groups[1].meters[0];
  EXPECT_EQ(events.label, "ZXI events");
  EXPECT_DOUBLE_EQ(events.used, 2500);
  EXPECT_DOUBLE_EQ(events.limit, 10000);
  EXPECT_EQ(events.unit, "");
  EXPECT_FALSE(events.no_limit);
  const ui::Meter& storage = groups[1].meters[1];
  EXPECT_EQ(storage.unit, "GB");
  EXPECT_TRUE(storage.no_limit);  // nothing included
  // The session line sits among the cost lines, yet must land in the Orvi group because of its
  // prefix.
  EXPECT_EQ(groups[2].meters.at(0).label, "Sessions");

  // No entitlements: no "Included" section.
  for (const auto& b : d.blocks) EXPECT_EQ(b.As<ui::Section>(), nullptr);
}

// The cost line and the separate report name different metrics, so the label of the one remaining
// meter tells which source was used.
TEST_F(UsageDoc, OrviReportReplacesOrviCostLines) {
  usageJSON r;
  r.Cost.Lines = {{"orvi_sessions_count", "", "", 4, 10}};
  r.Orvi = usageJSON::OrviUsage{"2026-05", {{"orvi_chat_messages_count", "", 40, 100}}};
  auto d = usageDoc(r);
  EXPECT_EQ(GroupTitles(d), (std::vector<std::string>{"Orvi · May 2026"}));
  ASSERT_EQ(GaugesOf(d)->groups[0].meters.size(), 1u);
  EXPECT_EQ(GaugesOf(d)->groups[0].meters[0].label, "Chat messages");

  // Without a period the title must be the bare name, with no trailing separator.
  r.Orvi->Period.clear();
  EXPECT_EQ(GroupTitles(usageDoc(r)), (std::vector<std::string>{"Orvi"}));

  // An Orvi report without metrics falls back to the cost lines.
  r.Orvi->Metrics.clear();
  EXPECT_EQ(GroupTitles(usageDoc(r)), (std::vector<std::string>{"Orvi · this billing period"}));

  // With neither source left there is nothing to measure, so the whole gauges block must be
  // missing.
  r.Cost.Lines.clear();
  EXPECT_EQ(GaugesOf(usageDoc(r)), nullptr);
}

// Looks for fragments rather than a full layout. Labels and section titles are expected in
// capitals, which rendering applies. There is no period end, so the amount is followed directly by
// the console part.
TEST_F(UsageDoc, RendersEveryPart) {
  usageJSON r;
  r.Plan = {"pro", ""};
  r.Cost.AmountDueCents = 4900;
  r.Cost.Lines = {{"active_devices_count", "", "", 3, 10}};
  r.Entitlements = {"ORVI_CLOUD_CHAT", "CLOUD_EXPORT"};
  std::string text = usageDoc(r).Render(Plain(), 0);
  EXPECT_THAT(text, HasSubstr("Pro"));
  EXPECT_THAT(text, HasSubstr("BILLING"));
  EXPECT_THAT(text, HasSubstr("$49.00 due · manage at console.tessarin.dev"));
  EXPECT_THAT(text, HasSubstr("Active devices"));
  EXPECT_THAT(text, HasSubstr("INCLUDED"));
  EXPECT_THAT(text, HasSubstr("Cloud chat"));
  EXPECT_THAT(text, HasSubstr("Cloud export"));
}

// Puts control characters into the org, plan, cost line, limit and entitlement texts, then checks
// the final text rather than the fields.
TEST_F(UsageDoc, TheBillingAPIsTextsLoseTheirControlCharacters) {
  usageJSON r;
  r.OrgID = "org_1\x1b[2J";
  // The expected "Pro Plan" needs the whole sequence removed: dropping just the escape and bell
  // bytes would leave its printable middle between the two words.
  r.Plan = {"pro", "Pro\x1b]52;c;aGk=\x07 Plan"};
  r.Cost.Lines = {{"custom_metric", "Calls\x1b[5m", "req\x1b[8m", 3, 10}};
  r.Structure = {{"seats", "Seats\x9b", 1, 5, false}};
  r.Entitlements = {"ORVI_CHAT\x1b[1m"};
  std::string text = usageDoc(r).Render(Plain(), 0);
  EXPECT_THAT(text, HasSubstr("Pro Plan"));
  EXPECT_THAT(text, HasSubstr("Calls"));
  // Finds either byte anywhere in the text, and prints the text if one is there.
  EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
}

}  // namespace
}  // namespace platform
