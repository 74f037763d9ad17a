/*
 * Turns a signal's settings, a random source and the elapsed time into a value, and then adjusts
 * the values of one tick against each other. The value functions read numbers through GetFloat and
 * GetVector3, which fall back to a default instead of failing. They keep no state of their own
 * beyond the Rand they are handed, so the number and order of draws in one function decides what
 * the next one gets. ApplyCorrelations comes last: it expects a context already filled through Set
 * and overwrites entries in it.
 */
#include "models/models.h"

#include <cmath>
#include <initializer_list>
#include <utility>

namespace models {

namespace {

using scenario::SignalConfig;
using scenario::Value;

double WithAdd(double base, const SignalConfig& c) { return c.add != 0 ? base + c.add : base; }
// A multiply of 0 means no factor, since applying it would wipe out the base. Settings therefore
// cannot scale a signal down to zero this way.
double WithMultiply(double base, const SignalConfig& c) { return c.multiply != 0 ? base * c.multiply : base; }

// The first entry at which u is below the running sum of weights; the first entry
// when rounding leaves none chosen.
std::string WeightedPick(double u, std::initializer_list<std::pair<const char*, double>> entries) {
  double sum = 0;
  for (const auto& [name, weight] : entries) {
    sum += weight;
    // With still 0.7 and walk 0.25, a u of 0.8 passes 0.7 and stops at 0.95, giving walk. The
    // comparison is strict, so a u equal to a running sum belongs to the next entry.
    if (u < sum) return name;
  }
  return entries.begin()->first;
}

Vec3 NoisyTriple(Rand& r, const Vec3& base, double noise) {
  Vec3 out;
  // Draws three deviates in the order x, y, z even when noise is 0, so the noise setting does not
  // shift the draws that follow.
  for (int i = 0; i < 3; ++i) out[i] = base[i] + r.NormFloat64() * noise;
  return out;
}

double Length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// x times 10 rounded to the nearest whole number (halves away from zero), over 10.
double Round1(double x) { return std::round(x * 10) / 10; }

}  // namespace

double GetFloat(const Value& v, double def) { return v.IsNumber() ? v.AsDouble() : def; }

Vec3 GetVector3(const Value& v, const Vec3& def) {
  if (v.kind != Value::Kind::kList || v.list.size() < 3) return def;
  // The fallback works element by element: {1, "x", 3} against {0, 0, 9.81} gives {1, 0, 3}.
  return {GetFloat(v.list[0], def[0]), GetFloat(v.list[1], def[1]), GetFloat(v.list[2], def[2])};
}

double Clamp(double x, double low, double high) {
  if (x < low) return low;
  if (x > high) return high;
  return x;
}

SignalValue GenerateHeartRate(Rand& r, const SignalConfig& c, double) {
  // The offset goes in before the factor: baseline 70, add 10 and multiply 0.75 give 60, where the
  // other order would give 62.5.
  double base = WithMultiply(WithAdd(GetFloat(c.baseline, 72), c), c);
  return Clamp(base + r.NormFloat64() * GetFloat(c.noise, 3), 40, 200);
}

SignalValue GenerateHRV(Rand& r, const SignalConfig& c, double) {
  // Only multiply is applied here; an add in the settings has no effect on this signal.
  double base = WithMultiply(GetFloat(c.baseline, 50), c);
  return Clamp(base + r.NormFloat64() * GetFloat(c.noise, 8), 10, 150);
}

SignalValue GenerateSkinTemp(Rand& r, const SignalConfig& c, double t) {
  double base = GetFloat(c.baseline, 33);
  // The sine depends on t alone, with a period of 600 x 2 pi, about 3770 seconds. At t = 942.48 it
  // peaks and lifts a base of 33 to 33.3 before noise. Neither add nor multiply is read.
  return Clamp(base + 0.3 * std::sin(t / 600) + r.NormFloat64() * GetFloat(c.noise, 0.1), 30, 37);
}

SignalValue GenerateEDA(Rand& r, const SignalConfig& c, double) {
  // The counterpart of GenerateHRV: add counts and multiply is ignored.
  double base = WithAdd(GetFloat(c.baseline, 2), c);
  return Clamp(base + r.NormFloat64() * GetFloat(c.noise, 0.2), 0.1, 20);
}

SignalValue GenerateAccel(Rand& r, const SignalConfig& c, double) {
  return NoisyTriple(r, GetVector3(c.baseline, {0, 0, 9.81}), GetFloat(c.noise, 0.05));
}

SignalValue GenerateGyro(Rand& r, const SignalConfig& c, double) {
  return NoisyTriple(r, GetVector3(c.baseline, {0, 0, 0}), GetFloat(c.noise, 0.02));
}

SignalValue GenerateScreenState(Rand& r, const SignalConfig& c, double) {
  // A fixed value returns before any draw, so setting one also changes which draws the later users
  // of the same source receive.
  if (!c.value.empty()) return c.value;
  return std::string(r.Float64() > 0.95 ? "off" : "on");
}

SignalValue GenerateAppActivity(Rand& r, const SignalConfig& c, double) {
  if (!c.value.empty()) return c.value;
  static constexpr const char* kStates[] = {"foreground", "background", "typing", "scrolling"};
  // The argument of Intn has to match the length of kStates; a larger one would index past the
  // end.
  return std::string(kStates[r.Intn(4)]);
}

SignalValue GenerateTouchTap(Rand&, const SignalConfig&, double) { return 1.0; }

SignalValue GenerateMotionActivity(Rand& r, const SignalConfig& c, double) {
  // The text passes through unchecked. ApplyCorrelations reacts only to run, walk and still, so
  // other texts leave the acceleration alone.
  if (!c.value.empty()) return c.value;
  return WeightedPick(r.Float64(), {{"still", 0.7}, {"walk", 0.25}, {"run", 0.05}});
}

SignalValue GenerateNotification(Rand& r, const SignalConfig&, double) {
  return WeightedPick(r.Float64(), {{"ignored", 0.5}, {"opened", 0.35}, {"dismissed", 0.15}});
}

SignalValue GenerateCallReceived(Rand& r, const SignalConfig&, double) {
  return WeightedPick(r.Float64(), {{"ignored", 0.3}, {"answered", 0.5}, {"dismissed", 0.2}});
}

SignalValue GenerateSwipeGesture(Rand& r, const SignalConfig&, double) {
  static constexpr const char* kDirections[] = {"up", "down", "left", "right"};
  return std::string(kDirections[r.Intn(4)]);
}

SignalValue GenerateSleepStages(Rand& r, const SignalConfig& c, double) {
  double total = Clamp(GetFloat(c.baseline, 420) + 30 * r.NormFloat64(), 180, 600);
  // Each draw gets its own statement to pin the order: normal, uniform, two normals, then Intn
  // below. Merging them into one expression could leave the order to the compiler.
  double u = r.Float64();
  double n1 = r.NormFloat64();
  double n2 = r.NormFloat64();
  // Time in bed exceeds sleep by 30 to 90 minutes: a total of 420 and a u of 0.5 give 480, hence
  // 60 minutes awake.
  double in_bed = total + 30 + 60 * u;
  double deep = Clamp(0.15 + 0.03 * n1, 0.05, 0.3);
  double rem = Clamp(0.2 + 0.04 * n2, 0.1, 0.35);
  auto awakenings = static_cast<std::int64_t>(Clamp(static_cast<double>(r.Intn(5) + 2), 0, 15));
  // The keys must stay in ascending byte order, as Object requires, so a new field goes in at its
  // sorted place.
  return Object{
      {"awake_minutes", Round1(in_bed - total)},
      {"awakenings", awakenings},
      {"deep_sleep_minutes", Round1(deep * total)},
      {"rem_sleep_minutes", Round1(rem * total)},
      {"time_in_bed_minutes", Round1(in_bed)},
      {"total_sleep_minutes", Round1(total)},
  };
}

const std::vector<SignalEntry>& GetAllSignals() {
  // Row order matters: the signals share one random source, so moving or inserting a row that
  // draws changes the values of the rows after it.
  static const std::vector<SignalEntry> kSignals = {
      {"ppg.hr_bpm", GenerateHeartRate},
      {"ppg.hrv_rmssd_ms", GenerateHRV},
      {"accel.xyz_mps2", GenerateAccel},
      {"gyro.xyz_rps", GenerateGyro},
      {"temp.skin_c", GenerateSkinTemp},
      {"eda.us", GenerateEDA},
      {"screen.state", GenerateScreenState},
      {"app.activity", GenerateAppActivity},
      {"touch.tap", GenerateTouchTap},
      {"motion.activity", GenerateMotionActivity},
      {"notification.received", GenerateNotification},
      {"call.received", GenerateCallReceived},
      {"swipe.gesture", GenerateSwipeGesture},
      {"sleep.stages", GenerateSleepStages},
  };
  return kSignals;
}

std::string_view GetDefaultUnit(std::string_view signal) {
  if (signal == "ppg.hr_bpm") return "bpm";
  if (signal == "ppg.hrv_rmssd_ms") return "ms";
  if (signal == "accel.xyz_mps2") return "m/s\xC2\xB2";
  if (signal == "gyro.xyz_rps") return "rad/s";
  // The literal is split because C is a hex digit and would otherwise be read as part of the
  // escape before it.
  if (signal == "temp.skin_c") return "\xC2\xB0" "C";
  if (signal == "eda.us") return "\xCE\xBCS";  // Greek small mu
  return "";
}

const SignalValue* CorrelationContext::Get(std::string_view name) const {
  auto it = values_.find(name);
  // The pointer leads into the map itself, so a later Set of the same name changes the value
  // behind it.
  return it == values_.end() ? nullptr : &it->second;
}

void CorrelationContext::Set(std::string_view name, SignalValue v) {
  auto it = values_.find(name);
  if (it == values_.end()) {
    values_.emplace(std::string(name), std::move(v));
  } else {
    it->second = std::move(v);
  }
}

void ApplyCorrelations(CorrelationContext& ctx) {
  const SignalValue* accel = ctx.Get("accel.xyz_mps2");
  const Vec3* a = accel != nullptr ? std::get_if<Vec3>(accel) : nullptr;

  // 1. Movement raises the heart rate.
  if (a != nullptr) {
    if (const SignalValue* hr = ctx.Get("ppg.hr_bpm"); hr != nullptr && std::holds_alternative<double>(*hr)) {
      double m = Length(*a);
      // The rise starts from nothing at 11, so there is no jump: length 15 adds 8, turning 80 into
      // 88.
      if (m > 11) ctx.Set("ppg.hr_bpm", Clamp(std::get<double>(*hr) + 2 * (m - 11), 40, 200));
    }
  }

  // 2. High skin conductance lowers the variability.
  const SignalValue* eda = ctx.Get("eda.us");
  const SignalValue* hrv = ctx.Get("ppg.hrv_rmssd_ms");
  if (eda != nullptr && hrv != nullptr && std::holds_alternative<double>(*eda) &&
      std::holds_alternative<double>(*hrv)) {
    double c = std::get<double>(*eda);
    if (c > 4) {
      // A conductance of 6 gives 0.9, so 50 becomes 45. From 12 upwards the factor stays at 0.6.
      double f = 1 - 0.05 * (c - 4);
      if (f < 0.6) f = 0.6;
      ctx.Set("ppg.hrv_rmssd_ms", Clamp(std::get<double>(*hrv) * f, 10, 150));
    }
  }

  // 3. The motion state bends the acceleration. A zero vector has no direction to
  // scale, so it stays as it is rather than turning into NaN.
  accel = ctx.Get("accel.xyz_mps2");
  a = accel != nullptr ? std::get_if<Vec3>(accel) : nullptr;
  const SignalValue* motion = ctx.Get("motion.activity");
  const std::string* state = motion != nullptr ? std::get_if<std::string>(motion) : nullptr;
  if (a != nullptr && state != nullptr) {
    double m = Length(*a);
    double s = 1;
    bool scale = false;
    if (*state == "run" && m < 12) {
      s = 13 / m;
      scale = true;
    } else if (*state == "walk" && (m < 10 || m > 15)) {
      // The target length uses x before scaling: {0, 0, 20} shrinks to length 11.
      s = (11 + 0.5 * std::fabs((*a)[0])) / m;
      scale = true;
    } else if (*state == "still" && m > 10.5) {
      s = 9.85 / m;
      scale = true;
    }
    // A zero length makes s infinite, and the check on m discards it. The new vector is complete
    // before Set overwrites the one a points to.
    if (scale && m > 0) ctx.Set("accel.xyz_mps2", Vec3{(*a)[0] * s, (*a)[1] * s, (*a)[2] * s});
  }
}

}  // namespace models
