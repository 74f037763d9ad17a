// The local platform server: one HTTP server with the fixed route table of the
// consent and ingest endpoints, a companion WebSocket server (four ports above) that
// relays every accepted ZXI batch to its clients, and the payload store behind both.
#pragma once

#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/error.h"
#include "local/local.h"
#include "telemetry/telemetry.h"
#include "transport/http.h"
#include "transport/ready.h"
#include "transport/websocket_server.h"

namespace localserver {

struct Config {
  std::string host;        // address of both servers
  int port = 0;            // the HTTP server; the companion listens on port + 4
  std::string api_key;     // what the consent endpoints accept
  std::string hmac_secret; // checks ingest signatures and signs consent tokens
  std::string profiles_dir;  // holds "profiles.json"
  std::string ingest_dir;    // where accepted payloads are written
  std::string version;       // reported by "/status"
};

// The request time limits of the HTTP server.
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kShutdownGrace{5};

class Server final : public local::Broadcaster {
 public:
  // Builds the store, the validator, the token issuer, the consent handler (which
  // reads the profiles now) and the ingest handler. Binds nothing. An empty HMAC
  // secret is refused: it would let anyone sign ingest requests.
  static lib::Result<std::unique_ptr<Server>> New(Config config);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Optional request statistics for the live traffic view; set before Start.
  telemetry::LocalTraffic* Traffic = nullptr;

  // Binds the HTTP port ("local server failed to listen on %s: %w"), then serves the
  // HTTP server and the companion WebSocket server until `stop` fires (the result of
  // Shutdown) or either fails (that failure, at once; the other goes on until
  // Shutdown, `stop` or the destructor). A server is started once. Blocks.
  lib::Error Start(std::stop_token stop);
  // Set once the HTTP port is bound and the companion server listens.
  transport::Ready& Ready() { return ready_; }
  // Stops the HTTP server gracefully within 5 seconds; nothing to do before Start.
  lib::Error Shutdown();

  // "http://host:port" and "ws://host:port+4/zxi".
  std::string GetAddress() const;
  std::string GetWSAddress() const;
  local::Stats GetStats() const { return store_->GetStats(); }
  // Hands the bytes to every companion client without waiting; always succeeds.
  lib::Error Broadcast(std::string_view bytes) override;
  // The companion server's connected clients.
  int GetClientCount() const { return ws_.GetClientCount(); }

  // The route table behind its middlewares (request log, traffic observation).
  transport::Handler Handler();

  const Config& config() const { return config_; }
  const std::shared_ptr<local::Store>& store() const { return store_; }

 private:
  Server(Config config, local::HMACValidator hmac, local::MockJWT jwt);

  void HandleStatus(transport::ResponseWriter& w, const transport::Request& r) const;

  Config config_;
  std::shared_ptr<local::Store> store_;
  std::unique_ptr<local::ConsentHandler> consent_;
  std::unique_ptr<local::IngestHandler> ingest_;
  transport::WebSocketServer ws_;
  std::chrono::steady_clock::time_point start_;
  transport::Ready ready_;

  std::mutex mu_;  // guards what follows
  std::unique_ptr<transport::HttpServer> http_;
  bool started_ = false;
  std::stop_source tasks_stop_;  // ends the companion server and the readiness wait
  // Forwards the stop given to Start to tasks_stop_, for as long as the server lives.
  std::optional<std::stop_callback<std::function<void()>>> forward_stop_;
  std::jthread http_task_, ws_task_, ready_task_;
};

lib::Result<std::unique_ptr<Server>> NewServer(Config config);

// Bridges between the network's request and answer and those of the local handlers.
local::Request ToLocalRequest(const transport::Request& r);
void WriteLocalResponse(transport::ResponseWriter& w, const local::Response& resp);

}  // namespace localserver
