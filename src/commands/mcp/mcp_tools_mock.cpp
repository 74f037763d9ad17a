// The mock tools: the scenarios, and one mock stream run in the background of the MCP
// server's own process while the app under development connects to it.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/prerun.h"
#include "commands/mcp/mcp_tools.h"
#include "lib/duration.h"
#include "lib/text.h"
#include "lib/timefmt.h"
#include "mockstream/mock_frame.h"
#include "scenario/describe.h"
#include "scenario/scenario.h"

namespace mcpcmd {
using namespace cli;

namespace {

using lib::json::Value;
using Clock = std::chrono::system_clock;

// The run a manager uses when it is given none. It passes a null reporter and returns the outcome
// through mockStreamError, so start() gets the error that callers should see.
lib::Error runMockStream(std::stop_token stop, const mockstream::Options& o, const mockstream::ReadyCallback& ready) {
  mockstream::Deps deps;
  // The stream gets the checked loader itself, not the cache that the tools below read through.
  deps.load_scenarios = scenario::LoadChecked;
  deps.unknown_scenario = [](const std::string& name, const scenario::Registry& reg) {
    return mockstream::unknownScenario(name, &reg);
  };
  // No reporter: the stream writes no events and no text; its servers log to stderr.
  return mockstream::mockStreamError(mockstream::Run(stop, o, nullptr, ready, deps));
}

// What the scenario directory's files look like now: its path and, for every entry, its
// name and the identity, size and times of what it leads to. Empty when the load must
// not be reused: the directory cannot be listed, or a file changed so recently that a
// second change within the file system's clock tick would leave the same times.
std::string ScenarioFilesPrint() {
  // The print always begins with the directory's path, so pointing the program at another
  // directory changes it even when both hold the same file names.
  std::string dir = scenario::GetScenarioDir();
  std::string print = "dir=" + dir + "\n";
  // With no directory the print is the constant "dir=" line. It is not empty, so a registry loaded
  // without a directory can be reused.
  if (dir.empty()) return print;
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // An empty print tells the caller not to reuse or keep a load, so a directory that cannot be
  // listed is tried again on every call.
  if (ec) return {};
  // Directory iteration has no fixed order. Without the sort, unchanged files could give a
  // different print and force a needless load.
  std::sort(names.begin(), names.end());
  // The margin is two seconds. For a file saved at 10:00:00, a call at 10:00:01 has its limit at
  // 09:59:59 and returns an empty print; a call at 10:00:03 has it at 10:00:01 and includes the
  // file.
  const auto recent = std::chrono::system_clock::now() - std::chrono::seconds(2);
  for (const std::string& name : names) {
    struct stat st {};
    std::string path = dir + "/" + name;
    if (::stat(path.c_str(), &st) != 0) {
      // An entry that cannot be read, such as a dangling link, still leaves a line. The print
      // therefore changes once the entry becomes readable or goes away.
      print += name + " -\n";
      continue;
    }
    // The seconds and nanoseconds are added first and then cast to the clock's own tick, which is
    // coarser than a nanosecond in some standard libraries.
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto ctime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    // The change time is tested as well because a tool can set the modification time back, while
    // the change time still moves. A time in the future also counts as recent.
    if (mtime >= recent || ctime >= recent) return {};
    print += fmt::format("{} {} {} {} {}.{} {}.{}\n", name, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  }
  return print;
}

// The scenarios of the last load and the answers built from them, kept for the life of
// the server: an agent lists and describes scenarios over and over, and decoding every
// scenario file each time cost more than the rest of the call. A change to the
// scenario directory's files makes the next call load again.
struct ScenarioCache {
  // Guards the three fields below. It is held only to compare or store them, not while scenario
  // files are read.
  std::mutex mu;
  std::string print;
  std::shared_ptr<scenario::Registry> reg;
  std::string list_answer;  // "" until a list was built from reg
};

// Created once, on first use, and never deleted, so no destructor runs at process exit while
// another thread may still hold a reference.
ScenarioCache& ToolScenarioCache() {
  static auto* cache = new ScenarioCache();
  return *cache;
}

// Returns the cached registry when the directory's print matches the stored one, else loads and
// replaces the cache. A failed load returns before the cache is touched, so the earlier entry
// stays with its own print.
lib::Result<std::shared_ptr<scenario::Registry>> LoadScenariosForTool() {
  // Taken before the load on purpose. If a file changes while loading, the stored print is the
  // older one and the next call loads again; taken afterwards, it would pair old scenarios with
  // new file times.
  std::string print = ScenarioFilesPrint();
  ScenarioCache& cache = ToolScenarioCache();
  {
    std::lock_guard lock(cache.mu);
    if (!print.empty() && cache.reg && cache.print == print) return cache.reg;
  }
  // Loading runs without the lock, so two calls at once may both load. Each returns its own
  // registry, and the one that stores last stays in the cache.
  auto reg = scenario::LoadChecked();
  if (!reg) return lib::Fail(lib::WrapWith("failed to load scenarios", reg.error()));
  std::lock_guard lock(cache.mu);
  cache.print = print;
  // An empty print stores no registry, which makes the next call load again whatever it finds.
  cache.reg = print.empty() ? nullptr : *reg;
  // The list answer belongs to the registry just replaced, so it must go in the same locked step.
  cache.list_answer.clear();
  return reg;
}

std::string Stamp(Clock::time_point t) {
  return lib::FormatRFC3339(lib::LocalTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)));
}

Value StringList(std::initializer_list<const char*> items) {
  Value a = Value::array();
  for (const char* s : items) a.push_back(s);
  return a;
}

// Serves both list tools. The finished JSON text is cached beside the registry it was built from,
// so a repeated call with unchanged files skips both the load and the formatting.
lib::Result<std::string> handleMCPListScenarios() {
  auto reg = LoadScenariosForTool();
  if (!reg) return lib::Fail(mcpToolError(reg.error()));
  ScenarioCache& cache = ToolScenarioCache();
  {
    std::lock_guard lock(cache.mu);
    // Comparing pointers proves that the text was built from the registry this call got. When the
    // load could not be kept, cache.reg is null and the text is built afresh.
    if (cache.reg == *reg && !cache.list_answer.empty()) return cache.list_answer;
  }
  std::map<std::string, std::string> descriptions = (*reg)->ListWithDescriptions();
  Value items = Value::array();
  for (const std::string& name : scenario::SortedNames(**reg)) {
    Value row = Value::object();
    row["name"] = name;
    row["description"] = descriptions[name];
    items.push_back(std::move(row));
  }
  Value v = Value::object();
  v["items"] = std::move(items);
  auto answer = mcpAnswer(v);
  if (answer) {
    std::lock_guard lock(cache.mu);
    // Another call may have replaced the registry while this answer was built. Storing it then
    // would attach an old list to new scenarios.
    if (cache.reg == *reg) cache.list_answer = *answer;
  }
  return answer;
}

lib::Result<std::string> handleMCPMockDescribe(const mcpArgs& a) {
  const std::string name = a.String("scenario");
  // A blank name fails here, before any file is read. The lookup below uses the name as written,
  // not the trimmed one.
  if (lib::TrimSpace(name).empty()) return lib::Fail(mcpToolError(mockstream::missingScenarioName()));
  auto reg = LoadScenariosForTool();
  if (!reg) return lib::Fail(mcpToolError(reg.error()));
  auto s = (*reg)->Get(name);
  if (!s) return lib::Fail(mcpToolError(mockstream::unknownScenario(name, reg->get())));
  return mcpAnswer(scenario::DescribeJSON(**s));
}

// Fills each option from the argument, then for most of them the project's mock settings, then a
// built-in default. It checks scenario, rate and duration before start(), so bad input fails
// without a thread or a bound port.
lib::Result<std::string> handleMockStart(mcpSession& session, const mcpArgs& a) {
  mockstream::Options o;
  o.host = a.String("host");
  o.port = static_cast<int>(a.Int("port"));
  o.scenario = a.String("scenario");
  o.vendor = a.String("vendor");
  o.rate = a.String("rate");
  o.duration = std::string(lib::TrimSpace(a.String("duration")));
  o.seed = a.Int("seed");
  const auto& project = CurrentSettings().project;
  // Null when there is no project or it has no mock settings; each use below tests it before
  // reading a field.
  const config::MockConfig* mock = project && project->mock ? &*project->mock : nullptr;
  if (o.host.empty()) o.host = mock && mock->host ? *mock->host : "127.0.0.1";
  // Port 0 stands for not given. With mock.port set to 9000 the stream uses 9000; with neither it
  // uses 8787, and the SSE and UDP listeners take 8788 and 8789.
  if (o.port == 0) o.port = mock && mock->port ? *mock->port : 8787;
  if (o.scenario.empty()) o.scenario = mock && mock->scenario ? *mock->scenario : "baseline";
  if (o.vendor.empty()) o.vendor = mock && mock->vendor ? *mock->vendor : "whoop";
  // The rate has no project setting here, so it goes straight from the argument to the default.
  if (o.rate.empty()) o.rate = "50hz";
  // Seed 0 also counts as not given and is replaced by the current time in nanoseconds. The value
  // goes into the options, so the status reports it and a later call can repeat the data.
  if (o.seed == 0) {
    o.seed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  auto reg = LoadScenariosForTool();
  if (!reg) return lib::Fail(mcpToolError(reg.error()));
  // Runs after the defaults are filled in, so a wrong scenario name in the project settings is
  // caught as well as one in the call.
  if (!(*reg)->Get(o.scenario)) return lib::Fail(mcpToolError(mockstream::unknownScenario(o.scenario, reg->get())));
  if (!scenario::ParseTickRate(o.rate)) {
    return lib::Fail(mcpToolError(NewUserError("KQ-MOCK-003", fmt::format("{} is not a rate.", lib::Quote(o.rate)))
                                      .WithHint("use a frequency like 10hz or 50hz")));
  }
  // An empty duration and "unlimited" are passed on as they are. Any other text must parse to more
  // than zero, so a negative duration fails just as unreadable text does.
  if (!o.duration.empty() && o.duration != "unlimited") {
    auto d = lib::ParseDuration(o.duration);
    if (!d || d->count() <= 0) {
      return lib::Fail(mcpToolError(UsageError(fmt::format(
          "{} is not a duration: use a value like 30s, 5m or 1h, or unlimited", lib::Quote(o.duration)))));
    }
  }
  auto stream = session.mock().start(o);
  if (!stream) return lib::Fail(mcpToolError(stream.error()));
  return mcpAnswer(mockStatusOf(stream->get()));
}

// Has three outcomes: an error when the stream outlives the limit, the final status with
// was_running true, or the last known status with was_running false.
lib::Result<std::string> handleMockStop(mcpSession& session) {
  auto [stopped, err] = session.mock().stop();
  // Tested first because on a timeout stop() returns both the stream and an error.
  if (err) return lib::Fail(mcpToolError(err));
  if (stopped) return mcpAnswer(mockStatusOf(stopped.get(), true));
  // Nothing was running, so this shows the last stream that ended, or state "none" if none was
  // ever started.
  return mcpAnswer(mockStatusOf(session.mock().last().get(), false));
}

}  // namespace

// ---- Streams and their manager ---------------------------------------------------

bool mcpMockStream::finished() const {
  std::lock_guard lock(mu);
  return done;
}

bool mcpMockStream::stopping() const {
  std::lock_guard lock(mu);
  // The stopped flag stays set after the stream ends, so done must be tested too.
  return stopped && !done;
}

mcpMockManager::mcpMockManager(mcpMockRun run) : run_(run ? std::move(run) : mcpMockRun(runMockStream)) {}

mcpMockManager::~mcpMockManager() {
  // Must come before the lock below: stop() takes mu_ itself, and the mutex is not recursive.
  shutdown();
  std::lock_guard lock(mu_);
  // Every thread must be joined or detached here, since destroying a joinable std::thread
  // terminates the process.
  for (auto& [stream, task] : tasks_) {
    // A run that outlived its stop limit is left to end on its own: the process is
    // ending, and its task holds everything it uses.
    if (stream->finished()) {
      task.join();
    } else {
      task.detach();
    }
  }
}

// Runs the stream on a new thread and waits until it is ready, has ended or the limit passes. mu_
// is held throughout, so two starts cannot overlap, and calls to stop(), running() or last() wait
// until this one settles. Locks are taken in one order, mu_ and then a stream's mu; the task's own
// code takes only the latter.
lib::Result<std::shared_ptr<mcpMockStream>> mcpMockManager::start(const mockstream::Options& options) {
  std::lock_guard lock(mu_);
  if (current_ && !current_->finished()) {
    CLIError e = current_->stopping()
                     ? NewUserError("KQ-MOCK-005", fmt::format("The last mock stream is still shutting down on port {}.",
                                                               current_->options.port))
                           .WithDetail("The MCP server runs one stream at a time, and the stopped one has not let go of "
                                       "its ports yet.")
                           .WithHint("Call tessarin_mock_status until state is stopped, then start again.")
                     : NewUserError("KQ-MOCK-005",
                                    fmt::format("A mock stream is already running on port {}.", current_->options.port))
                           .WithDetail("The MCP server runs one stream at a time.")
                           .WithHint("Call tessarin_mock_stop first, or keep using it: tessarin_mock_status shows its "
                                     "endpoints.");
    // Set once for both refusals above, so a start during shutdown and one during a run are
    // classed alike.
    e.Class = ErrorClass::Usage;
    return lib::Fail(e);
  }
  // Tasks of streams that have ended are joined here, so that they do not pile up.
  std::erase_if(tasks_, [](auto& t) {
    if (!t.first->finished()) return false;
    // The stream is already done, so the join waits only for the thread's last steps. It is safe
    // to do under mu_ because those steps do not need that lock.
    t.second.join();
    return true;
  });

  auto stream = std::make_shared<mcpMockStream>();
  // Options and start time are set before the thread exists and not written again, which is why
  // they can be read without the stream's lock.
  stream->options = options;
  stream->started = Clock::now();
  // The stream's own stop source, not the call's: it outlives the call.
  std::thread task([run = run_, stream] {
    lib::Error err;
    try {
      err = run(stream->cancel.get_token(), stream->options, [stream](const telemetry::MockInfo& info) {
        std::lock_guard l(stream->mu);
        stream->info = info;
        stream->ready = true;
        stream->changed.notify_all();
      });
    } catch (const std::exception& e) {
      err = lib::Err(std::string("the mock stream stopped on an internal error: ") + e.what());
    } catch (...) {
      err = lib::Err("the mock stream stopped on an internal error");
    }
    // Signals anything still holding the stream's token that the run is over, whichever way it
    // ended. It comes before the lock, as stop callbacks run on the calling thread.
    stream->cancel.request_stop();
    std::lock_guard l(stream->mu);
    stream->err = std::move(err);
    stream->ended = Clock::now();
    stream->done = true;
    stream->changed.notify_all();
  });
  // Recorded before the outcome is known, so the thread of a failed start is also joined by a
  // later start or the destructor.
  tasks_.emplace_back(stream, std::move(task));

  std::unique_lock l(stream->mu);
  // Waiting releases the stream's lock, which the ready callback and the end of the task both
  // need. The result is false only when the limit passed with neither flag set.
  const bool settled =
      stream->changed.wait_for(l, start_limit, [&] { return stream->ready || stream->done; });
  // A run that became ready and has already ended still counts as started; its status then shows
  // how it ended.
  if (settled && stream->ready) {
    // The only place that replaces the current stream, so a failed start leaves the previous one
    // and its final status in view.
    current_ = stream;
    return stream;
  }
  stream->cancel.request_stop();
  if (settled) {
    // The run ended before it was ready, and its own error, such as a port in use, says more than
    // a general one.
    if (stream->err) return lib::Fail(stream->err);
    return lib::Fail(lib::Err("the mock stream stopped before it was ready"));
  }
  // After a timeout this waits without a limit for the run to end, so the call can last longer
  // than start_limit. The error is returned only once the run is over.
  stream->changed.wait(l, [&] { return stream->done; });
  CLIError e = NewTransientError("KQ-MOCK-006", "The mock stream did not start listening in time.")
                   .WithDetail(fmt::format("Its listeners were not bound after {}.", lib::FormatDuration(start_limit)));
  return lib::Fail(e);
}

// Asks the current stream to end and waits for it. The stream stays current afterwards, so its
// final status can still be read.
std::pair<std::shared_ptr<mcpMockStream>, lib::Error> mcpMockManager::stop() {
  std::shared_ptr<mcpMockStream> stream;
  std::chrono::nanoseconds limit;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_, which is then released, so status calls are not held up during the wait.
    // The shared pointer keeps the stream alive meanwhile.
    stream = current_;
    limit = stop_limit > std::chrono::nanoseconds::zero() ? stop_limit : std::chrono::seconds(10);
  }
  if (!stream || stream->finished()) return {nullptr, {}};
  std::unique_lock l(stream->mu);
  // Set under the same lock as done, so a reader sees "stopping" or "stopped" rather than a run
  // that finished by itself.
  stream->stopped = true;
  // Stop callbacks registered on the token run inside this call, on this thread and with the
  // stream's lock held, so none of them may take that lock.
  stream->cancel.request_stop();
  if (stream->changed.wait_for(l, limit, [&] { return stream->done; })) return {stream, {}};
  const int port = stream->options.port;
  // The port range covers all three listeners: for port 8787 the text names 8787-8789.
  CLIError e = NewTransientError("KQ-MOCK-007", "The mock stream is still shutting down.")
                   .WithDetail(fmt::format("It had not stopped {} after tessarin_mock_stop, so ports {}-{} may still be "
                                           "bound.",
                                           lib::FormatDuration(limit), port, port + 2))
                   .WithHint("Call tessarin_mock_status until state is stopped, then start a new stream.");
  return {stream, e};
}

std::shared_ptr<mcpMockStream> mcpMockManager::running() const {
  std::lock_guard lock(mu_);
  // A stream that was asked to stop but has not ended is still returned.
  if (current_ && !current_->finished()) return current_;
  return nullptr;
}

std::shared_ptr<mcpMockStream> mcpMockManager::last() const {
  std::lock_guard lock(mu_);
  return current_;
}

// ---- Status ----------------------------------------------------------------------

Value mockStatusOf(const mcpMockStream* s, std::optional<bool> was_running) {
  Value v = Value::object();
  // Scenario and rate are passed apart from the options because the live snapshot's values take
  // their place when there is one.
  auto put_options = [&v](const mockstream::Options& o, const std::string& scenario, const std::string& rate) {
    v["scenario"] = scenario;
    v["vendor"] = o.vendor;
    v["rate"] = rate;
    v["host"] = o.host;
    v["port"] = o.port;
    v["seed"] = o.seed;
    if (!o.duration.empty()) v["duration"] = o.duration;
  };
  // With no stream the answer keeps most of the usual keys with empty or zero values, so a caller
  // can read them without testing the state first.
  if (s == nullptr) {
    v["running"] = false;
    v["state"] = "none";
    if (was_running) v["was_running"] = *was_running;
    put_options({}, "", "");
    v["url"] = "";
    v["endpoints"] = Value{{"ws_url", ""}, {"sse_url", ""}, {"udp_url", ""}, {"control_url", ""}};
    v["started_at"] = "";
    v["events"] = 0;
    v["events_per_s"] = 0;
    v["ever_connected"] = false;
    v["next"] = StringList({"tessarin_mock_start"});
    return v;
  }

  telemetry::MockInfo info;
  lib::Error err;
  Clock::time_point ended;
  bool stopped = false, done = false;
  {
    // The fields the task writes are copied in one locked step so that they agree with each other.
    // The rest is built from the copies with the lock released.
    std::lock_guard l(s->mu);
    info = s->info;
    err = s->err;
    ended = s->ended;
    stopped = s->stopped;
    done = s->done;
  }
  std::string state;
  bool running = false;
  if (!done) {
    running = true;
    state = stopped ? "stopping" : "running";
  } else if (err) {
    // An error outranks a stop request: a stream that was stopped but ended with an error reads
    // "failed", not "stopped".
    state = "failed";
  } else {
    state = stopped ? "stopped" : "finished";
  }
  std::optional<telemetry::MockSnapshot> snap;
  // Live is unset until the ready callback delivers the stream's info. Without it the options
  // supply scenario and rate, and the counts are zero.
  if (info.Live) snap = info.Live->Snapshot();

  v["running"] = running;
  v["state"] = state;
  if (was_running) v["was_running"] = *was_running;
  put_options(s->options, snap ? snap->Scenario : s->options.scenario, snap ? snap->Rate : s->options.rate);
  Value endpoints = mockEndpoints(s->options.host, s->options.port);
  // Copied out before the next line moves the endpoints away.
  v["url"] = endpoints["ws_url"];
  v["endpoints"] = std::move(endpoints);
  if (snap && !snap->Phase.empty()) v["phase"] = snap->Phase;
  v["started_at"] = Stamp(s->started);
  if (!running) v["ended_at"] = Stamp(ended);
  // The duration grows while the stream runs, stopping included, and is fixed at the end time
  // afterwards.
  const auto until = running ? Clock::now() : ended;
  // Left out when the stream has lasted less than one millisecond.
  if (auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - s->started).count(); ms != 0) {
    v["duration_ms"] = ms;
  }
  v["events"] = snap ? snap->Events : 0;
  // Rounded to one decimal: 49.96 becomes 499.6, then 500, then 50.0. An ended stream reports 0.0,
  // whatever rate its last snapshot holds.
  v["events_per_s"] = running && snap ? std::round(snap->EventsPerSec * 10) / 10 : 0.0;
  if (running) {
    const telemetry::Clients c = snap ? snap->Clients : telemetry::Clients{};
    v["clients"] = Value{{"ws", c.WS}, {"sse", c.SSE}, {"udp", c.UDP}};
  }
  v["ever_connected"] = snap && snap->EverConnected;
  if (state == "failed") v["error"] = errorEnvelope(err);
  // The suggested tools follow the state: while stopping only the status helps, and start is
  // offered only once the stream has ended, since start() refuses before that.
  if (state == "running") {
    v["next"] = StringList({"tessarin_connect_info", "tessarin_mock_status", "tessarin_mock_stop"});
  } else if (state == "stopping") {
    v["next"] = StringList({"tessarin_mock_status"});
  } else {
    v["next"] = StringList({"tessarin_mock_start"});
  }
  return v;
}

// ---- The tools -------------------------------------------------------------------

std::vector<mcpToolSpec> mcpMockTools(const std::shared_ptr<mcpSession>& session) {
  // Shared by the two list tools below, so their descriptions cannot drift apart.
  const std::string list_summary =
      "The mock scenarios tessarin_mock_start can run (baseline, workout, stress_spike, ...). Returns {items: [{name, "
      "description}]}, sorted by name.";
  std::vector<mcpToolSpec> tools;
  tools.push_back({.Name = "tessarin_mock_list_scenarios",
                   .Summary = list_summary,
                   .Command = "mock list-scenarios",
                   .Handler = [](std::stop_token, const mcpArgs&) { return handleMCPListScenarios(); }});
  tools.push_back({.Name = "tessarin_list_scenarios",
                   .Summary = "Deprecated: the same as tessarin_mock_list_scenarios, kept so existing setups keep "
                              "working. " +
                              list_summary,
                   .Command = "mock list-scenarios",
                   .Handler = [](std::stop_token, const mcpArgs&) { return handleMCPListScenarios(); }});
  tools.push_back({.Name = "tessarin_mock_describe",
                   .Summary = "One scenario in detail: duration, default rate, the signals it generates (baseline, "
                              "noise, unit) and its phases. Returns the `tessarin mock describe --json` body. A missing "
                              "or unknown name fails with every scenario in valid_values (and did_you_mean when close).",
                   .Command = "mock describe",
                   .Params = {{.Name = "scenario",
                               .Type = "string",
                               .Description = "Scenario name, from tessarin_mock_list_scenarios.",
                               .Required = true}},
                   .Handler = [](std::stop_token, const mcpArgs& a) { return handleMCPMockDescribe(a); }});
  // The handler captures the session's shared pointer by value, so the session lives as long as
  // any tool that uses it, and start, status and stop all reach the same manager.
  tools.push_back(
      {.Name = "tessarin_mock_start",
       .Summary = "Start streaming mock wearable data for the app to build against: WebSocket on port, SSE on port+1, "
                  "UDP on port+2. Returns once every listener is bound, with the stream's status (endpoints, scenario, "
                  "seed, events). One stream per MCP server: while one runs, this fails; stop it first. A port in use "
                  "fails with KQ-MOCK-004 (transient).",
       .Command = "mock start",
       .Effects = "In MCP it does not block: the stream runs in the background in the MCP server's process until "
                  "tessarin_mock_stop, the duration ends, or the server exits. It writes no files and opens no browser.",
       .Params =
           {
               {.Name = "scenario",
                .Type = "string",
                .Description = "Scenario to run, from tessarin_mock_list_scenarios. Default: the project config's "
                               "mock.scenario, else baseline."},
               mcpPortParam(),
               mcpHostParam(),
               {.Name = "duration",
                .Type = "string",
                .Description = "How long to run, such as 30s, 5m or 1h, or unlimited. Default: the scenario's own "
                               "duration."},
               {.Name = "vendor",
                .Type = "string",
                .Description = "Payload format. Default: the project config's mock.vendor, else whoop.",
                .Enum = {"whoop", "garmin"}},
               {.Name = "rate", .Type = "string", .Description = "Tick rate, such as 50hz. Default: 50hz."},
               {.Name = "seed",
                .Type = "integer",
                .Description = "Seed for repeatable data. Default: a random seed, returned in the result."},
           },
       .Handler = [session](std::stop_token, const mcpArgs& a) { return handleMockStart(*session, a); }});
  // Names no command, so its traits come from the definition's own defaults and not from the
  // traits table.
  tools.push_back({.Name = "tessarin_mock_status",
                   .Summary = "The mock stream this MCP server started: state (none, running, stopping, finished, "
                              "stopped or failed), endpoints, scenario, current phase, events sent, events per second "
                              "and connected clients (ws, sse, udp). Use it to see whether the app has connected.",
                   .Handler = [session](std::stop_token, const mcpArgs&) {
                     // Uses last() and not running(), so a stream that finished or failed can
                     // still be looked at.
                     return mcpAnswer(mockStatusOf(session->mock().last().get()));
                   }});
  // With no command to take traits from, ChangesState is what marks this tool as one that alters
  // something.
  tools.push_back(
      {.Name = "tessarin_mock_stop",
       .Summary = "Stop the mock stream tessarin_mock_start started and return its final status (events sent, how long "
                  "it ran). With nothing running it returns {running: false, was_running: false} and does nothing. A "
                  "stream that has not shut down in time fails with KQ-MOCK-007 (transient): its ports may still be "
                  "bound and tessarin_mock_status shows state stopping until it is gone.",
       .Effects = "Side effects: stops the stream this MCP server started (apps connected to it are disconnected); "
                  "nothing else.",
       .ChangesState = true,
       .Handler = [session](std::stop_token, const mcpArgs&) { return handleMockStop(*session); }});
  return tools;
}

}  // namespace mcpcmd
