// tessarin mock list-scenarios, tessarin mock describe
#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/mock_frame.h"
#include "commands/mock/mock.h"
#include "cli/options.h"
#include "cli/suggest.h"
#include "lib/text.h"
#include "scenario/describe.h"
#include "ui/global.h"
#include "ui/table.h"

namespace mockcmd {
using namespace cli;

namespace {

using scenario::SignalConfig;
using scenario::Value;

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

lib::Result<std::shared_ptr<scenario::Registry>> loadForCommand() {
  auto reg = scenario::LoadChecked();
  if (!reg) return lib::Fail(lib::WrapWith("failed to load scenarios", reg.error()));
  return reg;
}

lib::Error printJSON(lib::cmd::Command& c, const lib::json::Value& v) {
  if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
  auto text = lib::json::Write(v, lib::json::kIndented);
  if (!text) return text.error();
  return c.OutOrStdout().Write(*text + "\n");
}

lib::Error runListScenarios(lib::cmd::Command& c, const lib::cmd::Args&) {
  auto reg = loadForCommand();
  if (!reg) return reg.error();
  std::vector<std::string> names = scenario::SortedNames(**reg);
  std::map<std::string, std::string> descriptions = (*reg)->ListWithDescriptions();

  if (Opts().format == "json") {
    lib::json::Value items = lib::json::Value::array();
    for (const std::string& name : names) {
      lib::json::Value row = lib::json::Value::object();
      row["name"] = name;
      row["description"] = descriptions[name];
      items.push_back(std::move(row));
    }
    lib::json::Value v = lib::json::Value::object();
    v["items"] = std::move(items);
    return printJSON(c, v);
  }

  if (ui::UI* u = ui::Current()) {
    u->Header("Available scenarios");
    if (!u->Quiet()) u->Println("");
  }
  std::string lines;
  for (const std::string& name : names) {
    std::string padded = name;
    if (std::size_t n = lib::RuneCount(name); n < 20) padded.append(20 - n, ' ');
    lines += "  " + padded + " " + descriptions[name] + "\n";
  }
  lines += "\n";
  return c.OutOrStdout().Write(lines);
}

lib::Error runDescribe(lib::cmd::Command& c, const lib::cmd::Args& args) {
  auto reg = loadForCommand();
  if (!reg) return reg.error();
  const std::string& name = args.at(0);
  auto s = (*reg)->Get(name);
  if (!s) return unknownScenario(name, reg->get());

  if (Opts().format == "json") return printJSON(c, scenario::DescribeJSON(**s));
  ui::Doc doc = scenarioDoc(**s);
  if (ui::UI* u = ui::Current()) {
    u->Render(doc.Render(u->painter(), u->width()));
    return {};
  }
  return c.OutOrStdout().Write(doc.Render(ui::Painter{}, 0) + "\n");
}

lib::cmd::Completions completeScenarioNames(lib::cmd::Command&, const lib::cmd::Args& words, std::string_view partial) {
  lib::cmd::Completions out;
  if (!words.empty()) return out;
  for (std::string& v : scenarioCompletions()) {
    if (v.starts_with(partial)) out.values.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::vector<std::string> scenarioCompletions() {
  std::vector<std::string> out;
  auto reg = scenario::LoadChecked();
  if (!reg) return out;
  std::map<std::string, std::string> descriptions = (*reg)->ListWithDescriptions();
  for (const std::string& name : scenario::SortedNames(**reg)) {
    const std::string& d = descriptions[name];
    out.push_back(d.empty() ? name : name + "\t" + d);
  }
  return out;
}

std::vector<std::string> vendorCompletions() { return {"whoop", "garmin"}; }

std::string valueText(const Value& v) {
  if (v.kind == Value::Kind::kList) return joinValues(v.list, ", ");
  return plainText(v);
}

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
  doc.Add(ui::Title{.text = s.name, .detail = s.description, .facts = fmt::format("{}", fmt::join(facts, " · "))});

  ui::Table signals{.columns = {{.title = "Signal", .min = 10},
                                {.title = "Rate", .right = true},
                                {.title = "Baseline"},
                                {.title = "Noise"},
                                {.title = "Unit"}}};
  ui::Table events{.columns = {{.title = "Event", .min = 10}, {.title = "Rate", .right = true}}};
  for (const auto& [name, cfg] : s.signals) {
    if (cfg == nullptr) continue;  // listed without settings: shown in JSON only
    std::string unit(lib::TrimSpace(cfg->unit));
    if (!cfg->baseline.IsNull() || !cfg->noise.IsNull() || !unit.empty()) {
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
    if (!sec.rows.empty()) doc.Add(sec);
  }
  doc.Add(ui::Hint{.text = "Start it: tessarin mock start --scenario " + s.name});
  return doc;
}

std::unique_ptr<lib::cmd::Command> newMockListScenariosCmd() {
  auto c = std::make_unique<lib::cmd::Command>("list-scenarios", "List the available mock scenarios");
  c->aliases = {"scenarios", "ls"};
  c->long_help =
      "Lists every scenario that tessarin mock start and tessarin mock record can run,\n"
      "each with a one-line description. Use it to find a scenario name. Needs no\n"
      "login and no network. With --json it prints an object with an \"items\" array\n"
      "of name and description.";
  c->example =
      "  tessarin mock list-scenarios\n"
      "  tessarin mock list-scenarios --json";
  c->annotations["supports_json"] = "true";
  c->run = runListScenarios;
  return c;
}

std::unique_ptr<lib::cmd::Command> newMockDescribeCmd() {
  auto c = std::make_unique<lib::cmd::Command>("describe <scenario>", "Show a scenario's signals and phases");
  c->aliases = {"scenario", "scen"};
  c->long_help =
      "Prints one scenario in detail: its duration, default rate, the signals it\n"
      "generates with their baselines, noise and units, and its phases with any\n"
      "overrides. Use it to choose a scenario before running it. Needs no login and\n"
      "no network. With --json it prints the same details as an object.";
  c->example =
      "  tessarin mock describe baseline\n"
      "  tessarin mock describe baseline --json";
  c->annotations["supports_json"] = "true";
  c->args = lib::cmd::ExactArgs(1);
  c->complete_args = completeScenarioNames;
  c->run = runDescribe;
  registerMissingArg("tessarin mock describe", missingScenarioName);
  return c;
}

}  // namespace mockcmd
