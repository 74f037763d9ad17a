// Reading JSON objects with many keys: a body from outside may hold one object of a few
// hundred thousand members (4 MB of them fit well under the 10 MiB body limit), and the
// servers decode it before they know who sent it. The program's reader must stay
// linear; nlohmann's own ordered object, which finds each key by a walk, is measured
// beside it at sizes where it still finishes, to show the curve it was replaced for.
//
// Recorded on the development machine (-O2, a busy machine, load about 11):
//   BM_ParseObject/200000            73 ms   (49 MB/s; 300,000 keys: 191 ms)
//   BM_ParseObjectWalkedKeys/20000  431 ms   (0.8 MB/s; 5,000 keys: 43 ms)
//   BM_FindInLargeObject            240 ns
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "lib/json.h"

namespace {

std::string ObjectOfKeys(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    text += "\"key-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  return text;
}

void BM_ParseObject(benchmark::State& state) {
  const std::string text = ObjectOfKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = lib::json::Parse(text);
    benchmark::DoNotOptimize(v);
    if (!v) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseObject)->Arg(5'000)->Arg(20'000)->Arg(200'000)->Arg(300'000)->Unit(benchmark::kMillisecond);

void BM_ParseObjectWalkedKeys(benchmark::State& state) {
  const std::string text = ObjectOfKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseObjectWalkedKeys)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

// Lookups in a large object: the handlers read a few known keys from what they parsed.
void BM_FindInLargeObject(benchmark::State& state) {
  auto v = lib::json::Parse(ObjectOfKeys(200'000));
  int i = 0;
  for (auto _ : state) {
    auto it = v->find("key-" + std::to_string(i));
    benchmark::DoNotOptimize(it);
    i = (i + 7919) % 200'000;
  }
}
BENCHMARK(BM_FindInLargeObject);

}  // namespace
