/*
 * Compares serialized messages and chunk prefixes with the exact text expected on the wire,
 * covering framing by length, by chunks and by neither.
 */
#include "transport/wire.h"

#include <gtest/gtest.h>

namespace transport::wire {
namespace {

TEST(Wire, MessagesAreFramedAsTheirFieldsSay) {
  http::response<http::string_body> ok{http::status::ok, 11};
  ok.set(http::field::content_type, "text/plain");
  ok.body() = "hello";
  ok.prepare_payload();
  EXPECT_EQ(Serialize(ok), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");

  // Without prepare_payload no Content-Length is added, and the custom reason replaces the
  // standard one. HTTP/1.0 closes by default, so keep_alive(false) adds no Connection field.
  http::response<http::string_body> custom{http::status::not_found, 10};
  custom.reason("Nowhere");
  custom.keep_alive(false);
  EXPECT_EQ(Serialize(custom), "HTTP/1.0 404 Nowhere\r\n\r\n");

  http::response<http::empty_body> gw{http::status::bad_gateway, 11};
  gw.content_length(0);
  EXPECT_EQ(Serialize(gw), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");

  http::request<http::string_body> req{http::verb::post, "/v1/x?a=1", 11};
  req.set(http::field::host, "127.0.0.1:9");
  req.body() = R"({"k":1})";
  req.prepare_payload();
  EXPECT_EQ(Serialize(req), "POST /v1/x?a=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Length: 7\r\n\r\n{\"k\":1}");
}

TEST(Wire, HeaderOnlyLeavesAChunkedBodyOpen) {
  // The header alone must not carry the closing "0" chunk, or a client would take the stream as
  // finished before its first event.
  http::response<http::empty_body> stream{http::status::ok, 11};
  stream.set(http::field::content_type, "text/event-stream");
  stream.chunked(true);
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(SerializeHeader(stream), header);
  // The whole message of an empty chunked body ends it with the last chunk.
  EXPECT_EQ(Serialize(stream), header + "0\r\n\r\n");
}

TEST(Wire, ChunkPrefixIsLowerCaseHexAndALineEnd) {
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "0\r\n"}, {1, "1\r\n"}, {26, "1a\r\n"}, {4096, "1000\r\n"}, {SIZE_MAX, "ffffffffffffffff\r\n"}};
  // Zero must still give one digit, 26 shows lower case, and SIZE_MAX fills all sixteen digits of
  // a 64-bit size.
  for (const auto& [size, want] : cases) EXPECT_EQ(ChunkPrefix(size), want) << size;
}

}  // namespace
}  // namespace transport::wire
