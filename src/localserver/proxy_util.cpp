// The parts of the TLS proxy that need no network library.
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <openssl/sslerr.h>

#include "lib/text.h"
#include "localserver/proxy.h"
#include "transport/origin.h"

namespace localserver {

std::string FormatProxyURL(std::string_view domain, int port) {
  std::string host = domain.empty() ? std::string("127.0.0.1") : std::string(domain);
  if (port == 443) return "https://" + host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("https://{}:{}", host, port);
}

lib::Result<BackendURL> ParseBackendURL(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return lib::Fail(lib::Err(fmt::format("parse {}: {}", lib::Quote(text), why)));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  constexpr std::string_view kScheme = "http://";
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return fail("missing scheme");
  std::string scheme(text.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme + "://" != kScheme) return fail(fmt::format("unsupported scheme {}", lib::Quote(scheme)));
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first of these characters. Without one, end is npos: the authority
  // takes all of rest and the tail is empty.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("user information is not allowed");
  BackendURL out;
  // Tells no port at all, which leaves the default in out.port, from a colon with nothing after
  // it, which is an error.
  std::optional<std::string_view> port_text;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port after host");
      port_text = after.substr(1);
    }
  } else {
    // The first colon splits host from port, so an IPv6 address without brackets does not get
    // through: "::1" leaves an empty host.
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    out.host = std::string(authority);
  }
  if (out.host.empty()) return fail("missing host");
  if (port_text) {
    std::string_view pt = *port_text;
    int port = 0;
    auto [p, ec] = std::from_chars(pt.data(), pt.data() + pt.size(), port);
    // from_chars stops at the first character that is not a digit, so "80x" yields 80 with p short
    // of the end. 99999 fits an int and is caught by the range check.
    if (pt.empty() || ec != std::errc() || p != pt.data() + pt.size() || port < 1 || port > 65535) {
      return fail(fmt::format("invalid port {}", lib::Quote(pt)));
    }
    out.port = port;
  }
  // The fragment goes first, so that a question mark inside it does not start a query: "/a#b?c"
  // has the path "/a" and no query.
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  size_t q = tail.find('?');
  out.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) out.raw_query = std::string(tail.substr(q + 1));
  return out;
}

namespace {

// The target from its path on: an absolute-form target ("http://host/path?q") loses its
// scheme and authority.
std::string_view OriginForm(std::string_view target) {
  if (target.starts_with("/")) return target;
  size_t s = target.find("://");
  if (s == std::string_view::npos) return target;
  size_t path = target.find_first_of("/?", s + 3);
  return path == std::string_view::npos ? std::string_view() : target.substr(path);
}

}  // namespace

std::string_view TargetPath(std::string_view target) {
  std::string_view t = OriginForm(target);
  return t.substr(0, t.find('?'));
}

std::string ForwardTarget(const BackendURL& backend, std::string_view request_target) {
  std::string_view t = OriginForm(request_target);
  size_t q = t.find('?');
  std::string_view path = t.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  std::string joined;
  const std::string& a = backend.path;
  bool a_slash = !a.empty() && a.back() == '/';
  bool b_slash = !path.empty() && path.front() == '/';
  // Both sides bring a slash, so one is dropped: "/base/" and "/a" make "/base/a". When neither
  // does, one is added, which also turns two empty paths into "/".
  if (a_slash && b_slash) {
    joined = a + std::string(path.substr(1));
  } else if (!a_slash && !b_slash) {
    joined = a + "/" + std::string(path);
  } else {
    joined = a + std::string(path);
  }
  std::string merged;
  // At most one side has text here, so plain concatenation yields it without a stray "&".
  if (backend.raw_query.empty() || query.empty()) {
    merged = backend.raw_query + std::string(query);
  } else {
    merged = backend.raw_query + "&" + std::string(query);
  }
  if (!merged.empty()) joined += "?" + merged;
  return joined;
}

bool HostPasses(std::string_view domain, std::string_view host_header) {
  if (domain.empty()) return true;
  // The comparison is case-sensitive, so "API.tessarin.local" does not pass for
  // "api.tessarin.local".
  return transport::HostWithoutPort(host_header) == domain;
}

std::string AppendForwardedFor(std::string_view earlier, std::string_view client_ip) {
  if (earlier.empty()) return std::string(client_ip);
  return std::string(earlier) + ", " + std::string(client_ip);
}

bool IsHopByHop(std::string_view name, std::string_view connection_header) {
  static constexpr std::string_view kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                              "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding",
                                              "Upgrade"};
  for (std::string_view h : kHop) {
    if (lib::EqualFold(h, name)) return true;
  }
  // The Connection header can name further headers meant for this connection only: "keep-alive,
  // x-private" makes X-Private one of them. Empty items, as in "a,,b", are skipped.
  std::string_view rest = connection_header;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view token = lib::TrimSpace(rest.substr(0, comma));
    if (!token.empty() && lib::EqualFold(token, name)) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

bool NotTLSAtAll(int ssl_reason) {
  // OpenSSL names the common methods when the first record is a request line; other
  // text fails the record header's version check. Both mean the first bytes were not TLS.
  return ssl_reason == SSL_R_HTTP_REQUEST || ssl_reason == SSL_R_HTTPS_PROXY_REQUEST ||
         ssl_reason == SSL_R_WRONG_VERSION_NUMBER;
}

std::string_view PlainHTTPAnswer() {
  static constexpr std::string_view kText = "This port serves HTTPS only: use an https:// URL.\n";
  // Built on the first call and kept for the life of the program, so the returned view stays
  // valid. Content-Length is taken from kText and follows any change to it.
  static const std::string answer = fmt::format(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      kText.size(), kText);
  return answer;
}

}  // namespace localserver
