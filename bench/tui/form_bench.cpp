// The form view and the download panel: the mock stream form with "More options" open
// at 120 x 40 drawn through the whole View (the metadata is applied before every draw,
// so a draw after the first must not redo it), and the download panel with 50 files.
#include <benchmark/benchmark.h>

#include "theme/style.h"
#include "theme/theme.h"
#include "tui/form.h"
#include "tui/model.h"
#include "tui/transfer.h"

namespace {

tui::Model Colour(int width, int height) {
  theme::SetProfile(theme::Profile::TrueColor);
  theme::SetCurrent(theme::New(theme::MustLookup("tide"), theme::Mode::Dark, true));
  tui::Deps d;
  d.Version = "0.45.1";
  tui::Model m = tui::New(false, std::move(d));
  m.look.motion = false;
  m.nav.width = width;
  m.nav.height = height;
  return m;
}

void BM_MockFormView(benchmark::State& state) {
  tui::Model m = Colour(120, 40);
  m.mock.mockScenario = "deep-focus";
  tui::openMockForm(m);
  m.forms.form->showMore = true;
  m.forms.form->cursor = 1;  // the dashboard toggle
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page = tui::View(m);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MockFormView)->Unit(benchmark::kMicrosecond);

void BM_TransferLines(benchmark::State& state) {
  tui::Model m = Colour(120, 40);
  for (int i = 0; i < 50; ++i)
    m.act.transfers.push_back({"core", "runtime/linux-x64/lib/part" + std::to_string(i) + ".so", i * 1000, 50000});
  for (auto _ : state) {
    auto lines = tui::transferLines(m, 116, 26);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_TransferLines)->Unit(benchmark::kMicrosecond);

}  // namespace
