// The sample generator: on every tick it asks the scenario engine which signals
// exist and with which settings, produces a value for each signal whose period has
// passed, wraps the values in samples for an optional sample queue and packs every
// ten samples into one vendor-shaped payload for an optional payload queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "generator/event.h"
#include "generator/payload.h"
#include "generator/queue.h"
#include "generator/uuid.h"
#include "lib/error.h"
#include "models/models.h"
#include "models/rand.h"
#include "scenario/scenario.h"

namespace generator {

struct GeneratorConfig {
  std::int64_t seed = 0;
  // The caller's tick period; the caller builds the timer, the generator only keeps it.
  std::chrono::nanoseconds tick_period{0};
  std::string source_type;
  std::string source_id;
  std::optional<std::string> source_side;
  // Exactly "garmin" selects the Garmin shape, anything else the Whoop shape.
  std::string vendor;
};

// The emission period of a rate text: "<number>hz" (leading blanks allowed, lower
// case, anything after "hz" ignored) gives 1e9 / number nanoseconds; an empty or
// malformed rate, or a number that is not positive, gives one second.
std::chrono::nanoseconds GetSignalRate(std::string_view rate);

class Generator {
 public:
  // The wall clock gives the samples' time stamps and nothing else; emissions are
  // compared on the monotonic clock, so a step of the wall clock (NTP, a suspended
  // laptop's catch-up) neither stalls a signal nor makes every signal due at once.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

  // Made by NewGenerator.
  Generator(std::shared_ptr<scenario::Engine> engine, const GeneratorConfig& config, std::string run_id,
            Clock clock, MonoClock mono);

  // Runs until the scenario is complete (no error) or `stop` fires (Cancelled()).
  // Each item of `ticks` is one tick; a closed tick queue ends the run like a stop.
  // Either output queue may be null. Samples that find the sample queue full are
  // dropped; payloads wait for room in the payload queue.
  lib::Error Generate(std::stop_token stop, Queue<TickTime>& ticks, Queue<Event>* samples,
                      Queue<std::string>* payloads);
  // The same loop with ticks taken from `next_tick`, which waits for the next one and
  // gives false when the ticks have ended or its stop token fired: a caller that
  // paces the loop on this thread (Ticker::Wait) spares a hand-off per tick.
  using NextTick = std::function<bool(std::stop_token)>;
  lib::Error Generate(std::stop_token stop, const NextTick& next_tick, Queue<Event>* samples,
                      Queue<std::string>* payloads);

  // Replaces the engine; takes effect from the next tick.
  void SetEngine(std::shared_ptr<scenario::Engine> engine);
  std::shared_ptr<scenario::Engine> GetEngine() const;
  const std::string& GetRunID() const { return run_id_; }
  const GeneratorConfig& Config() const { return config_; }

 private:
  // What the payload of a sample needs: its value when it is a heart figure.
  struct PayloadPoint {
    enum Kind : unsigned char { kOther, kHeartRate, kHRV } kind = kOther;
    double value = 0;
  };

  // One tick under the lock: the tick's samples in order as payload points, and as
  // full records in `events` when it is given; an error when an event id cannot be
  // drawn.
  lib::Error Tick(const scenario::Engine& engine, std::vector<Event>* events);

  mutable std::mutex mu_;  // guards engine_ for the length of one tick
  std::shared_ptr<scenario::Engine> engine_;
  GeneratorConfig config_;
  models::Rand rand_;
  std::string run_id_;
  // Event ids: keyed from the secure source on the first tick, then drawn without a
  // system call each.
  std::optional<UUIDSource> ids_;
  // By signal, in the order of the signal table: the name as the settings are looked
  // up by, the tick's settings, the emission period of the last rate text seen (a
  // rate is read again only when its text changes) and the last emission.
  struct SignalState {
    std::string name;
    std::shared_ptr<const scenario::SignalConfig> config;
    std::string rate;
    std::chrono::nanoseconds period{0};
    bool period_known = false;
    std::chrono::steady_clock::time_point last_emission;
  };
  std::vector<SignalState> signals_;
  std::vector<PayloadPoint> points_;  // the last tick's, in order
  Source source_;
  std::int64_t sequence_ = 0;
  Clock clock_;
  MonoClock mono_;
};

// Seeds the random source, gives a "wearable" source without a side the side "left"
// and draws the run id from the secure random source (its failure is the only error).
// `clock` defaults to the system clock, `mono` to the steady clock.
lib::Result<std::unique_ptr<Generator>> NewGenerator(std::shared_ptr<scenario::Engine> engine,
                                                     const GeneratorConfig& config, Generator::Clock clock = {},
                                                     Generator::MonoClock mono = {});

}  // namespace generator
