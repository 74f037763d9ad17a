// The loopback OTLP proxy: routes, the safety checks on what a local peer sends, the
// token cache and the forward to the Velmora API.
#include "velmoratelemetry/otlp_proxy.h"

#include <charconv>
#include <condition_variable>
#include <thread>

#include "httpc/httpc.h"
#include "lib/text.h"
#include "velmoratelemetry/otlp_filter.h"

namespace velmoratelemetry {

namespace {

struct HostPort {
  std::string host;  // without brackets
  int port = -1;
};

// "127.0.0.1:4318", "[::1]:4318", "localhost:4318"; port -1 when there is none or it
// is not a number from 0 to 65535.
HostPort SplitHostPort(std::string_view text) {
  HostPort hp;
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return hp;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) return hp;
  hp.host = std::string(host);
  hp.port = p;
  return hp;
}

// The whole body of a forwarded export arrives here; the answer goes back as it came.
struct Forwarded {
  int status = 0;
  std::string body;
};

}  // namespace

std::string_view UpstreamPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path == "/v1/metrics") return "/v1/otlp/v1/genai/metrics";
  if (path == "/v1/logs") return "/v1/otlp/v1/genai/logs";
  return {};
}

bool LoopbackListenAddress(std::string_view addr) {
  HostPort hp = SplitHostPort(addr);
  return hp.port >= 0 && httpc::IsLoopbackHost(hp.host);
}

std::string RouteName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.size() >= 4 && path.starts_with("/v1/")) path.remove_prefix(4);
  return std::string(path);
}

double Proxy::Now() const { return now ? now() : SystemSeconds(); }

void Proxy::Event(const std::string& route, int status, std::size_t bytes) const {
  if (on_event) on_event(route, status, bytes);
}

lib::Result<transport::Listener> Proxy::Listen() {
  std::string a = Address();
  HostPort hp = SplitHostPort(a);
  if (hp.port < 0) return lib::Fail(lib::Err("cannot listen on " + a + ": the address must be host:port"));
  // The proxy adds the person's token to whatever it forwards: reachable from other
  // machines it would be a relay that signs their data.
  if (!httpc::IsLoopbackHost(hp.host)) {
    return lib::Fail(lib::Err("cannot listen on " + a + ": " + (hp.host.empty() ? "every interface" : hp.host) +
                              " is not a loopback address, and the proxy adds your token to what it forwards"));
  }
  auto l = transport::Listener::Open(hp.host, hp.port);
  if (!l) return lib::Fail(lib::WrapWith("cannot listen on " + a + " (is a collector already running there?)", l.error()));
  port_ = l->Port();
  return l;
}

bool Proxy::HostIsOurs(std::string_view host) const {
  if (host.empty()) return false;
  if (lib::AsciiLower(host) == lib::AsciiLower(Address())) return true;
  HostPort hp = SplitHostPort(host);
  if (hp.port < 0 || hp.port != port_) return false;
  std::string h = lib::AsciiLower(hp.host);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

Proxy::Token Proxy::AccessToken(std::stop_token stop) {
  double at = Now();
  {
    std::lock_guard lock(mu_);
    if (!cached_.empty() && at < cached_until_) return {cached_, {}};
  }
  Helper h;
  h.cred_path = cred_path;
  h.client = client;
  h.now = now;
  auto got = h.Token(stop);
  if (!got) return {"", got.error()};
  if (got->empty()) return {"", lib::Err("no telemetry credential (run tessarin velmora telemetry on)")};
  // Cached no longer than the token itself holds: the helper rotates one that has ten
  // minutes or less left, so a cached token must be asked for again before that.
  double until = at + kProxyTokenReuse;
  if (auto c = LoadCredential(cred_path)) {
    const lib::json::Map& m = c->Members();
    auto tok = m.find("access_token");
    auto exp = m.find("access_expires_at_epoch");
    if (tok != m.end() && tok->second.is_string() && tok->second.get<std::string>() == *got && exp != m.end() &&
        lib::json::IsNumber(exp->second)) {
      double e = 0;
      lib::json::Map one{{"e", exp->second}};
      if (!lib::json::Read(lib::json::FromMap(one), "e", e)) until = std::min(until, e - kProxyTokenMargin);
    }
  }
  std::lock_guard lock(mu_);
  if (until > at) {
    cached_ = *got;
    cached_until_ = until;
  }
  return {*got, {}};
}

std::shared_ptr<CredentialCache> Proxy::Credentials() {
  std::lock_guard lock(mu_);
  if (!credentials_ || credentials_->Path() != cred_path) credentials_ = std::make_shared<CredentialCache>(cred_path);
  return credentials_;
}

std::string Proxy::TokenInCache() {
  std::lock_guard lock(mu_);
  return cached_;
}

void Proxy::DropToken(const std::string& token) {
  std::lock_guard lock(mu_);
  if (cached_ == token) {
    cached_.clear();
    cached_until_ = 0;
  }
}

void Proxy::ServeHTTP(transport::ResponseWriter& w, const transport::Request& r) {
  std::string route = RouteName(r.path);
  // A page in a browser can post here, and the proxy would sign what it sent: browsers
  // always send an Origin on a cross-site POST, and a rebound name as the Host.
  if (r.headers.Has("Origin") || !HostIsOurs(r.host)) {
    Event(route, 403, 0);
    transport::WriteError(w, "", 403);
    return;
  }
  if (r.method != "POST") {
    transport::WriteError(w, "", 405);
    return;
  }
  std::string_view upstream = UpstreamPath(r.path);
  if (upstream.empty()) {
    Event(route, 200, 0);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{}");
    return;
  }
  // A body cut at the limit is never forwarded or filtered as if it were whole.
  if (r.body_truncated) {
    Event(route, 413, 0);
    transport::WriteError(w, "", 413);
    return;
  }
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { n.fetch_sub(1); }
  };
  if (in_flight_.fetch_add(1) >= kProxyMaxInFlight) {
    in_flight_.fetch_sub(1);
    Event(route, 503, 0);
    transport::WriteError(w, "", 503);
    return;
  }
  Slot slot{in_flight_};

  std::string request_type(r.Header("Content-Type"));
  std::string content_type = request_type;
  std::string content_encoding(r.Header("Content-Encoding"));
  std::string filtered;
  const std::string* body = &r.body;
  if (route == "logs") {
    auto f = FilterLogs(r.body, content_type, content_encoding);
    if (!f) {
      Event("logs", 200, 0);
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write("{}");
      return;
    }
    filtered = std::move(f->body);
    body = &filtered;
    content_type = std::move(f->content_type);
    content_encoding.clear();
  } else {
    // Metrics are forwarded as they came, so they must at least be an OTLP encoding.
    std::string type = lib::AsciiLower(content_type);
    if (type.find("protobuf") == std::string::npos && type.find("json") == std::string::npos) {
      Event(route, 415, 0);
      transport::WriteError(w, "", 415);
      return;
    }
  }

  // Without a credential (telemetry was turned off) nothing goes out, not even with a
  // token still in the cache.
  auto cred = Credentials()->Load();
  if (!cred) {
    DropToken(TokenInCache());
    Event(route, 503, body->size());
    transport::WriteError(w, "", 503);
    return;
  }
  std::stop_token stop = upstream_stop_.get_token();
  Token token = AccessToken(stop);
  if (token.token.empty()) {
    Event(route, 503, body->size());
    transport::WriteError(w, "", 503);
    return;
  }
  const lib::Result<std::string>& base = (*cred)->base;
  if (!base) {
    Event(route, 502, body->size());
    transport::WriteError(w, "", 502);
    return;
  }
  httpc::Request up;
  up.method = "POST";
  up.url = *base + std::string(upstream);
  // The filtered export is handed over, not copied (a large one is megabytes); metrics go
  // as they came, from the request that the server still owns.
  const std::size_t sent = body->size();
  up.body = body == &filtered ? std::move(filtered) : r.body;
  up.timeout = kProxyUpstreamLimit;
  up.stop = stop;
  up.max_body = kProxyAnswerLimit;
  up.truncate_body = true;
  // Agents export every few seconds: one TLS connection to the service, not one each.
  up.share_connections = true;
  if (!content_type.empty()) up.headers.emplace_back("Content-Type", content_type);
  if (!content_encoding.empty()) up.headers.emplace_back("Content-Encoding", content_encoding);
  up.headers.emplace_back("Authorization", "Bearer " + token.token);
  auto resp = client ? client(up) : httpc::Do(up);
  if (!resp) {
    Event(route, 502, sent);
    transport::WriteError(w, "", 502);
    return;
  }
  // A token the service no longer takes is not offered again from the cache.
  if (resp->status == 401) DropToken(token.token);
  Event(route, resp->status, sent);
  w.Header().Set("Content-Type", request_type.find("x-protobuf") != std::string::npos ? "application/x-protobuf"
                                                                                       : "application/json");
  w.WriteHeader(resp->status);
  (void)w.Write(resp->body);
}

lib::Error Proxy::Serve(std::stop_token stop, transport::Listener listener) {
  if (!port_) port_ = listener.Port();
  transport::ServerOptions opts;
  opts.header_timeout = kProxyHeaderLimit;
  opts.max_body_bytes = kProxyBodyLimit;
  // Each export holds its connection's thread while it is forwarded, and answers from
  // there: handing every export to a handler thread and back woke two threads more per
  // export, which cost more CPU than forwarding a small one. A few more loops than may be
  // in flight keep answering the rest (503) meanwhile, on connections of their own.
  opts.blocking_loops = kProxyMaxInFlight + 4;
  transport::HttpServer http([this](transport::ResponseWriter& w, const transport::Request& r) { ServeHTTP(w, r); },
                             opts);
  if (lib::Error e = http.Start(std::move(listener))) return e;

  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  lib::Error served;
  std::thread waiter([&] {
    lib::Error e = http.Wait();
    std::lock_guard lock(mu);
    served = e;
    ended = true;
    cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(mu);
    finished = cv.wait(lock, stop, [&] { return ended; });
  }
  lib::Error result = served;
  if (!finished) {
    // Exports in flight get the grace period; an upstream call still running then is
    // cancelled, so that its handler lets the server's threads stop.
    std::jthread canceller([this](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any c;
      std::unique_lock lock(m);
      c.wait_for(lock, done, kProxyShutdownGrace - std::chrono::milliseconds(500), [] { return false; });
      upstream_stop_.request_stop();
    });
    (void)http.Shutdown(kProxyShutdownGrace - std::chrono::milliseconds(250));
    canceller.request_stop();
    result = {};
  }
  waiter.join();
  return result;
}

}  // namespace velmoratelemetry
