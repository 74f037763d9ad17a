// Private to the TLS proxy: the network operations it awaits, each a plain function
// defined in proxy_client_io.cpp (the TLS side) or proxy_backend_io.cpp (the plain
// side toward the local server). Every composed operation of the network library is
// instantiated once, in one of those two files, instead of all of them in the file
// that holds the proxy's logic, which kept that file compiling for minutes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace localserver::proxyio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using ClientStream = beast::ssl_stream<beast::tcp_stream>;
using BackendStream = beast::tcp_stream;
using IoResult = std::tuple<beast::error_code, std::size_t>;
using RequestParser = http::request_parser<http::string_body>;
using ResponseParser = http::response_parser<http::string_body>;

// The client's side, over TLS.
asio::awaitable<beast::error_code> Handshake(ClientStream& stream);
asio::awaitable<IoResult> ReadHeader(ClientStream& stream, beast::flat_buffer& buf, RequestParser& parser);
asio::awaitable<IoResult> ReadMessage(ClientStream& stream, beast::flat_buffer& buf, RequestParser& parser);
asio::awaitable<IoResult> ReadSome(ClientStream& stream, asio::mutable_buffer into);
asio::awaitable<IoResult> WriteAll(ClientStream& stream, asio::const_buffer bytes);

// The local server's side, plain TCP.
asio::awaitable<std::unique_ptr<BackendStream>> Dial(const std::string& host, int port, beast::error_code& ec);
asio::awaitable<IoResult> ReadHeader(BackendStream& stream, beast::flat_buffer& buf, ResponseParser& parser);
asio::awaitable<IoResult> ReadMessage(BackendStream& stream, beast::flat_buffer& buf, ResponseParser& parser);
asio::awaitable<IoResult> ReadSome(BackendStream& stream, asio::mutable_buffer into);
asio::awaitable<IoResult> WriteAll(BackendStream& stream, asio::const_buffer bytes);

}  // namespace localserver::proxyio
