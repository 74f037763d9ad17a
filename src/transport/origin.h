// Which browser requests the local servers accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport/http.h"

namespace transport {

// The variable that, set to exactly "1", lets every origin through.
inline constexpr std::string_view kAllowAllOriginsVariable = "TESSARIN_ALLOW_ALL_ORIGINS";

// Whether a request that a browser may have sent is accepted: requests without an
// Origin (programs, command-line tools) or with the Origin "null" (local files,
// sandboxed pages) pass, and so do pages whose host is exactly "localhost" or a
// loopback address; pages of other sites, and Origins that are not URLs, are refused.
// The variable above is read on every call.
bool OriginAllowed(const Request& r);
// The same rule on an Origin value.
bool OriginValueAllowed(std::string_view origin);

// Whether the Host of a request names this machine in a way that no other site can
// borrow: a loopback name ("localhost" in any letter case) or an IP literal. A page of
// another site that got its name pointed at 127.0.0.1 (DNS rebinding) sends its own
// name and is refused. An empty Host (HTTP/1.0 clients) passes.
bool HostAllowed(const Request& r);

// Whether the Origin names exactly the host and port of the request's Host header:
// the request comes from a page this same server served.
bool SameOriginAsHost(const Request& r);

// The parts of an Origin (or any absolute URL) that the rules above look at.
struct OriginParts {
  std::string scheme;
  std::string authority;  // host[:port] as written, without user information
  std::string host;       // without port; an IPv6 address without brackets
};
// Empty when the text is not an absolute URL with a well-formed authority.
std::optional<OriginParts> ParseOrigin(std::string_view origin);

// The host of a Host header value without the port ("[::1]:80" gives "::1").
std::string HostWithoutPort(std::string_view host_header);

// Whether the text is an IP address literal, and whether it is a loopback one
// (127.0.0.0/8, ::1, or an IPv4 loopback address mapped into IPv6).
bool IsIPLiteral(std::string_view host);
bool IsLoopbackIP(std::string_view host);

}  // namespace transport
