/*
 * Serves the dashboard over HTTP and pushes messages to the pages connected to its WebSocket
 * relay. Start wires three routes, hands a listener to the HTTP server and then blocks until
 * serving ends or the stop token fires. Relay connections enter and leave one shared outlet set
 * through the open and close callbacks, and Broadcast sends to whatever that set holds at the
 * time. The page is rendered anew for each request, since its stream address can depend on the
 * Host header. A mutex guards the server pointer and the start and finish flags, which several
 * threads touch.
 */
#include "webview/webview.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/text.h"
#include "transport/http.h"
#include "transport/origin.h"
#include "transport/outlet_set.h"
#include "webview/assets.h"

namespace webview {

using transport::Handler;
using transport::Request;
using transport::ResponseWriter;

// Works on decoded characters rather than bytes, so a first letter outside ASCII is raised too:
// "éCLAIR" gives "Éclair". An empty vendor gives an empty title.
std::string VendorTitle(std::string_view vendor) {
  std::u32string runes = lib::DecodeRunes(vendor);
  std::string out;
  for (std::size_t i = 0; i < runes.size(); ++i) {
    lib::AppendRune(out, i == 0 ? lib::ToUpperRune(runes[i]) : lib::ToLowerRune(runes[i]));
  }
  return out;
}

std::string PageStreamURL(std::string_view stream_url, std::string_view host_header) {
  if (!stream_url.empty()) return std::string(stream_url);
  std::string host(host_header);
  // An empty Host already gains its port here, so the colon test below leaves it alone;
  // "localhost" has no colon and becomes "localhost:8790".
  if (host.empty()) host = fmt::format("127.0.0.1:{}", kDefaultPort);
  if (host.find(':') == std::string::npos) host += fmt::format(":{}", kDefaultPort);
  return "ws://" + host + "/ws";
}

namespace {

// The values go into the page's text and attributes; a Host header or a vendor name
// must not be able to add markup or script to it.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of an entity just written is never escaped again. Bytes of
  // multi-byte UTF-8 characters match no case and are copied as they are.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Replaces in place, left to right. `from` must not be empty, because an empty string is found at
// every position and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Resuming after the inserted text keeps a value that itself contains `from` from being
    // expanded again without end.
    pos += to.size();
  }
}

}  // namespace

std::string RenderPage(std::string_view page, std::string_view stream_url, std::string_view vendor) {
  std::string out(page);
  ReplaceAll(out, "__WS_URL__", EscapeHTML(stream_url));
  ReplaceAll(out, "__VENDOR__", EscapeHTML(VendorTitle(vendor)));
  return out;
}

// The strings and the port are set by the constructor and only read afterwards. The listener is
// moved out by Start, which gets past its `started` check only once.
struct Server::Impl {
  std::string host;
  int port;
  std::string stream_url;
  std::string vendor;
  std::optional<transport::Listener> listener;
  transport::OutletSet clients;
  transport::Ready ready;
  mutable std::mutex mu;  // guards what follows
  std::condition_variable_any cv;
  std::unique_ptr<transport::HttpServer> http;
  bool started = false;
  bool serving_done = false;
  lib::Error serving_error;
};

Server::Server(std::string host, int port, std::string stream_url, std::string vendor,
               std::optional<transport::Listener> listener)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->stream_url = std::move(stream_url);
  impl_->vendor = std::move(vendor);
  impl_->listener = std::move(listener);
}

Server::~Server() {
  // Relay connections are closed before the HTTP server that carries them.
  impl_->clients.CloseAll();
  std::unique_ptr<transport::HttpServer> http;
  {
    // The server is taken out under the lock but closed outside it: the serving thread needs the
    // same mutex to record its result once Wait returns.
    std::lock_guard lock(impl_->mu);
    http = std::move(impl_->http);
  }
  if (http) http->Close();
}

namespace {

// A relay upgrade is accepted from pages on this machine and from the dashboard's own
// page, and only under a Host that names this machine as a loopback name or an IP
// literal: a page of another site whose name points here (DNS rebinding) would
// otherwise count as the dashboard's own page.
bool RelayAllowed(const Request& r) {
  if (!transport::HostAllowed(r)) return false;
  return transport::OriginAllowed(r) || transport::SameOriginAsHost(r);
}

}  // namespace

lib::Error Server::Start(std::stop_token stop) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // The flag is never cleared, so one Server serves at most once, and a Start that failed to
    // listen counts as well.
    if (s.started) return lib::Err("webview: server already started");
    s.started = true;
  }
  auto relay = std::make_shared<transport::WebSocketRoute>();
  relay->check_origin = RelayAllowed;
  relay->queue_capacity = kClientQueue;
  relay->write_timeout = std::chrono::seconds(5);
  relay->on_upgrade_error = [](const lib::Error& e) { lib::Logf("webview ws upgrade failed: {}", e.Message()); };
  relay->on_close_error = [](const lib::Error& e) { lib::Logf("webview ws close failed: {}", e.Message()); };
  // The callbacks hold a plain reference to the Impl, so it must outlive every relay connection.
  relay->on_open = [&s](const std::shared_ptr<transport::Outlet>& o) { s.clients.Add(o); };
  relay->on_close = [&s](const std::shared_ptr<transport::Outlet>& o) { s.clients.Remove(o); };

  auto mux = std::make_shared<transport::Mux>();
  mux->Handle("/ws", transport::WebSocketHandler(relay));
  mux->Handle("/static/", [](ResponseWriter& w, const Request& r) {
    std::string_view name = std::string_view(r.path).substr(std::string_view("/static/").size());
    // The name is only compared with the built-in table, never opened on disk, so "../webview.h"
    // simply finds nothing. A bare "/static/" leaves an empty name and gets the 404 too.
    auto file = name.empty() ? std::nullopt : FindFile("static/" + std::string(name));
    if (!file) {
      transport::NotFound(w, r);
      return;
    }
    w.Header().Set("Content-Type", ContentTypeFor(name));
    // Tells browsers to keep to the declared type instead of guessing one from the content.
    w.Header().Set("X-Content-Type-Options", "nosniff");
    (void)w.Write(*file);
  });
  // The page answers every path that the two routes above do not take, so "/some/where" gets it
  // with status 200.
  mux->Handle("/", [&s](ResponseWriter& w, const Request& r) {
    auto page = FindFile("static/index.html");
    if (!page) {
      transport::WriteError(w, "dashboard not found", 500);
      return;
    }
    std::string body = RenderPage(*page, PageStreamURL(s.stream_url, r.host), s.vendor);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    if (lib::Error e = w.Write(body)) lib::Logf("webview index write failed: {}", e.Message());
  });

  transport::Listener ln;
  // A listener that was passed in but is no longer open is passed over, and host and port are used
  // instead.
  if (s.listener && s.listener->IsOpen()) {
    ln = std::move(*s.listener);
  } else {
    auto opened = transport::Listener::Open(s.host, s.port);
    if (!opened) {
      lib::Error cause = opened.error();
      return lib::Wrap("webview listen: " + cause.Message(), cause);
    }
    ln = std::move(*opened);
  }
  // Read now because the listener is moved into the HTTP server before the address is logged.
  const std::string address = ln.Address();
  transport::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(15);
  opts.write_timeout = std::chrono::seconds(15);
  transport::HttpServer* http = nullptr;
  {
    // Address() may be reading this pointer on another thread. The raw copy stays valid because
    // only the destructor takes the server out of the Impl.
    std::lock_guard lock(s.mu);
    s.http = std::make_unique<transport::HttpServer>(transport::AsHandler(mux), opts);
    http = s.http.get();
  }
  if (lib::Error e = http->Start(std::move(ln))) return lib::Wrap("webview listen: " + e.Message(), e);
  lib::Logf("Webview UI listening on http://{}", address);
  if (!s.stream_url.empty()) lib::Logf("Webview is configured to consume stream from {}", s.stream_url);
  // Set only after the HTTP server has started; the error returns above leave it unset, so a
  // waiter needs a time limit of its own.
  s.ready.Set();

  // Wait blocks, so it gets its own thread, leaving this one free to watch for both the end of
  // serving and the stop request.
  std::thread serving([&s, http] {
    lib::Error e = http->Wait();
    std::lock_guard lock(s.mu);
    s.serving_error = e;
    s.serving_done = true;
    s.cv.notify_all();
  });
  bool done;
  {
    std::unique_lock lock(s.mu);
    // Yields the predicate's value: false means that stop fired while serving was still going on.
    // If serving has already finished, its own result is returned even when stop fired too.
    done = s.cv.wait(lock, stop, [&] { return s.serving_done; });
  }
  if (!done) {
    // The relay's pages are told first, so that nothing more is queued for them; the
    // graceful stop then closes their connections too.
    s.clients.CloseAll();
    lib::Error result = http->Shutdown(std::chrono::seconds(5));
    // The thread uses the Impl and the server, so both ways out join it before returning. The join
    // happens without the mutex, which the thread must take to finish.
    serving.join();
    return result;
  }
  serving.join();
  std::lock_guard lock(s.mu);
  return s.serving_error;
}

void Server::Broadcast(const transport::Payload& message) {
  impl_->clients.Broadcast(message, [](const transport::Outlet&) {});
}

// The stop token is checked before each message, so messages still queued when it fires are not
// sent. An empty result from Pop ends the loop.
void Server::BroadcastFromChannel(std::stop_token stop, transport::Queue<transport::Payload>& queue) {
  while (!stop.stop_requested()) {
    std::optional<transport::Payload> m = queue.Pop(stop);
    if (!m) return;
    Broadcast(*m);
  }
}

int Server::GetClientCount() const { return impl_->clients.Count(); }

transport::Ready& Server::Ready() { return impl_->ready; }

std::string Server::Address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->http ? impl_->http->Address() : std::string();
}

}  // namespace webview
