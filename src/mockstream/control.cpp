// The HTTP side of the live controller.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "lib/json.h"
#include "mockstream/live.h"
#include "transport/origin.h"

namespace mockstream {

namespace {

using lib::json::Value;

// Bodies of the action requests are read this far.
constexpr std::size_t kBodyLimit = 4096;

void Answer(transport::ResponseWriter& w, int status, const Value& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(lib::json::Dump(body, lib::json::kCompact) + "\n");
}

void AnswerError(transport::ResponseWriter& w, int status, std::string_view text) {
  Value v = Value::object();
  v["error"] = std::string(text);
  Answer(w, status, v);
}

// The first non-empty value of the query parameter, else the member of that name in
// a JSON object body (a string member; anything else counts as absent).
std::string ActionValue(const transport::Request& r, std::string_view name) {
  std::string q = r.Query(name);
  if (!q.empty()) return q;
  std::string_view body = r.body;
  if (body.size() > kBodyLimit) body = body.substr(0, kBodyLimit);
  auto doc = lib::json::Parse(body);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find(std::string(name));
  if (it == doc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool AllOriginsAllowed() {
  const char* v = std::getenv(std::string(transport::kAllowAllOriginsVariable).c_str());
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

Value StatusDocument(const telemetry::MockSnapshot& s) {
  Value v = Value::object();
  Value clients = Value::object();
  clients["sse"] = s.Clients.SSE;
  clients["udp"] = s.Clients.UDP;
  clients["ws"] = s.Clients.WS;
  v["clients"] = std::move(clients);
  v["events"] = s.Events;
  v["events_per_s"] = std::round(s.EventsPerSec * 10) / 10;
  v["paused"] = s.Paused;
  v["phase"] = s.Phase;
  v["rate"] = s.Rate;
  v["scenario"] = s.Scenario;
  v["scenarios"] = s.Scenarios;
  v["vendor"] = s.Vendor;
  return v;
}

transport::Handler ControlHandler(std::shared_ptr<Live> live) {
  return [live = std::move(live)](transport::ResponseWriter& w, const transport::Request& r) {
    constexpr std::string_view kPrefix = "/control/";
    std::string_view path = r.path;
    std::string_view action = path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : std::string_view();
    const bool changes = action == "pause" || action == "resume" || action == "scenario" || action == "rate";
    if (!changes && action != "status") {
      transport::NotFound(w, r);
      return;
    }
    // A page of another site must not reach the controller, neither under its own
    // name pointed at this machine (the Host) nor from its own origin.
    if (!transport::HostAllowed(r)) {
      AnswerError(w, 403, "host not allowed");
      return;
    }
    if (r.headers.Has("Origin")) {
      if (!transport::OriginAllowed(r)) {
        AnswerError(w, 403, "origin not allowed");
        return;
      }
      // Any site can open a sandboxed frame or a local file whose origin is "null";
      // such a page may read the stream but not steer it.
      if (changes && r.Header("Origin") == "null" && !AllOriginsAllowed()) {
        AnswerError(w, 403, "origin not allowed: a page without an origin cannot change the stream");
        return;
      }
    }
    if (changes && r.method != "POST") {
      AnswerError(w, 405, "use POST");
      return;
    }
    lib::Error err;
    if (action == "pause") {
      live->Pause();
    } else if (action == "resume") {
      live->Resume();
    } else if (action == "scenario") {
      err = live->SetScenario(ActionValue(r, "scenario"));
    } else if (action == "rate") {
      err = live->SetRate(ActionValue(r, "rate"));
    }
    if (err) {
      AnswerError(w, 400, err.Message());
      return;
    }
    Answer(w, 200, StatusDocument(live->Snapshot()));
  };
}

}  // namespace mockstream
