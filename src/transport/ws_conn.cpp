// WebSocket connections: the handshake answer, a reader that ignores what the client
// sends, and a writer that drains the connection's outlet with a deadline per write.
#include <chrono>
#include <exception>

#include <boost/asio/detached.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "lib/log.h"
#include "transport/net_internal.h"

namespace transport::detail {

namespace websocket = boost::beast::websocket;

namespace {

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

  // The handshake answer must go out within 10 seconds; after it, the connection has
  // no time limit but the writer's own deadline (no pings, no idle limit).
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.read_message_max(route_->read_limit);
  auto [ec] = co_await ws_.async_accept(req, kTuple);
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

}  // namespace

void StartWebSocket(HttpServer::Core* core, beast::tcp_stream stream, BeastRequest req,
                    std::shared_ptr<const WebSocketRoute> route, std::string remote) {
  auto session = std::make_shared<WsSession>(core, std::move(stream), std::move(route), std::move(remote));
  asio::co_spawn(session->Executor(), session->Run(session, std::move(req)), LogException);
}

}  // namespace transport::detail
