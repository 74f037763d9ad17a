// A plain-socket HTTP/1.1 GET to the app's loopback server. The prompt hook runs before
// every prompt: one request on a loopback socket must not map libcurl and the two dozen
// libraries behind it, so the client's GETs take this road.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "httpc/httpc.h"
#include "lib/error.h"

namespace vaela {

// GET url ("http://127.0.0.1:<port>/path?query" or "http://localhost:<port>/...") with
// the headers given and "Connection: close". The whole exchange ends within limit
// (zero: no limit but stop); the body is kept up to max_body bytes (Response::truncated
// then says it was cut). An answer that is not HTTP/1.x, a header block over 64 KiB, a
// broken chunked body, two Content-Length values that differ, a Transfer-Encoding other
// than "chunked" alone or a host that is not loopback fail.
lib::Result<httpc::Response> LoopbackGet(const std::string& url, const httpc::HeaderList& headers,
                                         std::chrono::milliseconds limit, std::size_t max_body, std::stop_token stop);

// Text the app wrote, as it may reach a terminal, a JSON answer or an agent's context:
// C0 controls (line feeds and tabs kept with keep_lines, a carriage return then one
// line feed), DEL, the C1 controls U+0080..U+009F and the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) removed; a byte that is not
// UTF-8 becomes U+FFFD.
std::string AppText(std::string_view s, bool keep_lines);

}  // namespace vaela
