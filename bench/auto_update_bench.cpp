// What automatic updates add to every command and hook: the starter's local work
// (environment, settings file, state file, team state) when no check is due, the same in
// a build without a release key, and the whole after-command notice with both.
// The budget is 1 ms per command.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "lib/writer.h"
#include "ui/global.h"
#include "ui/writer.h"
#include "update/auto.h"
#include "update/notify.h"
#include "update/state.h"

namespace {

// A home as on a machine that ran a command today: settings, a guard team state with a
// minimum the program meets, a check done an hour ago and a fresh update-check cache.
struct AutoHome {
  AutoHome() {
    char tmpl[] = "/tmp/auto-update-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    setenv("HOME", path.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("CI");
    unsetenv("TESSARIN_NO_UPDATE_CHECK");
    unsetenv("TESSARIN_NO_AUTO_UPDATE");
    std::filesystem::create_directories(path + "/.tessarin/guard");
    std::ofstream(path + "/.tessarin/config.yaml") << "ui:\n  theme: tide\nupdate:\n  auto: true\n";
    std::ofstream(path + "/.tessarin/guard/team.json")
        << R"({"org":"org_1","api":"https://velmora.example","min_cli_version":"0.1.0"})";
    auto now = lib::UtcTime(std::chrono::system_clock::now());
    update::AutoState s;
    s.LastCheck = now.Add(-std::chrono::hours(1));
    s.LastAttempt = s.LastCheck;
    s.LatestVerified = "0.1.0";
    (void)update::SaveAutoState(update::AutoStatePath(), s);
    update::Manifest m;
    m.Version = "0.0.1";
    (void)update::WriteCache(update::CachePath(), "https://dist.tessarin.dev/tessarin-cli/latest/manifest.json", m);
    saved = update::Ops();
    update::Ops().start_detached = [this](const proc::Child&) { ++starts; };
  }
  ~AutoHome() {
    update::Ops() = saved;
    std::filesystem::remove_all(path);
  }
  std::string path;
  update::AutoOps saved;
  int starts = 0;
};

void BM_StarterNotDue(benchmark::State& state) {
  AutoHome home;
  update::Ops().has_pinned_key = [] { return true; };
  for (auto _ : state) update::MaybeStartAutoUpdate();
  if (home.starts != 0) state.SkipWithError("a run was started");
}
BENCHMARK(BM_StarterNotDue)->Unit(benchmark::kMicrosecond);

void BM_StarterWithoutKey(benchmark::State& state) {
  AutoHome home;
  for (auto _ : state) update::MaybeStartAutoUpdate();
}
BENCHMARK(BM_StarterWithoutKey)->Unit(benchmark::kMicrosecond);

void BM_NoticeAfterCommand(benchmark::State& state) {
  AutoHome home;
  update::Ops().has_pinned_key = [] { return true; };
  lib::StringWriter out, err;
  auto saved = ui::SetCurrent(std::make_unique<ui::UI>(out, err, true, false, false));
  for (auto _ : state) {
    update::MaybeNotifyUpdate("version");
    err.clear();
  }
  ui::SetCurrent(std::move(saved));
  if (home.starts != 0) state.SkipWithError("a run was started");
}
BENCHMARK(BM_NoticeAfterCommand)->Unit(benchmark::kMicrosecond);

}  // namespace
