/*
 * Checks the random source, the settings readers, the value functions, the signal table and the
 * correlation pass. Many expectations are rebuilt from a second Rand with the same seed, so they
 * fix the order and number of draws as well as the formulas. Where exact values say little, many
 * draws are compared with expected shares or bounds; the seeds are fixed, so such a test gives the
 * same result on each run. Cfg, Fixed and Eval supply the settings and fresh sources that the
 * cases share.
 */
#include "models/models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace models {
namespace {

using scenario::SignalConfig;
using scenario::Value;

TEST(Rand, GoldenSequence) {
  // Fixed by the algorithm: a change here changes every recorded mock stream.
  Rand r(42);
  // Three outputs in a row cover the way the state advances, not just the seeding.
  EXPECT_EQ(r.Uint64(), 0x15780b2e0c2ec716ULL);
  EXPECT_EQ(r.Uint64(), 0x6104d9866d113a7eULL);
  EXPECT_EQ(r.Uint64(), 0xae17533239e499a1ULL);
  // Starting afresh makes this the first draw again, which ties Float64 to the raw output above:
  // 0x1578... taken as a fraction of 2^64 is about 0.0839.
  Rand f(42);
  EXPECT_DOUBLE_EQ(f.Float64(), 0.08386297105988216);
}

TEST(Rand, SameSeedSameStreamOtherSeedOther) {
  // A negative seed has to work like any other.
  Rand a(-7), b(-7), c(8);
  bool differs = false;
  for (int i = 0; i < 50; ++i) {
    double x = a.NormFloat64();
    EXPECT_EQ(x, b.NormFloat64());
    // One differing pair among the fifty is enough, so a chance match between the two seeds would
    // not fail the test.
    differs |= x != c.NormFloat64();
  }
  EXPECT_TRUE(differs);
}

TEST(Rand, DrawsStayInRangeAndSpread) {
  Rand r(1);
  std::map<std::int64_t, int> counts;
  double sum = 0, sum_sq = 0;
  const int n = 60000;
  for (int i = 0; i < n; ++i) {
    double u = r.Float64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    std::int64_t k = r.Intn(6);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 6);
    // The calls are interleaved on purpose of coverage: each kind of draw must hold its range
    // whatever was drawn before it.
    ++counts[k];
    ASSERT_GE(r.Int63(), 0);
    double z = r.NormFloat64();
    sum += z;
    sum_sq += z * z;
  }
  // Each face is expected 10000 times, give or take 1000. A face that never came up has no entry
  // here, but the other five would then average 12000 and at least one would fail.
  for (const auto& [k, c] : counts) EXPECT_NEAR(c, n / 6, n / 60) << k;
  EXPECT_NEAR(sum / n, 0, 0.02);
  // The mean of the squares stands for the variance, as the mean is near 0. Both tolerances are
  // several standard errors wide at this sample size.
  EXPECT_NEAR(sum_sq / n, 1, 0.03);
  // An empty range yields 0 instead of failing.
  EXPECT_EQ(r.Intn(0), 0);
  EXPECT_EQ(r.Intn(1), 0);
}

TEST(Settings, GetFloatAndVector3) {
  EXPECT_EQ(GetFloat(Value::Int(72), 1), 72);
  EXPECT_EQ(GetFloat(Value::Double(72.5), 1), 72.5);
  // Text is not parsed, even when it looks like a number, and a bool does not count as 1.
  EXPECT_EQ(GetFloat(Value::String("90"), 1), 1);
  EXPECT_EQ(GetFloat(Value::Bool(true), 1), 1);
  EXPECT_EQ(GetFloat(Value::Null(), 1), 1);

  const Vec3 def{0, 0, 9.81};
  struct Case {
    Value v;
    Vec3 want;
  };
  // Contrasts the two fallbacks: a wrong element in a long enough list takes only its own default,
  // while a list that is too short takes the whole default vector. A fourth element is dropped.
  const Case cases[] = {
      {Value::List({Value::Int(1), Value::Int(2), Value::Double(3.5)}), {1, 2, 3.5}},
      {Value::List({Value::Int(1), Value::String("x"), Value::Int(3)}), {1, 0, 3}},
      {Value::List({Value::Int(1), Value::Int(2), Value::Int(3), Value::Int(4)}), {1, 2, 3}},
      {Value::List({Value::Int(1), Value::Int(2)}), def},
      {Value::String("1,2,3"), def},
      {Value::Int(5), def},
      {Value::Null(), def},
  };
  for (const Case& c : cases) EXPECT_EQ(GetVector3(c.v, def), c.want);
}

TEST(Settings, Clamp) {
  EXPECT_EQ(Clamp(5, 10, 20), 10);
  EXPECT_EQ(Clamp(25, 10, 20), 20);
  EXPECT_EQ(Clamp(15, 10, 20), 15);
  // NaN compares unequal to itself, so an equality check could not express this.
  EXPECT_TRUE(std::isnan(Clamp(std::nan(""), 10, 20)));
}

// std::get throws if the value holds another kind, so a function returning the wrong kind fails
// its test here.
double Num(const SignalValue& v) { return std::get<double>(v); }

// Settings with the numeric fields given; the text fields stay empty.
SignalConfig Cfg(Value baseline = {}, Value noise = {}, double add = 0, double multiply = 0) {
  SignalConfig c;
  c.baseline = std::move(baseline);
  c.noise = std::move(noise);
  // Zero is the neutral setting for both add and multiply, because the value functions then leave
  // the base as it is.
  c.add = add;
  c.multiply = multiply;
  return c;
}

SignalConfig Fixed(std::string value) {
  SignalConfig c;
  // The numeric settings keep their defaults; only the functions that honour a fixed text look at
  // this field.
  c.value = std::move(value);
  return c;
}

// Runs a value function with a fresh source of a fixed seed.
SignalValue Eval(SignalGenerator fn, const SignalConfig& c, double t = 0, std::int64_t seed = 99) {
  // A new source per call keeps cases independent of each other. The default seed of 99 must match
  // the one the tests use for their own deviates.
  Rand r(seed);
  return fn(r, c, t);
}

TEST(Physiology, FormulasAgainstTheirOwnDeviates) {
  Rand deviates(99);
  // One deviate serves the whole table because each function in it draws exactly one normal
  // number, the first from seed 99.
  const double n = deviates.NormFloat64();
  struct Case {
    const char* what;
    SignalGenerator fn;
    SignalConfig cfg;
    double t;
    double want;
  };
  // A noise of 0 removes n, leaving only the clamp to be seen. In the second row (70 + 10) x 0.75
  // gives 60. The wave row sets t to 600 x pi / 2, where the sine is 1, and carries an add of 5
  // and a multiply of 2 that must have no effect.
  const Case cases[] = {
      {"hr defaults", GenerateHeartRate, Cfg(), 0, 72 + 3 * n},
      {"hr add then multiply", GenerateHeartRate, Cfg(Value::Int(70), Value::Int(2), 10, 0.75), 0, 60 + 2 * n},
      {"hr clamped high", GenerateHeartRate, Cfg(Value::Int(500), Value::Int(0)), 0, 200},
      {"hr clamped low", GenerateHeartRate, Cfg(Value::Int(1), Value::Int(0)), 0, 40},
      {"hrv ignores add", GenerateHRV, Cfg(Value::Int(50), Value::Int(8), 35), 0, 50 + 8 * n},
      {"hrv multiply", GenerateHRV, Cfg(Value::Int(50), Value::Int(8), 0, 0.6), 0, 30 + 8 * n},
      {"temp wave", GenerateSkinTemp, Cfg(Value::Double(33), {}, 5, 2), 942.477796076938,
       33 + 0.3 * std::sin(942.477796076938 / 600) + 0.1 * n},
      {"temp clamp", GenerateSkinTemp, Cfg(Value::Int(50), Value::Int(0)), 0, 37},
      {"eda add, multiply ignored", GenerateEDA, Cfg(Value::Double(2), {}, 2, 0.6), 0, 4 + 0.2 * n},
      {"eda floor", GenerateEDA, Cfg(Value::Int(-3), Value::Int(0)), 0, 0.1},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(Num(Eval(c.fn, c.cfg, c.t)), c.want) << c.what;
}

TEST(Physiology, NumberKindsOfBaseline) {
  SignalConfig as_int = Cfg(Value::Int(72));
  SignalConfig as_double = Cfg(Value::Double(72.0));
  SignalConfig quoted = Cfg(Value::String("90"));
  SignalConfig absent{};
  // Exact equality is fair here: both calls start from the same seed and so get the same noise.
  EXPECT_EQ(Num(Eval(GenerateHeartRate, as_int)), Num(Eval(GenerateHeartRate, as_double)));
  // The quoted 90 is not read as a number, so it ends at the same default of 72 as a missing
  // baseline.
  EXPECT_EQ(Num(Eval(GenerateHeartRate, quoted)), Num(Eval(GenerateHeartRate, absent)));
}

TEST(Physiology, Vectors) {
  // Zero noise leaves the bare baseline, so the vectors can be compared exactly.
  SignalConfig mixed = Cfg(Value::List({Value::Int(1), Value::String("x"), Value::Int(3)}), Value::Int(0));
  EXPECT_EQ(std::get<Vec3>(Eval(GenerateAccel, mixed)), (Vec3{1, 0, 3}));
  SignalConfig two = Cfg(Value::List({Value::Int(1), Value::Int(2)}), Value::Int(0));
  EXPECT_EQ(std::get<Vec3>(Eval(GenerateAccel, two)), (Vec3{0, 0, 9.81}));
  // The same short list gives a different result here because each function passes its own default
  // vector.
  EXPECT_EQ(std::get<Vec3>(Eval(GenerateGyro, two)), (Vec3{0, 0, 0}));

  // x, y and z take three deviates in that order.
  Rand d(99);
  // The declarators are evaluated from left to right, so n0, n1 and n2 follow the order of the
  // draws.
  double n0 = d.NormFloat64(), n1 = d.NormFloat64(), n2 = d.NormFloat64();
  EXPECT_EQ(std::get<Vec3>(Eval(GenerateAccel, {})), (Vec3{n0 * 0.05, n1 * 0.05, 9.81 + n2 * 0.05}));
  EXPECT_EQ(std::get<Vec3>(Eval(GenerateGyro, {})), (Vec3{n0 * 0.02, n1 * 0.02, n2 * 0.02}));
}

TEST(Behaviour, FixedValueDrawsNothing) {
  const SignalGenerator honours[] = {GenerateScreenState, GenerateAppActivity, GenerateMotionActivity};
  for (SignalGenerator fn : honours) {
    // Two sources with one seed: fn uses the first and the second stays untouched. If their next
    // raw outputs agree, the function drew nothing.
    Rand r(5), fresh(5);
    EXPECT_EQ(std::get<std::string>(fn(r, Fixed("custom"), 0)), "custom");
    EXPECT_EQ(r.Uint64(), fresh.Uint64());  // the source did not move
  }
  // touch.tap never draws; the others ignore a fixed value.
  Rand r(5), fresh(5);
  EXPECT_EQ(Num(GenerateTouchTap(r, Fixed("x"), 0)), 1.0);
  EXPECT_EQ(r.Uint64(), fresh.Uint64());
  Rand n(5);
  std::string pick = std::get<std::string>(GenerateNotification(n, Fixed("custom"), 0));
  // The result is one of the three built-in words, which shows that the setting was not consulted.
  EXPECT_NE(pick, "custom");
}

TEST(Behaviour, PicksFollowTheirWeights) {
  struct Case {
    SignalGenerator fn;
    std::map<std::string, double> share;
  };
  const Case cases[] = {
      {GenerateScreenState, {{"on", 0.95}, {"off", 0.05}}},
      {GenerateMotionActivity, {{"still", 0.7}, {"walk", 0.25}, {"run", 0.05}}},
      {GenerateNotification, {{"ignored", 0.5}, {"opened", 0.35}, {"dismissed", 0.15}}},
      {GenerateCallReceived, {{"ignored", 0.3}, {"answered", 0.5}, {"dismissed", 0.2}}},
      {GenerateAppActivity, {{"foreground", 0.25}, {"background", 0.25}, {"typing", 0.25}, {"scrolling", 0.25}}},
      {GenerateSwipeGesture, {{"up", 0.25}, {"down", 0.25}, {"left", 0.25}, {"right", 0.25}}},
  };
  const int n = 20000;
  for (const Case& c : cases) {
    Rand r(2024);
    std::map<std::string, int> counts;
    // The source lives outside this loop, so the draws move on; a fresh one per round would repeat
    // a single pick.
    for (int i = 0; i < n; ++i) ++counts[std::get<std::string>(c.fn(r, {}, 0))];
    // Catches unexpected words as well as missing ones. It has to come before the loop below,
    // where counts[name] would insert a missing name.
    EXPECT_EQ(counts.size(), c.share.size());
    for (const auto& [name, share] : c.share) EXPECT_NEAR(counts[name] / double(n), share, 0.015) << name;
  }
}

TEST(SleepStages, SummaryStaysInItsBounds) {
  // Many seeds are tried because a single summary would rarely come near the clamps.
  for (std::int64_t seed = 0; seed < 300; ++seed) {
    Rand r(seed);
    Object o = std::get<Object>(GenerateSleepStages(r, {}, 0));
    ASSERT_EQ(o.size(), 6u);
    std::map<std::string, double> v;
    for (const auto& f : o) {
      if (f.key == "awakenings") {
        // The count must be held as an integer; std::get throws if it was stored as a double.
        auto k = std::get<std::int64_t>(f.value);
        EXPECT_GE(k, 2);
        // Intn(5) yields 0 to 4, and 2 is added to it.
        EXPECT_LE(k, 6);
      } else {
        v[f.key] = std::get<double>(f.value);
        EXPECT_EQ(v[f.key], std::round(v[f.key] * 10) / 10) << f.key;  // one decimal
      }
    }
    EXPECT_EQ(o[0].key, "awake_minutes");  // keys in byte order
    EXPECT_EQ(o[5].key, "total_sleep_minutes");
    EXPECT_GE(v["awake_minutes"], 30);
    // The upper bound is inclusive: u stays below 1, but rounding to one decimal can still reach
    // 90.
    EXPECT_LE(v["awake_minutes"], 90);
    EXPECT_GE(v["total_sleep_minutes"], 180);
    EXPECT_LE(v["total_sleep_minutes"], 600);
    // The extra 0.05 is half of the last decimal, by which rounding can lift the reported minutes
    // above the exact share.
    EXPECT_LE(v["deep_sleep_minutes"], 0.3 * v["total_sleep_minutes"] + 0.05);
    EXPECT_GE(v["rem_sleep_minutes"], 0.1 * v["total_sleep_minutes"] - 0.05);
  }
  // The baseline moves the total; a huge one is clamped to ten hours.
  Rand r(3);
  Object big = std::get<Object>(GenerateSleepStages(r, Cfg(Value::Int(5000)), 0));
  // Index 5 is the total, the last key in byte order. At 5000 the deviation of 30 minutes cannot
  // bring it back under the clamp.
  EXPECT_EQ(std::get<double>(big[5].value), 600);
}

TEST(Signals, TableAndUnits) {
  const auto& all = GetAllSignals();
  // Adding a signal to the table means changing this count, and the last name below if it goes at
  // the end.
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all.front().name, "ppg.hr_bpm");
  EXPECT_EQ(all.back().name, "sleep.stages");
  EXPECT_EQ(GetDefaultUnit("eda.us"), "\xCE\xBCS");
  EXPECT_EQ(GetDefaultUnit("accel.xyz_mps2"), "m/s\xC2\xB2");
  EXPECT_EQ(GetDefaultUnit("temp.skin_c"), "\xC2\xB0" "C");
  // An unlisted name gives an empty unit rather than an error.
  EXPECT_EQ(GetDefaultUnit("screen.state"), "");
  EXPECT_EQ(GetDefaultUnit("sleep.stages"), "");
}

TEST(Correlations, Table) {
  struct Case {
    const char* what;
    std::map<std::string, SignalValue> in;
    std::map<std::string, SignalValue> want;  // only the values that change
  };
  // Its length of 9.81 lies below both the 11 that raises the heart rate and the 10.5 that calms a
  // still wearer.
  const Vec3 rest{0, 0, 9.81};
  // Cases sit on both sides of the limits. Length 15 is 4 above 11 and adds 8 to the heart rate;
  // an eda of 19 would give 0.25 but stops at 0.6, and 12 x 0.6 = 7.2 is lifted to 10. The vector
  // {-6, 0, 8} has length exactly 10, which walk leaves alone. In the last case, reading the
  // rescaled length of 13 would have given 74 instead of 70.
  const Case cases[] = {
      {"strong movement raises hr", {{"accel.xyz_mps2", Vec3{0, 0, 15}}, {"ppg.hr_bpm", 80.0}},
       {{"ppg.hr_bpm", 88.0}}},
      {"hr clamped at 200", {{"accel.xyz_mps2", Vec3{0, 0, 111}}, {"ppg.hr_bpm", 150.0}}, {{"ppg.hr_bpm", 200.0}}},
      {"rest leaves hr", {{"accel.xyz_mps2", rest}, {"ppg.hr_bpm", 80.0}}, {{"ppg.hr_bpm", 80.0}}},
      {"hr without accel", {{"ppg.hr_bpm", 80.0}}, {{"ppg.hr_bpm", 80.0}}},
      {"eda above 4 lowers hrv", {{"eda.us", 6.0}, {"ppg.hrv_rmssd_ms", 50.0}}, {{"ppg.hrv_rmssd_ms", 45.0}}},
      {"factor floor 0.6", {{"eda.us", 19.0}, {"ppg.hrv_rmssd_ms", 50.0}}, {{"ppg.hrv_rmssd_ms", 30.0}}},
      {"hrv floor 10", {{"eda.us", 19.0}, {"ppg.hrv_rmssd_ms", 12.0}}, {{"ppg.hrv_rmssd_ms", 10.0}}},
      {"eda 4 leaves hrv", {{"eda.us", 4.0}, {"ppg.hrv_rmssd_ms", 50.0}}, {{"ppg.hrv_rmssd_ms", 50.0}}},
      {"run scales to 13", {{"motion.activity", std::string("run")}, {"accel.xyz_mps2", Vec3{0, 0, 10}}},
       {{"accel.xyz_mps2", Vec3{0, 0, 13}}}},
      {"run above 12 stays", {{"motion.activity", std::string("run")}, {"accel.xyz_mps2", Vec3{0, 0, 12.5}}},
       {{"accel.xyz_mps2", Vec3{0, 0, 12.5}}}},
      // Length 8.49 becomes 11 + 0.5 x 6 = 14.
      {"walk below 10 scales by x", {{"motion.activity", std::string("walk")}, {"accel.xyz_mps2", Vec3{-6, 0, 6}}},
       {{"accel.xyz_mps2", Vec3{-6 * 14 / std::sqrt(72.0), 0, 6 * 14 / std::sqrt(72.0)}}}},
      {"walk above 15", {{"motion.activity", std::string("walk")}, {"accel.xyz_mps2", Vec3{0, 0, 20}}},
       {{"accel.xyz_mps2", Vec3{0, 0, 11}}}},
      {"walk at 10 stays", {{"motion.activity", std::string("walk")}, {"accel.xyz_mps2", Vec3{-6, 0, 8}}},
       {{"accel.xyz_mps2", Vec3{-6, 0, 8}}}},
      {"walk in band stays", {{"motion.activity", std::string("walk")}, {"accel.xyz_mps2", Vec3{0, 0, 12}}},
       {{"accel.xyz_mps2", Vec3{0, 0, 12}}}},
      {"still calms", {{"motion.activity", std::string("still")}, {"accel.xyz_mps2", Vec3{0, 0, 19.7}}},
       {{"accel.xyz_mps2", Vec3{0, 0, 9.85}}}},
      {"still at rest stays", {{"motion.activity", std::string("still")}, {"accel.xyz_mps2", rest}},
       {{"accel.xyz_mps2", rest}}},
      {"unknown state stays", {{"motion.activity", std::string("swim")}, {"accel.xyz_mps2", Vec3{0, 0, 1}}},
       {{"accel.xyz_mps2", Vec3{0, 0, 1}}}},
      {"zero vector stays finite", {{"motion.activity", std::string("run")}, {"accel.xyz_mps2", Vec3{0, 0, 0}}},
       {{"accel.xyz_mps2", Vec3{0, 0, 0}}}},
      // The heart rate reads the acceleration before the motion state rescales it.
      {"run does not feed hr",
       {{"motion.activity", std::string("run")}, {"accel.xyz_mps2", Vec3{0, 0, 9}}, {"ppg.hr_bpm", 70.0}},
       {{"ppg.hr_bpm", 70.0}, {"accel.xyz_mps2", Vec3{0, 0, 13}}}},
  };
  for (const Case& c : cases) {
    // A new context per case keeps values of one row from triggering a rule in the next.
    CorrelationContext ctx;
    for (const auto& [k, v] : c.in) ctx.Set(k, v);
    ApplyCorrelations(ctx);
    for (const auto& [k, v] : c.want) {
      const SignalValue* got = ctx.Get(k);
      // Stops the test before the null pointer would be dereferenced below.
      ASSERT_NE(got, nullptr) << c.what;
      if (std::holds_alternative<Vec3>(v)) {
        for (int i = 0; i < 3; ++i) {
          // Scaling divides by the length and multiplies again, so the components may be off by
          // rounding.
          EXPECT_NEAR(std::get<Vec3>(*got)[i], std::get<Vec3>(v)[i], 1e-9) << c.what;
        }
      } else {
        EXPECT_NEAR(std::get<double>(*got), std::get<double>(v), 1e-9) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace models
