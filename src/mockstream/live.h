// The live controller of one running mock stream: what may change while the stream
// runs (paused or not, the tick rate, the scenario, a recording made on demand) and a
// live view of it (sample rate, the latest value of every signal, half-second charts
// of five signals, the scenario phase). The full-screen interface and the MCP tools
// reach it as a telemetry::MockControl; browsers and scripts through the HTTP control
// endpoints under "/control/" (ControlHandler).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "generator/event.h"
#include "generator/generator.h"
#include "generator/queue.h"
#include "lib/error.h"
#include "lib/json.h"
#include "models/models.h"
#include "scenario/scenario.h"
#include "telemetry/ring.h"
#include "telemetry/telemetry.h"
#include "transport/dispatcher.h"
#include "transport/http.h"

namespace mockstream {

using Subscription = transport::Dispatcher::Subscription;

struct LiveOptions {
  // How often the charts take a point.
  std::chrono::nanoseconds sample_every = std::chrono::milliseconds(500);
  // The clock of the sample-rate meter, of the start time and of recording names.
  telemetry::Clock clock = telemetry::Now;
  // Where live recordings are written; empty: the working directory.
  std::filesystem::path record_dir;
};

// A signal value as a chart point: a number as it is; a list of numbers as the
// motion magnitude |sqrt(x² + y² + …) − 9.81|; anything else (a text, an object, a
// list holding something that is not a number) has none.
std::optional<double> Numeric(const models::SignalValue& v);
std::optional<double> Numeric(const scenario::Value& v);

// "tessarin-<scenario>-<YYYYMMDD-HHMMSS>.ndjson" in local time. The scenario name
// comes from a user's file, so every byte outside [A-Za-z0-9._-] becomes "_" and
// the name is cut to 64 bytes: it can neither leave the directory nor hide there.
std::string RecordingName(std::string_view scenario, telemetry::Time now);

class Live final : public telemetry::MockControl {
 public:
  using ClientsFn = std::function<telemetry::Clients()>;

  // The controller of a run whose generator, registry and ticker are given; `clients`
  // reports the three stream servers' client counts. Everything is shared, so the
  // controller stays readable after its run has ended.
  Live(std::shared_ptr<generator::Generator> gen, std::shared_ptr<scenario::Registry> registry,
       std::shared_ptr<generator::Ticker> ticker, ClientsFn clients, std::string scenario, std::string vendor,
       std::string rate, LiveOptions options = {});
  ~Live() override;
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // ---- MockControl
  void Pause() override;
  void Resume() override;
  lib::Error SetRate(std::string_view rate) override;
  lib::Error SetScenario(std::string_view name) override;
  telemetry::MockSnapshot Snapshot() override;
  lib::Result<Recording> ToggleRecord() override;

  // ---- For the runner
  // The dispatcher's subscribe and unsubscribe and the run's stop token: until they
  // are given, live recording answers that it is not available.
  void Attach(std::function<Subscription()> subscribe, std::function<void(const Subscription&)> unsubscribe,
              std::stop_token run);
  // Stops a live recording (its file is closed when this returns) and forgets the
  // dispatcher. Called before the dispatcher goes away.
  void Detach();

  // Counts every sample of the queue and keeps the latest value of its signal, until
  // `stop` fires or the queue is closed and empty.
  void Consume(std::stop_token stop, generator::Queue<generator::Event>& samples);
  // Takes a chart point every sample_every until `stop` fires.
  void Sample(std::stop_token stop);
  // One step of Sample.
  void SampleOnce();
  // Waits on the caller's thread for the next tick of the ticker (one made with
  // Ticker::Mode::kOnCaller) that comes while the stream is not paused: a tick while
  // paused is dropped. False once the ticker is stopped or when `stop` fires.
  bool NextTick(std::stop_token stop);

  // The charted signals' latest values that are numbers, by chart key.
  std::map<std::string, double> LatestValues() const;

 private:
  struct LiveRecording;
  // Stops the running recording and waits for its task; under mu_.
  std::string StopRecordingLocked();

  const std::shared_ptr<generator::Generator> gen_;
  const std::shared_ptr<scenario::Registry> registry_;
  const std::shared_ptr<generator::Ticker> ticker_;
  const ClientsFn clients_;
  const std::string vendor_;
  const LiveOptions options_;
  const telemetry::Time started_;
  std::map<std::string, std::unique_ptr<telemetry::Ring<double>>, std::less<>> series_;
  telemetry::Meter meter_;

  mutable std::mutex mu_;  // guards what follows
  std::function<Subscription()> subscribe_;
  std::function<void(const Subscription&)> unsubscribe_;
  std::optional<std::stop_token> run_;
  std::unique_ptr<LiveRecording> recording_;
  std::string scenario_;
  std::string rate_;
  bool paused_ = false;
  bool ever_connected_ = false;
  std::map<std::string, models::SignalValue, std::less<>> latest_;
};

// The control status document of a snapshot: "clients", "events", "events_per_s"
// (one decimal), "paused", "phase", "rate", "scenario", "scenarios", "vendor".
lib::json::Value StatusDocument(const telemetry::MockSnapshot& s);

// The HTTP endpoints under "/control/": "status" (any method) and the POST actions
// "pause", "resume", "scenario" and "rate", answering compact JSON. Requests that a
// page of another site sent are refused, and so are state changes from an opaque
// origin ("null": a local file or a sandboxed frame, which any site can open).
transport::Handler ControlHandler(std::shared_ptr<Live> live);

}  // namespace mockstream
