// Mock scenarios: what a mock wearable reports over time. A scenario names its
// signals with their settings and a list of consecutive phases whose overrides
// replace those settings while the phase is current. The registry loads them from
// the built-in set and from a directory; the engine is the clock of one run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "scenario/value.h"

namespace scenario {

// One signal's settings, in a scenario or in a phase's overrides.
struct SignalConfig {
  Value baseline;  // a number, a list of three numbers, or anything (then absent)
  Value noise;     // a number, or anything (then absent)
  std::string rate;
  std::string unit;
  double add = 0;       // 0 means not set
  double multiply = 0;  // 0 means not set
  std::string value;
  std::string ramp;
  std::string ramp_to_baseline;

  friend bool operator==(const SignalConfig&, const SignalConfig&) = default;
};

// Signal name to settings. A null entry is a signal listed without settings: it
// is shown by the describe views but never produces samples.
using SignalMap = std::map<std::string, std::shared_ptr<const SignalConfig>>;

struct Phase {
  std::string name;
  std::string duration;
  SignalMap overrides;
};

struct Scenario {
  std::string name;
  std::string description;
  std::string duration;
  std::string default_rate;
  SignalMap signals;
  std::vector<Phase> phases;

  // The settings in force for a signal at an elapsed time: the scenario's own
  // object when no phase overrides it, else a merged copy; null when the scenario
  // does not list the signal (an override alone never creates one).
  std::shared_ptr<const SignalConfig> GetEffectiveConfig(const std::string& name,
                                                         std::chrono::nanoseconds elapsed) const;
  // The phase current at an elapsed time, or null when there are no phases.
  const Phase* CurrentPhase(std::chrono::nanoseconds elapsed) const;
};

struct DurationSpec {
  std::chrono::nanoseconds value{0};
  bool unlimited = false;
};
// A duration text as scenarios write it ("30s", "5m30s", "1.5h", "0"), or
// "unlimited" and the empty text, which are unlimited; a text that does not parse is zero
// and not unlimited (so a scenario with a broken duration is over at once).
DurationSpec ParseDuration(std::string_view text);

// Decodes one scenario YAML document.
lib::Result<Scenario> DecodeScenario(std::string_view yaml);

// A read-only file tree built into the program: files by slash-separated path.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};
using FileTree = std::span<const EmbeddedFile>;

// The four built-in scenario files, at the root of the tree.
FileTree BuiltinFiles();

class Registry {
 public:
  // Every file of `dir` ("." is the root) ending in ".yaml" or ".yml".
  lib::Error LoadFromEmbedded(FileTree tree, std::string_view dir);
  // Every file directly in `dir` ending in ".yaml" or ".yml" (exact case), in
  // file-name order; the first failure stops the walk.
  lib::Error LoadFromDir(const std::string& dir);
  lib::Error LoadFromFile(const std::string& path);
  // The program's own scenarios (the files of `tree`, known to decode and to pass the
  // duration check), each decoded when first asked for: a listing reads only names and
  // descriptions, which BuiltinHeader takes from a file's top lines. A file whose top
  // lines do not read that simply is decoded at once.
  lib::Error LoadBuiltins(FileTree tree);
  // Whether a scenario of that name waits to be decoded.
  bool Deferred(const std::string& name) const;

  // Decodes a deferred scenario first (safe from several threads).
  lib::Result<std::shared_ptr<Scenario>> Get(const std::string& name) const;
  std::vector<std::string> List() const;
  std::map<std::string, std::string> ListWithDescriptions() const;

  // Enters a scenario under its name, replacing one of the same name.
  void Add(Scenario s);

 private:
  struct Entry {
    std::shared_ptr<Scenario> scenario;  // null while deferred
    std::string description;
    std::string_view source;  // a deferred scenario's text, and its file's name
    std::string_view origin;
  };
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> scenarios_;
};

// The name and description of a scenario file when its top-level `name` and
// `description` keys are each written once on a line of their own, plain (letters,
// digits, '_', '-', '.' and spaces) or quoted without escapes, and nothing in the file
// could make the decoder read them otherwise; nullopt when unsure.
std::optional<std::pair<std::string, std::string>> BuiltinHeader(std::string_view text);

// The clock of one running scenario. The scenario is shared with the registry and
// only read here.
class Engine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the monotonic clock; tests pass their own.
  explicit Engine(std::shared_ptr<const Scenario> scenario, Clock clock = {});

  std::chrono::nanoseconds GetElapsed() const;
  const Phase* GetCurrentPhase() const;
  std::shared_ptr<const SignalConfig> GetSignalConfig(const std::string& name) const;
  bool IsComplete() const;
  const Scenario& GetScenario() const { return *scenario_; }
  std::shared_ptr<const Scenario> ScenarioPtr() const { return scenario_; }
  void Reset();

 private:
  std::shared_ptr<const Scenario> scenario_;
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::chrono::steady_clock::time_point start_;
};

// An empty registry.
std::shared_ptr<Registry> NewRegistry();

std::shared_ptr<Engine> NewEngine(std::shared_ptr<const Scenario> scenario, Engine::Clock clock = {});

// --- Shared loading for the mock commands ---

// Where the running program's executable lives; replaceable for tests.
extern std::function<lib::Result<std::string>()> executable_path;

// "scenarios" when that entry exists in the working directory, else the
// "scenarios" entry beside the executable when it exists, else empty.
std::string GetScenarioDir();

// The built-in scenarios, then the scenario directory's files; the first load
// error is returned and no registry.
lib::Result<std::shared_ptr<Registry>> LoadScenarios();

// The built-in scenarios, then the files of the scenario directory. Besides the
// loader's own errors, a scenario or phase duration that cannot be read fails the
// load: a typo there would otherwise end every run at its first tick.
lib::Result<std::shared_ptr<Registry>> LoadChecked();
// Every scenario name, in ascending byte order.
std::vector<std::string> SortedNames(const Registry& reg);

// "50hz", " 50HZ ", "1.5hz": the interval between ticks.
lib::Result<std::chrono::nanoseconds> ParseTickRate(std::string_view text);

}  // namespace scenario
