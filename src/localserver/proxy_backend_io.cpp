// The TLS proxy's operations on its connections to the local server (see proxy_io.h).
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "localserver/proxy.h"
#include "localserver/proxy_io.h"

namespace localserver::proxyio {

namespace {

// Opens connections to a backend and reads and writes on them for the proxy's coroutines. Dial
// resolves, connects and turns on keep-alive; the other functions wrap one network operation each
// and return its error as a value, not an exception. Deadlines are the caller's task, set on the
// stream beforehand.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

// The first probe goes out after 30 idle seconds and further ones every 30. Failures are ignored,
// as the connection works without probes.
void SetKeepAlive(tcp::socket& s) {
  beast::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(kBackendKeepAlive.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

// Returns null with ec set on failure; on success ec is left untouched. The five seconds start
// after the name lookup and cover the connecting, and the caller must set a new deadline before
// using the stream.
asio::awaitable<std::unique_ptr<BackendStream>> Dial(const std::string& host, int port, beast::error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) {
    ec = rec;
    co_return nullptr;
  }
  auto s = std::make_unique<BackendStream>(ex);
  s->expires_after(kBackendConnectTimeout);
  auto [cec, ep] = co_await s->async_connect(results, kTuple);
  if (cec) {
    ec = cec;
    co_return nullptr;
  }
  SetKeepAlive(s->socket());
  co_return s;
}

// Bytes that arrived after the header stay in buf, from where a tunnel picks them up.
asio::awaitable<IoResult> ReadHeader(BackendStream& stream, beast::flat_buffer& buf, ResponseParser& parser) {
  co_return co_await http::async_read_header(stream, buf, parser, kTuple);
}

asio::awaitable<IoResult> ReadMessage(BackendStream& stream, beast::flat_buffer& buf, ResponseParser& parser) {
  co_return co_await http::async_read(stream, buf, parser, kTuple);
}

asio::awaitable<IoResult> ReadSome(BackendStream& stream, asio::mutable_buffer into) {
  co_return co_await stream.async_read_some(into, kTuple);
}

// Completes when all bytes are written or an error occurs; the memory behind them must stay valid
// until then.
asio::awaitable<IoResult> WriteAll(BackendStream& stream, asio::const_buffer bytes) {
  co_return co_await asio::async_write(stream, bytes, kTuple);
}

}  // namespace localserver::proxyio
