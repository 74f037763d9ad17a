/*
 * Routes HTTP requests to the consent and ingest handlers and runs a companion WebSocket server
 * beside them. A request passes the request log, the optional traffic observer and the mux, is
 * copied into a local request for its handler, and the handler's answer is copied back. Start
 * binds the HTTP port, then starts three tasks: one waits on the HTTP server, one runs the
 * companion, one passes on the companion's readiness. It then blocks until a task reports a
 * failure or the stop fires. The companion ends through tasks_stop_, the HTTP server through
 * Shutdown or the destructor.
 */
#include "localserver/server.h"

#include <fmt/format.h>

#include "lib/json.h"
#include "lib/log.h"
#include "localserver/defaults.h"
#include "transport/listener.h"
#include "lib/queue.h"

namespace localserver {

using lib::json::Value;

local::Request ToLocalRequest(const transport::Request& r) {
  local::Request out;
  out.method = r.method;
  out.path = r.path;
  // The handlers read the first value of a field, as the network side does.
  for (const auto& f : r.headers.Fields()) {
    if (!out.headers.Has(f.name)) out.headers.Set(f.name, f.value);
  }
  out.body = r.body;
  out.body_truncated = r.body_truncated;
  return out;
}

void WriteLocalResponse(transport::ResponseWriter& w, const local::Response& resp) {
  for (const auto& f : resp.headers.Fields()) w.Header().Set(f.name, f.value);
  // A status left at 0 goes out as 200; the request log reads a 0 the same way.
  w.WriteHeader(resp.status == 0 ? 200 : resp.status);
  // An answer without a body, such as the 204 of a revocation, ends here without a Write.
  if (resp.body.empty()) return;
  if (lib::Error e = w.Write(resp.body)) lib::Logf("write answer failed: {}", e.Message());
}

namespace {

// A route served by one of the local handlers.
template <class H, class M>
transport::Handler Local(H* handler, M method) {
  // The closure holds a bare pointer, so it must not outlive the Server that owns the handler
  // through consent_ or ingest_.
  return [handler, method](transport::ResponseWriter& w, const transport::Request& r) {
    local::Response resp;
    (handler->*method)(resp, ToLocalRequest(r));
    WriteLocalResponse(w, resp);
  };
}

// One line per request, whatever the route: "[status] METHOD path (ms)".
transport::Handler Logging(transport::Handler next) {
  return [next = std::move(next)](transport::ResponseWriter& w, const transport::Request& r) {
    auto began = std::chrono::steady_clock::now();
    next(w, r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    int status = w.Status() == 0 ? 200 : w.Status();
    // The method is padded to five characters, so "GET" is followed by three spaces in all, while
    // the longer "DELETE" is printed whole.
    lib::Logf("[{}] {:<5} {} ({}ms)", status, r.method, r.path, ms.count());
  };
}

void NotFound(transport::ResponseWriter& w, const transport::Request& r) {
  local::Response resp;
  local::WriteError(resp, 404, "Not found: " + r.path);
  WriteLocalResponse(w, resp);
}

}  // namespace

lib::Result<std::unique_ptr<Server>> NewServer(Config config) { return Server::New(std::move(config)); }

lib::Result<std::unique_ptr<Server>> Server::New(Config config) {
  // The store is made by the constructor; validator and issuer first, since they can
  // fail.
  auto hmac = local::NewHMACValidator(config.hmac_secret);
  if (!hmac) return lib::Fail(hmac.error());
  auto jwt = local::NewMockJWT(config.hmac_secret);
  if (!jwt) return lib::Fail(lib::WrapWith("consent token key", jwt.error()));
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Server>(new Server(std::move(config), std::move(*hmac), std::move(*jwt)));
}

// The parameter is moved from at once, so store_ and ws_ read config_ instead. That works because
// config_ is declared first in the class and therefore initialised first.
Server::Server(Config config, local::HMACValidator hmac, local::MockJWT jwt)
    : config_(std::move(config)),
      store_(local::NewStore(config_.ingest_dir)),
      ws_(config_.host, config_.port + kCompanionPortOffset),
      start_(std::chrono::steady_clock::now()) {
  consent_ = local::NewConsentHandler(store_, config_.api_key, std::move(jwt), config_.profiles_dir);
  // Passing this as the Broadcaster lets the ingest handler reach the companion's clients through
  // Broadcast.
  ingest_ = local::NewIngestHandler(store_, std::move(hmac), this);
}

Server::~Server() {
  // Destroying the callback waits for a run in progress on another thread, so the caller's stop
  // cannot touch this object afterwards.
  forward_stop_.reset();
  tasks_stop_.request_stop();
  std::unique_ptr<transport::HttpServer> http;
  {
    std::lock_guard lock(mu_);
    // The HTTP server moves into a local that lives to the end of the destructor, so the bare
    // pointer held by http_task_ stays valid until that task is joined.
    http = std::move(http_);
  }
  if (http) http->Close();
  // The tasks use the servers: they end before anything else goes.
  if (http_task_.joinable()) http_task_.join();
  if (ws_task_.joinable()) ws_task_.join();
  if (ready_task_.joinable()) ready_task_.join();
}

std::string Server::GetAddress() const { return fmt::format("http://{}:{}", config_.host, config_.port); }

std::string Server::GetWSAddress() const {
  return fmt::format("ws://{}:{}/zxi", config_.host, config_.port + kCompanionPortOffset);
}

lib::Error Server::Broadcast(std::string_view bytes) { return ws_.Broadcast(transport::Payload(std::string(bytes))); }

void Server::HandleStatus(transport::ResponseWriter& w, const transport::Request&) const {
  // The cast drops the fraction: 1.1 s after construction reads as 1.
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  Value v = Value::object();
  v["service"] = "tessarin-mock-backend";
  v["store"] = store_->GetStats().ToJSON();
  v["uptime_sec"] = up.count();
  v["version"] = config_.version;
  local::Response resp;
  local::WriteJSON(resp, 200, v);
  WriteLocalResponse(w, resp);
}

transport::Handler Server::Handler() {
  auto mux = std::make_shared<transport::Mux>();
  mux->Handle("/apps/v1/", Local(consent_.get(), &local::ConsentHandler::HandleGetProfiles));
  mux->Handle("/sdk/v1/consent-token", Local(consent_.get(), &local::ConsentHandler::HandleIssueToken));
  mux->Handle("/sdk/v1/consent-revoke", Local(consent_.get(), &local::ConsentHandler::HandleRevokeConsent));
  mux->Handle("/ingest/v1/zxi", Local(ingest_.get(), &local::IngestHandler::HandleIngestZXI));
  mux->Handle("/platform/v1/session/ingest", Local(ingest_.get(), &local::IngestHandler::HandleIngestSession));
  mux->Handle("/platform/v1/metadata/ingest", Local(ingest_.get(), &local::IngestHandler::HandleIngestMetadata));
  mux->Handle("/status", [this](transport::ResponseWriter& w, const transport::Request& r) { HandleStatus(w, r); });
  mux->Handle("/", NotFound);
  transport::Handler routes = transport::AsHandler(mux);
  // Traffic is read once, while the chain is built; setting it later does not change a handler
  // already returned.
  if (telemetry::LocalTraffic* traffic = Traffic) {
    routes = telemetry::ObserveHTTP(std::move(routes), [traffic](const transport::Request& r,
                                                                 const telemetry::Served& s) {
      telemetry::Record(traffic, telemetry::Request{.At = s.At,
                                                    .Method = r.method,
                                                    .Path = r.path,
                                                    .Status = s.Status,
                                                    .Took = s.Took,
                                                    .Note = s.Error});
    });
  }
  return Logging(std::move(routes));
}

lib::Error Server::Start(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (started_) return lib::Err("local server already started");
    // Set before the port is opened, so a failed start also uses up the single start.
    started_ = true;
  }
  transport::Handler handler = Handler();
  const std::string addr = transport::JoinHostPort(config_.host, config_.port);
  auto ln = transport::Listener::Open(config_.host, config_.port);
  if (!ln) {
    // The cause is wrapped along with the text, so callers can still test it, for instance for an
    // address in use.
    return lib::Wrap(fmt::format("local server failed to listen on {}: {}", addr, ln.error().Message()), ln.error());
  }
  transport::ServerOptions opts;
  opts.read_timeout = kReadTimeout;
  opts.write_timeout = kWriteTimeout;
  opts.idle_timeout = kIdleTimeout;
  opts.body_timeout = kReadTimeout;
  opts.max_body_bytes = local::kIngestBodyLimit;
  opts.threads = 4;
  transport::HttpServer* http = nullptr;
  {
    std::lock_guard lock(mu_);
    http_ = std::make_unique<transport::HttpServer>(std::move(handler), opts);
    http = http_.get();
  }
  if (lib::Error e = http->Start(std::move(*ln))) {
    return lib::Wrap(fmt::format("local server failed to listen on {}: {}", addr, e.Message()), e);
  }

  // The caller's stop and the destructor both end the companion server.
  {
    std::lock_guard lock(mu_);
    forward_stop_.emplace(stop, std::function<void()>([this] { tasks_stop_.request_stop(); }));
  }
  std::stop_token tasks = tasks_stop_.get_token();
  // Two tasks can each leave one failure, so two places suffice. Shared ownership keeps the queue
  // alive for a task that fails after Start has returned.
  auto errors = std::make_shared<lib::Queue<lib::Error>>(2);
  http_task_ = std::jthread([http, errors] {
    if (lib::Error e = http->Wait()) errors->TryPush(e);
  });
  ws_task_ = std::jthread([this, tasks, errors] {
    lib::Error e = ws_.Start(tasks);
    // Cancellation is how the companion ends on a stop, so it is not reported as a failure.
    if (e && !e.Matches(lib::Cancelled())) errors->TryPush(e);
  });
  ready_task_ = std::jthread([this, tasks] {
    // When the stop comes before the companion listens, the wait ends and ready_ stays unset.
    if (ws_.Ready().Wait(tasks)) ready_.Set();
  });

  std::optional<lib::Error> failed = errors->Pop(stop);
  if (failed) return *failed;
  return Shutdown();
}

lib::Error Server::Shutdown() {
  transport::HttpServer* http = nullptr;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is read under the lock; the graceful wait below runs without holding mu_.
    http = http_.get();
  }
  if (!http) return {};
  return http->Shutdown(kShutdownGrace);
}

}  // namespace localserver
