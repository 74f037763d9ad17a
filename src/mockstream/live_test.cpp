/*
 * Exercises the live controller over a real generator, registry and ticker, together with the
 * helpers that turn values into chart numbers and scenario names into file names. The chart cases
 * push samples through Consume, take points by calling SampleOnce by hand and read the outcome
 * back from Snapshot, so they need no sampling thread. The recording cases put a dispatcher behind
 * Attach and follow its subscriber count to see when a recording starts and ends. Cases that start
 * a thread of their own end it through a stop source.
 */
#include "mockstream/live.h"

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/timefmt.h"

#include "mockstream/testutil.h"
#include "transport/dispatcher.h"
#include "transport/testing/log_capture.h"

namespace mockstream {
namespace {

using namespace std::chrono_literals;

TEST(NumericTest, SignalValues) {
  struct Case {
    std::string name;
    models::SignalValue v;
    std::optional<double> want;
  };
  // The vector {3, 4, 0} has magnitude 5, which is below gravity, so the expected 9.81 − 5 = 4.81
  // also shows that the sign is dropped. Free fall has magnitude 0 and therefore gives the full
  // 9.81.
  const std::vector<Case> cases = {
      {"number", 72.5, 72.5},
      {"at rest", models::Vec3{0, 0, 9.81}, 0.0},
      {"moving", models::Vec3{3, 4, 0}, 9.81 - 5},
      {"falling", models::Vec3{0, 0, 0}, 9.81},
      {"text", std::string("walking"), std::nullopt},
      {"object", models::Object{{"deep", 1.0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<double> got = Numeric(c.v);
    // Must be fatal: the comparison below dereferences the wanted value, which is only valid when
    // both sides agree on having one.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9);
    }
  }
}

TEST(NumericTest, ScenarioValues) {
  using scenario::Value;
  struct Case {
    std::string name;
    Value v;
    std::optional<double> want;
  };
  // Conversion is strict: the text "90" is not parsed, true does not count as 1, and one text
  // inside a list takes the number away from the whole list.
  const std::vector<Case> cases = {
      {"int", Value::Int(72), 72.0},
      {"double", Value::Double(33.5), 33.5},
      {"list", Value::List({Value::Int(0), Value::Double(0), Value::Double(9.81)}), 0.0},
      {"list with a text", Value::List({Value::Int(1), Value::String("x")}), std::nullopt},
      {"text", Value::String("90"), std::nullopt},
      {"absent", Value::Null(), std::nullopt},
      {"bool", Value::Bool(true), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<double> got = Numeric(c.v);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9);
    }
  }
}

// Pins the process to UTC while a test runs, since recording names use local time and the expected
// names would otherwise depend on the machine. The environment belongs to the whole process, so
// the former state is put back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied at once, because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (tz) old_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ; it is called again after the restore for the same
    // reason.
    tzset();
  }
  void TearDown() override {
    // Tells a TZ that was unset from one that was set to an empty text; old_ is empty in both
    // cases.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string old_;
  bool had_ = false;
};

using RecordingNameTest = LocalZone;

TEST_F(RecordingNameTest, SafeForAFileName) {
  auto t = lib::ParseRFC3339("2026-03-04T05:06:07Z");
  ASSERT_TRUE(t);
  const telemetry::Time now = t->Sys();
  struct Case {
    std::string scenario;
    std::string want;
  };
  // Replacement works on bytes, not characters: "ö" and "ß" take two bytes each in UTF-8, so
  // "Größe" gets four underscores. Dots are kept while slashes are not, which turns "../../etc"
  // into ".._.._etc". An empty name becomes a single "_", and 100 letters are cut to 64.
  const std::vector<Case> cases = {
      {"baseline", "tessarin-baseline-20260304-050607.ndjson"},
      {"stress_spike.v2-b", "tessarin-stress_spike.v2-b-20260304-050607.ndjson"},
      {"../../etc/cron.d/x", "tessarin-.._.._etc_cron.d_x-20260304-050607.ndjson"},
      {"a b\nc", "tessarin-a_b_c-20260304-050607.ndjson"},
      {"Ruhepuls", "tessarin-Ruhepuls-20260304-050607.ndjson"},
      {"Größe", "tessarin-Gr____e-20260304-050607.ndjson"},
      {"", "tessarin-_-20260304-050607.ndjson"},
      {std::string(100, 'a'), "tessarin-" + std::string(64, 'a') + "-20260304-050607.ndjson"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::string got = RecordingName(c.scenario, now);
    EXPECT_EQ(got, c.want);
    // The last path component equals the whole name only when the name holds no directory
    // separator.
    EXPECT_EQ(std::filesystem::path(got).filename().string(), got) << "stays in its directory";
  }
}

// A controller over a real generator and ticker, with the clients counted by the
// test and the charts sampled by hand.
class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = testing::TestRegistry();
    auto sc = registry_->Get("baseline");
    ASSERT_TRUE(sc);
    auto gen = generator::NewGenerator(scenario::NewEngine(*sc), testing::GeneratorConfigFor("whoop"));
    ASSERT_TRUE(gen);
    gen_ = std::move(*gen);
    ticker_ = std::make_shared<generator::Ticker>(1ms, generator::Ticker::Mode::kOnCaller);
    // The process id and the test name keep the directories of test processes running side by side
    // apart.
    dir_ = std::filesystem::temp_directory_path() / ("mockstream-live-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The client function reads ws_clients_ at each call, so a test can change the count between
    // two snapshots. The one-hour sampling interval has no effect on tests that call SampleOnce
    // themselves.
    live_ = std::make_shared<Live>(
        gen_, registry_, ticker_, [this] { return telemetry::Clients{.WS = ws_clients_.load(), .SSE = 0, .UDP = 0}; },
        "baseline", "whoop", "50hz", LiveOptions{.sample_every = 1h, .record_dir = dir_});
  }
  void TearDown() override {
    live_.reset();
    ticker_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Feeds samples through Consume until the queue is drained.
  void Feed(std::vector<std::pair<std::string, models::SignalValue>> samples) {
    // A batch has to fit into the 1024 places, because the result of TryPush is not checked.
    generator::Queue<generator::Event> q(1024);
    for (auto& [name, value] : samples) {
      generator::Event e;
      e.signal.name = name;
      e.signal.value = value;
      q.TryPush(std::move(e));
    }
    // Has to come before Consume: the default stop token never fires, so a closed and drained
    // queue is the only thing that lets the call return on this same thread.
    q.Close();
    live_->Consume({}, q);
  }

  // Returns a copy, so callers may pass a temporary snapshot and keep the result. An unknown key
  // throws and fails the test instead of yielding an empty series.
  telemetry::Series SeriesOf(const telemetry::MockSnapshot& s, const std::string& key) {
    for (const auto& series : s.Signals) {
      if (series.Key == key) return series;
    }
    throw std::runtime_error("no series " + key);
  }

  std::shared_ptr<scenario::Registry> registry_;
  // Shared with the controller, so tests can look at the running engine directly or swap it
  // underneath the controller.
  std::shared_ptr<generator::Generator> gen_;
  std::shared_ptr<generator::Ticker> ticker_;
  std::shared_ptr<Live> live_;
  std::atomic<int> ws_clients_{0};
  std::filesystem::path dir_;
};

TEST_F(LiveTest, ChartsAndLatestValues) {
  Feed({{"ppg.hr_bpm", 70.0},
        {"accel.xyz_mps2", models::Vec3{0, 0, 9.81}},
        {"eda.us", std::string("not a number")},
        {"temp.skin_c", 33.0},
        {"ppg.hr_bpm", 74.0}});
  // Of the two heart-rate samples only the later one, 74, remains, and the text sent for eda
  // leaves that key out of the map entirely.
  EXPECT_EQ(live_->LatestValues(), (std::map<std::string, double>{{"hr", 74.0}, {"motion", 0.0}, {"temp", 33.0}}));

  live_->SampleOnce();
  Feed({{"ppg.hr_bpm", 60.0}, {"motion.activity", std::string("walking")}});
  live_->SampleOnce();

  telemetry::MockSnapshot s = live_->Snapshot();
  ASSERT_EQ(s.Signals.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& series : s.Signals) keys.push_back(series.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hr", "hrv", "eda", "temp", "motion"}));

  const telemetry::Series& hr = SeriesOf(s, "hr");
  // One point for each SampleOnce, not for each sample: the 70 was overwritten by 74 before the
  // first point was taken.
  EXPECT_EQ(hr.Points, (std::vector<double>{74, 60}));
  EXPECT_EQ(hr.Value, 60);
  EXPECT_EQ(hr.Min, 60);
  EXPECT_EQ(hr.Max, 74);
  EXPECT_TRUE(hr.HasBaseline);
  // Not computed from the charted points, whose mean would be 67.
  EXPECT_EQ(hr.Baseline, 72);
  EXPECT_EQ(hr.Label, "Heart rate");
  EXPECT_EQ(hr.Unit, "bpm");

  const telemetry::Series& eda = SeriesOf(s, "eda");
  EXPECT_TRUE(eda.Points.empty()) << "a value that is no number charts nothing";
  EXPECT_EQ(eda.Value, 0);

  const telemetry::Series& motion = SeriesOf(s, "motion");
  // The second batch holds no accelerometer sample, yet the chart grows, because the latest value
  // is kept and taken again.
  EXPECT_EQ(motion.Points.size(), 2u);
  EXPECT_NEAR(motion.Value, 0, 1e-9);
  EXPECT_FALSE(motion.HasBaseline) << "motion never has a baseline, though the scenario gives one";
  EXPECT_EQ(motion.Text, "walking");

  // Text samples count too: 5 + 2 = 7. The expected rate spreads them over five seconds, which
  // gives 1.4.
  EXPECT_EQ(s.Events, 7);
  EXPECT_DOUBLE_EQ(s.EventsPerSec, 7.0 / 5);
}

TEST_F(LiveTest, MotionTextIsStillWithoutActivity) {
  Feed({{"motion.activity", std::string("")}});
  EXPECT_EQ(SeriesOf(live_->Snapshot(), "motion").Text, "still");
}

TEST_F(LiveTest, ChartsHoldSixtyPoints) {
  for (int i = 0; i < 75; ++i) {
    Feed({{"ppg.hr_bpm", static_cast<double>(i)}});
    live_->SampleOnce();
  }
  const telemetry::Series& hr = SeriesOf(live_->Snapshot(), "hr");
  // Of the 75 points 0 to 74, the oldest 15 have been pushed out, so the chart starts at 15. The
  // minimum covers only the points still held, hence 15 and not 0.
  ASSERT_EQ(hr.Points.size(), 60u);
  EXPECT_EQ(hr.Points.front(), 15);
  EXPECT_EQ(hr.Points.back(), 74);
  EXPECT_EQ(hr.Min, 15);
}

TEST_F(LiveTest, PausedSamplingTakesNoPointsButSeesClients) {
  Feed({{"ppg.hr_bpm", 70.0}});
  live_->Pause();
  live_->Pause();  // idempotent
  ws_clients_ = 2;
  live_->SampleOnce();
  // Back to zero before the snapshot, so that EverConnected can only come from the SampleOnce made
  // while paused.
  ws_clients_ = 0;
  telemetry::MockSnapshot s = live_->Snapshot();
  EXPECT_TRUE(s.Paused);
  EXPECT_TRUE(SeriesOf(s, "hr").Points.empty());
  EXPECT_TRUE(s.EverConnected) << "a client seen while paused still counts";
  EXPECT_EQ(s.Clients.WS, 0);

  live_->Resume();
  live_->SampleOnce();
  s = live_->Snapshot();
  EXPECT_FALSE(s.Paused);
  // The value received before the pause is still the latest one, so the first point after resuming
  // is 70 without any new sample.
  EXPECT_EQ(SeriesOf(s, "hr").Points, std::vector<double>{70});
}

// No chart point is taken here: Snapshot itself has to notice the client.
TEST_F(LiveTest, EverConnectedFollowsTheCurrentCount) {
  EXPECT_FALSE(live_->Snapshot().EverConnected);
  ws_clients_ = 1;
  telemetry::MockSnapshot s = live_->Snapshot();
  EXPECT_TRUE(s.EverConnected);
  EXPECT_EQ(s.Clients.WS, 1);
}

TEST_F(LiveTest, TicksWhilePausedAreDropped) {
  std::stop_source stop;
  live_->Pause();
  std::atomic<bool> ticked{false};
  std::atomic<int> returned{0};
  std::atomic<bool> stopped{false};
  // The first call has to wait out the pause. The thread then idles until `stopped` is set, so
  // that its second call begins only after the stop request. `ticked` is written before `returned`
  // goes up, so a reader that sees 1 also sees the result.
  std::jthread generator([&] {
    ticked = live_->NextTick(stop.get_token());
    ++returned;
    while (!stopped) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(live_->NextTick(stop.get_token())) << "no tick once stopped";
    ++returned;
  });
  std::this_thread::sleep_for(50ms);  // about fifty ticks of the 1 ms ticker
  EXPECT_EQ(returned, 0) << "ticks while paused are dropped";
  live_->Resume();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (returned == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ticked) << "the next tick passes after Resume";
  // The stop request must precede the flag; the other way round, the second NextTick could still
  // catch a tick and return true.
  stop.request_stop();
  stopped = true;
  generator.join();
  EXPECT_EQ(returned, 2);
}

TEST_F(LiveTest, SetRate) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"10hz", ""},
      {" 10 HZ ", ""},
      {"0.5hz", ""},
      {"100ms", "KQ-MOCK-003: \"100ms\" is not a rate."},
      {"", "KQ-MOCK-003: \"\" is not a rate."},
      {"-5hz", "KQ-MOCK-003: \"-5hz\" is not a rate."},
  };
  // Carries the last accepted text from case to case, so a refused rate is compared with what was
  // set before it. Accepted text is expected back untrimmed, as in " 10 HZ ".
  std::string last_good = "50hz";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lib::Error err = live_->SetRate(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      last_good = c.text;
    } else {
      EXPECT_EQ(err.Message(), c.error);
      ASSERT_NE(err.As<CodedError>(), nullptr);
    }
    EXPECT_EQ(live_->Snapshot().Rate, last_good) << "kept exactly as sent; a refused rate changes nothing";
  }
}

TEST_F(LiveTest, SetRateChangesTheTicks) {
  std::stop_source stop;
  // At 2 Hz the period is 500 ms, so 150 ms pass without a tick. The fixture's ticker starts at 1
  // ms, and a rate that did not reach it would show up at once.
  ASSERT_FALSE(live_->SetRate("2hz"));
  std::atomic<bool> ticked{false};
  std::jthread generator([&] { ticked = live_->NextTick(stop.get_token()); });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(ticked) << "no tick within 150 ms at 2 Hz";
  stop.request_stop();
}

TEST_F(LiveTest, SetScenario) {
  EXPECT_FALSE(live_->SetScenario("workout"));
  EXPECT_EQ(live_->Snapshot().Scenario, "workout");
  // Read from the generator rather than the snapshot, to prove that the engine was exchanged and
  // not just the displayed name.
  EXPECT_EQ(gen_->GetEngine()->GetScenario().name, "workout") << "the generator runs the new scenario";

  EXPECT_EQ(live_->SetScenario("nope").Message(), "KQ-MOCK-NOTFOUND: There is no scenario called \"nope\".");
  EXPECT_EQ(live_->SetScenario("").Message(), "KQ-MOCK-NOTFOUND: There is no scenario called \"\".");
  EXPECT_EQ(live_->Snapshot().Scenario, "workout") << "a refused name changes nothing";
  EXPECT_EQ(gen_->GetEngine()->GetScenario().name, "workout");

  telemetry::MockSnapshot s = live_->Snapshot();
  EXPECT_EQ(s.Scenarios,
            (std::vector<std::string>{"baseline", "focus_session", "phased", "short", "stress_spike", "workout"}));
}

TEST_F(LiveTest, SetScenarioWithoutRegistry) {
  // Built with neither a registry nor a client function; the answer is then a plain message
  // without the not-found code.
  Live bare(gen_, nullptr, ticker_, nullptr, "baseline", "whoop", "50hz");
  EXPECT_EQ(bare.SetScenario("workout").Message(), "no scenarios loaded");
}

TEST_F(LiveTest, PhaseOfTheSnapshot) {
  auto sc = registry_->Get("phased");
  ASSERT_TRUE(sc);
  // The phases begin at 0 s, 10 s, 30 s and 35 s. At 15 s "main" has run 15 − 10 = 5 s; at 40 s
  // "cool" has run 5 s, and its total of 0 stands for unlimited.
  struct Case {
    std::chrono::seconds elapsed;
    std::string phase;
    int index;
    std::chrono::seconds phase_elapsed;
    std::chrono::seconds phase_total;
  };
  // warmup 10s, main 20s, warmup 5s, cool unlimited.
  const std::vector<Case> cases = {
      {0s, "warmup", 1, 0s, 10s},
      {15s, "main", 2, 5s, 20s},
      // The second "warmup" is current, but the index and time are the first one's.
      {33s, "warmup", 1, 33s, 10s},
      {40s, "cool", 4, 5s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    // The call counter of the clock below sits behind a shared pointer, so copies of the lambda go
    // on counting together: the first call gives `start`, later ones `start` plus the case's time.
    auto start = std::chrono::steady_clock::now();
    // The engine's clock starts when it is made: move it on by the case's time.
    auto engine = scenario::NewEngine(*sc, [start, e = c.elapsed, calls = std::make_shared<int>(0)]() mutable {
      return (*calls)++ == 0 ? start : start + e;
    });
    gen_->SetEngine(engine);
    telemetry::MockSnapshot s = live_->Snapshot();
    EXPECT_EQ(s.Phases, 4);
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.PhaseIndex, c.index);
    EXPECT_EQ(s.PhaseElapsed, c.phase_elapsed);
    EXPECT_EQ(s.PhaseTotal, c.phase_total);
  }
  // eda's baseline is a text: no baseline on its chart; hr's is 65.
  telemetry::MockSnapshot s = live_->Snapshot();
  EXPECT_FALSE(SeriesOf(s, "eda").HasBaseline);
  EXPECT_EQ(SeriesOf(s, "hr").Baseline, 65);
  EXPECT_FALSE(SeriesOf(s, "hrv").HasBaseline) << "the scenario has no such signal";
}

TEST_F(LiveTest, NoPhases) {
  ASSERT_FALSE(live_->SetScenario("short"));
  telemetry::MockSnapshot s = live_->Snapshot();
  EXPECT_EQ(s.Phase, "");
  EXPECT_EQ(s.Phases, 0);
  EXPECT_EQ(s.PhaseIndex, 0);
}

TEST_F(LiveTest, ToggleRecord) {
  EXPECT_EQ(live_->ToggleRecord().error().Message(), "recording is not available for this run");

  transport::Queue<transport::Payload> source(100);
  transport::Dispatcher dispatcher(source, 100);
  std::stop_source run;
  live_->Attach([&] { return dispatcher.Subscribe(); }, [&](const Subscription& s) { dispatcher.Unsubscribe(s); },
                run.get_token());
  // Declared after the queue and the dispatcher, so it is joined before either of them is
  // destroyed.
  std::jthread dispatching([&] { dispatcher.Run(run.get_token()); });

  auto on = live_->ToggleRecord();
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(on->on);
  EXPECT_TRUE(on->path.starts_with((dir_ / "tessarin-baseline-").string())) << on->path;
  EXPECT_TRUE(on->path.ends_with(".ndjson"));
  EXPECT_EQ(live_->Snapshot().Recording, on->path);
  EXPECT_EQ(dispatcher.SubscriberCount(), 1u);

  source.Push(transport::Payload(R"({"n":1})"));
  source.Push(transport::Payload(R"({"n":2})"));
  // An empty source shows only that the dispatcher has taken the payloads, not that they have
  // reached the file.
  ASSERT_TRUE(::transport::testing::Eventually([&] { return source.Size() == 0; }));
  std::this_thread::sleep_for(20ms);  // the recording task takes them from its queue

  // Switching off waits for the recording task, which is why the file can be read straight
  // afterwards.
  auto off = live_->ToggleRecord();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->on);
  EXPECT_EQ(off->path, on->path);
  EXPECT_EQ(live_->Snapshot().Recording, "");
  EXPECT_EQ(testing::ReadLines(on->path), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}))
      << "the file is complete once recording is off";
  EXPECT_EQ(dispatcher.SubscriberCount(), 0u);

  // Lets the dispatcher's Run return; it watches this source and not the thread's own token, so
  // the join at the end of the scope would otherwise hang.
  run.request_stop();
}

TEST_F(LiveTest, ToggleRecordFileFailure) {
  transport::Queue<transport::Payload> source(1);
  transport::Dispatcher dispatcher(source, 100);
  std::filesystem::remove_all(dir_);  // the recording directory is gone
  live_->Attach([&] { return dispatcher.Subscribe(); }, [&](const Subscription& s) { dispatcher.Unsubscribe(s); },
                std::stop_token{});
  auto r = live_->ToggleRecord();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to create recording file: ")) << r.error().Message();
  EXPECT_EQ(live_->Snapshot().Recording, "");
  // A recording that could not open its file must not leave a subscription behind.
  EXPECT_EQ(dispatcher.SubscriberCount(), 0u);
  std::filesystem::create_directories(dir_);
}

TEST_F(LiveTest, RecordingEndsWithTheRun) {
  transport::Queue<transport::Payload> source(100);
  transport::Dispatcher dispatcher(source, 100);
  std::stop_source run;
  live_->Attach([&] { return dispatcher.Subscribe(); }, [&](const Subscription& s) { dispatcher.Unsubscribe(s); },
                run.get_token());
  auto on = live_->ToggleRecord();
  ASSERT_TRUE(on);
  // The dispatcher is never run here, so the stop token alone has to end the recording task.
  run.request_stop();
  EXPECT_TRUE(::transport::testing::Eventually([&] { return dispatcher.SubscriberCount() == 0; }))
      << "the recording's task ends and unsubscribes when the run stops";
  // The controller belongs to the fixture and outlives the local dispatcher, so it has to let go
  // of the two functions that refer to it.
  live_->Detach();
  EXPECT_EQ(live_->ToggleRecord().error().Message(), "recording is not available for this run");
}

}  // namespace
}  // namespace mockstream
