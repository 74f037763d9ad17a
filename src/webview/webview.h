// The dashboard page server: one embedded page with the stream's address and the
// vendor filled in, the page's static files, and a WebSocket relay at "/ws" through
// which the starter pushes messages to every open page.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "transport/listener.h"
#include "transport/payload.h"
#include "transport/queue.h"
#include "transport/ready.h"

namespace webview {

// The relay's default port, used in the page's stream address when the request's Host
// has none.
inline constexpr int kDefaultPort = 8790;

class Server {
 public:
  static constexpr std::size_t kClientQueue = 256;

  // `stream_url` is the WebSocket the page connects to; empty means this server's own
  // relay. With a listener, the server serves on it and ignores host and port.
  Server(std::string host, int port, std::string stream_url, std::string vendor,
         std::optional<transport::Listener> listener = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until `stop` fires (then stops gracefully within 5 seconds, closing the
  // relay connections) or serving fails. "webview listen: %w" when the port cannot
  // be opened. Blocks: run it on a thread of its own.
  lib::Error Start(std::stop_token stop);
  // Queues the message for every open relay connection without waiting; a page whose
  // 256 slots are full silently loses it.
  void Broadcast(const transport::Payload& message);
  // Broadcasts everything taken from the queue until `stop` fires or the queue is
  // closed and empty.
  void BroadcastFromChannel(std::stop_token stop, transport::Queue<transport::Payload>& queue);
  int GetClientCount() const;
  // Set once the server listens.
  transport::Ready& Ready();
  // The address served ("127.0.0.1:8790"), once listening.
  std::string Address() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The page for a request: the template with every "__WS_URL__" replaced by the stream
// address and every "__VENDOR__" by the vendor's title, both escaped for HTML.
std::string RenderPage(std::string_view page, std::string_view stream_url, std::string_view vendor);
// The stream address the page gets: `stream_url` when set, otherwise the relay under
// the request's Host ("ws://<host>/ws"; an empty Host is 127.0.0.1:8790, a Host
// without a port gets :8790).
std::string PageStreamURL(std::string_view stream_url, std::string_view host_header);
// "whoop" and "WHOOP" give "Whoop"; the first character in upper case, the rest lower.
std::string VendorTitle(std::string_view vendor);

}  // namespace webview
