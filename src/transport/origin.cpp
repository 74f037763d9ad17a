/*
 * Decides whether a request's Origin and Host headers may be accepted, working on text alone
 * without any name lookup. ParseOrigin cuts a URL down to its authority, and SplitAuthority
 * separates host and port for both Origin and Host values. The resulting host is then compared
 * with "localhost" or parsed strictly as an IP address, so names that merely resemble a local one
 * fail. Nothing is kept between calls, and text that cannot be parsed is refused by the checks.
 */
#include "transport/origin.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace transport {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Dotted decimal with four parts 0..255 and no leading zeros (a leading zero reads as
// octal in some parsers, so such a text is no address here).
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && IsDigit(s[i])) {
      value = value * 10 + (s[i] - '0');
      // Checked after each digit, so a long run of digits stops here before value can overflow.
      if (value > 255) return std::nullopt;
      ++i;
    }
    // "0177" gets this far as 177, which is in range, and is refused for its leading zero; a lone
    // "0" has length 1 and passes.
    if (i - start > 1 && s[start] == '0') return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Text left after the fourth part, as in "127.0.0.1.example.com", means a name and not an
  // address.
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view s) {
  if (s.empty() || s.size() > 45) return std::nullopt;
  for (char c : s) {
    // inet_pton is lenient about nothing here, but a zone ("%eth0") is no address.
    if (!(IsDigit(c) || (LowerASCII(c) >= 'a' && LowerASCII(c) <= 'f') || c == ':' || c == '.')) return std::nullopt;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(s);
  std::array<std::uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s) {
    if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// An empty port passes, which is how a host without any port gets through.
bool ValidPort(std::string_view p) {
  for (char c : p) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Characters a host name may hold in a URL (RFC 3986 reg-name, percent escapes aside).
bool ValidRegName(std::string_view h) {
  // Unsigned, so that bytes from 0x80 up are not negative and pass. The first test also keeps a
  // zero byte from strchr, which would match it with the terminator of the list.
  for (unsigned char c : h) {
    if (c < 0x21 || c == 0x7f) return false;
    if (std::strchr("\"<>\\^`{|}[]/?#@", c) != nullptr) return false;
  }
  return true;
}

// Splits host[:port]; for "[v6]:port" the host is the address without brackets.
bool SplitAuthority(std::string_view authority, std::string& host, std::string& port) {
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inside = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = std::string(rest.substr(1));
    }
    if (!ParseIPv6(inside)) return false;
    host = std::string(inside);
    return true;
  }
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    // "::1" without brackets is ambiguous between address and port, so a second colon is refused.
    if (authority.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  } else {
    host = std::string(authority);
  }
  return ValidRegName(host);
}

}  // namespace

std::optional<OriginParts> ParseOrigin(std::string_view origin) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  OriginParts parts;
  std::string_view scheme = origin.substr(0, sep);
  if (!ValidScheme(scheme)) return std::nullopt;
  parts.scheme = std::string(scheme);
  std::string_view rest = origin.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  // With no path, query or fragment, end is npos and substr takes all of the rest.
  std::string_view authority = rest.substr(0, end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host, port;
  if (!SplitAuthority(authority, host, port) || !ValidPort(port)) return std::nullopt;
  parts.authority = std::string(authority);
  parts.host = std::move(host);
  return parts;
}

std::string HostWithoutPort(std::string_view host_header) {
  std::string host, port;
  // Text that does not split is returned whole and unchanged, so callers cannot tell failure from
  // a host without a port.
  if (!SplitAuthority(host_header, host, port)) return std::string(host_header);
  return host;
}

bool IsIPLiteral(std::string_view host) { return ParseIPv4(host).has_value() || ParseIPv6(host).has_value(); }

bool IsLoopbackIP(std::string_view host) {
  if (auto v4 = ParseIPv4(host)) return (*v4)[0] == 127;
  if (auto v6 = ParseIPv6(host)) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (*v6 == kLoopback) return true;
    // ::ffff:127.x.y.z
    bool mapped = true;
    // A mapped address is ten zero bytes, two 0xff bytes and then the four IPv4 bytes, so byte 12
    // holds the 127.
    for (int i = 0; i < 10; ++i) mapped = mapped && (*v6)[i] == 0;
    mapped = mapped && (*v6)[10] == 0xff && (*v6)[11] == 0xff;
    return mapped && (*v6)[12] == 127;
  }
  return false;
}

bool OriginValueAllowed(std::string_view origin) {
  // The name is copied into a string because getenv needs a terminated one.
  if (const char* all = std::getenv(std::string(kAllowAllOriginsVariable).c_str()); all && std::strcmp(all, "1") == 0) {
    return true;
  }
  if (origin.empty() || origin == "null") return true;
  auto parts = ParseOrigin(origin);
  if (!parts) return false;
  if (parts->host == "localhost") return true;
  return IsLoopbackIP(parts->host);
}

bool OriginAllowed(const Request& r) { return OriginValueAllowed(r.Header("Origin")); }

bool HostAllowed(const Request& r) {
  std::string_view header = r.host;
  if (header.empty()) return true;
  std::string host, port;
  if (!SplitAuthority(header, host, port) || !ValidPort(port)) return false;
  // Any IP literal passes, not just loopback, because a rebound DNS name can never look like one.
  return EqualFoldASCII(host, "localhost") || IsIPLiteral(host);
}

bool SameOriginAsHost(const Request& r) {
  std::string_view origin = r.Header("Origin");
  if (origin.empty() || r.host.empty()) return false;
  auto parts = ParseOrigin(origin);
  if (!parts) return false;
  return EqualFoldASCII(parts->authority, r.host);
}

}  // namespace transport
