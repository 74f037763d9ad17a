// The framing rules every request is held to before its body is read (RFC 9112,
// sections 3.2, 6.1 and 6.3). A server behind a browser or a proxy must read each
// request's length exactly as they do: a body read as the next request, or a request
// read as part of a body, is how requests are smuggled past whatever checks them.
#include "transport/http.h"

#include "lib/text.h"

namespace transport {

int FramingRefusal(int version, const Headers& headers) {
  const auto hosts = headers.Values("Host");
  if (hosts.size() > 1 || (version >= 11 && hosts.empty())) return 400;
  const auto encodings = headers.Values("Transfer-Encoding");
  if (encodings.empty()) return 0;
  // An HTTP/1.0 peer knows no transfer codings, and a length given twice is given in
  // two ways the hops between may not read alike.
  if (version < 11 || headers.Has("Content-Length")) return 400;
  int chunked = 0;
  for (std::string_view field : encodings) {
    while (!field.empty()) {
      const std::size_t comma = field.find(',');
      const std::string_view coding = lib::TrimSpace(field.substr(0, comma));
      field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
      if (coding.empty()) continue;
      // Only chunked, and only once, is understood: identity, gzip and the rest would
      // leave the body's length unknown to this server.
      if (!lib::EqualFold(coding, "chunked")) return 501;
      ++chunked;
    }
  }
  return chunked == 1 ? 0 : 501;
}

}  // namespace transport
