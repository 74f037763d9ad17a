/*
 * Checks how scenario texts become durations and tick intervals, which phase is current at a given
 * time, and how that phase's overrides merge into a signal's base settings. The Engine tests then
 * run the same phase logic against a clock that is moved by hand, so no test waits for real time.
 * Most phase tests start from PhasedScenario, whose fields are chosen so that each merge rule has
 * a value that would show a mistake. Registry tests cover lookup and replacement by name.
 */
#include "scenario/scenario.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace scenario {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// ParseDuration reports no error: a text it cannot read gives zero with unlimited false, which
// keeps a typo apart from an endless run. Units add up, so "1h2m3s4ms" is 3600 + 120 + 3 seconds
// and 4 ms, or 3,723,004,000,000 ns.
TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    std::int64_t ns;
    bool unlimited;
  };
  const Case cases[] = {
      {"", 0, true},
      {"unlimited", 0, true},
      {"Unlimited", 0, false},  // only the exact lower-case word
      {"UNLIMITED", 0, false},
      {"0", 0, false},
      {"30s", 30'000'000'000, false},
      {"5m30s", 330'000'000'000, false},
      {"1.5h", 5'400'000'000'000, false},
      {".5s", 500'000'000, false},
      {"1.s", 1'000'000'000, false},
      {"-2m", -120'000'000'000, false},
      {"+2m", 120'000'000'000, false},
      {"300ms", 300'000'000, false},
      {"2us", 2'000, false},
      {"2\xC2\xB5s", 2'000, false},  // micro sign
      {"2\xCE\xBCs", 2'000, false},  // Greek mu
      {"7ns", 7, false},
      {"1h2m3s4ms", 3'723'004'000'000, false},
      // Not durations: zero, not unlimited.
      {"5", 0, false},
      {"abc", 0, false},
      {"1x", 0, false},
      {".s", 0, false},
      {"s", 0, false},
      {"1m 30s", 0, false},
      {"9999999999h", 0, false},  // overflows 64 bits
  };
  for (const Case& c : cases) {
    DurationSpec d = ParseDuration(c.text);
    EXPECT_EQ(d.value.count(), c.ns) << c.text;
    EXPECT_EQ(d.unlimited, c.unlimited) << c.text;
  }
}

// Settings built field by field; `edit` fills what a case needs.
template <class F>
std::shared_ptr<const SignalConfig> Cfg(F edit) {
  SignalConfig c;
  edit(c);
  return std::make_shared<const SignalConfig>(std::move(c));
}

// Keeps the duration as text, so a case can hand in one that does not parse, such as "soon".
Phase P(std::string name, std::string duration) {
  Phase p;
  p.name = std::move(name);
  p.duration = std::move(duration);
  return p;
}

Scenario Named(std::string name, std::string description = "") {
  Scenario s;
  s.name = std::move(name);
  s.description = std::move(description);
  return s;
}

// hr at 72 with unit bpm; phases: warm (1m, overrides hr), open (unlimited), never (1m).
Scenario PhasedScenario() {
  Scenario s = Named("phased");
  s.duration = "10m";
  s.signals["hr"] = Cfg([](SignalConfig& c) {
    c.baseline = Value::Int(72);
    c.noise = Value::Int(3);
    c.rate = "1hz";
    c.unit = "bpm";
  });
  // No phase overrides eda, which lets the merge test check that the base object comes back
  // unchanged.
  s.signals["eda"] = Cfg([](SignalConfig& c) {
    c.baseline = Value::Double(2);
    c.rate = "0.5hz";
  });
  Phase warm = P("warm", "1m");
  warm.overrides["hr"] = Cfg([](SignalConfig& c) {
    c.rate = "2hz";
    // Set to a value unlike the base's "bpm" so that the merge test would notice it being taken
    // over.
    c.unit = "ignored";
    c.add = 10;
    c.ramp = "30s";
  });
  // The base signals hold no "ghost", so this override has nothing to merge into.
  warm.overrides["ghost"] = Cfg([](SignalConfig& c) { c.baseline = Value::Int(1); });
  Phase open = P("open", "unlimited");
  open.overrides["hr"] = Cfg([](SignalConfig& c) { c.baseline = Value::Int(90); });
  // The phase "never" cannot be reached, because the unlimited one before it does not end.
  s.phases = {warm, open, P("never", "1m")};
  return s;
}

// The lengths add up to ends at 60 s, 90 s and 210 s, and a phase is current while the time is
// below its end. So 89 s is still "b" and 90 s is already "c".
TEST(Scenario, CurrentPhaseWalksCumulativeEnds) {
  Scenario s;
  s.phases = {P("a", "1m"), P("b", "30s"), P("c", "2m")};
  struct Case {
    nanoseconds t;
    const char* phase;
  };
  const Case cases[] = {
      {nanoseconds(0), "a"},
      {minutes(1) - nanoseconds(1), "a"},
      {minutes(1), "b"},  // the end of a phase is exclusive
      {seconds(89), "b"},
      {seconds(90), "c"},
      {seconds(209), "c"},
      {seconds(210), "c"},  // past every phase: the last stays current
      {minutes(60), "c"},
  };
  for (const Case& c : cases) {
    const Phase* p = s.CurrentPhase(c.t);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, c.phase) << c.t.count();
  }
}

// A duration that does not parse counts as zero length. Placed first, "bad" ends at 0 where it
// starts, and as ends are exclusive even time 0 belongs to "good".
TEST(Scenario, BrokenPhaseDurationIsPassedOver) {
  Scenario s;
  s.phases = {P("bad", "soon"), P("good", "1m")};
  EXPECT_EQ(s.CurrentPhase(nanoseconds(0))->name, "good");
  s.phases = {P("good", "1m"), P("bad", "soon")};
  EXPECT_EQ(s.CurrentPhase(minutes(5))->name, "bad");  // current only once every phase is over
}

// "warm" covers the time below 1m; from there "open" holds, however late the time asked for.
TEST(Scenario, UnlimitedPhaseInTheMiddleStaysForever) {
  Scenario s = PhasedScenario();
  EXPECT_EQ(s.CurrentPhase(seconds(30))->name, "warm");
  EXPECT_EQ(s.CurrentPhase(minutes(1))->name, "open");
  EXPECT_EQ(s.CurrentPhase(std::chrono::hours(1000))->name, "open");
}

TEST(Scenario, NoPhasesUsesBaseSettings) {
  Scenario s = PhasedScenario();
  s.phases.clear();
  EXPECT_EQ(s.CurrentPhase(nanoseconds(0)), nullptr);
  // Comparing shared pointers compares addresses: without a phase the stored settings themselves
  // are returned, not an equal copy.
  EXPECT_EQ(s.GetEffectiveConfig("hr", minutes(3)), s.signals["hr"]);
}

TEST(Scenario, OverridesMergeFieldByField) {
  Scenario s = PhasedScenario();
  // Held apart so that the base can be checked again after the merge.
  auto base = s.signals["hr"];

  auto warm = s.GetEffectiveConfig("hr", seconds(10));
  ASSERT_NE(warm, nullptr);
  EXPECT_NE(warm, base);  // a fresh copy, the scenario's own settings untouched
  EXPECT_EQ(warm->add, 10);
  EXPECT_EQ(warm->multiply, 0);  // 0 in the override leaves the base in force
  EXPECT_EQ(warm->rate, "2hz");
  EXPECT_EQ(warm->ramp, "30s");
  EXPECT_EQ(warm->unit, "bpm");  // never taken from an override
  EXPECT_EQ(warm->baseline, Value::Int(72));
  EXPECT_EQ(warm->noise, Value::Int(3));
  EXPECT_EQ(base->rate, "1hz");

  // At 2m "open" is current, and its override sets the baseline alone. Rate and add are back at
  // the base's "1hz" and 0, so what "warm" had set does not carry over into the next phase.
  auto open = s.GetEffectiveConfig("hr", minutes(2));
  EXPECT_EQ(open->baseline, Value::Int(90));
  EXPECT_EQ(open->rate, "1hz");
  EXPECT_EQ(open->add, 0);

  // No override for eda: the base object itself.
  EXPECT_EQ(s.GetEffectiveConfig("eda", seconds(10)), s.signals["eda"]);
  // An override alone never creates a signal.
  EXPECT_EQ(s.GetEffectiveConfig("ghost", seconds(10)), nullptr);
  EXPECT_EQ(s.GetEffectiveConfig("nothing", seconds(10)), nullptr);
}

// Zero marks add and multiply as not set. NaN is unequal to zero, so it must replace the base's
// value like any other number and reach the caller as NaN.
TEST(Scenario, NaNOverrideCountsAsSet) {
  Scenario s = PhasedScenario();
  s.phases[0].overrides["hr"] = Cfg([](SignalConfig& c) {
    c.add = std::nan("");
    c.multiply = std::nan("");
  });
  auto c = s.GetEffectiveConfig("hr", nanoseconds(0));
  EXPECT_TRUE(std::isnan(c->add));
  EXPECT_TRUE(std::isnan(c->multiply));
}

// A name listed with a null pointer stays without settings even while the current phase has an
// override for it; callers must expect null for a name that is listed.
TEST(Scenario, SignalListedWithoutSettingsHasNone) {
  Scenario s = PhasedScenario();
  s.signals["bare"] = nullptr;
  s.phases[0].overrides["bare"] = Cfg([](SignalConfig& c) { c.rate = "1hz"; });
  EXPECT_EQ(s.GetEffectiveConfig("bare", nanoseconds(0)), nullptr);
}

// A clock that stands still until a test moves it. The function from fn() holds a pointer to this
// object, so later changes of now are seen by the engine, and the object must outlive every call
// the engine makes; the tests declare it before the engine for that reason.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Engine::Clock fn() {
    return [this] { return now; };
  }
};

TEST(Engine, FollowsItsClock) {
  FakeClock clock;
  auto s = std::make_shared<Scenario>(PhasedScenario());
  Engine e(s, clock.fn());
  EXPECT_EQ(e.GetElapsed(), nanoseconds(0));
  EXPECT_EQ(e.GetCurrentPhase()->name, "warm");
  EXPECT_EQ(e.GetSignalConfig("hr")->rate, "2hz");
  // One second past the end of "warm", which puts "open" in force.
  clock.now += seconds(61);
  EXPECT_EQ(e.GetElapsed(), seconds(61));
  EXPECT_EQ(e.GetCurrentPhase()->name, "open");
  EXPECT_EQ(e.GetSignalConfig("hr")->rate, "1hz");
  // Reset takes the clock's present reading as the new start: the clock still stands at 61 s, yet
  // elapsed time is zero and the first phase is current again.
  e.Reset();
  EXPECT_EQ(e.GetElapsed(), nanoseconds(0));
  EXPECT_EQ(e.GetCurrentPhase()->name, "warm");
  // The same address shows that the engine works on the scenario it was given, not on a copy.
  EXPECT_EQ(&e.GetScenario(), s.get());
}

// A run is complete as soon as elapsed time reaches the duration, so exactly 10m counts and one
// nanosecond less does not. A zero duration is complete at the start, while an empty or
// "unlimited" one is still running after 10000 hours.
TEST(Engine, IsComplete) {
  struct Case {
    const char* duration;
    nanoseconds elapsed;
    bool complete;
  };
  const Case cases[] = {
      {"10m", minutes(10) - nanoseconds(1), false},
      {"10m", minutes(10), true},
      {"10m", minutes(11), true},
      {"unlimited", std::chrono::hours(10000), false},
      {"", std::chrono::hours(10000), false},
      {"0", nanoseconds(0), true},
      {"ten minutes", nanoseconds(0), true},  // a broken duration is over at once
  };
  for (const Case& c : cases) {
    FakeClock clock;
    auto s = std::make_shared<Scenario>();
    s->duration = c.duration;
    Engine e(s, clock.fn());
    // Moved after the engine is built, since time counts from its construction.
    clock.now += c.elapsed;
    EXPECT_EQ(e.IsComplete(), c.complete) << c.duration << " at " << c.elapsed.count();
  }
}

TEST(Registry, GetUnknownNameFails) {
  Registry r;
  r.Add(Named("one"));
  EXPECT_TRUE(r.Get("one").has_value());
  // Names are matched with case, so "One" does not find "one", and the message repeats the name as
  // asked for.
  auto missing = r.Get("One");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "scenario 'One' not found");
}

TEST(Registry, SameNameReplaces) {
  Registry r;
  r.Add(Named("x", "first"));
  r.Add(Named("x", "second"));
  r.Add(Named("y", "why"));
  EXPECT_EQ(r.ListWithDescriptions(), (std::map<std::string, std::string>{{"x", "second"}, {"y", "why"}}));
  auto names = r.List();
  // Sorted first so that the check does not depend on the order List returns.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
}

TEST(ParseTickRate, Table) {
  struct Case {
    const char* text;
    std::int64_t ns;  // 0: an error is expected
    const char* error;
  };
  const Case cases[] = {
      {"50hz", 20'000'000, nullptr},
      {" 50HZ ", 20'000'000, nullptr},
      {"50Hz", 20'000'000, nullptr},
      {"50 hz", 20'000'000, nullptr},
      {"0.2hz", 5'000'000'000, nullptr},
      {"3hz", 333'333'333, nullptr},
      {"1.5hz", 666'666'666, nullptr},
      {"1e9hz", 1, nullptr},
      {"+2hz", 500'000'000, nullptr},
      {"50", 0, "rate \"50\" must be in the form <number>hz (e.g. 50hz)"},
      {"100ms", 0, "rate \"100ms\" must be in the form <number>hz (e.g. 50hz)"},
      {"", 0, "rate \"\" must be in the form <number>hz (e.g. 50hz)"},
      {"-5hz", 0, "rate must be positive"},
      {"0hz", 0, "rate must be positive"},
      {"hz", 0, "invalid rate \"hz\": parsing \"\": invalid syntax"},
      {"fasthz", 0, "invalid rate \"fasthz\": parsing \"fast\": invalid syntax"},
      {"--5hz", 0, "invalid rate \"--5hz\": parsing \"--5\": invalid syntax"},
      {"0x1p-2hz", 4'000'000'000, nullptr},
      {"1e400hz", 0, "invalid rate \"1e400hz\": parsing \"1e400\": value out of range"},
      {"2e9hz", 0, "rate \"2e9hz\" is too high; tick interval rounds to zero"},
      {"infhz", 0, "rate \"infhz\" is too high; tick interval rounds to zero"},
      {"nanhz", 0, "rate \"nanhz\" is too high; tick interval rounds to zero"},
  };
  for (const Case& c : cases) {
    auto r = ParseTickRate(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->count(), c.ns) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// 1e9 / 1e-12 is 1e21 ns, far above the 64-bit limit of about 9.2e18. The test asks for a positive
// count and leaves the exact value open.
TEST(ParseTickRate, VerySlowRateDoesNotWrap) {
  auto r = ParseTickRate("1e-12hz");
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(r->count(), 0);
}

}  // namespace
}  // namespace scenario
