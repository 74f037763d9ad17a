// The WebSocket handshake answer of one connection (see ws_session.h).
//
// The answer is written with the library's blocking accept on a socket switched to
// non-blocking mode for the call: the request has already been read, the answer is a
// few hundred bytes on a connection that has sent nothing yet, so it goes out at once,
// and a socket that could not take it fails the handshake instead of blocking the
// thread. The asynchronous accept would do the same work, but it is by far the most
// expensive of the network library's operations to compile.
#include "transport/ws_session.h"

namespace transport::detail {

beast::error_code WsSession::Accept(const BeastRequest& req) {
  auto& socket = beast::get_lowest_layer(ws_).socket();
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return ec;
  ws_.accept(req, ec);
  beast::error_code ignored;
  socket.non_blocking(false, ignored);
  return ec;
}

}  // namespace transport::detail
