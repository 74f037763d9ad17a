// tessarin mock start: one mock stream from the command line, until the scenario ends
// or the user interrupts it.
#include "commands/mock/mock_start.h"

#include <atomic>

#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/prerun.h"
#include "commands/mock/mock.h"
#include "lib/log.h"
#include "lib/signals.h"
#include "lib/text.h"
#include "mockstream/mock_frame.h"

namespace mockcmd {
using namespace cli;

namespace {

// Prepares one mock stream and hands it to mockstream::Run, which does the streaming. The run
// notes which flags were passed, copies the shared flag values, fills gaps from the project
// configuration, checks the duration and builds the options and callbacks. The interrupt watcher's
// token goes to Run, so a signal reaches the stream that way. The parsed values and the two marks
// outlive the run, so other code can read how the last one was started.
MockStartFlags& flagValues() {
  static MockStartFlags f;
  return f;
}

std::atomic<bool> g_seed_given{false};
std::atomic<bool> g_web_port_given{false};

// A --duration that does not read as a duration would end the stream at its first
// tick and report success; it is a mistake on the command line.
lib::Error checkDurationFlag(const std::string& text) {
  lib::Error err = mockstream::CheckDuration(text);
  if (!err) return {};
  return UsageError(fmt::format("invalid argument {} for \"--duration\" flag: {}", lib::Quote(text), err.Message()));
}

lib::Error runStart(lib::cmd::Command& c, const lib::cmd::Args&) {
  // First, so that every thread the stream starts inherits the blocked signals.
  lib::InterruptWatcher watcher;
  lib::cmd::FlagSet& flags = c.LocalFlagsOwn();
  // The marks are set before the checks that can fail, so they describe the latest run even if it
  // ends in an error.
  g_seed_given = flags.Changed("seed");
  g_web_port_given = flags.Changed("web-port");

  // Merging happens in a copy: mockStartFlags goes on returning what the flags hold, without the
  // configuration's values.
  MockStartFlags f = flagValues();
  const Settings& st = CurrentSettings();
  if (st.project && st.project->mock) {
    const config::MockConfig& m = *st.project->mock;
    // With port 9000 configured, leaving out --port gives 9000, while an explicit --port 8787
    // stays 8787, default or not.
    if (m.port && !flags.Changed("port")) f.port = *m.port;
    if (m.host && !flags.Changed("host")) f.host = *m.host;
    if (m.scenario && !flags.Changed("scenario")) f.scenario = *m.scenario;
    if (m.vendor && !flags.Changed("vendor")) f.vendor = *m.vendor;
  }
  if (lib::Error err = checkDurationFlag(f.duration)) return err;

  // Only logs the notice; the stop itself goes through the same token, passed to Run below.
  std::stop_callback on_signal(watcher.Token(), [] {
    lib::LogWrite("\nReceived interrupt signal, shutting down gracefully...");
  });

  // web_port is 0 unless --web-port was passed, so the flag's default of 8790 isn't forwarded as
  // if the user had asked for it.
  mockstream::Options o{.host = f.host,
                        .port = f.port,
                        .scenario = f.scenario,
                        .duration = f.duration,
                        .rate = f.rate,
                        .seed = f.seed,
                        .out = f.out,
                        .vendor = f.vendor,
                        .web = f.web,
                        .web_port = g_web_port_given ? f.web_port : 0};
  mockstream::Deps deps;
  deps.load_scenarios = scenario::LoadChecked;
  // The callback is given a reference, while unknownScenario takes a pointer; the lambda bridges
  // the two.
  deps.unknown_scenario = [](const std::string& name, const scenario::Registry& reg) {
    return mockstream::unknownScenario(name, &reg);
  };
  deps.open_browser = proc::openBrowser;

  // Held here because Run gets only the raw pointer; the reporter has to live until Run returns.
  std::unique_ptr<mockstream::Reporter> reporter = newMockStartReporter(&c.OutOrStdout());
  return mockstream::mockStreamError(mockstream::Run(watcher.Token(), o, reporter.get(), nullptr, deps));
}

}  // namespace

// A reference to the live static object, so a later parse shows through it; copy it to keep a
// snapshot.
const MockStartFlags& mockStartFlags() { return flagValues(); }
bool mockStartSeedGiven() { return g_seed_given.load(); }
bool mockStartWebPortGiven() { return g_web_port_given.load(); }

std::unique_ptr<lib::cmd::Command> newMockStartCmd() {
  auto c = std::make_unique<lib::cmd::Command>("start", "Stream mock wearable data to your app");
  c->long_help =
      "Generates sensor events for a scenario and serves them over WebSocket (on\n"
      "--port), Server-Sent Events (--port plus 1) and UDP (--port plus 2) until you\n"
      "press Ctrl+C or --duration ends. Connect your app's SDK to one of them.\n\n"
      "Use --vendor garmin for Garmin-format payloads (the default is whoop), --out\n"
      "to record the stream as NDJSON, and --web to open a live dashboard in your\n"
      "browser. Port, host, scenario and vendor fall back to the mock section of\n"
      ".tessarin/config.yaml when you do not pass them. Needs no login and no\n"
      "network.";
  c->example =
      "  # Stream the baseline scenario on 127.0.0.1:8787\n"
      "  tessarin mock start\n\n"
      "  # Open the live dashboard as well\n"
      "  tessarin mock start --web\n\n"
      "  # A stressful hour of Garmin-format data, recorded to a file\n"
      "  tessarin mock start --scenario stress_spike --vendor garmin --duration 1h --out stress.ndjson";
  c->annotations["events"] = "stream";
  MockStartFlags& f = flagValues();
  lib::cmd::FlagSet& fs = c->LocalFlagsOwn();
  fs.String(&f.host, "host", "", "127.0.0.1", "Address to bind to");
  fs.Int(&f.port, "port", "", 8787, "Port to listen on");
  fs.String(&f.scenario, "scenario", "", "baseline", "Scenario to run; list them with tessarin mock list-scenarios")
      .complete_values = scenarioCompletions;
  // The empty default leaves the choice to the scenario, unlike mock record, which defaults to 5m.
  fs.String(&f.duration, "duration", "", "",
            "How long to run, such as 5m or 1h (default: the scenario's own duration)");
  fs.String(&f.rate, "rate", "", "50hz", "Tick rate for the generated signals, such as 50hz");
  fs.Int64(&f.seed, "seed", "", 0, "Seed for repeatable output; 0 or unset picks a random one each run");
  fs.String(&f.out, "out", "", "", "Also record events to this file");
  fs.String(&f.vendor, "vendor", "", "whoop", "Vendor data format: whoop or garmin").complete_values = vendorCompletions;
  fs.Bool(&f.web, "web", "", false, "Serve the web dashboard for real-time visualization");
  fs.Int(&f.web_port, "web-port", "", 8790, "Port for the web dashboard (the SSE stream uses --port plus 1)");
  c->run = runStart;
  return c;
}

}  // namespace mockcmd
