/*
 * Answers which phase and signal settings apply at a given moment of a run, and keeps scenarios by
 * name. An Engine holds only a start time and a clock: its time queries take the elapsed time from
 * GetElapsed and hand it to the scenario's own lookups, which keep no state. A Registry entry is
 * either decoded, with its scenario set, or deferred, with only its source text. Get turns the
 * second kind into the first, and one mutex guards the map throughout.
 */
#include "scenario/scenario.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/duration.h"

namespace scenario {

using std::chrono::nanoseconds;

DurationSpec ParseDuration(std::string_view text) {
  if (text.empty() || text == "unlimited") return {nanoseconds(0), true};
  auto d = lib::ParseDuration(text);
  if (!d) return {nanoseconds(0), false};
  return {*d, false};
}

// Phase ends are running sums and exclusive: with phases of 30s and 1m, 29s is in the first, 30s
// in the second, and 95s, past the end at 90s, stays in the last. An unlimited phase hides those
// after it. The pointer refers into `phases`, so it must not outlive the scenario.
const Phase* Scenario::CurrentPhase(nanoseconds elapsed) const {
  if (phases.empty()) return nullptr;
  nanoseconds end(0);
  for (const Phase& p : phases) {
    DurationSpec d = ParseDuration(p.duration);
    if (d.unlimited) return &p;
    end += d.value;
    if (elapsed < end) return &p;
  }
  return &phases.back();
}

std::shared_ptr<const SignalConfig> Scenario::GetEffectiveConfig(const std::string& name,
                                                                 nanoseconds elapsed) const {
  auto it = signals.find(name);
  if (it == signals.end()) return nullptr;
  const std::shared_ptr<const SignalConfig>& base = it->second;
  const Phase* phase = CurrentPhase(elapsed);
  if (phase == nullptr || base == nullptr) return base;
  auto ov = phase->overrides.find(name);
  if (ov == phase->overrides.end() || ov->second == nullptr) return base;
  const SignalConfig& o = *ov->second;
  // The base object is shared and const, so the overrides go onto a copy. Since 0 and empty mean
  // not set, an override can't reset a field to them: a base `multiply` of 2 overridden with 0
  // stays 2.
  auto merged = std::make_shared<SignalConfig>(*base);
  // NaN compares unequal to 0, so a NaN override counts as set.
  if (o.add != 0) merged->add = o.add;
  if (o.multiply != 0) merged->multiply = o.multiply;
  if (!o.value.empty()) merged->value = o.value;
  if (!o.rate.empty()) merged->rate = o.rate;
  if (!o.ramp.empty()) merged->ramp = o.ramp;
  if (!o.ramp_to_baseline.empty()) merged->ramp_to_baseline = o.ramp_to_baseline;
  if (!o.baseline.IsNull()) merged->baseline = o.baseline;
  if (!o.noise.IsNull()) merged->noise = o.noise;
  return merged;
}

Engine::Engine(std::shared_ptr<const Scenario> scenario, Clock clock)
    : scenario_(std::move(scenario)), clock_(std::move(clock)) {
  // Must come before the first call below, as calling an empty std::function throws.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  start_ = clock_();
}

nanoseconds Engine::GetElapsed() const {
  // Shared with other readers, so a supplied clock may be called from several threads at once; it
  // must not call Reset, which needs this lock exclusively.
  std::shared_lock lock(mu_);
  return std::chrono::duration_cast<nanoseconds>(clock_() - start_);
}

const Phase* Engine::GetCurrentPhase() const { return scenario_->CurrentPhase(GetElapsed()); }

std::shared_ptr<const SignalConfig> Engine::GetSignalConfig(const std::string& name) const {
  return scenario_->GetEffectiveConfig(name, GetElapsed());
}

bool Engine::IsComplete() const {
  DurationSpec d = ParseDuration(scenario_->duration);
  if (d.unlimited) return false;
  // The end counts as complete: a 30s scenario is over at exactly 30s.
  return GetElapsed() >= d.value;
}

void Engine::Reset() {
  std::unique_lock lock(mu_);
  start_ = clock_();
}

std::shared_ptr<Engine> NewEngine(std::shared_ptr<const Scenario> scenario, Engine::Clock clock) {
  return std::make_shared<Engine>(std::move(scenario), std::move(clock));
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Registry::Add(Scenario s) {
  // Copied out first, because `s` is moved from below.
  std::string key = s.name;
  std::lock_guard lock(mu_);
  Entry& e = scenarios_[key];
  e.description = s.description;
  e.source = {};
  e.origin = {};
  e.scenario = std::make_shared<Scenario>(std::move(s));
}

bool Registry::Deferred(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = scenarios_.find(name);
  return it != scenarios_.end() && !it->second.scenario;
}

lib::Result<std::shared_ptr<Scenario>> Registry::Get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = scenarios_.find(name);
  if (it == scenarios_.end()) return lib::Fail(lib::Err(fmt::format("scenario '{}' not found", name)));
  Entry& e = it->second;
  if (!e.scenario) {
    // Decoding runs under the lock, so two callers never decode the same entry twice, but other
    // registry calls wait meanwhile. On failure the entry stays deferred and the next Get tries
    // again. `source` is only a view, so its text must still be alive here.
    auto s = DecodeScenario(e.source);
    if (!s) return lib::Fail(lib::WrapWith(fmt::format("failed to parse scenario YAML from {}", e.origin), s.error()));
    e.scenario = std::make_shared<Scenario>(std::move(*s));
  }
  return e.scenario;
}

std::vector<std::string> Registry::List() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(scenarios_.size());
  for (const auto& [name, _] : scenarios_) names.push_back(name);
  return names;
}

std::map<std::string, std::string> Registry::ListWithDescriptions() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  // Uses the stored description, so deferred entries are listed without being decoded.
  for (const auto& [name, e] : scenarios_) out[name] = e.description;
  return out;
}

}  // namespace scenario
