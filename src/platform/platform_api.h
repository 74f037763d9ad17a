// The platform resource API as the organisation, project and API-key commands reach it:
// the coded errors of a call, the normalised shape of its answers, the escaping of
// identifiers in paths and the refusal of header values that would break a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>

#include "lib/coded.h"
#include "lib/deadline.h"
#include "lib/error.h"
#include "lib/json.h"

namespace platform {

// Answers of the resource API are read whole, up to this many bytes: generous for any
// listing, and a bound on what a broken or hostile server can make us hold.
inline constexpr std::size_t kMaxAnswer = 64u << 20;

// The coded error of an answer with a status of 400 or more; the platform's own error
// body (code, message, trace id) is kept as the upstream record when it reads.
lib::APIError HTTPError(int status, std::string_view body);
// The request never got an answer (no connection, the time limit).
lib::APIError NetworkError(const lib::Error& err);
// No usable access token: KQ-AUTH-001 when nobody is signed in, KQ-CFG-HTTPS for a
// refresh refused for plain http, any other failure wrapped as "auth: <failure> (run
// tessarin login)" with the failure's text scrubbed and cut; no error for no error.
lib::Error AuthError(const lib::Error& err);
// The platform's error body as read, or nothing.
std::optional<lib::Upstream> parseUpstream(int status, std::string_view body);

// The answer reduced to one stable shape: for list commands {"items", "next_cursor",
// "pagination"}, for every other command the payload itself. Numbers keep the text they
// were written in. nullopt when the body does not begin with a JSON value.
std::optional<lib::json::Value> normalizeResponse(std::string_view body, bool list);
// "pageSize" -> "page_size", "HTTPStatus" -> "http_status", "total-count" -> "total_count".
std::string snakeCase(std::string_view s);

// The identifier escaped as one path segment: "/", "?" and the like never leave it.
std::string pathSegment(std::string_view s);

// A usage error naming where the value came from when it holds a control character
// (a line break would end the header early and start another).
lib::Error checkHeaderValue(std::string_view value, std::string_view source);

// The shared whole-operation time limit, by the name these commands use.
using Deadline = lib::Deadline;

}  // namespace platform
