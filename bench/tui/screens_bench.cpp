// The fetched list screen and the settings screen at 120 x 40 in colour: one key typed
// into the filter of a 500-row list as the loop does it (filter, match, follow the
// cursor, draw, the renderer's diff), and one palette cycle on the settings screen (the
// process theme, the interface styles, the brand renderer and the spinner's frames).
#include <benchmark/benchmark.h>

#include <string>

#include "termui/renderer.h"
#include "theme/style.h"
#include "theme/theme.h"
#include "tui/model.h"

namespace {

tui::Model ColourModel() {
  theme::SetProfile(theme::Profile::TrueColor);
  theme::SetCurrent(theme::New(theme::MustLookup("tide"), theme::Mode::Dark, true));
  tui::Deps d;
  d.Version = "0.45.1";
  tui::Model m = tui::New(false, std::move(d));
  m.look.motion = false;
  m.look.brand = tui::brandRendererOn(brand::DarkBackground, m.look.theme, theme::Profile::TrueColor);
  m.nav.width = 120;
  m.nav.height = 40;
  return m;
}

termui::KeyMsg Typed(const std::string& s) {
  termui::KeyMsg k;
  k.name = s;
  k.type = s.size() == 1 ? termui::KeyType::Runes : termui::KeyType::Special;
  if (s.size() == 1) k.text = s;
  return k;
}

void Feed(tui::Model& m, const termui::Msg& msg) {
  auto [next, cmd] = tui::Update(std::move(m), msg);
  m = std::move(next);
  benchmark::DoNotOptimize(cmd);
}

void BM_ListFilterKey(benchmark::State& state) {
  tui::Model m = ColourModel();
  tui::openList(m, "projects");
  tui::ActionResult r;
  r.OK = true;
  r.Title = "Projects";
  tui::ListData l;
  l.Noun = "project";
  l.Columns = {{"Project"}, {"Apps"}, {"Created"}};
  for (int i = 0; i < 500; ++i) {
    tui::ListRow row;
    row.Cells = {"Project " + std::to_string(i), std::to_string(i % 7), "2026-0" + std::to_string(1 + i % 9) + "-14"};
    row.ID = "prj_" + std::to_string(100000 + i);
    row.Title = row.Cells[0];
    row.Fields = {{"ID", row.ID}, {"Apps", row.Cells[1]}};
    l.Rows.push_back(std::move(row));
  }
  r.List = std::move(l);
  Feed(m, tui::actionDoneMsg{tui::cleanResult(r), m.act.actionSeq});
  Feed(m, Typed("/"));
  for (const char* c : {"p", "r", "o", "j", " ", "4"}) Feed(m, Typed(c));
  termui::Renderer out;
  out.Resize(120, 40);
  out.Render(tui::View(m));
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    Feed(m, flip ? Typed("2") : Typed("backspace"));
    std::string frame = out.Render(tui::View(m));
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ListFilterKey)->Unit(benchmark::kMicrosecond);

void BM_SettingsCycle(benchmark::State& state) {
  tui::Model m = ColourModel();
  tui::openSettings(m);
  const termui::KeyMsg next = Typed("l");
  for (auto _ : state) Feed(m, next);
  tui::revertSettings(m);
}
BENCHMARK(BM_SettingsCycle)->Unit(benchmark::kMicrosecond);

// The same cycle with the settings page drawn after it, as the next frame does.
void BM_SettingsCycleAndDraw(benchmark::State& state) {
  tui::Model m = ColourModel();
  tui::openSettings(m);
  const termui::KeyMsg next = Typed("l");
  for (auto _ : state) {
    Feed(m, next);
    std::string page = tui::View(m);
    benchmark::DoNotOptimize(page);
  }
  tui::revertSettings(m);
}
BENCHMARK(BM_SettingsCycleAndDraw)->Unit(benchmark::kMicrosecond);

}  // namespace
