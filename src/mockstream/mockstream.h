// The mock stream runner: one run of a mock stream from start to end. It loads the
// scenarios, builds the engine and the seeded generator, starts the WebSocket, SSE and
// UDP servers (and the dashboard page when asked), mounts the live control under
// "/control/" on the WebSocket port, waits until the three listeners accept, reports
// the stream's addresses and then drives the generator until the scenario is over or
// the caller stops it. Everything it starts belongs to the run and stops with it.
//
//   generator ─ payloads(100) ─ forwarder ─ source(100) ─ dispatcher ─┬─ WS / SSE / UDP
//       │                          └─ dashboard envelopes(200)        ├─ --out recorder
//       └─ samples(1024) ─ live view                                  └─ live recording
//
// Only the generator-to-forwarder and forwarder-to-dispatcher hand-offs wait; every
// queue behind the dispatcher drops for the one receiver that cannot keep up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "lib/error.h"
#include "mockstream/errors.h"
#include "mockstream/live.h"
#include "scenario/scenario.h"
#include "telemetry/telemetry.h"
#include "transport/listener.h"

namespace mockstream {

// What a started stream hands to the ready callback.
using MockInfo = telemetry::MockInfo;

// The options of one run; an empty or zero field takes the default shown.
struct Options {
  std::string host;      // "127.0.0.1"
  int port = 0;          // 8787: WebSocket; SSE on port + 1, UDP on port + 2
  std::string scenario;  // "baseline"
  std::string duration;  // the scenario's own; replaces it for this run
  std::string rate;      // "50hz"
  std::int64_t seed = 0; // the current time in nanoseconds since the Unix epoch
  std::string out;       // no recording
  std::string vendor;    // "whoop"; "garmin" picks the Garmin shape
  bool web = false;      // also serve the dashboard page
  int web_port = 0;      // pick a free port from 8790 on
};

// Options with the defaults filled in.
Options WithDefaults(Options o);

// Whether a duration text is one a run accepts: empty, "unlimited" or a duration
// that is not negative ("10s", "1h30m"). The error says what is wrong.
lib::Error CheckDuration(std::string_view text);

struct StartedEvent {
  std::string scenario;
  std::string vendor;
  std::string host;
  int port = 0;
  std::string rate;
  std::int64_t seed = 0;
  std::string duration;
};

struct ReadyEvent {
  std::string scenario;
  std::string vendor;
  std::string rate;
  std::string duration;
  std::string host;
  int port = 0;
  std::string ws_url;
  std::string sse_url;
  std::string udp_url;
  std::string dashboard_url;  // empty: no dashboard
  std::string out;            // empty: no --out recording
};

struct DoneEvent {
  std::string scenario;
  std::string vendor;
  std::int64_t events = 0;  // payloads forwarded, not samples
  std::chrono::nanoseconds elapsed{0};
  bool interrupted = false;  // the caller stopped the run
  bool before_ready = false; // stopped while the listeners were starting
};

// Where a run reports how it goes: the command's events or documents. Calls come
// from the runner's own thread, in the order declared here.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Started(const StartedEvent& e) = 0;
  // A caution about the run (such as a stream open to the network).
  virtual void Warning(const std::string& text) = 0;
  virtual void Ready(const ReadyEvent& e) = 0;
  // Payloads flow from now until `run` stops; `clients` counts the stream's clients.
  virtual void Streaming(std::stop_token run, std::function<std::int64_t()> clients) = 0;
  virtual void Done(const DoneEvent& e) = 0;
};

using ReadyCallback = std::function<void(const MockInfo&)>;

// What a run reaches outside itself; tests and the command frame replace them.
struct Deps {
  // Default: the built-in scenarios and the scenario directory.
  std::function<lib::Result<std::shared_ptr<scenario::Registry>>()> load_scenarios;
  // The error for a scenario the registry does not hold. Default: ScenarioNotFound.
  std::function<lib::Error(const std::string& name, const scenario::Registry& reg)> unknown_scenario;
  // Opens the dashboard in a browser; runs on a task of its own, which the run waits
  // for when it ends (`stop` fires then). Default: nothing is opened.
  std::function<void(const std::string& url, std::stop_token stop)> open_browser;
  // How long each listener may take to start.
  std::chrono::nanoseconds ready_timeout = std::chrono::seconds(10);
  // How long the payloads still under way may take to reach their receivers after
  // the generator stopped.
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(3);
  // How long the forwarder rests after handing on what was queued (see Forward); zero
  // hands every payload on the moment it is made.
  std::chrono::nanoseconds forward_rest = std::chrono::milliseconds(4);
  LiveOptions live;
};

// Runs the stream on the calling thread until it has ended. Success also when `stop`
// ends it. `reporter` and `ready` may be null. The ready callback is called once,
// before the reporter's Ready and before any payload flows.
lib::Error Run(std::stop_token stop, const Options& options, Reporter* reporter, const ReadyCallback& ready,
               const Deps& deps = {});

struct DashboardSocket {
  transport::Listener listener;
  int port = 0;
};

// Reserves the dashboard's listening socket: `port` when it is not 0, otherwise the
// first port from 8790 to 8839 that binds, skipping the stream's three ports.
lib::Result<DashboardSocket> BindDashboard(const std::string& host, int port, int stream_port);

// The dashboard's message for one payload: {"source":"wear","payload":<the payload as
// JSON>,"metrics":{…},"ts":"<UTC, RFC 3339 with nanoseconds>"}; "metrics" is left out
// when empty. Fails when a metric is not a finite number.
lib::Result<std::string> WebEvent(std::string_view payload, const std::map<std::string, double>& metrics,
                                  std::chrono::system_clock::time_point now);

// Whether the host keeps the stream on this machine: "localhost" or a loopback
// address. Any other host opens the stream and its live control to the network.
bool IsLoopbackHost(std::string_view host);

// "ws://host:port/zxi" and the like; an IPv6 host is put in brackets.
std::string StreamURL(std::string_view scheme, std::string_view host, int port, std::string_view path = "");

}  // namespace mockstream
