// tessarin mock record: a scenario through the generator into an NDJSON file, without
// serving it.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/errors.h"
#include "cli/events.h"
#include "cli/prerun.h"
#include "cli/tui_runner.h"
#include "commands/mock/mock.h"
#include "generator/generator.h"
#include "lib/duration.h"
#include "lib/log.h"
#include "lib/signals.h"
#include "lib/text.h"
#include "recorder/recorder.h"
#include "ui/global.h"
#include "ui/textfmt.h"

namespace mockcmd {
using namespace cli;

namespace {

using namespace std::chrono_literals;

// Turns a named scenario into a file of generated events. Flag values land in one shared options
// object; the run copies it, fills gaps from the project configuration, and builds an engine and a
// generator from the chosen scenario. The generator then works on the command's own thread and
// pushes lines into a bounded queue, while a second thread takes them out and writes them. Two
// stop sources keep the two ends apart: one halts generation, the other abandons the writing, so
// queued lines can still reach the file after a signal. Shutdown has a fixed order: close the
// queue, wait, join, close the recorder.
struct RecordOptions {
  std::string scenario;
  std::string duration;
  std::string out;
  std::int64_t seed = 0;
  std::string rate;
  std::string vendor;
};

// The object is static so that the addresses given to the flag set in newMockRecordCmd stay valid
// for as long as the process runs.
RecordOptions& recordOpts() {
  static RecordOptions o;
  return o;
}

// Tells a seed the user typed from the default, which the value alone can't do: --seed 0 and no
// --seed both leave 0. Atomic, so it can be read from another thread.
std::atomic<bool> g_record_seed_given{false};

constexpr std::int64_t kProgressEvery = 1000;
constexpr auto kDrainLimit = 5s;

// A --duration text must be empty, "unlimited" or a duration; anything else would
// end the recording at its first tick.
lib::Error checkRecordDurationFlag(const std::string& text) {
  if (text.empty() || text == "unlimited") return {};
  auto d = lib::ParseDuration(text);
  if (d) return {};
  return UsageError(fmt::format("invalid argument {} for \"--duration\" flag: {}", lib::Quote(text), d.error().Message()));
}

void warn(lib::cmd::Command& c, const std::string& text) { (void)c.ErrOrStderr().Write(text); }

// Set once when a task is over; waited on with a time limit.
class DoneSignal {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    // The predicate covers a Set that came before the wait as well as spurious wakeups; the result
    // is false if the limit passes with the task still running.
    return cv_.wait_for(lock, d, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

lib::Error runRecord(lib::cmd::Command& c, const lib::cmd::Args&) {
  // First, so that every task started below inherits the blocked signals.
  lib::InterruptWatcher watcher;
  // A copy, so the configuration values merged in below don't change what the flags hold.
  RecordOptions o = recordOpts();
  lib::cmd::FlagSet& flags = c.LocalFlagsOwn();
  g_record_seed_given = flags.Changed("seed");

  const Settings& st = CurrentSettings();
  if (st.project && st.project->mock) {
    const config::MockConfig& m = *st.project->mock;
    // Changed looks at whether the flag was passed, not at its value: an explicit --scenario
    // baseline beats the configuration even though baseline is the default.
    if (m.scenario && !flags.Changed("scenario")) o.scenario = *m.scenario;
    if (m.vendor && !flags.Changed("vendor")) o.vendor = *m.vendor;
  }
  if (lib::Error err = checkRecordDurationFlag(o.duration)) return err;

  auto reg = scenario::LoadChecked();
  if (!reg) return lib::WrapWith("failed to load scenarios", reg.error());
  auto found = (*reg)->Get(o.scenario);
  if (!found) return mockstream::unknownScenario(o.scenario, reg->get());
  // Copied because the next line overwrites the duration; the registry's own scenario keeps its
  // value.
  auto sc = std::make_shared<scenario::Scenario>(**found);
  sc->duration = o.duration;
  auto engine = scenario::NewEngine(sc);

  auto tick = scenario::ParseTickRate(o.rate);
  if (!tick) return lib::WrapWith("invalid rate", tick.error());
  std::int64_t seed = o.seed;
  // Zero means no fixed seed, so the clock supplies one. The Started event carries the resolved
  // number, which can be passed back as --seed.
  if (seed == 0) {
    seed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  }
  generator::GeneratorConfig gc;
  gc.seed = seed;
  gc.tick_period = *tick;
  gc.source_type = "wearable";
  gc.source_id = "mock-watch-01";
  gc.vendor = o.vendor;
  auto gen = generator::NewGenerator(engine, gc);
  if (!gen) return lib::WrapWith("failed to create generator", gen.error());

  auto rec = recorder::NewRecorder(o.out);
  if (!rec) return lib::WrapWith("failed to create recorder", rec.error());

  // The recorder reads the generator's queue itself: a forwarding task between two
  // queues would add a thread hand-off per payload and change nothing on disk.
  generator::Queue<std::string> gen_queue(100);

  // The run ends on a signal or when the recording fails; draining ends when the
  // recording fails or takes too long.
  std::stop_source run;
  // A stop_callback whose token has already been stopped runs at once, so a signal that came
  // during the setup above still ends the run.
  std::stop_callback on_signal(watcher.Token(), [&run] { run.request_stop(); });
  // Inside the full-screen interface the run ends when the interface stops it.
  std::stop_callback on_stop(runnerStop(), [&run] { run.request_stop(); });
  std::stop_source drain;

  const auto start = std::chrono::steady_clock::now();
  EventEmitter* em = Emitter();
  ui::UI* u = ui::Current();
  if (em != nullptr) {
    em->Started({{"scenario", sc->name},
                 {"vendor", o.vendor},
                 {"out", o.out},
                 {"duration", o.duration},
                 {"rate", o.rate},
                 {"seed", seed}});
  } else {
    mockRender(&c.OutOrStdout(), recordDoc(sc->name, o.vendor, o.rate, o.duration, o.out));
  }

  std::atomic<std::int64_t> count{0};
  // Handed to the recorder task. fetch_add returns the old count, hence the plus one: the 1000th
  // call gives n = 1000 and a report, and 2500 calls give two reports.
  auto on_line = [&] {
    std::int64_t n = count.fetch_add(1) + 1;
    if (n % kProgressEvery != 0) return;
    if (em != nullptr) {
      em->Progress({{"out", o.out}, {"events", n}});
    } else if (u == nullptr || !u->Quiet()) {
      (void)c.OutOrStdout().Exact().Write(fmt::format("\r  {} events recorded", ui::Num(static_cast<double>(n))));
    }
  };

  // These locals come before the thread that captures them by reference, so they outlive it.
  lib::Error record_err;
  DoneSignal recorded;
  std::jthread recorder_task([&] {
    lib::Error err = (*rec)->RecordFromChannel(drain.get_token(), gen_queue, on_line);
    if (err && !err.Matches(generator::Cancelled())) {
      lib::Logf("Recording error: {}", err.Message());
      record_err = err;
      // Nothing reads the recorder queue any more: stop everything that feeds it.
      drain.request_stop();
      run.request_stop();
    }
    recorded.Set();
  });
  lib::Error gen_err;
  {
    // The generator waits for each tick on this thread: no ticker task to wake it.
    generator::Ticker ticker(*tick, generator::Ticker::Mode::kOnCaller);
    // Blocks until the scenario ends or run is stopped. A wait that yields no value makes the tick
    // callback return false.
    gen_err = (*gen)->Generate(
        run.get_token(), [&ticker](std::stop_token stop) { return ticker.Wait(stop).has_value(); }, nullptr,
        &gen_queue);
    ticker.Stop();
  }
  // Closing tells the recorder that no more lines are coming; without it the task would wait on an
  // empty queue until the drain limit below.
  gen_queue.Close();
  if (!recorded.WaitFor(kDrainLimit)) {
    warn(c, "Warning: recorder did not finish draining within 5s\n");
    drain.request_stop();
  }
  // record_err is a plain variable written by the task, so it may be read only after this join.
  recorder_task.join();
  if (lib::Error err = (*rec)->Close(); err && !record_err) {
    warn(c, fmt::format("Warning: failed to close recorder: {}\n", err.Message()));
  }

  if (record_err) return lib::WrapWith("recording error", record_err);
  // Cancelled is how a stopped run ends, so it goes on to the normal outcome below.
  if (gen_err && !gen_err.Matches(generator::Cancelled())) return lib::WrapWith("generator error", gen_err);

  const bool interrupted = watcher.Signal() != 0 || runnerStop().stop_requested();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::int64_t events = count.load();
  if (em != nullptr) {
    em->Done({{"scenario", sc->name},
              {"vendor", o.vendor},
              {"out", o.out},
              {"events", events},
              {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
              {"interrupted", interrupted}});
  } else {
    mockFinish(&c.OutOrStdout(),
               ui::Outcome{.level = ui::Level::OK,
                           .state = (interrupted ? "Stopped " : "Recorded ") + eventCount(events),
                           .detail = config::relOrPath(o.out) + " · " + shortDuration(elapsed)});
  }
  return {};
}

}  // namespace

// False until a run has been given --seed, and rewritten by each later run that gets as far as
// reading its flags.
bool mockRecordSeedGiven() { return g_record_seed_given.load(); }

std::unique_ptr<lib::cmd::Command> newMockRecordCmd() {
  auto c = std::make_unique<lib::cmd::Command>("record", "Record mock wearable data to a file");
  c->long_help =
      "Generates sensor events for a scenario and writes them to an NDJSON file\n"
      "without serving them, so you can replay the same session later with\n"
      "tessarin mock replay. Pass --seed to get the same data every time. Needs no\n"
      "login and no network.\n\n"
      "Scenario and vendor fall back to the mock section of .tessarin/config.yaml when\n"
      "you do not pass them.";
  c->example =
      "  # Record five minutes of the baseline scenario\n"
      "  tessarin mock record --out baseline.ndjson\n\n"
      "  # Record half an hour of Garmin data, repeatably\n"
      "  tessarin mock record --out run.ndjson --scenario workout --vendor garmin --duration 30m --seed 42";
  c->annotations["events"] = "stream";
  RecordOptions& o = recordOpts();
  lib::cmd::FlagSet& f = c->LocalFlagsOwn();
  f.String(&o.scenario, "scenario", "", "baseline", "Scenario to record; list them with tessarin mock list-scenarios")
      .complete_values = scenarioCompletions;
  f.String(&o.duration, "duration", "", "5m", "How long to record, such as 30s or 5m");
  f.String(&o.out, "out", "", "", "File to write the NDJSON recording to (required)")
      .annotations["cobra_annotation_bash_completion_one_required_flag"] = {"true"};
  f.Int64(&o.seed, "seed", "", 0, "Seed for repeatable output; 0 or unset picks a random one each run");
  f.String(&o.rate, "rate", "", "50hz", "Tick rate for the generated signals, such as 50hz");
  f.String(&o.vendor, "vendor", "", "whoop", "Vendor data format: whoop or garmin").complete_values = vendorCompletions;
  c->run = runRecord;
  return c;
}

}  // namespace mockcmd
