/*
 * Writes a command's events as JSON lines and supplies what surrounds them: a rate limit for
 * progress and a wait for a TCP port. setupEvents must run first, since it decides whether an
 * emitter exists; later code asks Emitter() and gets null when the run does not stream. The event
 * methods build a field map and hand it to Emit, which holds one lock per line and closes the
 * stream at the first done or error. emitResult ends a run through that emitter, or else prints
 * JSON or leaves the output to its caller.
 */
#include "cli/events.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "cli/errors.h"
#include "cli/options.h"
#include "lib/cmd.h"
#include "lib/timefmt.h"
#include "ui/global.h"

namespace cli {

namespace {
std::unique_ptr<EventEmitter>& Slot() {
  static std::unique_ptr<EventEmitter> e;
  return e;
}
}  // namespace

EventEmitter* Emitter() { return Slot().get(); }
// Replacing the emitter destroys the old one, so a pointer taken earlier from Emitter() must not
// be used after this call.
void SetEmitter(std::unique_ptr<EventEmitter> e) { Slot() = std::move(e); }

std::string EventTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  return lib::FormatRFC3339(lib::LocalTime(lib::SysNanos(ns.time_since_epoch())), lib::TimeDigits::kMillis);
}

EventEmitter::EventEmitter(lib::Writer& w, std::string command, Clock now)
    : w_(&w), command_(std::move(command)), now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

bool EventEmitter::Emit(const std::string& name, const Fields& fields) {
  std::lock_guard lock(mu_);
  if (terminal_) return false;
  // Set under the same lock that covers the write, so no other thread can slip a line in after the
  // final event.
  if (name == "done" || name == "error") terminal_ = true;
  lib::json::WriteOptions opts;  // compact, "<", ">" and "&" escaped
  std::string line = "{\"event\":";
  lib::json::Append(line, name, opts);
  line += ",\"ts\":";
  lib::json::Append(line, EventTime(now_()), opts);
  line += ",\"command\":";
  lib::json::Append(line, command_, opts);
  for (const auto& [key, value] : fields) {  // std::map: ascending byte order
    // These three already open the line; writing them again would repeat a key in the object.
    if (key == "event" || key == "ts" || key == "command") continue;
    // Key and value are built apart from the line, so a value that fails halfway leaves no
    // fragment behind.
    std::string piece = ",";
    if (lib::json::Append(piece, key, opts)) continue;
    piece += ":";
    if (lib::json::Append(piece, value, opts)) continue;  // unwritable value: left out
    line += piece;
  }
  line += "}\n";
  (void)w_->Write(line);
  // True means the event was not held back by an earlier final one; the result of the write is not
  // part of it.
  return true;
}

void EventEmitter::Warning(const std::string& message, const Fields& f) {
  Fields all;
  all["message"] = message;
  // Caller fields go in last and win, so a "message" among them replaces the argument.
  for (const auto& [k, v] : f) all[k] = v;
  Emit("warning", all);
}

void EventEmitter::Done(const Fields& f) {
  Fields all;
  all["ok"] = true;
  // The default ok=true comes first, so a caller can report a finished run with ok=false.
  for (const auto& [k, v] : f) all[k] = v;
  Emit("done", all);
}

void EventEmitter::Error(const lib::Error& err) {
  // An empty error writes nothing and leaves the stream open.
  if (!err) return;
  Fields all;
  lib::json::Value env = errorEnvelope(err);
  for (auto it = env.begin(); it != env.end(); ++it) all[it.key()] = it.value();
  // Set after the envelope is copied, so no envelope member can turn it to true.
  all["ok"] = false;
  Emit("error", all);
}

bool EventEmitter::Terminated() {
  std::lock_guard lock(mu_);
  return terminal_;
}

lib::Error setupEvents(lib::cmd::Command& c, lib::Writer& w) {
  // Drops an emitter left by an earlier setup, so the refusal below also leaves none in place.
  SetEmitter(nullptr);
  auto it = c.annotations.find("events");
  std::string ann = it == c.annotations.end() ? "" : it->second;
  const std::string& format = Opts().format;
  if (format == "ndjson" && ann.empty()) {
    return UsageError(
        "--format ndjson is only supported by commands that stream: install, sync, mock start, mock record, mock "
        "replay, local, receiver; use --format json here");
  }
  // NDJSON streams for any non-empty annotation, but plain JSON only for the value "stream". The
  // emitter keeps a pointer to the writer, which must therefore outlive it.
  if (format == "ndjson" || (format == "json" && ann == "stream")) {
    SetEmitter(std::make_unique<EventEmitter>(w, c.CommandPath()));
  }
  return {};
}

std::optional<Fields> bodyFields(const lib::json::Value& v) {
  // A value that cannot be written gives nullopt, while a writable non-object such as [1,2] gives
  // an empty map.
  auto text = lib::json::Write(v);
  if (!text) return std::nullopt;
  auto back = lib::json::Parse(*text);
  if (!back || !back->is_object()) return Fields{};
  Fields f;
  for (auto it = back->begin(); it != back->end(); ++it) f[it.key()] = it.value();
  return f;
}

std::pair<bool, lib::Error> emitResult(const lib::json::Value& v) {
  // Asked before the format, because a run with --format json can have an emitter too, and its
  // result then belongs in the done event.
  if (EventEmitter* e = Emitter()) {
    e->Done(bodyFields(v).value_or(Fields{}));
    return {true, {}};
  }
  if (Opts().format == "json") {
    ui::UI* u = ui::Current();
    if (!u) return {true, lib::Err("no output")};
    return {true, u->PrintJSON(v)};
  }
  // False tells the caller that nothing was printed and the output is still its to write.
  return {false, {}};
}

progressThrottle::progressThrottle(std::chrono::nanoseconds interval, SteadyClock now)
    : interval_(interval), now_(now ? std::move(now) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

bool progressThrottle::allow(const std::string& key, std::int64_t done, std::int64_t total) {
  std::lock_guard lock(mu_);
  auto now = now_();
  bool pass = total > 0 && done >= total;
  if (!pass) {
    auto it = last_.find(key);
    pass = it == last_.end() || now - it->second >= interval_;
  }
  // Only a passed update moves the mark. With 150 ms, passes at 0 and a refusal at 100 let an
  // update at 160 through; if refusals counted, a steady flow would be held back for good.
  if (pass) last_[key] = now;
  return pass;
}

std::unique_ptr<progressThrottle> newProgressThrottle() {
  return std::make_unique<progressThrottle>(std::chrono::milliseconds(150));
}

ProgressFn combineProgress(std::vector<ProgressFn> fns) {
  // Calling an empty std::function throws, so the empty ones are removed before the lambda
  // captures the list.
  std::erase_if(fns, [](const ProgressFn& f) { return !f; });
  if (fns.empty()) return {};
  return [fns = std::move(fns)](std::int64_t done, std::int64_t total) {
    for (const auto& f : fns) f(done, total);
  };
}

namespace {

// One connection attempt with a time limit.
lib::Error DialOnce(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return lib::Err("dial tcp " + host + ":" + port + ": " + ::gai_strerror(rc));
  }
  lib::Error last = lib::Err("dial tcp " + host + ":" + port + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so connect returns at once and poll below can bound the wait, separately for
    // each resolved address.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(limit.count()));
      socklen_t len = sizeof err;
      // A socket also turns writable when its connection fails; SO_ERROR tells the two apart.
      if (n == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      else err = ETIMEDOUT;
    }
    ::close(fd);
    if (err == 0) {
      ::freeaddrinfo(res);
      return {};
    }
    last = lib::Err("dial tcp " + host + ":" + port + ": connect: " + std::strerror(err));
  }
  ::freeaddrinfo(res);
  return last;
}

}  // namespace

lib::Error waitForTCP(const std::function<bool()>& stopped, const std::string& addr, std::chrono::nanoseconds timeout) {
  // The last colon splits off the port, so "[::1]:8080" gives "[::1]" and "8080"; the brackets
  // then go, as getaddrinfo takes the bare address.
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    lib::Error e = DialOnce(host, port, std::chrono::milliseconds(200));
    if (!e) return {};
    // Checked after the attempt, so a zero timeout still dials once and returns that attempt's
    // error.
    if (std::chrono::steady_clock::now() >= deadline) return e;
    // The 50 ms pause is cut into five steps so that a stop request is seen within about 10 ms.
    for (int i = 0; i < 5; ++i) {
      if (stopped && stopped()) return lib::Err("context canceled");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace cli
