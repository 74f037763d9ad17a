#include "generator/generator.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "generator/uuid.h"

namespace generator {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case hex, y among 8, 9, a, b.
bool IsUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

std::shared_ptr<scenario::Scenario> Builtin(const std::string& name) {
  static std::shared_ptr<scenario::Registry> reg = [] {
    auto r = std::make_shared<scenario::Registry>();
    EXPECT_FALSE(r->LoadFromEmbedded(scenario::BuiltinFiles(), "."));
    return r;
  }();
  return *reg->Get(name);
}

std::shared_ptr<scenario::Scenario> FromYAML(const std::string& yaml) {
  auto s = scenario::DecodeScenario(yaml);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return std::make_shared<scenario::Scenario>(std::move(*s));
}

// A run driven on the test's own task: every tick is queued up front, and the
// clocks of the generator and the engine show the time of the tick being handled
// (ticks[i] after the start), so which signal falls due when is exact. `wall_step`
// moves the wall clock alone, as a time adjustment of the system would.
struct ScriptedRun {
  ScriptedRun(std::shared_ptr<const scenario::Scenario> sc, std::vector<nanoseconds> at, GeneratorConfig cfg = {},
              std::function<nanoseconds(nanoseconds)> wall_step = {})
      : offsets(std::move(at)), ticks(offsets.size() + 1), step(std::move(wall_step)) {
    for (std::size_t i = 0; i < offsets.size(); ++i) ticks.TryPush(TickTime{});
    ticks.Close();
    engine = scenario::NewEngine(std::move(sc), [this] { return steady0 + Now(); });
    if (cfg.source_type.empty()) cfg.source_type = "wearable";
    if (cfg.source_id.empty()) cfg.source_id = "mock-watch-01";
    gen = *NewGenerator(
        engine, cfg, [this] { return sys0 + Now() + (step ? step(Now()) : nanoseconds(0)); },
        [this] { return steady0 + Now(); });
  }

  nanoseconds Now() const {
    std::size_t taken = offsets.size() - ticks.Size();
    return taken == 0 ? nanoseconds(0) : offsets[taken - 1];
  }

  // Runs to the end of the script; collects samples and payloads.
  lib::Error Run(bool with_samples = true, bool with_payloads = true) {
    Queue<Event> sample_q(100000);
    Queue<std::string> payload_q(100000);
    lib::Error err = gen->Generate({}, ticks, with_samples ? &sample_q : nullptr, with_payloads ? &payload_q : nullptr);
    while (auto e = sample_q.TryPop()) samples.push_back(std::move(*e));
    while (auto p = payload_q.TryPop()) payloads.push_back(std::move(*p));
    return err;
  }

  std::vector<nanoseconds> offsets;
  Queue<TickTime> ticks;
  std::function<nanoseconds(nanoseconds)> step;
  std::chrono::steady_clock::time_point steady0 = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  std::chrono::system_clock::time_point sys0 = std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) + std::chrono::hours(9);
  std::shared_ptr<scenario::Engine> engine;
  std::unique_ptr<Generator> gen;
  std::vector<Event> samples;
  std::vector<std::string> payloads;
};

GeneratorConfig Seeded(std::int64_t seed) {
  GeneratorConfig c;
  c.seed = seed;
  return c;
}

GeneratorConfig Vendor(std::string vendor) {
  GeneratorConfig c;
  c.vendor = std::move(vendor);
  return c;
}

std::vector<nanoseconds> Every(nanoseconds step, int count) {
  std::vector<nanoseconds> out;
  for (int i = 0; i < count; ++i) out.push_back(step * i);
  return out;
}

TEST(GetSignalRate, Table) {
  struct Case {
    const char* rate;
    std::int64_t ns;
  };
  const Case cases[] = {
      {"50hz", 20'000'000},
      {"0.3hz", 3'333'333'333},
      {"0.003hz", 333'333'333'333},
      {"  2hz", 500'000'000},
      {"2hz and more", 500'000'000},
      {"1e1hz", 100'000'000},
      {"2Hz", 1'000'000'000},  // only lower-case "hz"
      {"2 hz", 1'000'000'000},
      {"2", 1'000'000'000},
      {"", 1'000'000'000},
      {"0hz", 1'000'000'000},
      {"-5hz", 1'000'000'000},
      {"nanhz", 1'000'000'000},
      {"fasthz", 1'000'000'000},
      {"infhz", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetSignalRate(c.rate).count(), c.ns) << c.rate;
  EXPECT_EQ(GetSignalRate("1e-300hz").count(), std::numeric_limits<std::int64_t>::max());
}

TEST(Generator, FirstTickOfBaseline) {
  ScriptedRun run(Builtin("baseline"), {nanoseconds(0)}, Seeded(7));
  EXPECT_TRUE(run.Run().Matches(Cancelled()));  // the script ran out; baseline never ends
  ASSERT_EQ(run.samples.size(), 13u);  // every listed signal; sleep.stages is not listed
  ASSERT_EQ(run.payloads.size(), 1u);  // after the tenth sample
  std::set<std::string> names, ids;
  for (std::size_t i = 0; i < run.samples.size(); ++i) {
    const Event& e = run.samples[i];
    names.insert(e.signal.name);
    ids.insert(e.event_id);
    EXPECT_EQ(e.schema_version, "zxi.input.v1");
    EXPECT_TRUE(IsUUIDv4(e.event_id)) << e.event_id;
    EXPECT_EQ(e.timestamp, "2026-03-14T09:00:00Z");
    EXPECT_EQ(e.source.type, "wearable");
    EXPECT_EQ(e.source.id, "mock-watch-01");
    EXPECT_EQ(e.source.side, "left");
    EXPECT_EQ(e.session.run_id, run.gen->GetRunID());
    EXPECT_EQ(e.session.scenario, "baseline");
    EXPECT_GE(e.session.seed, 0);
    EXPECT_GE(e.signal.quality, 0.9);
    EXPECT_LT(e.signal.quality, 1.0);
    EXPECT_EQ(e.meta.sequence, static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(names.size(), 13u);
  EXPECT_EQ(names.count("sleep.stages"), 0u);
  EXPECT_EQ(ids.size(), 13u);
  EXPECT_TRUE(IsUUIDv4(run.gen->GetRunID()));
  EXPECT_EQ(run.samples[0].signal.unit, "bpm");
  EXPECT_TRUE(run.payloads[0].starts_with("{\"sleep\":[")) << run.payloads[0];
}

TEST(Generator, SameSeedSameValues) {
  auto values = [](std::int64_t seed) {
    ScriptedRun run(Builtin("workout"), Every(milliseconds(20), 100), Seeded(seed));
    run.Run();
    std::vector<std::tuple<std::string, models::SignalValue, double, std::int64_t>> out;
    for (const Event& e : run.samples) out.emplace_back(e.signal.name, e.signal.value, e.signal.quality, e.session.seed);
    return out;
  };
  auto a = values(12345), b = values(12345), c = values(54321);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_GT(a.size(), 200u);
}

TEST(Generator, GoldenValuesForSeed42) {
  // Any change to the random source, the draw order or the models changes these.
  // The heart rate and variability are 72 + 3 x and 50 + 8 y for the first pair of
  // polar deviates (x, y) of xoshiro256** seeded with 42, worked out by hand.
  ScriptedRun run(Builtin("baseline"), {nanoseconds(0)}, Seeded(42));
  run.Run();
  ASSERT_EQ(run.samples.size(), 13u);
  std::map<std::string, models::SignalValue> got;
  for (const Event& e : run.samples) got[e.signal.name] = e.signal.value;
  auto num = [&](const char* n) { return std::get<double>(got.at(n)); };
  EXPECT_DOUBLE_EQ(num("ppg.hr_bpm"), 69.82134258526564);
  EXPECT_DOUBLE_EQ(num("ppg.hrv_rmssd_ms"), 48.31042465414432);
  EXPECT_DOUBLE_EQ(num("temp.skin_c"), 33.100781989924208);
  EXPECT_DOUBLE_EQ(num("eda.us"), 1.7687522070813082);
  EXPECT_DOUBLE_EQ(std::get<models::Vec3>(got.at("accel.xyz_mps2"))[2], 11.005494697148736);
  EXPECT_EQ(std::get<std::string>(got.at("app.activity")), "typing");
  EXPECT_EQ(std::get<std::string>(got.at("motion.activity")), "walk");
  EXPECT_DOUBLE_EQ(run.samples[0].signal.quality, 0.97075404682957578);
  EXPECT_EQ(run.samples[0].session.seed, 6528572799845377949);
}

TEST(Generator, EmissionFollowsEachSignalsPeriod) {
  // 1 Hz heart rate, ticks every 0.7 s: the last emission is the tick's reading,
  // so emissions drift to 0, 1.4, 2.8, 4.2 s.
  auto sc = FromYAML("name: t\nsignals:\n  ppg.hr_bpm:\n    rate: 1hz\n  touch.tap:\n    rate: 0hz\n"
                     "  swipe.gesture:\n    rate: \"0.001hz\"\n");
  ScriptedRun run(sc, Every(milliseconds(700), 7));
  run.Run();
  std::map<std::string, std::vector<std::string>> when;
  for (const Event& e : run.samples) when[e.signal.name].push_back(e.timestamp);
  EXPECT_EQ(when["ppg.hr_bpm"], (std::vector<std::string>{"2026-03-14T09:00:00Z", "2026-03-14T09:00:01.4Z",
                                                           "2026-03-14T09:00:02.8Z", "2026-03-14T09:00:04.2Z"}));
  // A rate of zero is once a second.
  EXPECT_EQ(when["touch.tap"], (std::vector<std::string>{"2026-03-14T09:00:00Z", "2026-03-14T09:00:01.4Z",
                                                          "2026-03-14T09:00:02.8Z", "2026-03-14T09:00:04.2Z"}));
  // A period beyond ten minutes is not due on the first tick.
  EXPECT_TRUE(when["swipe.gesture"].empty());
}

TEST(Generator, AWallClockStepNeitherStallsNorFloodsTheStream) {
  // Ticks every 100 ms for 3 s; the wall clock jumps an hour back at 1 s and two hours
  // forward at 2 s. Emissions follow the monotonic clock as in a run without steps;
  // only the time stamps show the steps.
  auto sc = FromYAML("name: t\nsignals:\n  ppg.hr_bpm: {rate: 1hz}\n  touch.tap: {rate: 10hz}\n"
                     "  temp.skin_c: {rate: 0.1hz}\n");
  auto steps = [](nanoseconds t) -> nanoseconds {
    if (t >= seconds(2)) return std::chrono::hours(1);
    if (t >= seconds(1)) return -std::chrono::hours(1);
    return nanoseconds(0);
  };
  ScriptedRun calm(sc, Every(milliseconds(100), 30), Seeded(3));
  ScriptedRun stepped(sc, Every(milliseconds(100), 30), Seeded(3), steps);
  calm.Run();  // both end when the scripted ticks run out
  stepped.Run();

  auto names = [](const ScriptedRun& r) {
    std::vector<std::string> out;
    for (const Event& e : r.samples) out.push_back(e.signal.name + "#" + std::to_string(e.meta.sequence));
    return out;
  };
  EXPECT_EQ(names(stepped), names(calm));
  // 30 taps, the heart rate at 0, 1 and 2 s, the skin temperature once.
  EXPECT_EQ(stepped.samples.size(), 30u + 3u + 1u);
  ASSERT_FALSE(stepped.samples.empty());
  EXPECT_EQ(stepped.samples.front().timestamp, "2026-03-14T09:00:00Z");
  EXPECT_EQ(stepped.samples.back().timestamp, "2026-03-14T10:00:02.9Z");
  bool saw_back_step = false;
  for (const Event& e : stepped.samples) saw_back_step |= e.timestamp.starts_with("2026-03-14T08:00:01");
  EXPECT_TRUE(saw_back_step);
}

TEST(Generator, SlowSignalComesOnceItsPeriodPassedSinceTenMinutesBeforeStart) {
  auto sc = FromYAML("name: t\nsignals:\n  swipe.gesture:\n    rate: \"0.001hz\"\n");
  ScriptedRun run(sc, {seconds(0), seconds(399), seconds(400), seconds(401)});
  run.Run();
  ASSERT_EQ(run.samples.size(), 1u);
  EXPECT_EQ(run.samples[0].timestamp, "2026-03-14T09:06:40Z");
}

TEST(Generator, ScenarioEndStopsAndDropsAPartialBatch) {
  // One sample per tick; the scenario is over at 500 ms, after 25 ticks.
  auto sc = FromYAML("name: short\nduration: 500ms\nsignals:\n  touch.tap:\n    rate: 50hz\n");
  ScriptedRun run(sc, Every(milliseconds(20), 40));
  EXPECT_FALSE(run.Run());  // completion is success
  EXPECT_EQ(run.samples.size(), 25u);
  EXPECT_EQ(run.payloads.size(), 2u);
}

TEST(Generator, VendorPicksThePayloadShape) {
  struct Case {
    const char* vendor;
    const char* prefix;
  };
  const Case cases[] = {
      {"garmin", "{\"dailies\":["},
      {"Garmin", "{\"sleep\":["},
      {"whoop", "{\"sleep\":["},
      {"", "{\"sleep\":["},
  };
  for (const Case& c : cases) {
    ScriptedRun run(Builtin("baseline"), {nanoseconds(0)}, Vendor(c.vendor));
    run.Run();
    ASSERT_EQ(run.payloads.size(), 1u) << c.vendor;
    EXPECT_TRUE(run.payloads[0].starts_with(c.prefix)) << c.vendor << ": " << run.payloads[0];
  }
}

TEST(Generator, EitherQueueMayBeAbsent) {
  ScriptedRun only_payloads(Builtin("baseline"), Every(milliseconds(20), 10));
  only_payloads.Run(false, true);
  EXPECT_TRUE(only_payloads.samples.empty());
  EXPECT_EQ(only_payloads.payloads.size(), 3u);  // 13 + 9 x 2 samples = 31

  ScriptedRun only_samples(Builtin("baseline"), Every(milliseconds(20), 10));
  only_samples.Run(true, false);
  EXPECT_EQ(only_samples.samples.size(), 31u);
  EXPECT_TRUE(only_samples.payloads.empty());
}

// Without a sample queue no sample record is built, only what a payload needs: the
// payloads must still be the ones a run with samples makes, batch for batch.
TEST(Generator, PayloadsDoNotDependOnTheSampleQueue) {
  for (const char* vendor : {"whoop", "garmin"}) {
    auto payloads = [&](bool with_samples) {
      GeneratorConfig cfg = Seeded(99);
      cfg.vendor = vendor;
      ScriptedRun run(Builtin("workout"), Every(milliseconds(20), 200), cfg);
      run.Run(with_samples, true);
      return run.payloads;
    };
    const std::vector<std::string> with = payloads(true);
    ASSERT_GT(with.size(), 20u);
    // The heart figures move from batch to batch, so a batch read wrongly shows.
    EXPECT_NE(with.front(), with.back());
    EXPECT_EQ(payloads(false), with) << vendor;
  }
}

TEST(Generator, FullSampleQueueDropsSamplesNotPayloads) {
  ScriptedRun run(Builtin("baseline"), Every(milliseconds(20), 10));
  Queue<Event> tiny(2);
  Queue<std::string> payloads(100);
  EXPECT_TRUE(run.gen->Generate({}, run.ticks, &tiny, &payloads).Matches(Cancelled()));
  EXPECT_EQ(tiny.Size(), 2u);
  EXPECT_EQ(tiny.TryPop()->meta.sequence, 1);
  EXPECT_EQ(payloads.Size(), 3u);
}

TEST(Generator, UnencodableBatchIsDroppedAndTheRunGoesOn) {
  // A heart rate that is not a number cannot be written; those batches vanish.
  auto sc = FromYAML(
      "name: nan\nsignals:\n  ppg.hr_bpm:\n    baseline: .nan\n    rate: 50hz\n  touch.tap:\n    rate: 50hz\n");
  ScriptedRun whoop(sc, Every(milliseconds(20), 10));
  whoop.Run();
  EXPECT_EQ(whoop.samples.size(), 20u);
  EXPECT_TRUE(whoop.payloads.empty());
  ScriptedRun garmin(sc, Every(milliseconds(20), 10), Vendor("garmin"));
  garmin.Run();
  EXPECT_TRUE(garmin.payloads.empty());
}

TEST(Generator, PhaseOverridesReachTheValues) {
  // stress_spike: spike from 120 s adds 35 bpm; with no noise the value is exact.
  auto sc = FromYAML(R"(
name: spike
signals:
  ppg.hr_bpm: {baseline: 70, noise: 0, rate: 1hz}
  screen.state: {rate: 1hz}
phases:
  - {name: calm, duration: 2m}
  - name: spike
    duration: 30s
    overrides:
      ppg.hr_bpm: {add: 35}
      screen.state: {value: "off"}
)");
  ScriptedRun run(sc, {seconds(0), seconds(119), seconds(120), seconds(149), seconds(150)});
  run.Run();
  std::vector<double> hr;
  std::vector<std::string> screen;
  for (const Event& e : run.samples) {
    if (e.signal.name == "ppg.hr_bpm") hr.push_back(std::get<double>(e.signal.value));
    if (e.signal.name == "screen.state") screen.push_back(std::get<std::string>(e.signal.value));
  }
  EXPECT_EQ(hr, (std::vector<double>{70, 70, 105, 105, 105}));  // the last phase stays current
  ASSERT_EQ(screen.size(), 5u);
  EXPECT_EQ(screen[2], "off");
  EXPECT_EQ(screen[4], "off");
}

TEST(Generator, UnitFromSettingsElseDefault) {
  auto sc = FromYAML("name: u\nsignals:\n  ppg.hr_bpm:\n    unit: beats\n  eda.us: {}\n  touch.tap: {}\n");
  ScriptedRun run(sc, {nanoseconds(0)});
  run.Run();
  std::map<std::string, std::string> unit;
  for (const Event& e : run.samples) unit[e.signal.name] = e.signal.unit;
  EXPECT_EQ(unit, (std::map<std::string, std::string>{
                      {"ppg.hr_bpm", "beats"}, {"eda.us", "\xCE\xBCS"}, {"touch.tap", ""}}));
}

TEST(Generator, GivenSideIsKept) {
  GeneratorConfig cfg;
  cfg.source_side = "right";
  ScriptedRun run(Builtin("baseline"), {nanoseconds(0)}, cfg);
  run.Run();
  EXPECT_EQ(run.samples[0].source.side, "right");
  GeneratorConfig phone;
  phone.source_type = "phone";
  ScriptedRun other(Builtin("baseline"), {nanoseconds(0)}, phone);
  other.Run();
  EXPECT_EQ(other.samples[0].source.side, std::nullopt);
}

// A clock that moves one second on every reading: every signal is always due.
struct RacingClock {
  std::atomic<std::int64_t> calls{0};
  std::chrono::system_clock::time_point operator()() {
    return std::chrono::system_clock::time_point(seconds(1'800'000'000 + calls.fetch_add(1)));
  }
};

// The monotonic clock of such a run: a second on with every reading, so every signal is
// due on every tick.
struct RacingMono {
  std::atomic<std::int64_t> calls{0};
  std::chrono::steady_clock::time_point operator()() {
    return std::chrono::steady_clock::time_point(seconds(1000 + calls.fetch_add(1)));
  }
};

TEST(Generator, EngineSwapTakesEffectOnTheNextTick) {
  auto one = FromYAML("name: one\nsignals:\n  touch.tap: {rate: 1000hz}\n");
  auto two = FromYAML("name: two\nsignals:\n  touch.tap: {rate: 1000hz}\n");
  RacingClock clock;
  RacingMono mono;
  auto gen = *NewGenerator(scenario::NewEngine(one), {}, std::ref(clock), std::ref(mono));
  Queue<TickTime> ticks(1);
  Queue<Event> samples(10);
  std::stop_source stop;
  std::thread t([&] { EXPECT_TRUE(gen->Generate(stop.get_token(), ticks, &samples, nullptr).Matches(Cancelled())); });

  ticks.Push(TickTime{});
  auto a = samples.Pop();
  gen->SetEngine(scenario::NewEngine(two));
  EXPECT_EQ(gen->GetEngine()->GetScenario().name, "two");
  ticks.Push(TickTime{});
  auto b = samples.Pop();
  stop.request_stop();
  t.join();
  EXPECT_EQ(a->session.scenario, "one");
  EXPECT_EQ(b->session.scenario, "two");
  EXPECT_EQ(b->meta.sequence, a->meta.sequence + 1);
}

TEST(Generator, CancelledWhileWaiting) {
  auto sc = FromYAML("name: c\nsignals:\n  touch.tap: {rate: 1000hz}\n");
  RacingClock clock;
  RacingMono mono;
  auto gen = *NewGenerator(scenario::NewEngine(sc), {}, std::ref(clock), std::ref(mono));

  // Waiting for a tick.
  Queue<TickTime> ticks(1);
  std::stop_source stop;
  std::thread t([&] { EXPECT_TRUE(gen->Generate(stop.get_token(), ticks, nullptr, nullptr).Matches(Cancelled())); });
  std::this_thread::sleep_for(milliseconds(20));
  stop.request_stop();
  t.join();

  // Waiting for room in a full payload queue: the generator is held back, then let go.
  auto gen2 = *NewGenerator(scenario::NewEngine(sc), {}, std::ref(clock), std::ref(mono));
  Queue<TickTime> many(100);
  for (int i = 0; i < 100; ++i) many.TryPush(TickTime{});
  Queue<std::string> payloads(1);
  std::stop_source stop2;
  std::atomic<bool> done{false};
  std::thread t2([&] {
    EXPECT_TRUE(gen2->Generate(stop2.get_token(), many, nullptr, &payloads).Matches(Cancelled()));
    done = true;
  });
  // The first payload fills the queue; a loaded machine may take a while to get there.
  for (int i = 0; i < 1000 && payloads.Size() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_EQ(payloads.Size(), 1u);
  EXPECT_GE(many.Size(), 70u);  // ticks 11 to 20 wait for the second payload's room
  stop2.request_stop();
  t2.join();
}

TEST(UUID, Version4FromTheSecureSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(IsUUIDv4(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);

  auto saved = secure_random;
  secure_random = [](std::span<unsigned char> out) -> lib::Error {
    std::fill(out.begin(), out.end(), 0xff);
    return {};
  };
  EXPECT_EQ(*NewUUIDv4(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  secure_random = [](std::span<unsigned char>) { return lib::Err("no entropy"); };
  auto gen = NewGenerator(scenario::NewEngine(Builtin("baseline")), {});
  secure_random = saved;
  ASSERT_FALSE(gen.has_value());
  EXPECT_EQ(gen.error().Message(), "draw the run id: no entropy");
}

// The keystream under the event ids is the cipher's: a known-answer block. A round
// or rotation done wrong still looks random, so only a fixed vector shows it.
TEST(UUID, KeystreamIsChaCha20) {
  std::array<std::uint32_t, 8> key;
  for (std::uint32_t i = 0; i < 8; ++i) key[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
  unsigned char out[64];
  ChaCha20Block(key, 1, {0x09000000, 0x4a000000, 0}, out);
  std::string hex;
  for (unsigned char c : out) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex,
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

// Per-sample ids come from one key drawn once: no system call per sample, still
// version-4 and distinct; a source that cannot be keyed fails the first tick.
TEST(UUID, SampleIdsComeFromOneDrawOfTheSecureSource) {
  auto saved = secure_random;
  int draws = 0;
  secure_random = [&](std::span<unsigned char> out) -> lib::Error {
    ++draws;
    return saved(out);
  };
  auto ids = UUIDSource::New();
  ASSERT_TRUE(ids.has_value());
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    std::string id = ids->Next();
    EXPECT_TRUE(IsUUIDv4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5000u);
  EXPECT_EQ(draws, 1);

  draws = 0;
  ScriptedRun run(Builtin("baseline"), Every(milliseconds(100), 20), Seeded(7));
  EXPECT_TRUE(run.Run().Matches(Cancelled()));
  EXPECT_GT(run.samples.size(), 20u);
  EXPECT_EQ(draws, 2) << "the run id and the key of the sample ids";

  ScriptedRun failing(Builtin("baseline"), {nanoseconds(0)}, Seeded(7));
  secure_random = [](std::span<unsigned char>) { return lib::Err("no entropy"); };
  lib::Error err = failing.Run();
  secure_random = saved;
  EXPECT_EQ(err.Message(), "draw an event id: no entropy");
}

}  // namespace
}  // namespace generator
