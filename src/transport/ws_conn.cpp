// WebSocket connections after the handshake: a reader that answers control frames and
// otherwise ignores what the client sends, and a writer that drains the connection's
// outlet.
//
// The writer sends every payload queued at the moment in one gather write, tried at once
// without waiting (the socket is non-blocking), which is how nearly every write ends.
// Only a write the socket cannot take in full waits, and only that one arms the
// connection's write deadline: a client that stopped reading is closed once one write to
// it has waited that long, as before, without a timer per message.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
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

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kText = 0x1;
constexpr unsigned char kClose = 0x8;
constexpr unsigned char kPing = 0x9;
constexpr unsigned char kPong = 0xa;
constexpr unsigned kProtocolError = 1002;
constexpr unsigned kTooBig = 1009;

// A server frame's header (never masked): its length in `out`.
std::size_t FrameHead(unsigned char opcode, std::uint64_t len, unsigned char* out) {
  out[0] = static_cast<unsigned char>(kFin | opcode);
  if (len < 126) {
    out[1] = static_cast<unsigned char>(len);
    return 2;
  }
  if (len <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(len >> 8);
    out[3] = static_cast<unsigned char>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(len >> (56 - 8 * i));
  return 10;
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
    dead_ = true;
    CloseConn();
    co_return;
  }
  core_->SetUpgraded(id_, nullptr);

  // The handshake answer goes out at once or not at all (see ws_accept.cpp); after it,
  // the connection has no time limit but the writer's own deadline (no pings, no idle
  // limit).
  beast::get_lowest_layer(ws_).expires_never();
  auto ec = Accept(req);
  if (ec) {
    if (route_->on_upgrade_error) route_->on_upgrade_error(lib::Err(fmt::format("websocket: {}", ec.message())));
    CloseConn();
    co_return;
  }
  // The writer tries every write at once and waits only for what the socket refused.
  Socket().non_blocking(true, ec);
  if (ec) {
    CloseConn();
    co_return;
  }

  outlet_ = std::make_shared<Outlet>(route_->queue_capacity, remote_);
  outlet_->SetWaker([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->Pump();
    });
  });
  core_->SetUpgraded(id_, outlet_);
  if (route_->on_open) route_->on_open(outlet_);
  Pump();

  std::array<char, 4096> buf;
  for (;;) {
    auto [rec, n] = co_await Socket().async_read_some(asio::buffer(buf), kTuple);
    if (rec) break;
    in_.append(buf.data(), n);
    if (HandleFrames() == Read::kEnd) break;
  }
  if (route_->on_close) route_->on_close(outlet_);
  outlet_->Close();
  // The writer still sends what was queued before the close (and a close frame).
  if (!writer_done_) {
    done_.expires_at(asio::steady_timer::time_point::max());
    co_await done_.async_wait(kTuple);
  }
}

WsSession::Read WsSession::HandleFrames() {
  for (;;) {
    if (in_.size() < 2) return Read::kMore;
    const auto b0 = static_cast<unsigned char>(in_[0]);
    const auto b1 = static_cast<unsigned char>(in_[1]);
    const bool fin = (b0 & kFin) != 0;
    const unsigned char opcode = b0 & 0x0f;
    // No extension was agreed, so reserved bits are a fault; clients must mask.
    if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return Fail(kProtocolError);
    const unsigned len7 = b1 & 0x7f;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t head = 2 + ext + 4;
    if (in_.size() < head) return Read::kMore;
    std::uint64_t len = len7;
    if (ext != 0) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
    }
    const bool control = (opcode & 0x8) != 0;
    if (control) {
      if (!fin || len > 125 || (opcode != kClose && opcode != kPing && opcode != kPong)) return Fail(kProtocolError);
    } else {
      if (opcode > 2 || (opcode == 0) != in_message_) return Fail(kProtocolError);
      // Checked on the header, so that a long message is never buffered.
      if (len > route_->read_limit - std::min(route_->read_limit, message_bytes_)) return Fail(kTooBig);
    }
    if (in_.size() - head < len) return Read::kMore;
    const std::size_t n = static_cast<std::size_t>(len);
    if (control) {
      std::string body = in_.substr(head, n);
      const char* mask = in_.data() + 2 + ext;
      for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>(body[i] ^ mask[i % 4]);
      in_.erase(0, head + n);
      if (opcode == kPing) {
        QueueControl(kPong, body);
      } else if (opcode == kClose) {
        if (n == 1) return Fail(kProtocolError);
        // The answer carries the client's code, as a close handshake does.
        QueueControl(kClose, std::string_view(body).substr(0, std::min<std::size_t>(n, 2)));
        closing_ = true;
        Pump();
        return Read::kEnd;
      }
      Pump();
      continue;
    }
    in_.erase(0, head + n);
    message_bytes_ += n;
    in_message_ = !fin;
    if (fin) message_bytes_ = 0;
  }
}

WsSession::Read WsSession::Fail(unsigned code) {
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  QueueControl(kClose, std::string_view(body, 2));
  closing_ = true;
  Pump();
  return Read::kEnd;
}

void WsSession::QueueControl(unsigned char opcode, std::string_view body) {
  if (closing_) return;  // nothing goes after a close frame
  unsigned char head[10];
  std::size_t h = FrameHead(opcode, body.size(), head);
  control_.append(reinterpret_cast<const char*>(head), h);
  control_.append(body);
}

void WsSession::Pump() {
  if (writing_ || writer_done_) return;
  for (;;) {
    if (dead_) return Finish();
    batch_.clear();
    bufs_.clear();
    Outlet::Take t = Outlet::Take::kWait;
    if (!closing_ && outlet_) t = outlet_->TakeUpTo(batch_, kBatch);
    if (control_.empty() && batch_.empty()) {
      if (closing_ || t == Outlet::Take::kClosed) return Finish();
      return;  // the outlet's waker calls again
    }
    control_out_.clear();
    control_out_.swap(control_);
    if (!control_out_.empty()) bufs_.push_back(asio::buffer(control_out_));
    heads_.resize(batch_.size());
    std::size_t total = control_out_.size();
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const std::size_t h = FrameHead(kText, batch_[i].size(), heads_[i].data());
      bufs_.push_back(asio::buffer(heads_[i].data(), h));
      bufs_.push_back(asio::buffer(batch_[i].data(), batch_[i].size()));
      total += h + batch_[i].size();
    }

    std::array<iovec, 2 * kBatch + 1> iov;
    for (std::size_t i = 0; i < bufs_.size(); ++i) {
      iov[i].iov_base = const_cast<void*>(bufs_[i].data());
      iov[i].iov_len = bufs_[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = bufs_.size();
    ssize_t n;
    do {
      n = ::sendmsg(Socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      CloseConn();
      return Finish();
    }
    std::size_t written = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (written == total) continue;

    // The socket is full: the rest waits, under the deadline. A write that cannot
    // finish in time means a client that stopped reading; closing the connection also
    // ends the write (a message cut off cannot be completed later).
    auto first = bufs_.begin();
    while (written >= first->size()) {
      written -= first->size();
      ++first;
    }
    *first += written;
    bufs_.erase(bufs_.begin(), first);
    writing_ = true;
    auto self = shared_from_this();
    deadline_.expires_after(route_->write_timeout);
    deadline_.async_wait([self](const beast::error_code& ec) {
      if (!ec) self->CloseConn();
    });
    asio::async_write(Socket(), bufs_, [self](const beast::error_code& ec, std::size_t) {
      self->writing_ = false;
      self->deadline_.cancel();
      if (ec) {
        self->CloseConn();
        return self->Finish();
      }
      self->Pump();
    });
    return;
  }
}

void WsSession::Finish() {
  if (writer_done_) return;
  writer_done_ = true;
  batch_.clear();
  CloseConn();
  done_.cancel();
}

void StartWebSocket(HttpServer::Core* core, beast::tcp_stream stream, BeastRequest req,
                    std::shared_ptr<const WebSocketRoute> route, std::string remote) {
  auto session = std::make_shared<WsSession>(core, std::move(stream), std::move(route), std::move(remote));
  asio::co_spawn(session->Executor(), session->Run(session, std::move(req)), LogException);
}

}  // namespace transport::detail
