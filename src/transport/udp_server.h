// The UDP outlet of the mock stream: every payload goes, as one datagram, to every
// address that has registered by sending the server a datagram.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "lib/error.h"
#include "transport/payload.h"
#include "transport/queue.h"
#include "transport/ready.h"

namespace transport {

class UDPServer {
 public:
  static constexpr std::size_t kMaxClients = 1024;
  static constexpr std::size_t kReadBuffer = 1024;

  UDPServer(std::string host, int port);
  ~UDPServer();
  UDPServer(const UDPServer&) = delete;
  UDPServer& operator=(const UDPServer&) = delete;

  // Binds the socket ("failed to resolve address: %w", "failed to listen: %w"), reads
  // registrations until `stop` fires, then closes the socket and returns the result of
  // closing it. Blocks: run it on a thread of its own.
  //
  // Datagrams, compared exactly: "subscribe" registers the sender, "unsubscribe"
  // removes it, anything else registers a sender not yet known. At most 1024 senders
  // are kept; further new ones are ignored.
  lib::Error Start(std::stop_token stop);
  // Sends the payload to every registered address, on the calling thread; an address
  // that a send fails for is removed. Always succeeds.
  lib::Error Broadcast(const Payload& payload);
  lib::Error BroadcastFromChannel(std::stop_token stop, Queue<Payload>& queue);
  int GetClientCount() const;
  transport::Ready& Ready();
  // "udp://host:port".
  std::string GetAddress() const;
  int Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport
