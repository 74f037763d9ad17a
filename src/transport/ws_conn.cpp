// WebSocket connections: the handshake answer, a reader that ignores what the client
// sends, and a writer that drains the connection's outlet with a deadline per write.
#include <chrono>
#include <exception>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "lib/log.h"
#include "transport/ws_session.h"

namespace transport::detail {

namespace {

void LogException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    lib::Logf("websocket: connection failed: {}", x.what());
  } catch (...) {
    lib::Logf("websocket: connection failed");
  }
}

}  // namespace

asio::awaitable<void> WsSession::Run(std::shared_ptr<WsSession> keep, BeastRequest req) {
  std::weak_ptr<WsSession> weak = keep;
  auto ex = ws_.get_executor();
  id_ = core_->Track([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->ForceClose();
    });
  });
  if (id_ == 0) {
    ForceClose();
    co_return;
  }
  core_->SetUpgraded(id_, nullptr);

  // The handshake answer goes out at once or not at all (see ws_accept.cpp); after it,
  // the connection has no time limit but the writer's own deadline (no pings, no idle
  // limit).
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.read_message_max(route_->read_limit);
  auto ec = Accept(req);
  if (ec) {
    if (route_->on_upgrade_error) route_->on_upgrade_error(lib::Err(fmt::format("websocket: {}", ec.message())));
    CloseConn();
    co_return;
  }
  ws_.text(true);

  outlet_ = std::make_shared<Outlet>(route_->queue_capacity, remote_);
  outlet_->SetWaker([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->wake_.cancel();
    });
  });
  core_->SetUpgraded(id_, outlet_);
  if (route_->on_open) route_->on_open(outlet_);
  asio::co_spawn(ex, Writer(keep), LogException);

  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws_.async_read(buffer, kTuple);
    (void)n;
    if (rec) break;
    buffer.consume(buffer.size());
  }
  if (route_->on_close) route_->on_close(outlet_);
  outlet_->Close();
}

asio::awaitable<void> WsSession::Writer(std::shared_ptr<WsSession> keep) {
  std::shared_ptr<WsSession> self = keep;
  const auto limit = route_->write_timeout;
  for (;;) {
    if (dead_) break;
    Payload p;
    Outlet::Take t = outlet_->Next(p);
    if (t == Outlet::Take::kClosed) break;
    if (t == Outlet::Take::kWait) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    // A write that cannot finish in time means a client that stopped reading: close
    // the connection, which also ends the write (a WebSocket whose write was cut off
    // cannot be used again).
    deadline_.expires_after(limit);
    deadline_.async_wait([self](const beast::error_code& ec) {
      if (!ec) self->CloseConn();
    });
    auto [ec, n] = co_await ws_.async_write(asio::buffer(p.data(), p.size()), kTuple);
    (void)n;
    deadline_.cancel();
    if (ec) break;
  }
  CloseConn();
}

void StartWebSocket(HttpServer::Core* core, beast::tcp_stream stream, BeastRequest req,
                    std::shared_ptr<const WebSocketRoute> route, std::string remote) {
  auto session = std::make_shared<WsSession>(core, std::move(stream), std::move(route), std::move(remote));
  asio::co_spawn(session->Executor(), session->Run(session, std::move(req)), LogException);
}

}  // namespace transport::detail
