// The loopback OTLP proxy: coding agents that can send only fixed headers (Codex CLI,
// Gemini CLI, Qwen Code) export OTLP/HTTP to it without credentials; it filters their
// logs (otlp_filter.h), adds the telemetry credential's access token and forwards each
// export to the Velmora API. Traces and other signals are acknowledged and dropped.
//
// Because it adds the person's token to whatever it forwards, it listens on a loopback
// address only, and refuses what a web page could send it: a request with an Origin, or
// with a Host that does not name the proxy's own loopback address (DNS rebinding).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "transport/http.h"
#include "transport/listener.h"
#include "velmoratelemetry/credential_cache.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoratelemetry {

inline constexpr std::string_view kDefaultProxyAddr = "127.0.0.1:4318";
inline constexpr int kDefaultProxyPort = 4318;
inline constexpr std::size_t kProxyBodyLimit = 8u << 20;
inline constexpr std::size_t kProxyAnswerLimit = 1u << 20;
inline constexpr int kProxyMaxInFlight = 16;
inline constexpr std::chrono::milliseconds kProxyUpstreamLimit{30'000};
inline constexpr std::chrono::milliseconds kProxyHeaderLimit{10'000};
inline constexpr std::chrono::milliseconds kProxyShutdownGrace{5'000};
// An access token is reused this long, and never closer to its expiry than the headers
// helper's rotation margin.
inline constexpr double kProxyTokenReuse = 55 * 60;
inline constexpr double kProxyTokenMargin = 600;

// Where an export of this path goes on the API base ("/v1/logs/" counts as "/v1/logs"),
// or "" for a path the proxy does not forward.
std::string_view UpstreamPath(std::string_view path);
// Whether host:port names a loopback address, the only kind the proxy listens on.
bool LoopbackListenAddress(std::string_view addr);
// The kind that the events name: the path without trailing "/" and leading "/v1/".
std::string RouteName(std::string_view path);

class Proxy {
 public:
  using EventFunc = std::function<void(const std::string& route, int status, std::size_t bytes)>;

  std::string cred_path;
  std::string addr;  // "" is kDefaultProxyAddr
  Client client;     // empty: httpc::Do
  EventFunc on_event;
  Clock now;  // empty: the system clock

  Proxy() = default;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::string Address() const { return addr.empty() ? std::string(kDefaultProxyAddr) : addr; }
  // "http://" and the listen address.
  std::string Endpoint() const { return "http://" + Address(); }

  // Opens the listener. A host that is not a loopback address is refused before any
  // socket is made; a failure to bind reads "cannot listen on <addr> (is a collector
  // already running there?): <reason>".
  lib::Result<transport::Listener> Listen();
  // Serves until stop fires, then lets exports in flight finish for up to 5 s.
  lib::Error Serve(std::stop_token stop, transport::Listener listener);
  // One request; public so that tests can drive it without a socket.
  void ServeHTTP(transport::ResponseWriter& w, const transport::Request& r);

 private:
  struct Token {
    std::string token;
    lib::Error error;
  };
  Token AccessToken(std::stop_token stop);
  void DropToken(const std::string& token);
  std::string TokenInCache();
  bool HostIsOurs(std::string_view host) const;
  void Event(const std::string& route, int status, std::size_t bytes) const;
  double Now() const;
  std::shared_ptr<CredentialCache> Credentials();

  std::mutex mu_;
  std::string cached_;
  double cached_until_ = 0;
  std::shared_ptr<CredentialCache> credentials_;
  int port_ = 0;  // the bound port, for the Host check
  std::atomic<int> in_flight_{0};
  std::stop_source upstream_stop_;
};

}  // namespace velmoratelemetry
