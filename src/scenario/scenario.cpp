#include "scenario/scenario.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <mutex>

namespace scenario {

namespace {

using std::chrono::nanoseconds;

// Consumes leading decimal digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& out) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (std::uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > (std::uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  out = x;
  return true;
}

// Consumes the digits of a fraction; digits past what fits are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<std::uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return std::nullopt;
}

}  // namespace

lib::Result<nanoseconds> ParseDurationText(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return lib::Fail(lib::Err("invalid duration " + Quote(orig))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  const std::uint64_t limit = std::uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return invalid();
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    if (u.empty()) return lib::Fail(lib::Err("missing unit in duration " + Quote(orig)));
    auto unit = UnitNanos(u);
    if (!unit) {
      return lib::Fail(lib::Err(fmt::format("unknown unit {} in duration {}", Quote(u), Quote(orig))));
    }
    if (v > limit / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > limit) return invalid();
    }
    total += v;
    if (total > limit) return invalid();
  }
  if (neg) {
    return nanoseconds(total == limit ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(total));
  }
  if (total > limit - 1) return invalid();
  return nanoseconds(static_cast<std::int64_t>(total));
}

DurationSpec ParseDuration(std::string_view text) {
  if (text.empty() || text == "unlimited") return {nanoseconds(0), true};
  auto d = ParseDurationText(text);
  if (!d) return {nanoseconds(0), false};
  return {*d, false};
}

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
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  start_ = clock_();
}

nanoseconds Engine::GetElapsed() const {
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
  return GetElapsed() >= d.value;
}

void Engine::Reset() {
  std::unique_lock lock(mu_);
  start_ = clock_();
}

std::shared_ptr<Engine> NewEngine(std::shared_ptr<const Scenario> scenario, Engine::Clock clock) {
  return std::make_shared<Engine>(std::move(scenario), std::move(clock));
}

void Registry::Add(Scenario s) {
  std::string key = s.name;
  scenarios_[key] = std::make_shared<Scenario>(std::move(s));
}

lib::Result<std::shared_ptr<Scenario>> Registry::Get(const std::string& name) const {
  auto it = scenarios_.find(name);
  if (it == scenarios_.end()) return lib::Fail(lib::Err(fmt::format("scenario '{}' not found", name)));
  return it->second;
}

std::vector<std::string> Registry::List() const {
  std::vector<std::string> names;
  names.reserve(scenarios_.size());
  for (const auto& [name, _] : scenarios_) names.push_back(name);
  return names;
}

std::map<std::string, std::string> Registry::ListWithDescriptions() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, s] : scenarios_) out[name] = s->description;
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy a well-formed UTF-8 sequence; escape a stray byte.
    std::size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace scenario
