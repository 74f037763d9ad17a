/*
 * Turns a scenario engine into a stream of signal samples, and each batch of ten samples into one
 * encoded payload. For each tick Generate takes mu_ and lets Tick draw the signals that are due,
 * correlate them and leave one compact point per sample in points_. The queues are filled after
 * the lock is released, so a slow reader does not hold up SetEngine. Both queues are optional, and
 * full events are built only when there is a sample queue. Per-signal state starts afresh with
 * each Generate call, while the sequence number and the random stream carry on.
 */
#include "generator/generator.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "generator/uuid.h"
#include "lib/text.h"
#include "lib/timefmt.h"

namespace generator {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr nanoseconds kOneSecond = std::chrono::seconds(1);
// Every signal starts as if it had last emitted this long before the run, so any
// signal with a period up to this long is due on the first tick.
constexpr nanoseconds kHeadStart = std::chrono::seconds(600);

// The number at the start of s, written as a decimal (sign, digits, point,
// exponent) or as inf, infinity or nan in any case; s moves past it.
std::optional<double> LeadingNumber(std::string_view& s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The longer word comes first; otherwise "infinity" would match as "inf" and leave "inity"
  // behind.
  for (std::string_view word : {"infinity", "inf", "nan"}) {
    std::string_view rest = s.substr(i);
    if (rest.size() >= word.size() && lib::EqualFold(rest.substr(0, word.size()), word)) {
      bool neg = s[0] == '-';
      s.remove_prefix(i + word.size());
      if (word == "nan") return std::nan("");
      return neg ? -HUGE_VAL : HUGE_VAL;
    }
  }
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // A sign or a point alone is no number.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++exp_digits;
    // An exponent is taken only with at least one digit. In "5ehz" the number is 5 and "ehz" stays
    // in s.
    if (exp_digits > 0) i = j;
  }
  std::string_view token = s.substr(0, i);
  // from_chars does not accept a leading plus. i still counts it, so the right length is removed
  // from s below.
  if (token[0] == '+') token.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v unchanged when out of range; strtod gives infinity for a huge number and
    // zero or a tiny value for a minute one.
    v = std::strtod(std::string(token).c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  s.remove_prefix(i);
  return v;
}

lib::SysNanos Nanos(system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

}  // namespace

// The period between two samples: "50hz" gives 1e9 / 50 = 20,000,000 ns. Leading space is skipped,
// but "hz" must be lower case and follow the number directly; what comes after it is ignored.
// Anything that does not fit gives one second.
nanoseconds GetSignalRate(std::string_view rate) {
  std::string_view s = rate;
  while (!s.empty()) {
    lib::DecodedRune r = lib::DecodeRune(s);
    if (!lib::IsSpace(r.rune)) break;
    s.remove_prefix(r.width);
  }
  auto r = LeadingNumber(s);
  // Written as !(x > 0) so that nan is turned away along with zero and negative rates.
  if (!r || !s.starts_with("hz") || !(*r > 0)) return kOneSecond;
  double period = 1e9 / *r;
  // Converting a double beyond the int64 range is undefined, so very slow rates get the longest
  // period. An infinite rate gives a period of 0 and is due on every tick.
  if (period >= 9.2e18) return nanoseconds(std::numeric_limits<std::int64_t>::max());
  return nanoseconds(static_cast<std::int64_t>(period));
}

Event NewEvent(std::string event_id, std::string source_type, std::string source_id,
               std::optional<std::string> source_side, Session session, Signal signal, std::int64_t sequence,
               system_clock::time_point now) {
  Event e;
  e.schema_version = kSchemaVersion;
  e.event_id = std::move(event_id);
  e.timestamp = lib::FormatRFC3339(lib::UtcTime(Nanos(now)), lib::TimeDigits::kNanos);
  e.source = Source{std::move(source_type), std::move(source_id), std::move(source_side)};
  e.session = std::move(session);
  e.signal = std::move(signal);
  e.meta.sequence = sequence;
  return e;
}

Generator::Generator(std::shared_ptr<scenario::Engine> engine, const GeneratorConfig& config, std::string run_id,
                     Clock clock, MonoClock mono)
    : engine_(std::move(engine)),
      config_(config),
      rand_(config.seed),
      run_id_(std::move(run_id)),
      clock_(std::move(clock)),
      mono_(std::move(mono)) {
  // An empty clock means the real one. Wall time goes into time stamps, while steady time decides
  // when a signal is due.
  if (!clock_) clock_ = [] { return system_clock::now(); };
  if (!mono_) mono_ = [] { return steady_clock::now(); };
  source_.type = config_.source_type;
  source_.id = config_.source_id;
  source_.side = config_.source_side;
  // Only a wearable gets a default side; other sources keep theirs empty.
  if (!source_.side && source_.type == "wearable") source_.side = "left";
}

// Drawing the run id can fail, which a constructor could not report as a Result.
lib::Result<std::unique_ptr<Generator>> NewGenerator(std::shared_ptr<scenario::Engine> engine,
                                                     const GeneratorConfig& config, Generator::Clock clock,
                                                     Generator::MonoClock mono) {
  auto run_id = NewUUIDv4();
  if (!run_id) return lib::Fail(lib::WrapWith("draw the run id", run_id.error()));
  return std::make_unique<Generator>(std::move(engine), config, std::move(*run_id), std::move(clock),
                                     std::move(mono));
}

// Generate holds the same lock for a whole tick, so a new engine takes over between ticks, never
// within one. Sequence numbers and emission times carry on across the change.
void Generator::SetEngine(std::shared_ptr<scenario::Engine> engine) {
  std::lock_guard lock(mu_);
  engine_ = std::move(engine);
}

std::shared_ptr<scenario::Engine> Generator::GetEngine() const {
  std::lock_guard lock(mu_);
  return engine_;
}

// The caller must hold mu_. On success points_ and events, if given, have one entry per sample in
// the same order, which Generate relies on when it indexes both.
lib::Error Generator::Tick(const scenario::Engine& engine, std::vector<Event>* events) {
  const nanoseconds elapsed = engine.GetElapsed();
  const steady_clock::time_point now = mono_();
  const scenario::Scenario& sc = engine.GetScenario();
  const double elapsed_seconds = static_cast<double>(elapsed.count()) / 1e9;

  models::CorrelationContext ctx;
  // Each signal's settings for this tick, looked up once: the second pass below needs
  // the same ones.
  const auto& table = models::GetAllSignals();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const models::SignalEntry& entry = table[i];
    SignalState& st = signals_[i];
    st.config = sc.GetEffectiveConfig(st.name, elapsed);
    if (!st.config) continue;
    // The rate text is parsed again only when it changes, as it can from one phase of the scenario
    // to another.
    if (!st.period_known || st.rate != st.config->rate) {
      st.rate = st.config->rate;
      st.period = GetSignalRate(st.rate);
      st.period_known = true;
    }
    // A signal emits at most once per tick. Its next period counts from this tick, so a late tick
    // delays later samples and missed ones are not made up.
    if (now - st.last_emission < st.period) continue;
    ctx.Set(entry.name, entry.generate(rand_, *st.config, elapsed_seconds));
    st.last_emission = now;
  }

  // Has to come between the passes: it needs all of this tick's values, and the second pass must
  // see the adjusted ones.
  models::ApplyCorrelations(ctx);

  points_.clear();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const models::SignalEntry& entry = table[i];
    const auto& cfg = signals_[i].config;
    const models::SignalValue* value = ctx.Get(entry.name);
    if (value == nullptr) continue;
    // The first pass sets no value for a signal without settings, so this drops one that the
    // correlation step may have added.
    if (!cfg) continue;
    ++sequence_;
    // Both draws are made even when no events are wanted, so the same seed gives the same values
    // with or without a sample queue.
    const double quality = 0.9 + 0.1 * rand_.Float64();
    const std::int64_t seed = rand_.Int63();
    PayloadPoint point;
    if (const double* number = std::get_if<double>(value)) {
      if (entry.name == "ppg.hr_bpm") point = {PayloadPoint::kHeartRate, *number};
      if (entry.name == "ppg.hrv_rmssd_ms") point = {PayloadPoint::kHRV, *number};
    }
    // Points of other kinds are kept too, because each one counts towards the batch of ten.
    points_.push_back(point);
    // The full record, its id and its time stamp only for a reader of samples: a
    // payload carries none of them.
    if (events == nullptr) continue;
    // The id source is opened at the first event, so a run that only makes payloads never needs
    // it.
    if (!ids_) {
      auto ids = UUIDSource::New();
      if (!ids) return lib::WrapWith("draw an event id", ids.error());
      ids_.emplace(std::move(*ids));
    }
    std::string unit = cfg->unit.empty() ? std::string(models::GetDefaultUnit(entry.name)) : cfg->unit;
    events->push_back(NewEvent(ids_->Next(), source_.type, source_.id, source_.side,
                               Session{run_id_, sc.name, seed},
                               Signal{std::string(entry.name), std::move(unit), *value, quality}, sequence_, clock_()));
  }
  return {};
}

// The tick's own time is not used; a Pop that yields nothing ends the run as cancelled.
lib::Error Generator::Generate(std::stop_token stop, Queue<TickTime>& ticks, Queue<Event>* samples,
                               Queue<std::string>* payloads) {
  return Generate(stop, [&ticks](std::stop_token s) { return ticks.Pop(s).has_value(); }, samples, payloads);
}

lib::Error Generator::Generate(std::stop_token stop, const NextTick& next_tick, Queue<Event>* samples,
                               Queue<std::string>* payloads) {
  const steady_clock::time_point start = mono_();
  const auto& table = models::GetAllSignals();
  signals_.clear();
  signals_.resize(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    signals_[i].name = std::string(table[i].name);
    // A rate of 0.001hz has a period of 1000 s, so it first emits 400 s into the run.
    signals_[i].last_emission = start - kHeadStart;
  }

  // The batch of ten samples a payload is made from: only its count and its last heart
  // figures reach the payload, so that is all that is kept.
  int batch = 0;
  Physiology physiology;
  std::vector<Event> events;
  for (;;) {
    // Waits without the lock, so the engine can be read or replaced between ticks.
    if (!next_tick(stop)) return Cancelled();
    events.clear();
    {
      std::lock_guard lock(mu_);
      if (engine_->IsComplete()) return {};
      if (lib::Error err = Tick(*engine_, samples != nullptr ? &events : nullptr)) return err;
    }
    for (std::size_t i = 0; i < points_.size(); ++i) {
      // The result of TryPush is ignored, so a sample that is not accepted is lost and the run
      // goes on. Payloads use Push, and its failure ends the run.
      if (samples != nullptr) samples->TryPush(std::move(events[i]));
      if (payloads == nullptr) continue;
      const PayloadPoint& point = points_[i];
      if (point.kind == PayloadPoint::kHeartRate) physiology.heart_rate = point.value;
      if (point.kind == PayloadPoint::kHRV) physiology.hrv = point.value;
      // A batch can span ticks: with four samples per tick the tenth falls in the third tick, and
      // the two left over open the next batch. Within a batch the latest heart figures win.
      if (++batch < 10) continue;
      // A batch that cannot be encoded (a heart figure that is not a number) is dropped.
      auto payload = EncodePayload(config_.vendor, physiology, clock_());
      // Reset whether or not the encoding worked, so heart figures never leak into the next batch.
      batch = 0;
      physiology = Physiology{};
      if (payload && !payloads->Push(std::move(*payload), stop)) return Cancelled();
    }
  }
}

}  // namespace generator
