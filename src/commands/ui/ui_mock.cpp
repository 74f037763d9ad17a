/*
 * Connects the interface's mock-stream screens to the scenario registry, the stream runner and the
 * connection examples, turning their results into the interface's own types. Scenario lookups load
 * the registry afresh on each call, so they see the scenarios as they are at that moment. Starting
 * a stream blocks its caller until the run is over, and `ready` is the only news in between.
 */
#include "commands/ui/ui_mock.h"
#include "commands/ui/ui_firstrun.h"

#include <fmt/format.h>

#include "cli/tui_runner.h"
#include "doctor/doctor.h"
#include "lib/text.h"
#include "mockstream/mock_frame.h"
#include "mockstream/mockstream.h"
#include "scenario/describe.h"
#include "scenario/scenario.h"
#include "scenario/scenario_doc.h"
#include "ui/blocks.h"

namespace uicmd {

lib::Result<std::vector<tui::ScenarioInfo>> tuiListScenarios() {
  auto reg = scenario::LoadChecked();
  if (!reg) return lib::Fail(reg.error());
  // The registry holds one scenario per name already (the folder's file replaced the
  // built-in); its map is in byte order.
  std::vector<tui::ScenarioInfo> out;
  for (const auto& [name, desc] : (*reg)->ListWithDescriptions()) out.push_back({name, desc});
  return out;
}

tui::ActionResult tuiDescribeScenario(const std::string& name) {
  auto reg = scenario::LoadChecked();
  if (!reg) return cli::tuiErrorResult(name, reg.error(), "");
  // The registry is passed along with the unknown name, so the error is built with the loaded
  // scenarios at hand.
  auto found = (*reg)->Get(name);
  if (!found) return cli::tuiErrorResult(name, mockstream::unknownScenario(name, reg->get()), "");
  const scenario::Scenario& s = **found;
  tui::ActionResult r;
  r.Title = name;
  r.OK = true;
  r.Doc = scenario::scenarioDoc(s);
  auto data = lib::json::Write(scenario::DescribeJSON(s), lib::json::kIndented);
  // If the record can't be written as JSON, the card still succeeds with its document, and `Data`
  // stays empty.
  if (data) r.Data = *data;
  return r;
}

mockstream::Options mockRunOptions(const tui::MockStartOpts& o) {
  return mockstream::Options{.host = o.Host,
                             .port = static_cast<int>(o.Port),
                             .scenario = o.Scenario,
                             .duration = o.Duration,
                             .rate = o.Rate,
                             .seed = o.Seed,
                             .out = o.Out,
                             .vendor = o.Vendor,
                             .web = o.Web,
                             .web_port = static_cast<int>(o.WebPort)};
}

lib::Error tuiStartMock(tui::Ctx stop, const tui::MockStartOpts& o,
                        const std::function<void(const tui::MockInfo&)>& ready) {
  // Checked before `mockRunOptions` narrows the ports to int. Zero passes: for the stream port the
  // claim below then uses 8787.
  if (o.Port < 0 || o.Port > 65535 || o.WebPort < 0 || o.WebPort > 65535) return lib::Err("port out of range");
  mockstream::Deps deps;
  deps.load_scenarios = scenario::LoadChecked;
  // Adapts the registry reference that the runner passes to the pointer `unknownScenario` takes.
  deps.unknown_scenario = [](const std::string& name, const scenario::Registry& reg) {
    return mockstream::unknownScenario(name, &reg);
  };
  // An empty `ready` is allowed. Holding it by reference works because `Run` returns before this
  // function does.
  auto on_ready = [&ready](const telemetry::MockInfo& i) {
    if (!ready) return;
    ready(tui::MockInfo{i.Scenario, i.Vendor, i.Duration, i.WebSocketURL, i.SSEURL, i.UDPURL, i.DashboardURL, i.Live});
  };
  // From before the listeners bind until they are closed, home's overview leaves these
  // ports alone.
  ownStreamClaim claim(o.Port == 0 ? 8787 : static_cast<int>(o.Port));
  // `claim` is a local, so it is held for the whole of `Run` and dropped on return, whether the
  // run failed or not.
  return mockstream::mockStreamError(mockstream::Run(stop, mockRunOptions(o), nullptr, on_ready, deps));
}

std::vector<tui::Snippet> tuiConnectSnippets(const std::string& ws_url) {
  std::vector<tui::Snippet> out;
  for (const doctor::connectionExample& e : doctor::connectionExamples(ws_url)) {
    tui::Snippet s{e.language, {}};
    std::string_view code = e.code;
    while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    std::size_t at = 0;
    // For "a\nb" (size 3) the first pass takes "a" and sets `at` to 2, the second finds no
    // newline, takes "b" and sets `at` to 4, which ends the loop. With `<=`, empty code still
    // gives one empty line.
    while (at <= code.size()) {
      std::size_t nl = code.find('\n', at);
      if (nl == std::string_view::npos) nl = code.size();
      s.Code.emplace_back(code.substr(at, nl - at));
      at = nl + 1;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace uicmd
