/*
 * Builds the document that shows an organisation's plan, bill, meters and included features from a
 * usage report. usageDoc is the entry point: it first takes a printable copy of the report, then
 * passes parts of that copy to helpers that return strings, tuples or rows and know nothing of the
 * document. "Now" comes from one process-wide function object behind usageDocsClock, which the
 * countdown and the choice to show years both read. A time or period that can't be parsed raises
 * no error; its part is left out or shown unchanged.
 */
#include "platform/usage_doc.h"

#include <cmath>

#include <fmt/format.h>

#include "lib/text.h"
#include "platform/platform_scope.h"
#include "ui/docs_util.h"
#include "ui/gauge.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace platform {

namespace {


// Indexed by month minus one, so callers must hold a month from 1 to 12 before they look one up.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Both views point at string literals, so a table entry owns nothing and stays valid for the whole
// run.
struct KnownMeter {
  std::string_view metric;
  std::string_view name;
};
// Compared by exact metric name and searched before the API's display name, so an entry here
// overrides whatever name the report carries.
constexpr KnownMeter kMeterNames[] = {
    {"orvi_chat_messages_count", "Chat messages"},
    {"orvi_chat_tokens_in_count", "Prompt tokens"},
    {"orvi_chat_tokens_out_count", "Completion tokens"},
    {"orvi_sessions_count", "Sessions"},
    {"zxi_events_ingested_count", "ZXI events"},
    {"lab_events_ingested_count", "Lab events"},
    {"storage_written_bytes", "Storage written"},
    {"active_devices_count", "Active devices"},
    {"zxi_frames_count", "ZXI frames"},
};

// Splits the cost lines into two groups. Metric names use the lower-case prefix; entitlement keys
// use "ORVI_" and are tested separately.
bool IsOrvi(std::string_view metric) { return metric.starts_with("orvi_"); }

// Folds every parse failure into nullopt, so an empty time and a malformed one look the same to
// callers, which then omit that part of the text.
std::optional<lib::Time> ParseTime(std::string_view s) {
  auto t = lib::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

// The year in local time, while the dates compared with it keep the zone they were written in.
std::int64_t CurrentYear() { return lib::LocalTime(usageDocsClock()()).Civil().year; }

// Shared by cost lines and Orvi metrics, so both get the same naming and scaling.
ui::Meter CostMeter(std::string_view metric, std::string_view display, std::string_view unit, double used,
                    double included) {
  ui::Meter m;
  m.label = meterName(metric, display);
  std::tie(m.unit, m.used, m.limit) = meterUnit(unit, used, included);
  // Nothing included means there is no ceiling to measure against. Scaling multiplies by a
  // positive factor, so testing after it gives the same answer.
  m.no_limit = m.limit <= 0;
  return m;
}

// The plan's own name wins, then the title-cased tier ("pro" gives "Pro"), then a fixed text so
// that the status line is not blank.
std::string PlanState(const usageJSON::PlanInfo& plan) {
  if (!plan.Name.empty()) return plan.Name;
  std::string tier = ui::TitleCase(plan.Tier);
  return tier.empty() ? "Unknown plan" : tier;
}

// The report's texts as the billing API wrote them (plan and meter names, units, keys),
// without control characters: the document shows every one of them.
usageJSON PrintableReport(usageJSON r) {
  // The loop walks pointers into r, the by-value parameter, so the assignments change this copy
  // and leave the caller's report as it was.
  for (std::string* t : {&r.OrgID, &r.PeriodStart, &r.PeriodEnd, &r.Currency, &r.Plan.Tier, &r.Plan.Name}) *t = ui::Printable(*t);
  for (auto& l : r.Cost.Lines) {
    for (std::string* t : {&l.MetricName, &l.DisplayName, &l.Unit}) *t = ui::Printable(*t);
  }
  for (auto& l : r.Structure) {
    for (std::string* t : {&l.Resource, &l.DisplayName}) *t = ui::Printable(*t);
  }
  for (std::string& e : r.Entitlements) e = ui::Printable(e);
  if (r.Orvi) {
    r.Orvi->Period = ui::Printable(r.Orvi->Period);
    for (auto& m : r.Orvi->Metrics) {
      for (std::string* t : {&m.MetricName, &m.Unit}) *t = ui::Printable(*t);
    }
  }
  return r;
}

}  // namespace

// The function object is created on the first call and shared from then on. Callers get a
// reference, so assigning through it changes the time that later documents read.
UsageDocClock& usageDocsClock() {
  static UsageDocClock clock = [] {
    // The system clock's own tick may be coarser or finer than the nanoseconds the clock type
    // returns, hence the cast.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  return clock;
}

// The status block comes first and the billing block second, whatever the report holds; gauges and
// the included section follow when they have content.
ui::Doc usageDoc(const usageJSON& report) {
  const usageJSON r = PrintableReport(report);
  ui::Doc doc;
  doc.Add(ui::Status{.level = ui::Level::OK,
                     .state = PlanState(r.Plan),
                     .detail = ui::joinNonEmpty(kUsageSep, {r.OrgID, periodText(r.PeriodStart, r.PeriodEnd)})});
  doc.Add(ui::Labelled{.label = "Billing", .text = billingText(r)});

  ui::Gauges gauges;
  if (!r.Structure.empty()) {
    ui::MeterGroup limits{.title = "Plan limits"};
    for (const auto& line : r.Structure) {
      ui::Meter m;
      m.label = line.DisplayName.empty() ? ui::TitleCase(line.Resource) : line.DisplayName;
      m.used = static_cast<double>(line.Used);
      m.limit = static_cast<double>(line.Limit);
      // A negative limit means unlimited even when the flag is false: a limit of -1 gives an
      // unlimited meter.
      m.unlimited = line.Unlimited || line.Limit < 0;
      limits.meters.push_back(std::move(m));
    }
    gauges.groups.push_back(std::move(limits));
  }
  ui::MeterGroup period{.title = "Usage this period"};
  // Orvi cost lines are collected apart because it is not yet known whether the separate Orvi
  // report will take their place.
  ui::MeterGroup orvi_lines{.title = "Orvi · this billing period"};
  for (const auto& line : r.Cost.Lines) {
    ui::Meter m = CostMeter(line.MetricName, line.DisplayName, line.Unit, line.UsedUnits, line.IncludedUnits);
    (IsOrvi(line.MetricName) ? orvi_lines : period).meters.push_back(std::move(m));
  }
  if (!period.meters.empty()) gauges.groups.push_back(std::move(period));
  // At most one Orvi group is added. The separate report needs at least one metric to win;
  // otherwise the cost lines collected above are used.
  if (r.Orvi && !r.Orvi->Metrics.empty()) {
    // The Orvi report of its own replaces the Orvi cost lines of the billing period.
    ui::MeterGroup orvi{.title = "Orvi"};
    if (!r.Orvi->Period.empty()) orvi.title += std::string(kUsageSep) + periodMonth(r.Orvi->Period);
    for (const auto& metric : r.Orvi->Metrics) {
      // Orvi metrics have no display name, so the label comes from the known names or from the
      // metric name itself.
      orvi.meters.push_back(CostMeter(metric.MetricName, "", metric.Unit, metric.Quantity, metric.IncludedQty));
    }
    gauges.groups.push_back(std::move(orvi));
  } else if (!orvi_lines.meters.empty()) {
    gauges.groups.push_back(std::move(orvi_lines));
  }
  // With no group at all the block is left out rather than added empty.
  if (!gauges.groups.empty()) doc.Add(std::move(gauges));

  std::vector<ui::Row> included = entitlementRows(r);
  if (!included.empty()) doc.Add(ui::Section{.title = "Included", .rows = std::move(included)});
  return doc;
}

std::string meterName(std::string_view metric, std::string_view display) {
  for (const KnownMeter& k : kMeterNames) {
    if (k.metric == metric) return std::string(k.name);
  }
  // A display name of blanks alone counts as missing. The trimmed text serves the test; the name
  // is returned as it came.
  if (!lib::TrimSpace(display).empty()) return std::string(display);
  std::string_view name = metric;
  // The two suffixes are tested one after the other, so "x_bytes_count" loses both and becomes
  // "X", while "x_count_bytes" loses just the last.
  if (name.size() >= 6 && name.ends_with("_count")) name.remove_suffix(6);
  if (name.size() >= 6 && name.ends_with("_bytes")) name.remove_suffix(6);
  return ui::TitleCase(name);
}

// The trimmed, lower-case form is for comparison, so " Events " and "events" match alike.
std::tuple<std::string, double, double> meterUnit(std::string_view unit, double used, double limit) {
  const std::string u = lib::ToLower(lib::TrimSpace(unit));
  // Plain counts get no unit text, as the meter's name already says what is counted.
  if (u.empty() || u == "unit" || u == "units" || u == "count" || u == "event" || u == "events") {
    return {"", used, limit};
  }
  // Used and included amounts are scaled together, which keeps their ratio: 2.5 of 10 in "1k"
  // becomes 2500 of 10000.
  if (u == "k" || u == "1k" || u == "thousand") return {"", used * 1000, limit * 1000};
  if (u == "m" || u == "1m" || u == "million") return {"", used * 1e6, limit * 1e6};
  if (u == "gb" || u == "gb-month" || u == "gb_month") return {"GB", used, limit};
  // An unknown unit keeps its own letter case, with underscores shown as spaces: "api_request"
  // becomes "api request".
  std::string shown(unit);
  for (char& c : shown) {
    if (c == '_') c = ' ';
  }
  return {shown, used, limit};
}

// The two lists keep the report's order within themselves. The prefix is cut and the key
// lower-cased before title-casing, so "ORVI_CLOUD_CHAT" reads "Cloud chat" under Orvi.
std::vector<ui::Row> entitlementRows(const usageJSON& r) {
  std::vector<std::string> orvi, platform;
  for (const std::string& key : r.Entitlements) {
    std::string_view k = key;
    const bool is_orvi = k.starts_with("ORVI_");
    if (is_orvi) k.remove_prefix(5);
    (is_orvi ? orvi : platform).push_back(ui::TitleCase(lib::ToLower(k)));
  }
  std::vector<ui::Row> rows;
  if (!orvi.empty()) rows.push_back({.label = "Orvi", .value = ui::joinNonEmpty(kUsageSep, orvi)});
  if (!platform.empty()) rows.push_back({.label = "Platform", .value = ui::joinNonEmpty(kUsageSep, platform)});
  return rows;
}

// The amount due is shown even at zero; overage and credits appear when they are not zero.
std::string billingText(const usageJSON& r) {
  std::vector<std::string> parts;
  parts.push_back(formatMoney(r.Cost.AmountDueCents, r.Currency) + " due");
  if (r.Cost.PeriodOverageCents != 0) parts.push_back(formatMoney(r.Cost.PeriodOverageCents, r.Currency) + " overage");
  if (r.Cost.CreditsAppliedCents != 0) parts.push_back(formatMoney(r.Cost.CreditsAppliedCents, r.Currency) + " credits");
  if (auto end = ParseTime(r.PeriodEnd)) {
    const lib::Time now = lib::UtcTime(usageDocsClock()());
    // The difference is in nanoseconds, 3.6e12 to the hour: 12 days are 1.0368e15, which gives 288
    // hours and then 12 days.
    const double hours = static_cast<double>(end->Sub(now).count()) / 3.6e12;
    const auto days = static_cast<std::int64_t>(hours / 24);  // toward zero
    // A negative count means the end lies a full day or more in the past, and the part is dropped.
    // An unparsable end never gets this far.
    if (days >= 0) parts.push_back(fmt::format("resets in {} days", days));
  }
  parts.push_back("manage at " + std::string(config::kConsoleHost));
  return ui::joinNonEmpty(kUsageSep, parts);
}

std::string formatMoney(std::int64_t cents, std::string_view currency) {
  // Trimming and upper-casing make " Usd " and "USD" the same code; an empty code is shown as
  // dollars.
  std::string code(lib::TrimSpace(currency));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Codes without a symbol below keep the code and a space as prefix, as in "CHF 123.45".
  std::string symbol = code + " ";
  if (code.empty() || code == "USD") {
    symbol = "$";
  } else if (code == "EUR") {
    symbol = "€";
  } else if (code == "GBP") {
    symbol = "£";
  }
  // As a double so that the most negative count has an absolute value too.
  const double amount = std::fabs(static_cast<double>(cents)) / 100;
  // The sign is written apart from the absolute amount so that it stands before the symbol: -500
  // cents in EUR gives "-€5.00".
  return fmt::format("{}{}{:.2f}", cents < 0 ? "-" : "", symbol, amount);
}

// With one end missing, the dash stays on the open side and the other date decides alone whether
// it needs a year.
std::string periodText(std::string_view start, std::string_view end) {
  const auto s = ParseTime(start);
  const auto e = ParseTime(end);
  if (!s && !e) return "";
  const std::int64_t year = CurrentYear();
  if (!s) return "– " + dateLabel(*e, e->Civil().year != year);
  if (!e) return dateLabel(*s, s->Civil().year != year) + " –";
  const std::int64_t sy = s->Civil().year;
  // Both dates gain or lose the year together: Dec 2025 to Jan 2026 shows it twice, even though
  // 2026 is the current year.
  const bool with_year = sy != e->Civil().year || sy != year;
  return dateLabel(*s, with_year) + " – " + dateLabel(*e, with_year);
}

std::string dateLabel(const lib::Time& t, bool with_year) {
  const lib::CivilTime c = t.Civil();
  std::string out = fmt::format("{} {}", kMonths[c.month - 1], c.day);
  if (with_year) out += fmt::format(", {:04}", c.year);
  return out;
}

std::string periodMonth(std::string_view period) {
  // Reads by index without a bounds check, so it may be called only after the length test below.
  auto digit = [&](size_t i) { return period[i] >= '0' && period[i] <= '9'; };
  if (period.size() != 7 || period[4] != '-') return std::string(period);
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (!digit(i)) return std::string(period);
  }
  // For "2026-03" this is 0 * 10 + 3 = 3, which picks the third name. The range check must come
  // before the lookup, since "2026-13" has a valid shape.
  const int month = (period[5] - '0') * 10 + (period[6] - '0');
  if (month < 1 || month > 12) return std::string(period);
  return fmt::format("{} {}", kMonths[month - 1], period.substr(0, 4));
}

}  // namespace platform
