/*
 * Produces wire bytes by running the HTTP serializer to its end in memory and collecting every
 * buffer it offers. All overloads share one loop, which can stop after the header.
 */
#include "transport/wire.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

namespace transport::wire {

namespace {

namespace beast = boost::beast;

template <bool isRequest, class Body>
std::string Run(const http::message<isRequest, Body>& message, bool header_only) {
  http::serializer<isRequest, Body> sr{message};
  sr.split(header_only);
  std::string out;
  beast::error_code ec;
  auto done = [&] { return header_only ? sr.is_header_done() : sr.is_done(); };
  while (!ec && !done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // Without this the serializer would offer the same bytes again and the loop would not end.
      sr.consume(n);
    });
  }
  return out;
}

}  // namespace

std::string Serialize(const http::response<http::string_body>& message) { return Run(message, false); }
std::string Serialize(const http::response<http::empty_body>& message) { return Run(message, false); }
std::string Serialize(const http::request<http::string_body>& message) { return Run(message, false); }
std::string SerializeHeader(const http::response<http::empty_body>& message) { return Run(message, true); }

std::string ChunkPrefix(std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two hex digits per byte of the size, plus the line end, filled from the back.
  char buf[2 * sizeof(std::size_t) + 2];
  char* end = buf + sizeof buf;
  char* p = end;
  *--p = '\n';
  *--p = '\r';
  // Runs at least once so that 0 gives "0"; 26 yields 'a', then '1'.
  do {
    *--p = kDigits[size & 0xf];
    size >>= 4;
  } while (size != 0);
  return std::string(p, end);
}

}  // namespace transport::wire
