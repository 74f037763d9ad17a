/*
 * Holds the live state of a running mock stream and the controls that change it. Consume keeps the
 * latest value of each signal, Sample copies the charted ones into short histories at a fixed
 * pace, and Snapshot gathers both with the engine's phase and the client counts. NextTick paces
 * the stream and holds it back while paused. mu_ guards the labels, flags, latest values and
 * recording. A recording needs Attach first, and Detach ends it.
 */
#include "mockstream/live.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/timefmt.h"
#include "mockstream/errors.h"
#include "recorder/recorder.h"

namespace mockstream {

namespace {

constexpr double kGravity = 9.81;

// How far a vector's length is from gravity, so a sensor at rest reads about 0. For (3, 4, 0) the
// length is 5 and the result 4.81.
double Magnitude(double sum_of_squares) { return std::fabs(std::sqrt(sum_of_squares) - kGravity); }

}  // namespace

std::optional<double> Numeric(const models::SignalValue& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const models::Vec3* xyz = std::get_if<models::Vec3>(&v)) {
    double sum = 0;
    for (double c : *xyz) sum += c * c;
    return Magnitude(sum);
  }
  return std::nullopt;
}

// Gives a scenario's baseline the same scale as the samples: a list is treated like a vector. One
// element without a number makes the whole list count as none.
std::optional<double> Numeric(const scenario::Value& v) {
  switch (v.kind) {
    case scenario::Value::Kind::kInt:
    case scenario::Value::Kind::kDouble:
      return v.AsDouble();
    case scenario::Value::Kind::kList: {
      double sum = 0;
      for (const scenario::Value& e : v.list) {
        std::optional<double> x = Numeric(e);
        if (!x) return std::nullopt;
        sum += *x * *x;
      }
      return Magnitude(sum);
    }
    default:
      return std::nullopt;
  }
}

// Makes a file name from the local time and at most 64 bytes of the scenario name. Other
// characters, path separators included, become underscores: "my run/1" turns into "my_run_1". The
// check goes byte by byte, so a two-byte UTF-8 letter becomes two underscores.
std::string RecordingName(std::string_view scenario, telemetry::Time now) {
  std::string safe;
  for (char c : scenario.substr(0, 64)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    safe.push_back(ok ? c : '_');
  }
  if (safe.empty()) safe = "_";
  lib::CivilTime t = lib::LocalTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(now)).Civil();
  return fmt::format("tessarin-{}-{:04}{:02}{:02}-{:02}{:02}{:02}.ndjson", safe, t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

// One recording started through ToggleRecord: its file, its own stop source (also
// requested when the run ends) and the task that writes the subscription's payloads.
struct Live::LiveRecording {
  std::string path;
  std::jthread task;
  // Declared after the task, so it is unregistered before the task is joined.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

// options_ has to be initialised before started_ and meter_, which read the clock from it and not
// from the moved-from parameter.
Live::Live(std::shared_ptr<generator::Generator> gen, std::shared_ptr<scenario::Registry> registry,
           std::shared_ptr<generator::Ticker> ticker, ClientsFn clients, std::string scenario, std::string vendor,
           std::string rate, LiveOptions options)
    : gen_(std::move(gen)),
      registry_(std::move(registry)),
      ticker_(std::move(ticker)),
      clients_(std::move(clients)),
      vendor_(std::move(vendor)),
      options_(std::move(options)),
      started_(options_.clock()),
      meter_(std::chrono::seconds(5), options_.clock),
      scenario_(std::move(scenario)),
      rate_(std::move(rate)) {
  // Every chart row gets its history here and none is added later, which is why other methods use
  // the result of find() without a check.
  for (const telemetry::ChartSignal& row : telemetry::kChartSignals) {
    series_.emplace(std::string(row.key), std::make_unique<telemetry::Ring<double>>(60));
  }
}

Live::~Live() { Detach(); }

void Live::Pause() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void Live::Resume() {
  std::lock_guard lock(mu_);
  paused_ = false;
}

// Parsing comes first, so a refused rate leaves ticker and label alone. The label keeps the text
// as sent, spaces and capitals included.
lib::Error Live::SetRate(std::string_view rate) {
  auto interval = scenario::ParseTickRate(rate);
  if (!interval) return NotARate(rate, interval.error());
  if (ticker_) ticker_->Reset(*interval);
  std::lock_guard lock(mu_);
  rate_ = std::string(rate);
  return {};
}

// The name is looked up before anything changes, so an unknown one leaves the engine running. The
// label comes from the scenario found, not from the argument.
lib::Error Live::SetScenario(std::string_view name) {
  if (!registry_) return lib::Err("no scenarios loaded");
  auto sc = registry_->Get(std::string(name));
  if (!sc) return ScenarioNotFound(name);
  if (gen_) gen_->SetEngine(scenario::NewEngine(*sc));
  std::lock_guard lock(mu_);
  scenario_ = (*sc)->name;
  return {};
}

telemetry::MockSnapshot Live::Snapshot() {
  telemetry::MockSnapshot s;
  std::string activity;
  {
    // Held only while the guarded fields are copied; the client callback and the engine are called
    // after it is released.
    std::lock_guard lock(mu_);
    s.Scenario = scenario_;
    s.Rate = rate_;
    s.Paused = paused_;
    s.EverConnected = ever_connected_;
    s.Recording = recording_ ? recording_->path : std::string();
    if (auto it = latest_.find("motion.activity"); it != latest_.end()) {
      if (const std::string* text = std::get_if<std::string>(&it->second)) activity = *text;
    }
  }
  s.Vendor = vendor_;
  s.Started = started_;
  s.Events = meter_.Total();
  s.EventsPerSec = meter_.PerSecond();
  if (clients_) s.Clients = clients_();
  // Covers a client that connected after the last sample was taken.
  if (s.Clients.Total() > 0) s.EverConnected = true;

  std::shared_ptr<scenario::Engine> engine = gen_ ? gen_->GetEngine() : nullptr;
  const scenario::Scenario* sc = engine ? &engine->GetScenario() : nullptr;
  if (sc != nullptr) {
    s.Phases = static_cast<int>(sc->phases.size());
    if (const scenario::Phase* current = engine->GetCurrentPhase()) {
      s.Phase = current->name;
      // Starts as the engine's whole running time and loses the length of each phase before the
      // current one. With phases of 60s and 120s and 75s gone, the loop ends at index 2 with 15s
      // elapsed.
      std::chrono::nanoseconds running = engine->GetElapsed();
      for (std::size_t i = 0; i < sc->phases.size(); ++i) {
        const scenario::Phase& p = sc->phases[i];
        scenario::DurationSpec d = scenario::ParseDuration(p.duration);
        if (p.name == current->name) {
          s.PhaseIndex = static_cast<int>(i) + 1;
          s.PhaseElapsed = running;
          // Zero stands for a phase without an end.
          s.PhaseTotal = d.unlimited ? std::chrono::nanoseconds(0) : d.value;
          break;
        }
        if (!d.unlimited) running -= d.value;
      }
    }
  }

  for (const telemetry::ChartSignal& row : telemetry::kChartSignals) {
    telemetry::Series series;
    series.Key = std::string(row.key);
    series.Label = std::string(row.label);
    series.Unit = std::string(row.unit);
    series.Points = series_.find(row.key)->second->Values();
    if (!series.Points.empty()) {
      series.Value = series.Points.back();
      auto [lo, hi] = std::minmax_element(series.Points.begin(), series.Points.end());
      series.Min = *lo;
      series.Max = *hi;
    }
    // Motion is shown with the latest activity as text, or "still" before one has arrived, and
    // gets no baseline.
    if (row.key == "motion") {
      series.Text = activity.empty() ? "still" : activity;
    } else if (sc != nullptr) {
      if (auto it = sc->signals.find(std::string(row.signal)); it != sc->signals.end() && it->second) {
        if (std::optional<double> b = Numeric(it->second->baseline)) {
          series.Baseline = *b;
          series.HasBaseline = true;
        }
      }
    }
    s.Signals.push_back(std::move(series));
  }

  if (registry_) {
    s.Scenarios = registry_->List();
    std::sort(s.Scenarios.begin(), s.Scenarios.end());
  }
  return s;
}

// Stops the current recording or starts a new one. The lock is held throughout, so two calls at
// once can't both start one.
lib::Result<telemetry::MockControl::Recording> Live::ToggleRecord() {
  std::lock_guard lock(mu_);
  if (recording_) return Recording{.path = StopRecordingLocked(), .on = false};
  if (!subscribe_ || !unsubscribe_ || !run_) return lib::Fail(lib::Err("recording is not available for this run"));

  std::string name = RecordingName(scenario_, options_.clock());
  std::string path = options_.record_dir.empty() ? name : (options_.record_dir / name).string();
  auto rec = recorder::NewRecorder(path);
  if (!rec) return lib::Fail(rec.error());

  auto r = std::make_unique<LiveRecording>();
  r->path = path;
  Subscription sub = subscribe_();
  // The task works on its own copies of the subscription and of unsubscribe and must not take mu_:
  // StopRecordingLocked joins it with that lock held, and the two would wait for each other.
  r->task = std::jthread([file = std::shared_ptr<recorder::Recorder>(std::move(*rec)), sub,
                          unsubscribe = unsubscribe_](std::stop_token stop) {
    while (std::optional<transport::Payload> p = sub->Pop(stop)) {
      if (lib::Error err = file->Record(p->View())) {
        lib::Logf("Live recording error: {}", err.Message());
        break;
      }
    }
    // Reached after a stop, the end of the subscription or a failed write, so the file is closed
    // and the subscription given back each time.
    if (lib::Error err = file->Close()) lib::Logf("Live recording error: {}", err.Message());
    unsubscribe(sub);
  });
  // Passes the end of the run on to the recording. If the run has already been stopped, the
  // callback fires during this call.
  r->link.emplace(*run_, std::function<void()>([src = r->task.get_stop_source()]() mutable { src.request_stop(); }));
  recording_ = std::move(r);
  return Recording{.path = path, .on = true};
}

// The caller holds mu_ and has checked that recording_ is set. Blocks until the task has closed
// the file, so the returned path names a finished recording.
std::string Live::StopRecordingLocked() {
  std::string path = recording_->path;
  recording_->link.reset();
  recording_->task.request_stop();
  if (recording_->task.joinable()) recording_->task.join();
  recording_.reset();
  return path;
}

void Live::Attach(std::function<Subscription()> subscribe, std::function<void(const Subscription&)> unsubscribe,
                  std::stop_token run) {
  std::lock_guard lock(mu_);
  subscribe_ = std::move(subscribe);
  unsubscribe_ = std::move(unsubscribe);
  run_ = std::move(run);
}

// Also called by the destructor; a second call finds nothing left to stop.
void Live::Detach() {
  std::lock_guard lock(mu_);
  if (recording_) StopRecordingLocked();
  subscribe_ = nullptr;
  unsubscribe_ = nullptr;
  run_.reset();
}

void Live::Consume(std::stop_token stop, generator::Queue<generator::Event>& samples) {
  // The name is moved only when the signal is new; later samples replace just the value. Samples
  // are counted even while paused.
  auto take = [this](generator::Event& e) {
    meter_.Add(1);
    std::lock_guard lock(mu_);
    auto it = latest_.find(e.signal.name);
    if (it == latest_.end()) {
      latest_.emplace(std::move(e.signal.name), std::move(e.signal.value));
    } else {
      it->second = std::move(e.signal.value);
    }
  };
  // A tick brings its samples all at once: taking what has gathered and then resting a
  // moment wakes this task a few hundred times a second at most, not once a sample.
  // The latest values are read at human speed, so the rest goes unseen.
  constexpr auto kRest = std::chrono::milliseconds(5);
  // Blocks for the first sample, then drains the queue without waiting. With a rest of 5
  // milliseconds that makes at most about 200 rounds a second.
  while (std::optional<generator::Event> e = samples.Pop(stop)) {
    take(*e);
    while ((e = samples.TryPop())) take(*e);
    (void)generator::SleepFor(kRest, stop);
  }
}

void Live::SampleOnce() {
  if (clients_ && clients_().Total() > 0) {
    std::lock_guard lock(mu_);
    // Stays set after the client leaves, and is recorded even while the stream is paused.
    ever_connected_ = true;
  }
  bool paused;
  {
    std::lock_guard lock(mu_);
    paused = paused_;
  }
  // Nothing is pushed during a pause, so the histories stand still and don't fill up with repeats
  // of the last value.
  if (paused) return;
  for (const auto& [key, value] : LatestValues()) series_.find(key)->second->Push(value);
}

void Live::Sample(std::stop_token stop) {
  while (generator::SleepFor(options_.sample_every, stop)) SampleOnce();
}

// Ticks that come during a pause are taken and dropped, and the wait goes on until one arrives
// unpaused. False means the stop was requested or there is no ticker, so the caller should end its
// loop.
bool Live::NextTick(std::stop_token stop) {
  while (ticker_) {
    if (!ticker_->Wait(stop)) return false;
    bool paused;
    {
      std::lock_guard lock(mu_);
      paused = paused_;
    }
    if (!paused) return true;
  }
  return false;
}

// Translates signal names into chart keys. Rows whose signal has not arrived or has no numeric
// form are left out, so their histories get no point for that round.
std::map<std::string, double> Live::LatestValues() const {
  std::map<std::string, double> out;
  std::lock_guard lock(mu_);
  for (const telemetry::ChartSignal& row : telemetry::kChartSignals) {
    auto it = latest_.find(row.signal);
    if (it == latest_.end()) continue;
    if (std::optional<double> x = Numeric(it->second)) out.emplace(std::string(row.key), *x);
  }
  return out;
}

}  // namespace mockstream
