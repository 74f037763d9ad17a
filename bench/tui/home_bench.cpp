// The full-screen interface's own drawing: home with the page shell (the whole View) at
// 120 x 40 and 200 x 60, in colour with the brand lockup, and one key step as the loop
// does it: the update, the view and the renderer's diff against the previous frame.
#include <benchmark/benchmark.h>

#include "termui/renderer.h"
#include "theme/style.h"
#include "theme/theme.h"
#include "tui/model.h"

namespace {

tui::Model HomeModel(int width, int height) {
  theme::SetProfile(theme::Profile::TrueColor);
  theme::SetCurrent(theme::New(theme::MustLookup("tide"), theme::Mode::Dark, true));
  tui::Deps d;
  d.Version = "0.45.1";
  tui::Model m = tui::New(false, std::move(d));
  m.look.motion = false;
  m.look.brand = tui::brandRendererOn(brand::DarkBackground, m.look.theme, theme::Profile::TrueColor);
  m.nav.width = width;
  m.nav.height = height;
  m.acct.overview.Project = "/work/app";
  m.acct.overview.Lockfile = true;
  m.acct.overview.Packages = {{"runtime", "1.4.2", "ok", "", 0}, {"sdk-swift", "2.0.1", "warn", "", 1}};
  m.acct.overview.Next = {"mock", "Start mock data", "no stream has run yet"};
  return m;
}

void BM_HomeView(benchmark::State& state) {
  tui::Model m = HomeModel(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page = tui::View(m);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HomeView)->Args({120, 40})->Args({200, 60})->Unit(benchmark::kMicrosecond);

void BM_KeyStep(benchmark::State& state) {
  tui::Model m = HomeModel(120, 40);
  termui::Renderer r;
  r.Resize(120, 40);
  r.Render(tui::View(m));
  termui::KeyMsg down, up;
  down.name = "j";
  up.name = "k";
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto [next, cmd] = tui::Update(std::move(m), flip ? termui::Msg(down) : termui::Msg(up));
    m = std::move(next);
    std::string out = r.Render(tui::View(m));
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(cmd);
  }
}
BENCHMARK(BM_KeyStep)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A key typed into the open palette: matching and sorting every row, then drawing.
void BM_PaletteKey(benchmark::State& state) {
  tui::Model m = HomeModel(120, 40);
  termui::Renderer r;
  r.Resize(120, 40);
  termui::KeyMsg colon, letter, back;
  colon.name = ":";
  colon.type = termui::KeyType::Runes;
  colon.text = ":";
  letter.name = "s";
  letter.type = termui::KeyType::Runes;
  letter.text = "s";
  back.name = "backspace";
  auto step = [&](const termui::KeyMsg& k) {
    auto [next, cmd] = tui::Update(std::move(m), termui::Msg(k));
    m = std::move(next);
    return cmd;
  };
  (void)step(colon);
  r.Render(tui::View(m));
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto cmd = step(flip ? letter : back);
    std::string out = r.Render(tui::View(m));
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(cmd);
  }
}
BENCHMARK(BM_PaletteKey)->Unit(benchmark::kMicrosecond);

// The help screen, and the key overlay over it, drawn whole.
void BM_HelpAndOverlay(benchmark::State& state) {
  tui::Model m = HomeModel(120, 40);
  m.nav.view = tui::kHelp;
  if (state.range(0) == 1) m.ix.overlay = "help";
  for (auto _ : state) {
    std::string page = tui::View(m);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HelpAndOverlay)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
