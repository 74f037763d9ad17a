// Value models of the fourteen mock wearable signals and the correlation pass that
// makes one tick's values agree with each other. Every draw comes from the run's
// seeded source, in the order each function documents.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/rand.h"
#include "scenario/scenario.h"

namespace models {

using Vec3 = std::array<double, 3>;

// One member of an object value; integers stay integers.
struct ObjectField {
  std::string key;
  std::variant<double, std::int64_t> value;
  friend bool operator==(const ObjectField&, const ObjectField&) = default;
};
// An object value, keys in ascending byte order.
using Object = std::vector<ObjectField>;

// A signal's value: a number, three numbers, a text or an object.
using SignalValue = std::variant<double, Vec3, std::string, Object>;

// A value function: the random source, the signal's effective settings and the
// elapsed scenario time in seconds.
using SignalGenerator = SignalValue (*)(Rand&, const scenario::SignalConfig&, double);

struct SignalEntry {
  std::string_view name;
  SignalGenerator generate;
};

// The fourteen signals, in a fixed order (the order a tick visits them).
const std::vector<SignalEntry>& GetAllSignals();

// The unit a sample gets when its settings carry none; empty for behavioural signals.
std::string_view GetDefaultUnit(std::string_view signal);

// A setting read as a number: integers and doubles convert, anything else
// (absence included) gives the default.
double GetFloat(const scenario::Value& v, double def);
// A setting read as three numbers: a list of at least three elements gives its
// first three, each read with GetFloat against the default's element; anything
// else gives the default.
Vec3 GetVector3(const scenario::Value& v, const Vec3& def);
// low below low, high above high, else x (NaN passes unchanged).
double Clamp(double x, double low, double high);

SignalValue GenerateHeartRate(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateHRV(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateAccel(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateGyro(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateSkinTemp(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateEDA(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateScreenState(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateAppActivity(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateTouchTap(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateMotionActivity(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateNotification(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateCallReceived(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateSwipeGesture(Rand& r, const scenario::SignalConfig& c, double t);
SignalValue GenerateSleepStages(Rand& r, const scenario::SignalConfig& c, double t);

// The values produced in one tick, by signal name.
class CorrelationContext {
 public:
  const SignalValue* Get(std::string_view name) const;
  void Set(std::string_view name, SignalValue v);

 private:
  std::map<std::string, SignalValue, std::less<>> values_;
};

// Movement raises the heart rate, high skin conductance lowers the variability,
// and the motion state bends the acceleration; each rule needs both its signals.
void ApplyCorrelations(CorrelationContext& ctx);

}  // namespace models
