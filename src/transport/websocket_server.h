// The WebSocket stream server: every payload handed to it goes to every connected
// client at "/zxi" as one text message. Other paths get a short plain-text banner, and
// the starter can mount extra HTTP handlers on the same port (behind the origin rule).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "lib/error.h"
#include "transport/http.h"
#include "transport/payload.h"
#include "transport/queue.h"
#include "transport/ready.h"

namespace transport {

class WebSocketServer {
 public:
  // Per-client queue and write time limit.
  static constexpr std::size_t kClientQueue = 256;
  static constexpr std::chrono::seconds kWriteTimeout{5};

  WebSocketServer(std::string host, int port);
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  // Mounts an extra handler; a later call with the same pattern replaces it. Before
  // Start only, and not for "/zxi" or "/". The handler runs only for requests that pass
  // the origin rule (others get 403 "origin not allowed") and whose Host names this
  // machine as a loopback name or an IP literal (others get 403 "host not allowed").
  lib::Error Handle(std::string pattern, Handler handler);

  // Opens the port, serves until `stop` fires, then shuts down. Returns the listen
  // failure at once ("WebSocket server failed to listen on %s: %w"), otherwise the
  // result of Shutdown. Blocks: run it on a thread of its own.
  lib::Error Start(std::stop_token stop);

  // Queues the payload for every connected client, never waiting; a client whose queue
  // is full loses it (logged). Always succeeds.
  lib::Error Broadcast(const Payload& payload);
  // Broadcasts everything taken from the queue until `stop` fires (Cancelled()) or the
  // queue is closed and empty (no error).
  lib::Error BroadcastFromChannel(std::stop_token stop, Queue<Payload>& queue);

  int GetClientCount() const;
  // Disconnects every client and stops the HTTP side, letting ordinary requests
  // finish for up to 5 seconds.
  lib::Error Shutdown();
  transport::Ready& Ready();
  // "ws://host:port/zxi" (with the port actually bound when 0 was asked for).
  std::string GetAddress() const;
  // The port bound, once started; the configured one before.
  int Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport
