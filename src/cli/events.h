// The NDJSON event stream of streaming commands: one compact JSON object per line with
// "event", "ts" and "command" first, then the event's fields in ascending key order.
// Nothing is written after a "done" or "error" event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/writer.h"

namespace lib::cmd {
class Command;
}

namespace cli {

using Fields = std::map<std::string, lib::json::Value>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

class EventEmitter {
 public:
  EventEmitter(lib::Writer& w, std::string command, Clock now = {});

  bool Emit(const std::string& name, const Fields& fields = {});
  void Started(const Fields& f = {}) { Emit("started", f); }
  void Progress(const Fields& f = {}) { Emit("progress", f); }
  void Ready(const Fields& f = {}) { Emit("ready", f); }
  void Item(const Fields& f = {}) { Emit("item", f); }
  void Warning(const std::string& message, const Fields& f = {});
  void Done(const Fields& f = {});
  void Error(const lib::Error& err);
  bool Terminated();
  const std::string& Command() const { return command_; }

 private:
  std::mutex mu_;
  lib::Writer* w_;
  std::string command_;
  Clock now_;
  bool terminal_ = false;
};

// A rate limit for progress events per key: the first and the final update of a key
// always pass, between them at most one per interval.
class progressThrottle {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  explicit progressThrottle(std::chrono::nanoseconds interval, SteadyClock now = {});
  bool allow(const std::string& key, std::int64_t done, std::int64_t total);

 private:
  std::mutex mu_;
  std::chrono::nanoseconds interval_;
  SteadyClock now_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

// The install and sync commands' throttle: 150 ms per artifact.
std::unique_ptr<progressThrottle> newProgressThrottle();

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;
// One callback that calls each given one in order; empty when none is given.
ProgressFn combineProgress(std::vector<ProgressFn> fns);

// Tries a TCP connection to "host:port" until one succeeds or the timeout passes (one
// attempt at least, 200 ms connect limit, 50 ms between attempts). `stopped` ends the
// wait early with "context canceled".
lib::Error waitForTCP(const std::function<bool()>& stopped, const std::string& addr, std::chrono::nanoseconds timeout);

// The process-wide emitter, or null when the run does not stream.
EventEmitter* Emitter();
void SetEmitter(std::unique_ptr<EventEmitter> e);

// The event time: local time to the millisecond, "Z" for UTC, else "+hh:mm".
std::string EventTime(std::chrono::system_clock::time_point t);

// Makes the emitter for a command as its output format asks, or refuses NDJSON on a
// command that does not stream.
lib::Error setupEvents(lib::cmd::Command& c, lib::Writer& w);

// The fields of a value written as JSON and read back (an object's members).
std::optional<Fields> bodyFields(const lib::json::Value& v);

// Sends a one-record result as the final event, or prints it as JSON; (handled, error).
std::pair<bool, lib::Error> emitResult(const lib::json::Value& v);

}  // namespace cli
