// Private to this package: one WebSocket connection of the HTTP server (ws_conn.cpp and
// ws_accept.cpp). Include it only from those files.
//
// The library answers the handshake; after it the connection frames its own messages.
// The stream endpoints only ever send unfragmented text messages and ignore what clients
// send, so framing is a few lines, and owning it lets the writer send every queued
// message in one system call and skip the library's per-write timer and hand-offs.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/websocket/stream.hpp>

#include "transport/net_internal.h"

namespace transport::detail {

namespace websocket = boost::beast::websocket;

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(HttpServer::Core* core, beast::tcp_stream stream, std::shared_ptr<const WebSocketRoute> route,
            std::string remote)
      : core_(core),
        ws_(std::move(stream)),
        route_(std::move(route)),
        remote_(std::move(remote)),
        deadline_(ws_.get_executor()),
        done_(ws_.get_executor()) {}

  ~WsSession() {
    if (outlet_) outlet_->SetWaker(nullptr);
    if (id_ != 0) core_->Untrack(id_);
  }

  // The coroutine takes a reference to its own session, so that the session lives as
  // long as the coroutine (it starts later than it is made).
  asio::awaitable<void> Run(std::shared_ptr<WsSession> keep, BeastRequest req);
  auto Executor() { return ws_.get_executor(); }

 private:
  // Writes the handshake answer (ws_accept.cpp).
  beast::error_code Accept(const BeastRequest& req);
  tcp::socket& Socket() { return beast::get_lowest_layer(ws_).socket(); }

  // Everything below runs on the connection's strand.
  enum class Read { kMore, kEnd };
  // Handles the complete frames at the front of in_ and drops them.
  Read HandleFrames();
  // Ends reading with a close frame carrying `code` (a protocol fault or a message
  // above the read limit).
  Read Fail(unsigned code);
  // Queues a control frame ahead of the next data frames.
  void QueueControl(unsigned char opcode, std::string_view body);
  // Writes what is queued: control frames, then up to kBatch payloads of the outlet,
  // in one gather write; returns once the outlet is empty (its waker calls Pump again)
  // or a write could not finish at once (its completion calls Pump again).
  void Pump();
  // The writer is done: closes the connection and lets Run return.
  void Finish();
  void CloseConn() {
    if (conn_closed_) return;
    conn_closed_ = true;
    beast::error_code ec;
    Socket().close(ec);
    if (ec && route_->on_close_error) route_->on_close_error(lib::Err(ec.message()));
  }
  void ForceClose() {
    dead_ = true;
    CloseConn();
    deadline_.cancel();
    Pump();
  }

  static constexpr std::size_t kBatch = 64;

  HttpServer::Core* core_;
  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<const WebSocketRoute> route_;
  std::string remote_;
  // Armed only while a write waits for the socket: the client stopped reading.
  asio::steady_timer deadline_;
  // Run waits on it until the writer is done.
  asio::steady_timer done_;
  std::shared_ptr<Outlet> outlet_;
  std::uint64_t id_ = 0;
  bool dead_ = false;
  bool conn_closed_ = false;

  // Reader
  std::string in_;
  std::size_t message_bytes_ = 0;  // of the data message being received
  bool in_message_ = false;        // a fragmented message has begun

  // Writer
  std::string control_;        // control frames to send next
  std::string control_out_;    // those being written now
  std::vector<Payload> batch_;  // the payloads being written now
  std::vector<std::array<unsigned char, 10>> heads_;
  std::vector<asio::const_buffer> bufs_;
  bool writing_ = false;   // a write is waiting for the socket
  bool closing_ = false;   // a close frame is queued: no data frames after it
  bool writer_done_ = false;
};

}  // namespace transport::detail
