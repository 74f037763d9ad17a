// The HTTPS front of the local platform: it terminates TLS 1.3 with the local CA's
// leaf certificate on the loopback address, refuses requests addressed to any other
// host name than the local domain, and forwards "/zxi" (WebSocket upgrades tunnelled
// both ways) to the companion WebSocket server and everything else to the platform
// server. A backend that cannot be reached is answered 502.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "transport/ready.h"

namespace localserver {

struct ProxyConfig {
  std::string cert_file;  // the leaf certificate, PEM
  std::string key_file;   // its private key, PEM
  // The host name requests must be addressed to; empty accepts every name (and the
  // URL then names 127.0.0.1).
  std::string domain;
  int https_port = 0;        // 0 picks a free port (tests)
  std::string http_backend;  // "http://127.0.0.1:8083"
  std::string ws_backend;    // "http://127.0.0.1:8087"
};

// Time limits of the proxy.
inline constexpr std::chrono::seconds kProxyReadTimeout{30};
inline constexpr std::chrono::seconds kProxyWriteTimeout{30};
inline constexpr std::chrono::seconds kProxyIdleTimeout{120};
inline constexpr std::chrono::seconds kProxyShutdownGrace{5};
inline constexpr std::chrono::seconds kBackendConnectTimeout{5};
inline constexpr std::chrono::seconds kBackendKeepAlive{30};
inline constexpr std::chrono::seconds kBackendIdleTimeout{90};
inline constexpr std::size_t kBackendMaxIdle = 100;
// Longest request body the proxy passes on (the platform server itself reads at most
// 10 MiB of one); a longer one is answered 413.
inline constexpr std::size_t kProxyBodyLimit = 32u << 20;

class TLSProxy {
 public:
  explicit TLSProxy(ProxyConfig config);
  ~TLSProxy();
  TLSProxy(const TLSProxy&) = delete;
  TLSProxy& operator=(const TLSProxy&) = delete;

  // Parses both backends ("parse HTTP backend URL: %w", "parse WS backend URL: %w"),
  // loads the certificate and key ("load TLS cert: %w"), binds 127.0.0.1 at the port,
  // logs "HTTPS proxy listening on <url>" once bound, and serves until `stop` fires
  // (then the result of Shutdown) or serving fails. Blocks; started once.
  lib::Error Start(std::stop_token stop);
  // Closes idle backend connections, stops accepting and lets requests in progress
  // finish for up to 5 seconds; then closes every connection left (tunnels included).
  // Nothing to do before Start.
  lib::Error Shutdown();
  // The URL under which the proxy is reached.
  std::string FormatURL() const;
  // Set once the port is bound; Port() is then the port bound.
  transport::Ready& Listening();
  int Port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- Pieces of the proxy that need no network ---------------------------------------

// "https://" and the host (the domain, else 127.0.0.1; an IPv6 literal in brackets),
// with ":" and the port unless it is 443.
std::string FormatProxyURL(std::string_view domain, int port);

// A backend address: "http://host[:port][/path][?query]".
struct BackendURL {
  std::string host;  // without brackets
  int port = 80;
  std::string path;       // may be empty
  std::string raw_query;  // after "?", may be empty
};
// Failures: `parse "<text>": <reason>`.
lib::Result<BackendURL> ParseBackendURL(std::string_view text);

// The request target sent to the backend: the backend's path joined with the
// request's by one slash, and the two queries joined by "&".
std::string ForwardTarget(const BackendURL& backend, std::string_view request_target);

// The path of a request target (origin or absolute form), without the query.
std::string_view TargetPath(std::string_view target);

// Whether a request whose Host header is `host_header` may pass: always with an empty
// domain, else when the host without its port equals the domain byte for byte.
bool HostPasses(std::string_view domain, std::string_view host_header);

// X-Forwarded-For after this hop: the earlier value, ", " and the client's address.
std::string AppendForwardedFor(std::string_view earlier, std::string_view client_ip);

// Whether a header field belongs to one connection only and is not forwarded
// (Connection, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade, and the
// fields the Connection header names).
bool IsHopByHop(std::string_view name, std::string_view connection_header);

// Whether a failed TLS handshake met a client that does not speak TLS at all, such as a
// browser sent to http:// on the proxy's port: `ssl_reason` is OpenSSL's reason code of
// the failure. Such a client is answered in clear text (PlainHTTPAnswer) before the
// close, so that it learns why instead of seeing the connection drop.
bool NotTLSAtAll(int ssl_reason);

// The whole clear-text answer to such a client: 400 with a short explanation.
std::string_view PlainHTTPAnswer();

}  // namespace localserver
