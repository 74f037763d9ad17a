/*
 * Renders one scenario as text blocks: a title with its facts, a table of signals, a table of
 * events, a section for each phase that has overrides, and a hint with the start command.
 * scenarioDoc adds the blocks in display order and hands fields to small formatters, whose value
 * texts end in plainText and formatShortest. No state is kept between calls, so each text depends
 * on its arguments alone.
 */
#include "scenario/scenario_doc.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "lib/text.h"
#include "ui/table.h"

namespace scenario {

namespace {

using scenario::SignalConfig;
using scenario::Value;

// Declared ahead because joinValues and plainText call each other for nested lists.
std::string plainText(const Value& v);

std::string joinValues(const std::vector<Value>& list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += plainText(list[i]);
  }
  return out;
}

// A value's own text, as it would read inside a list.
std::string plainText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: return "—";
    case Value::Kind::kBool: return v.b ? "true" : "false";
    case Value::Kind::kInt: return fmt::format("{}", v.i);
    case Value::Kind::kDouble: return formatShortest(v.d);
    case Value::Kind::kString: return v.s;
    // A list inside a list gets brackets and spaces, so {1, {2, 3}} reads "1, [2 3]" through
    // valueText and the levels stay apart.
    case Value::Kind::kList: return "[" + joinValues(v.list, " ") + "]";
    case Value::Kind::kMap: {
      std::string out = "map[";
      for (std::size_t i = 0; i < v.map.size(); ++i) {
        if (i > 0) out += ' ';
        out += v.map[i].first + ":" + plainText(v.map[i].second);
      }
      return out + "]";
    }
  }
  return {};
}

std::string durationOrUnlimited(std::string_view d) {
  std::string_view t = lib::TrimSpace(d);
  return t.empty() ? "unlimited" : std::string(t);
}

}  // namespace

// Drops the brackets of the outermost list alone; an empty list therefore gives an empty text, not
// the dash of a null.
std::string valueText(const Value& v) {
  if (v.kind == Value::Kind::kList) return joinValues(v.list, ", ");
  return plainText(v);
}

// Zero, an empty text and a null value count as not set and add no part, so add 10 with ramp "30s"
// gives "+10 · ramp 30s".
std::string overrideText(const SignalConfig* cfg) {
  if (cfg == nullptr) return {};
  std::vector<std::string> parts;
  if (cfg->add != 0) parts.push_back(formatShortest(cfg->add, true));
  if (cfg->multiply != 0) parts.push_back("×" + formatShortest(cfg->multiply));
  if (!cfg->value.empty()) parts.push_back("= " + cfg->value);
  if (!cfg->baseline.IsNull()) parts.push_back("baseline " + valueText(cfg->baseline));
  if (!cfg->noise.IsNull()) parts.push_back("noise ±" + valueText(cfg->noise));
  if (!cfg->ramp.empty()) parts.push_back("ramp " + cfg->ramp);
  if (!cfg->ramp_to_baseline.empty()) parts.push_back("back to baseline over " + cfg->ramp_to_baseline);
  return fmt::format("{}", fmt::join(parts, " · "));
}

ui::Doc scenarioDoc(const scenario::Scenario& s) {
  std::vector<std::string> facts{durationOrUnlimited(s.duration)};
  if (!s.default_rate.empty()) facts.push_back("default " + humanRate(s.default_rate));
  if (!s.phases.empty()) {
    std::vector<std::string> names;
    for (const scenario::Phase& p : s.phases) names.push_back(p.name);
    facts.push_back(fmt::format("{} {}: {}", s.phases.size(), s.phases.size() == 1 ? "phase" : "phases",
                                fmt::join(names, ", ")));
  }
  ui::Doc doc;
  doc.Add(ui::Title{.text = s.name, .detail = ui::CellText(s.description), .facts = fmt::format("{}", fmt::join(facts, " · "))});

  ui::Table signals{.columns = {{.title = "Signal", .min = 10},
                                {.title = "Rate", .right = true},
                                {.title = "Baseline"},
                                {.title = "Noise"},
                                {.title = "Unit"}}};
  ui::Table events{.columns = {{.title = "Event", .min = 10}, {.title = "Rate", .right = true}}};
  for (const auto& [name, cfg] : s.signals) {
    if (cfg == nullptr) continue;  // listed without settings: shown in JSON only
    std::string unit(lib::TrimSpace(cfg->unit));
    // A baseline, a noise or a unit makes the entry a signal; one with none of the three goes to
    // the events table with its rate.
    if (!cfg->baseline.IsNull() || !cfg->noise.IsNull() || !unit.empty()) {
      // valueText writes the dash for a null baseline, but noise is tested first or it would read
      // "±—".
      signals.rows.push_back({name, humanRate(cfg->rate), valueText(cfg->baseline),
                              cfg->noise.IsNull() ? "—" : "±" + valueText(cfg->noise), unit.empty() ? "—" : unit});
    } else {
      events.rows.push_back({name, humanRate(cfg->rate)});
    }
  }
  if (!signals.rows.empty()) doc.Add(signals);
  if (!events.rows.empty()) doc.Add(events);

  for (const scenario::Phase& p : s.phases) {
    ui::Section sec{.title = "Phase " + p.name + " · " + durationOrUnlimited(p.duration)};
    for (const auto& [name, cfg] : p.overrides) {
      sec.rows.push_back(ui::Row{.label = name, .value = overrideText(cfg.get())});
    }
    // A phase without overrides gets no section; its name still stands in the title's facts.
    if (!sec.rows.empty()) doc.Add(sec);
  }
  doc.Add(ui::Hint{.text = "Start it: tessarin mock start --scenario " + s.name});
  return doc;
}

std::string humanRate(std::string_view rate) {
  std::string_view r = lib::TrimSpace(rate);
  if (r.empty()) return "—";
  // The length test comes first because size() - 2 would wrap around for a shorter text.
  if (r.size() >= 2 && lib::EqualFold(r.substr(r.size() - 2), "hz")) {
    return std::string(lib::TrimSpace(r.substr(0, r.size() - 2))) + " Hz";
  }
  return std::string(r);
}

std::string formatShortest(double x, bool plus) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits that read back, in exponent form, tell where the point is.
  auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // For 1234.5 the text is "1.2345e+03", and atoi reads "+03" as 3.
  int exp = std::atoi(s.c_str() + s.find('e') + 1);
  // 999999 has exponent 5 and goes on to fixed form; 1000000 has 6 and stays "1e+06".
  if (x != 0 && (exp < -4 || exp >= 6)) {
    // Already "1e+06" / "2.5e-05": the exponent carries a sign and two digits at least.
  } else {
    auto fixed = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    s.assign(buf, fixed.ptr);
  }
  // The sign bit decides, not a comparison with zero, so negative zero stays "-0" instead of
  // becoming "+-0".
  if (plus && !std::signbit(x)) s.insert(s.begin(), '+');
  return s;
}

}  // namespace scenario
