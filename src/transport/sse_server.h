// The Server-Sent Events outlet of the mock stream: every payload goes to every client
// of "/zxi/sse" as one "data:" event.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "lib/error.h"
#include "transport/payload.h"
#include "transport/queue.h"
#include "transport/ready.h"

namespace transport {

class SSEServer {
 public:
  static constexpr std::size_t kClientQueue = 100;

  SSEServer(std::string host, int port);
  ~SSEServer();
  SSEServer(const SSEServer&) = delete;
  SSEServer& operator=(const SSEServer&) = delete;

  // Opens the port and serves until `stop` fires (then Shutdown) or serving fails
  // ("SSE server failed: %w"). The listen failure is returned at once ("SSE server
  // failed to listen on %s: %w"). Blocks: run it on a thread of its own.
  lib::Error Start(std::stop_token stop);
  // Hands the payload to every client without waiting; a client whose 100 slots are
  // full silently loses it. Always succeeds.
  lib::Error Broadcast(const Payload& payload);
  lib::Error BroadcastFromChannel(std::stop_token stop, Queue<Payload>& queue);
  int GetClientCount() const;
  // Ends every event stream and closes the server at once.
  lib::Error Shutdown();
  transport::Ready& Ready();
  // "http://host:port/zxi/sse".
  std::string GetAddress() const;
  int Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport
