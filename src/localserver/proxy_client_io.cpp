// The TLS proxy's operations on the client's connection (see proxy_io.h).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "localserver/proxy_io.h"

namespace localserver::proxyio {

namespace {
// With as_tuple a failed operation hands back its error code as the first element instead of
// throwing out of co_await, so callers have to check that code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<beast::error_code> Handshake(ClientStream& stream) {
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  co_return ec;
}

// Bytes that arrive past the header stay in buf, so the next read on this connection needs the
// same buffer.
asio::awaitable<IoResult> ReadHeader(ClientStream& stream, beast::flat_buffer& buf, RequestParser& parser) {
  co_return co_await http::async_read_header(stream, buf, parser, kTuple);
}

asio::awaitable<IoResult> ReadMessage(ClientStream& stream, beast::flat_buffer& buf, RequestParser& parser) {
  co_return co_await http::async_read(stream, buf, parser, kTuple);
}

asio::awaitable<IoResult> ReadSome(ClientStream& stream, asio::mutable_buffer into) {
  co_return co_await stream.async_read_some(into, kTuple);
}

// Completes once all of bytes is written or an error occurs; the memory behind it must stay valid
// until then.
asio::awaitable<IoResult> WriteAll(ClientStream& stream, asio::const_buffer bytes) {
  co_return co_await asio::async_write(stream, bytes, kTuple);
}

}  // namespace localserver::proxyio
