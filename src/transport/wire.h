// HTTP messages turned into the bytes that go on the wire, for the network code of
// this package and of the TLS proxy. Writing a message through the network library's
// asynchronous message writer instantiates its serializer once per stream, body and
// completion type, which made each server file take minutes to compile; serializing
// here once and sending plain buffers gives the same bytes for a fraction of that.
//
// Include this only from the few .cpp files that already use the network library.
#pragma once

#include <string>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace transport::wire {

namespace http = boost::beast::http;

// The whole message: start line, fields, the blank line and the body, framed as the
// message's own fields say (Content-Length, chunked, or neither).
std::string Serialize(const http::response<http::string_body>& message);
std::string Serialize(const http::response<http::empty_body>& message);
std::string Serialize(const http::request<http::string_body>& message);

// Only the start line, the fields and the blank line: for an answer whose body
// follows later (an event stream, a tunnel after 101 Switching Protocols).
std::string SerializeHeader(const http::response<http::empty_body>& message);

// The framing of one chunk of a chunked body of `size` bytes: the line before the
// data ("1a\r\n") and the line end after it.
std::string ChunkPrefix(std::size_t size);
inline constexpr std::string_view kChunkSuffix = "\r\n";

}  // namespace transport::wire
