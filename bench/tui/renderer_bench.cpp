// The line renderer on a 132 x 40 frame like a full-screen page: a coloured header,
// body lines of text and a footer. Each benchmark reports the bytes it writes a frame.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "termui/renderer.h"

namespace {

// Builds 40 rows to match the height given to Resize: header, key line, 36 body rows, rule and
// footer. The footer ends without a newline, so no 41st row begins.
std::string Frame(int changed) {
  std::string f;
  f += "\x1b[1;38;2;255;77;0mtessarin\x1b[0m  \x1b[38;2;140;140;140mhome › mock data › run\x1b[0m\n";
  // The argument alters only this row: 0 gives "a", 1 gives "b", and 26 wraps back to "a".
  f += fmt::format("key \"{}\"\n", static_cast<char>('a' + changed % 26));
  for (int i = 0; i < 36; ++i) {
    f += fmt::format("  \x1b[38;2;200;200;200m{:02}\x1b[0m  sample {:>5}  hr 72 bpm  hrv 48 ms  stress 0.31  focus 0.77  "
                     "sleep 0.00  motion 0.12  battery 88 %  {}\n",
                     i, i * 37, std::string(10, '.'));
  }
  f += "\x1b[38;2;90;90;90m" + std::string(128, '-') + "\x1b[0m\n";
  f += "  q quit  ·  ? keys  ·  : palette";
  return f;
}

// The first timed pass renders b over the a drawn before the loop, and the flag then alternates,
// so each pass differs from its predecessor in the key line alone.
void BM_OneChangedLine(benchmark::State& state) {
  termui::Renderer r;
  r.Resize(132, 40);
  const std::string a = Frame(0), b = Frame(1);
  r.Render(a);
  std::size_t bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    std::string out = r.Render(flip ? b : a);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OneChangedLine);

void BM_FullRepaint(benchmark::State& state) {
  termui::Renderer r;
  r.Resize(132, 40);
  const std::string a = Frame(0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Needed on each pass, since the frame never changes and would otherwise match the previous
    // one. Its cost is part of the measured time.
    r.Invalidate();
    std::string out = r.Render(a);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullRepaint);

void BM_IdenticalFrame(benchmark::State& state) {
  termui::Renderer r;
  r.Resize(132, 40);
  const std::string a = Frame(0);
  // Drawn once untimed, so that even the first measured pass repeats a frame.
  r.Render(a);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = r.Render(a);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IdenticalFrame);

}  // namespace
