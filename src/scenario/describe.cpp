/*
 * Builds the JSON view of a scenario from the top down. DescribeJSON writes the scenario's own
 * fields and sends its signals and the overrides of its phases through the same helpers. Baseline
 * and noise take a recursive conversion, because they may hold lists or mappings. The input is
 * only read, and there is no error path.
 */
#include "scenario/describe.h"

namespace scenario {

namespace {

// Integers and doubles stay distinct in the JSON, as they are in the scenario.
lib::json::Value DescribedValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: return nullptr;
    case Value::Kind::kBool: return v.b;
    case Value::Kind::kInt: return v.i;
    case Value::Kind::kDouble: return v.d;
    case Value::Kind::kString: return v.s;
    case Value::Kind::kList: {
      lib::json::Value a = lib::json::Value::array();
      for (const Value& e : v.list) a.push_back(DescribedValue(e));
      return a;
    }
    case Value::Kind::kMap: {
      lib::json::Value o = lib::json::Value::object();
      for (const auto& [k, e] : v.map) o[k] = DescribedValue(e);
      return o;
    }
  }
  return nullptr;
}

// The settings that are set, in their fixed order; {} for a signal without settings.
lib::json::Value DescribedSignal(const SignalConfig* cfg) {
  lib::json::Value o = lib::json::Value::object();
  if (cfg == nullptr) return o;
  if (!cfg->baseline.IsNull()) o["baseline"] = DescribedValue(cfg->baseline);
  if (!cfg->noise.IsNull()) o["noise"] = DescribedValue(cfg->noise);
  if (!cfg->rate.empty()) o["rate"] = cfg->rate;
  if (!cfg->unit.empty()) o["unit"] = cfg->unit;
  // Zero counts as not set, so "add: 0" in the YAML and no add at all look the same here.
  if (cfg->add != 0) o["add"] = cfg->add;
  if (cfg->multiply != 0) o["multiply"] = cfg->multiply;
  if (!cfg->value.empty()) o["value"] = cfg->value;
  if (!cfg->ramp.empty()) o["ramp"] = cfg->ramp;
  if (!cfg->ramp_to_baseline.empty()) o["ramp_to_baseline"] = cfg->ramp_to_baseline;
  return o;
}

lib::json::Value DescribedSignals(const SignalMap& m) {
  lib::json::Value o = lib::json::Value::object();
  // The pointer is empty for a signal listed without settings, which DescribedSignal turns into
  // {}.
  for (const auto& [name, cfg] : m) o[name] = DescribedSignal(cfg.get());  // std::map: lexical order
  return o;
}

}  // namespace

lib::json::Value DescribeJSON(const Scenario& s) {
  lib::json::Value v = lib::json::Value::object();
  // These fields are written even when empty, unlike the settings of a signal.
  v["name"] = s.name;
  v["description"] = s.description;
  v["duration"] = s.duration;
  v["default_rate"] = s.default_rate;
  v["signals"] = DescribedSignals(s.signals);
  lib::json::Value phases = lib::json::Value::array();
  for (const Phase& p : s.phases) {
    lib::json::Value pj = lib::json::Value::object();
    pj["name"] = p.name;
    pj["duration"] = p.duration;
    pj["overrides"] = DescribedSignals(p.overrides);
    phases.push_back(std::move(pj));
  }
  v["phases"] = std::move(phases);
  return v;
}

}  // namespace scenario
