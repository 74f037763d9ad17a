/*
 * Serves event streams over HTTP and fans payloads out to the connected clients. Start opens the
 * port, signals readiness and blocks, while a second thread waits for the HTTP server to end and
 * reports back through serving_done and cv. The stream route puts an outlet into the client set
 * when a stream opens and takes it out when it closes; Broadcast only queues into those outlets.
 * Shutdown empties the set before it closes the HTTP server.
 */
#include "transport/sse_server.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/log.h"
#include "transport/http.h"
#include "transport/origin.h"
#include "transport/outlet_set.h"

namespace transport {

// host and port are written only by the constructor, so they are read without mu; clients and
// ready do their own locking.
struct SSEServer::Impl {
  std::string host;
  int port;
  OutletSet clients;
  transport::Ready ready;
  mutable std::mutex mu;  // guards what follows
  std::condition_variable_any cv;
  std::unique_ptr<HttpServer> http;
  bool started = false;
  bool serving_done = false;
  lib::Error serving_error;

  int BoundPort() const {
    std::lock_guard lock(mu);
    // Port 0 asks the system to choose, so the real number comes from the HTTP server once there
    // is one; until then this returns 0. A fixed port is returned as configured.
    return http && port == 0 ? http->Port() : port;
  }
};

SSEServer::SSEServer(std::string host, int port) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
}

SSEServer::~SSEServer() {
  impl_->clients.CloseAll();
  std::unique_ptr<HttpServer> http;
  {
    std::lock_guard lock(impl_->mu);
    http = std::move(impl_->http);
  }
  // Closed outside the lock, because the banner handler takes the same mutex through BoundPort.
  if (http) http->Close();
}

lib::Error SSEServer::Start(std::stop_token stop) {
  Impl& s = *impl_;
  const std::string addr = JoinHostPort(s.host, s.port);
  {
    std::lock_guard lock(s.mu);
    if (s.started) return lib::Err("SSE server already started");
    // Never reset: a second Start is refused even when the first one failed to listen.
    s.started = true;
  }
  auto route = std::make_shared<StreamRoute>();
  route->queue_capacity = kClientQueue;
  // Prefix and suffix frame a payload as one event: {} goes out as "data: {}" followed by a blank
  // line.
  route->prefix = "data: ";
  route->suffix = "\n\n";
  route->on_open = [&s](const std::shared_ptr<Outlet>& o) {
    int n = s.clients.Add(o);
    lib::Logf("SSE client connected (total: {})", n);
  };
  route->on_close = [&s](const std::shared_ptr<Outlet>& o) {
    int n = 0;
    // After CloseAll the outlet is no longer in the set, so Remove returns false and a shutdown
    // logs no disconnect lines.
    if (s.clients.Remove(o, &n)) lib::Logf("SSE client disconnected (total: {})", n);
  };

  auto mux = std::make_shared<Mux>();
  mux->Handle("/zxi/sse", [route](ResponseWriter& w, const Request& r) {
    if (!OriginAllowed(r)) {
      WriteError(w, "origin not allowed", 403);
      return;
    }
    Headers& h = w.Header();
    h.Set("Content-Type", "text/event-stream");
    h.Set("Cache-Control", "no-cache");
    h.Set("Connection", "keep-alive");
    // A request with no Origin, or with "null", that passed the check above gets the stream
    // without the CORS header.
    if (std::string_view origin = r.Header("Origin"); !origin.empty() && origin != "null") {
      h.Set("Access-Control-Allow-Origin", origin);
    }
    if (!w.StartStream(route)) {
      w.Header().Del("Access-Control-Allow-Origin");
      WriteError(w, "SSE not supported", 500);
    }
  });
  mux->Handle("/", [&s](ResponseWriter& w, const Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    std::string text = fmt::format("Tessarin SSE Server\n\nEndpoint: http://{}:{}/zxi/sse\n", s.host, s.BoundPort());
    if (lib::Error e = w.Write(text)) lib::Logf("SSE handleRoot write failed: {}", e.Message());
  });

  auto ln = Listener::Open(s.host, s.port);
  if (!ln) {
    lib::Error cause = ln.error();
    return lib::Wrap(fmt::format("SSE server failed to listen on {}: {}", addr, cause.Message()), cause);
  }
  HttpServer* http = nullptr;
  {
    std::lock_guard lock(s.mu);
    s.http = std::make_unique<HttpServer>(AsHandler(mux), ServerOptions{});
    http = s.http.get();
  }
  if (lib::Error e = http->Start(std::move(*ln))) {
    return lib::Wrap(fmt::format("SSE server failed to listen on {}: {}", addr, e.Message()), e);
  }
  // Set only after the HTTP server is stored and started, so whoever waits on it can read the real
  // port.
  s.ready.Set();
  std::thread serving([&s, http] {
    lib::Error e = http->Wait();
    if (e) lib::Logf("SSE server error: {}", e.Message());
    std::lock_guard lock(s.mu);
    s.serving_error = e;
    s.serving_done = true;
    s.cv.notify_all();
  });
  bool done;
  {
    std::unique_lock lock(s.mu);
    // The wait returns the predicate's value even when the stop fires, so a server that has
    // already ended counts as done and its own result is reported.
    done = s.cv.wait(lock, stop, [&] { return s.serving_done; });
  }
  if (!done) {
    // Shutdown locks mu itself, so it runs after the lock above is released. Closing the HTTP
    // server ends the Wait in the serving thread, which the join depends on.
    lib::Error result = Shutdown();
    serving.join();
    return result;
  }
  serving.join();
  std::lock_guard lock(s.mu);
  if (s.serving_error) return lib::Wrap("SSE server failed: " + s.serving_error.Message(), s.serving_error);
  return {};
}

lib::Error SSEServer::Broadcast(const Payload& payload) {
  if (impl_->clients.Count() == 0) return {};
  impl_->clients.Broadcast(payload, [](const Outlet&) {});
  return {};
}

lib::Error SSEServer::BroadcastFromChannel(std::stop_token stop, Queue<Payload>& queue) {
  for (;;) {
    std::optional<Payload> p = queue.Pop(stop);
    // Stop is tested before the item: a payload popped as the stop fires is dropped and Cancelled
    // returned. No item without a stop means the queue was closed, which is a normal end.
    if (stop.stop_requested()) return Cancelled();
    if (!p) return {};
    if (lib::Error e = Broadcast(*p)) lib::Logf("Broadcast error: {}", e.Message());
  }
}

int SSEServer::GetClientCount() const { return impl_->clients.Count(); }

lib::Error SSEServer::Shutdown() {
  impl_->clients.CloseAll();
  HttpServer* http = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    http = impl_->http.get();
  }
  if (http) http->Close();
  return {};
}

transport::Ready& SSEServer::Ready() { return impl_->ready; }

std::string SSEServer::GetAddress() const {
  return fmt::format("http://{}/zxi/sse", JoinHostPort(impl_->host, impl_->BoundPort()));
}

int SSEServer::Port() const { return impl_->BoundPort(); }

}  // namespace transport
