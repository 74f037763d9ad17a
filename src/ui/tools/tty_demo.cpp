// Drives the progress indicators and the multi-select prompt in a real terminal, for the
// tmux-driven tests in progress_tty_test.cpp. Not part of the tessarin program.
//
//   ui_tty_demo spinner|download|bars|select [--quiet] [--format text|json|ndjson]
//
// Each mode stops between its steps until a key arrives on a terminal standard input
// (the test sends one when it has read the screen); without a terminal it goes on after
// a short pause.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/term.h"
#include "lib/writer.h"
#include "ui/global.h"
#include "ui/multiselect.h"
#include "ui/progress.h"
#include "ui/writer.h"

namespace {

std::optional<lib::term::RawMode> g_raw;

void Wait() {
  if (g_raw) {
    // One reader for the whole run: keys that arrive together are taken one per step.
    static lib::term::KeyReader keys(STDIN_FILENO);
    (void)keys.Read(std::chrono::milliseconds(-1));
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void Spinner(const ui::ProgressSwitches& sw) {
  ui::Spinner s("resolving packages", sw);
  s.Start();
  Wait();
  s.UpdateLabel("signing in");
  Wait();
  s.Success("signed in as ada");
  Wait();
}

void Download(const ui::ProgressSwitches& sw) {
  constexpr std::int64_t kTotal = 3 * 1024 * 1024;
  ui::DownloadBar d("runtime.tar.gz", sw);
  for (std::int64_t done = 0; done <= kTotal / 2; done += kTotal / 32) {
    d.Update(done, kTotal);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  Wait();
  d.Update(kTotal, kTotal);
  Wait();
  d.Clear();
  Wait();
}

void Bars(const ui::ProgressSwitches& sw) {
  auto set = std::make_shared<ui::BarSet>(sw);
  if (set->Enabled()) ui::SetActiveBars(set);
  std::vector<ui::BarRow*> rows;
  for (int i = 0; i < 8; ++i) rows.push_back(&set->Add("pkg-" + std::to_string(i), (i + 1) * 1024 * 1024));
  for (auto* r : rows) r->Begin();
  for (int i = 0; i < 8; ++i) rows[i]->Update((i + 1) * 512 * 1024, 0);
  // Redraws are throttled; the next callback after the pause shows every row's progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rows[7]->Update(8 * 512 * 1024, 0);
  Wait();
  rows[0]->Done("installed pkg-0");
  if (auto active = ui::CurrentBars()) active->Log("resolved 8 packages");
  Wait();
  set->Close();
  ui::SetActiveBars(nullptr);
  Wait();
}

int Select() {
  auto a = ui::MultiSelect("Which agents should send telemetry?",
                           {{"claude", "Claude Code", "detected", true}, {"cursor", "Cursor", "", false},
                            {"codex", "Codex", "", false}});
  if (!a) {
    std::printf("error: %s\n", a.error().Message().c_str());
    return 1;
  }
  std::string ids;
  for (const auto& id : a->ids) ids += (ids.empty() ? "" : ",") + id;
  std::printf("chosen: %s ok=%d\n", ids.c_str(), a->ok ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ui_tty_demo spinner|download|bars|select [--quiet] [--format F]\n");
    return 2;
  }
  std::string mode = argv[1];
  ui::ProgressSwitches sw;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quiet") sw.quiet = true;
    else if (a == "--format" && i + 1 < argc) sw.format = argv[++i];
  }
  ui::SetCurrent(std::make_unique<ui::UI>(lib::Stdout(), lib::Stderr(), false, sw.quiet, false));
  if (mode == "select") return Select();

  // Keys must not echo over what is drawn.
  if (lib::term::IsTerminal(STDIN_FILENO)) {
    if (auto raw = lib::term::RawMode::Enable(STDIN_FILENO)) g_raw.emplace(std::move(*raw));
  }
  if (mode == "spinner") Spinner(sw);
  else if (mode == "download") Download(sw);
  else if (mode == "bars") Bars(sw);
  else return 2;
  std::fflush(stdout);
  g_raw.reset();
  return 0;
}
