// The mock stream's producer side: samples per second of the generator with all
// fourteen signals due on every tick of a 1000 Hz clock, and payloads per second of
// the two vendor encoders. The stream servers only copy the encoded bytes, so the
// encoder must stay far ahead of any tick rate a user can ask for.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "generator/generator.h"
#include "generator/payload.h"
#include "models/models.h"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<scenario::Scenario> EverySignalAt1000Hz() {
  auto s = std::make_shared<scenario::Scenario>();
  s->name = "bench";
  for (const models::SignalEntry& e : models::GetAllSignals()) {
    auto cfg = std::make_shared<scenario::SignalConfig>();
    cfg->rate = "1000hz";
    s->signals[std::string(e.name)] = cfg;
  }
  return s;
}

// Ticks as fast as the generator takes them; the generator's clock moves 1 ms per
// tick, so every signal is due every time.
void BM_Generate1000Hz(benchmark::State& state) {
  constexpr int kTicks = 1000;
  auto sc = EverySignalAt1000Hz();
  std::int64_t samples = 0, payloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = scenario::NewEngine(sc);
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    generator::GeneratorConfig cfg;
    cfg.seed = 42;
    cfg.tick_period = 1ms;
    cfg.source_type = "wearable";
    cfg.source_id = "bench";
    cfg.vendor = "whoop";
    // The wall clock gives the time stamps (one read per sample); the monotonic clock,
    // read once per tick, moves one tick period on each time, so signals fall due as in
    // a real run at 1 kHz.
    auto mono = std::make_shared<std::atomic<std::int64_t>>(0);
    auto gen = generator::NewGenerator(
        engine, cfg,
        [now] { return std::chrono::system_clock::time_point(std::chrono::microseconds(now->fetch_add(70))); },
        [mono] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono->fetch_add(1))); });
    generator::Queue<generator::TickTime> ticks(kTicks);
    for (int i = 0; i < kTicks; ++i) ticks.TryPush(generator::TickTime{});
    ticks.Close();
    generator::Queue<generator::Event> sample_q(kTicks * 14);
    generator::Queue<std::string> payload_q(kTicks * 2);
    state.ResumeTiming();

    (void)(*gen)->Generate({}, ticks, &sample_q, &payload_q);

    state.PauseTiming();
    samples += static_cast<std::int64_t>(sample_q.Size());
    payloads += static_cast<std::int64_t>(payload_q.Size());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(samples);
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  state.counters["payloads/s"] = benchmark::Counter(static_cast<double>(payloads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Generate1000Hz)->Unit(benchmark::kMillisecond);

generator::Aggregator TenSamples() {
  generator::Aggregator batch;
  for (int i = 0; i < 10; ++i) {
    generator::Signal sig{i % 2 == 0 ? "ppg.hr_bpm" : "ppg.hrv_rmssd_ms", "bpm", 60.0 + i, 0.95};
    batch.Add(generator::NewEvent("id", "wearable", "bench", "left", {"run", "bench", i}, sig, i));
  }
  return batch;
}

void BM_Encode(benchmark::State& state, const char* vendor) {
  generator::Aggregator batch = TenSamples();
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto p = generator::EncodePayload(vendor, batch, now);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Encode, whoop, "whoop");
BENCHMARK_CAPTURE(BM_Encode, garmin, "garmin");

}  // namespace
