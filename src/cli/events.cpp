#include "cli/events.h"

#include <memory>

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
  if (name == "done" || name == "error") terminal_ = true;
  lib::json::WriteOptions opts;  // compact, "<", ">" and "&" escaped
  std::string line = "{\"event\":";
  lib::json::Append(line, name, opts);
  line += ",\"ts\":";
  lib::json::Append(line, EventTime(now_()), opts);
  line += ",\"command\":";
  lib::json::Append(line, command_, opts);
  for (const auto& [key, value] : fields) {  // std::map: ascending byte order
    if (key == "event" || key == "ts" || key == "command") continue;
    std::string piece = ",";
    if (lib::json::Append(piece, key, opts)) continue;
    piece += ":";
    if (lib::json::Append(piece, value, opts)) continue;  // unwritable value: left out
    line += piece;
  }
  line += "}\n";
  (void)w_->Write(line);
  return true;
}

void EventEmitter::Warning(const std::string& message, const Fields& f) {
  Fields all;
  all["message"] = message;
  for (const auto& [k, v] : f) all[k] = v;
  Emit("warning", all);
}

void EventEmitter::Done(const Fields& f) {
  Fields all;
  all["ok"] = true;
  for (const auto& [k, v] : f) all[k] = v;
  Emit("done", all);
}

void EventEmitter::Error(const lib::Error& err) {
  if (!err) return;
  Fields all;
  lib::json::Value env = errorEnvelope(err);
  for (auto it = env.begin(); it != env.end(); ++it) all[it.key()] = it.value();
  all["ok"] = false;
  Emit("error", all);
}

bool EventEmitter::Terminated() {
  std::lock_guard lock(mu_);
  return terminal_;
}

lib::Error setupEvents(lib::cmd::Command& c, lib::Writer& w) {
  SetEmitter(nullptr);
  auto it = c.annotations.find("events");
  std::string ann = it == c.annotations.end() ? "" : it->second;
  const std::string& format = Opts().format;
  if (format == "ndjson" && ann.empty()) {
    return UsageError(
        "--format ndjson is only supported by commands that stream: install, sync, mock start, mock record, mock "
        "replay, local, receiver; use --format json here");
  }
  if (format == "ndjson" || (format == "json" && ann == "stream")) {
    SetEmitter(std::make_unique<EventEmitter>(w, c.CommandPath()));
  }
  return {};
}

std::optional<Fields> bodyFields(const lib::json::Value& v) {
  auto text = lib::json::Write(v);
  if (!text) return std::nullopt;
  auto back = lib::json::Parse(*text);
  if (!back || !back->is_object()) return Fields{};
  Fields f;
  for (auto it = back->begin(); it != back->end(); ++it) f[it.key()] = it.value();
  return f;
}

std::pair<bool, lib::Error> emitResult(const lib::json::Value& v) {
  if (EventEmitter* e = Emitter()) {
    e->Done(bodyFields(v).value_or(Fields{}));
    return {true, {}};
  }
  if (Opts().format == "json") {
    ui::UI* u = ui::Current();
    if (!u) return {true, lib::Err("no output")};
    return {true, u->PrintJSON(v)};
  }
  return {false, {}};
}

}  // namespace cli
