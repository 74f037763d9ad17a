// The usage document: the organisation's plan, billing, plan limits, metered usage and
// Orvi meters of the current billing period, and what the plan includes. The `usage`
// command prints it in text output and the full-screen interface's usage card shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "lib/timefmt.h"
#include "ui/blocks.h"

namespace platform {

// Between the parts of one detail line: "created 2024-05-01 · 2 revoked".
inline constexpr std::string_view kUsageSep = " \u00b7 ";

// The usage report that the `usage` command builds from the billing API.
struct usageJSON {
  struct PlanInfo {
    std::string Tier;
    std::string Name;
  };
  struct CostLine {
    std::string MetricName;
    std::string DisplayName;
    std::string Unit;
    double UsedUnits = 0;
    double IncludedUnits = 0;
  };
  struct CostInfo {
    std::int64_t AmountDueCents = 0;
    std::int64_t PeriodOverageCents = 0;
    std::int64_t CreditsAppliedCents = 0;
    std::vector<CostLine> Lines;
  };
  struct LimitLine {
    std::string Resource;
    std::string DisplayName;
    std::int64_t Used = 0;
    std::int32_t Limit = 0;
    bool Unlimited = false;
  };
  struct OrviMetric {
    std::string MetricName;
    std::string Unit;
    double Quantity = 0;
    double IncludedQty = 0;
  };
  struct OrviUsage {
    std::string Period;  // "YYYY-MM"
    std::vector<OrviMetric> Metrics;
  };

  std::string OrgID;
  std::string PeriodStart;  // RFC 3339, empty when the platform sent no time
  std::string PeriodEnd;
  std::string Currency;
  PlanInfo Plan;
  CostInfo Cost;
  std::vector<LimitLine> Structure;
  std::vector<std::string> Entitlements;  // in the platform's order
  std::optional<OrviUsage> Orvi;
};

// The clock the documents read for "resets in" and "this year"; tests replace it.
using UsageDocClock = std::function<lib::SysNanos()>;
UsageDocClock& usageDocsClock();

ui::Doc usageDoc(const usageJSON& report);

// The display name of a metric: the known names first, then the platform's display
// name, then the metric name without "_count"/"_bytes", title-cased.
std::string meterName(std::string_view metric, std::string_view display);
// The unit text and the two amounts as a meter shows them ("1k" scales by 1000, ...).
std::tuple<std::string, double, double> meterUnit(std::string_view unit, double used, double limit);
// "Orvi" and "Platform" rows of the entitlement names, each only when not empty.
std::vector<ui::Row> entitlementRows(const usageJSON& report);
// "$19.99 due · … · resets in 12 days · manage at <console>".
std::string billingText(const usageJSON& report);
// "$19.99", "-€5.00", "CHF 123.45".
std::string formatMoney(std::int64_t cents, std::string_view currency);
// "Mar 1 – Mar 31", with years where the two differ or are not this year.
std::string periodText(std::string_view start, std::string_view end);
// "Mar 1" or "Mar 1, 2025", in the time's own zone.
std::string dateLabel(const lib::Time& t, bool with_year);
// "2026-03" -> "Mar 2026"; anything else unchanged.
std::string periodMonth(std::string_view period);

}  // namespace platform
