// Private to this package: one WebSocket connection of the HTTP server (ws_conn.cpp and
// ws_accept.cpp). Include it only from those files.
#pragma once

#include <memory>
#include <string>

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
        wake_(ws_.get_executor()),
        deadline_(ws_.get_executor()) {}

  ~WsSession() {
    if (outlet_) outlet_->SetWaker(nullptr);
    if (id_ != 0) core_->Untrack(id_);
  }

  // Each coroutine takes a reference to its own session, so that the session lives as
  // long as the coroutine (they start later than they are made).
  asio::awaitable<void> Run(std::shared_ptr<WsSession> keep, BeastRequest req);
  auto Executor() { return ws_.get_executor(); }

 private:
  // Writes the handshake answer (ws_accept.cpp).
  beast::error_code Accept(const BeastRequest& req);
  asio::awaitable<void> Writer(std::shared_ptr<WsSession> keep);
  void CloseConn() {
    if (conn_closed_) return;
    conn_closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (ec && route_->on_close_error) route_->on_close_error(lib::Err(ec.message()));
  }
  void ForceClose() {
    dead_ = true;
    CloseConn();
    wake_.cancel();
    deadline_.cancel();
  }

  HttpServer::Core* core_;
  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<const WebSocketRoute> route_;
  std::string remote_;
  asio::steady_timer wake_;
  asio::steady_timer deadline_;
  std::shared_ptr<Outlet> outlet_;
  std::uint64_t id_ = 0;
  bool dead_ = false;
  bool conn_closed_ = false;
};

}  // namespace transport::detail
