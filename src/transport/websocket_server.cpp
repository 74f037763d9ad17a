/*
 * Serves payloads to WebSocket clients at /zxi, a plain status page at / and extra handlers
 * mounted by the owner, all through one HTTP server. Handlers are mounted first; Start then builds
 * the routes, opens the port, signals readiness and blocks until its stop token fires, after which
 * it shuts down. Connections enter and leave a shared set of outlets as they open and close, and
 * Broadcast sends to that set from the caller's thread. One mutex guards the HTTP server pointer,
 * the extra handlers and the started flag.
 */
#include "transport/websocket_server.h"

#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/log.h"
#include "transport/origin.h"
#include "transport/outlet_set.h"

namespace transport {

struct WebSocketServer::Impl {
  std::string host;
  int port;
  OutletSet clients;
  transport::Ready ready;
  mutable std::mutex mu;  // guards what follows
  std::unique_ptr<HttpServer> http;
  std::vector<std::pair<std::string, Handler>> extra;
  bool started = false;

  // Locks mu, so it must not be called with mu held. With port 0 it gives 0 until Start has
  // created the HTTP server, then the port that server reports.
  int BoundPort() const {
    std::lock_guard lock(mu);
    return http && port == 0 ? http->Port() : port;
  }
};

WebSocketServer::WebSocketServer(std::string host, int port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
}

WebSocketServer::~WebSocketServer() {
  impl_->clients.CloseAll();
  std::unique_ptr<HttpServer> http;
  {
    std::lock_guard lock(impl_->mu);
    // Taken out under the lock but closed outside it, because a status page request still running
    // needs mu in BoundPort.
    http = std::move(impl_->http);
  }
  if (http) http->Close();
}

// Mounting a pattern again replaces its handler. Once Start has been called this fails for good,
// even if that Start failed, since started is never reset.
lib::Error WebSocketServer::Handle(std::string pattern, Handler handler) {
  if (pattern == "/zxi" || pattern == "/") return lib::Err(fmt::format("the pattern {} is the server's own", pattern));
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return lib::Err("handlers must be mounted before the server starts");
  for (auto& [p, h] : impl_->extra) {
    if (p == pattern) {
      h = std::move(handler);
      return {};
    }
  }
  impl_->extra.emplace_back(std::move(pattern), std::move(handler));
  return {};
}

namespace {

// Extra handlers serve only requests of pages on this machine (or of no page), and
// only under a Host that another site cannot take over by pointing its name here.
Handler Guarded(Handler next) {
  // Both checks come before the wrapped handler, so a refused request gets its 403 and never
  // reaches it.
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (!OriginAllowed(r)) {
      WriteError(w, "origin not allowed", 403);
      return;
    }
    if (!HostAllowed(r)) {
      WriteError(w, "host not allowed", 403);
      return;
    }
    next(w, r);
  };
}

}  // namespace

lib::Error WebSocketServer::Start(std::stop_token stop) {
  Impl& s = *impl_;
  const std::string addr = JoinHostPort(s.host, s.port);
  auto mux = std::make_shared<Mux>();
  {
    // The flag is set and the handlers are copied under one lock, so a concurrent Handle either
    // gets its handler into the mux or is told that it is too late.
    std::lock_guard lock(s.mu);
    if (s.started) return lib::Err("WebSocket server already started");
    s.started = true;
    for (auto& [p, h] : s.extra) mux->Handle(p, Guarded(h));
  }
  auto route = std::make_shared<WebSocketRoute>();
  route->check_origin = [](const Request& r) { return OriginAllowed(r); };
  route->queue_capacity = kClientQueue;
  route->write_timeout = kWriteTimeout;
  route->on_upgrade_error = [](const lib::Error& e) { lib::Logf("Failed to upgrade connection: {}", e.Message()); };
  route->on_close_error = [](const lib::Error& e) { lib::Logf("websocket conn close failed: {}", e.Message()); };
  // The callbacks keep a reference to Impl, so it must outlive the connections.
  route->on_open = [&s](const std::shared_ptr<Outlet>& o) {
    // Add gives the new total itself; a separate Count could already include another client.
    int n = s.clients.Add(o);
    lib::Logf("Client connected from {} (total: {})", o->RemoteAddr(), n);
  };
  route->on_close = [&s](const std::shared_ptr<Outlet>& o) {
    int n = 0;
    s.clients.Remove(o, &n);
    lib::Logf("Client disconnected (total: {})", n);
  };
  mux->Handle("/zxi", WebSocketHandler(route));
  mux->Handle("/", [&s](ResponseWriter& w, const Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    std::string text = fmt::format("Tessarin Mock Data Server\n\nWebSocket endpoint: ws://{}:{}/zxi\nConnected clients: {}\n",
                                   s.host, s.BoundPort(), s.clients.Count());
    if (lib::Error e = w.Write(text)) lib::Logf("handleRoot write failed: {}", e.Message());
  });

  // The port is opened before the HTTP server is created, so after a failure here http stays null
  // and Shutdown has nothing to stop.
  auto ln = Listener::Open(s.host, s.port);
  if (!ln) {
    lib::Error cause = ln.error();
    return lib::Wrap(fmt::format("WebSocket server failed to listen on {}: {}", addr, cause.Message()), cause);
  }
  HttpServer* http = nullptr;
  {
    std::lock_guard lock(s.mu);
    s.http = std::make_unique<HttpServer>(AsHandler(mux), ServerOptions{});
    // A plain pointer for use without the lock. Only the destructor takes the server out of Impl,
    // so the object must not be destroyed while Start runs.
    http = s.http.get();
  }
  if (lib::Error e = http->Start(std::move(*ln))) {
    return lib::Wrap(fmt::format("WebSocket server failed to listen on {}: {}", addr, e.Message()), e);
  }
  // The line comes before readiness, so that whoever waits for the server sees it first.
  lib::Logf("WebSocket server listening on ws://{}:{}/zxi", s.host, s.BoundPort());
  s.ready.Set();
  // Waiting for the server blocks, so it has its own thread while this one waits for the stop.
  std::thread serving([http] {
    if (lib::Error e = http->Wait()) lib::Logf("WebSocket server error: {}", e.Message());
  });
  WaitForStop(stop);
  lib::Error result = Shutdown();
  // Joined after Shutdown, which is what ends the wait in that thread; its pointer must not
  // outlive this call.
  serving.join();
  return result;
}

lib::Error WebSocketServer::Broadcast(const Payload& payload) {
  if (impl_->clients.Count() == 0) return {};
  // The callback logs the drop for a client whose queue is full; the caller gets no error for it.
  impl_->clients.Broadcast(payload, [](const Outlet&) { lib::Logf("Buffer overflow for client! Dropping real-time packet."); });
  return {};
}

lib::Error WebSocketServer::BroadcastFromChannel(std::stop_token stop, Queue<Payload>& queue) {
  for (;;) {
    std::optional<Payload> p = queue.Pop(stop);
    // Checked before the payload, so one popped just as the stop fires is not sent. Empty without
    // a stop ends the loop without an error.
    if (stop.stop_requested()) return Cancelled();
    if (!p) return {};
    if (lib::Error e = Broadcast(*p)) lib::Logf("Broadcast error: {}", e.Message());
  }
}

int WebSocketServer::GetClientCount() const { return impl_->clients.Count(); }

// Closes the WebSocket clients first, then gives the HTTP server up to 5 seconds. Before the
// server exists it only closes clients and succeeds. The lock is released before the wait, so
// requests that need the port can finish.
lib::Error WebSocketServer::Shutdown() {
  impl_->clients.CloseAll();
  HttpServer* http = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    http = impl_->http.get();
  }
  if (!http) return {};
  return http->Shutdown(std::chrono::seconds(5));
}

transport::Ready& WebSocketServer::Ready() { return impl_->ready; }

std::string WebSocketServer::GetAddress() const {
  return fmt::format("ws://{}/zxi", JoinHostPort(impl_->host, impl_->BoundPort()));
}

int WebSocketServer::Port() const { return impl_->BoundPort(); }

}  // namespace transport
