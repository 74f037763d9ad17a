/*
 * Screens and encodes outgoing HTTP requests. Do runs CheckURL, then CheckHeaders, and only when
 * both pass hands the request to the function held by Transport(), so a refused address or header
 * reaches no transport. CheckURL relies on HostOf and IsLoopbackHost to tell local plain http from
 * the rest. The remaining functions escape text for paths, queries and forms, resolve redirect
 * targets and read response headers. Transport() is one process-wide slot without a lock here, so
 * it must not be replaced while another thread is sending.
 */
#include <charconv>

#include "httpc/httpc.h"
#include "lib/text.h"

namespace httpc {

namespace {

// The host of an absolute URL's authority, without user information, port and IPv6
// brackets; empty when there is none.
std::string_view HostOf(std::string_view rest) {
  // Cut first, so that an "@" or ":" in the path or query cannot be taken for part of the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information: "user@a@b" has the host "b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    // An unclosed bracket gives an empty host, which CheckURL refuses under either scheme.
    if (close == std::string_view::npos) return {};
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool IsLoopbackV4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
    if (first < 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

}  // namespace

// Judges the text alone, without a name lookup. Of IPv6 it knows just the spelling "::1", with or
// without brackets.
bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return lib::EqualFold(host, "localhost") || host == "::1" || IsLoopbackV4(host);
}

std::string InsecureURLError::Message() const {
  return "refusing to send credentials to " + url_ +
         ": the API base must use https (plain http is allowed only to localhost, ::1 and 127.0.0.0/8)";
}

lib::Error CheckURL(std::string_view url) {
  // Without "://" the scheme stays empty, matches neither test below and the address is refused.
  auto sep = url.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  // The error quotes the address without its path and query, which may hold secrets.
  std::string shown(sep == std::string_view::npos ? url.substr(0, 64) : url.substr(0, url.find_first_of("/?#", sep + 3)));
  if (lib::EqualFold(scheme, "https")) {
    if (HostOf(url.substr(sep + 3)).empty()) return InsecureURLError(shown);
    return {};
  }
  if (lib::EqualFold(scheme, "http") && IsLoopbackHost(HostOf(url.substr(sep + 3)))) return {};
  return InsecureURLError(shown);
}

std::string PercentEncode(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". A zero byte is escaped even if keep
    // holds one.
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (kept) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Meant for one path element: "/" is not kept, so "a/b" becomes "a%2Fb".
std::string PathEscape(std::string_view s) { return PercentEncode(s, "-_.~$&+:=@"); }

// A literal "+" becomes "%2B", which keeps it apart from the "+" that stands for a space.
std::string QueryEscape(std::string_view s) { return PercentEncode(s, "-_.~", /*space_as_plus=*/true); }

std::string ResolveLocation(const std::string& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  auto sep = base.find("://");
  std::string scheme = base.substr(0, sep);
  if (loc.starts_with("//")) return scheme + ":" + loc;
  auto path_at = base.find('/', sep + 3);
  std::string origin = path_at == std::string::npos ? base : base.substr(0, path_at);
  if (loc.starts_with("/")) return origin + loc;
  std::string path = path_at == std::string::npos ? "/" : base.substr(path_at);
  path = path.substr(0, path.find_first_of("?#"));
  // Drops the last element but keeps its slash: "/a/b" leaves "/a/".
  path = path.substr(0, path.rfind('/') + 1);
  return origin + path + loc;
}

std::string FormEncode(const HeaderList& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// The first match wins, ignoring case. The view points into this response's headers and must not
// outlive them.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lib::EqualFold(k, name)) return v;
  }
  return {};
}

std::string BodyTooLargeError::Message() const {
  return "response body larger than " + std::to_string(limit_) + " bytes";
}

DoFunc& Transport() {
  static DoFunc f = CurlDo;
  return f;
}

std::string HeaderValueError::Message() const {
  return "header " + lib::Quote(name_) + " holds a line break or another control character; nothing was sent";
}

lib::Error CheckHeaders(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    bool bad_name = name.empty();
    for (char ch : name) {
      auto b = static_cast<unsigned char>(ch);
      // A colon would end the name early, and bytes from 0x7F up are refused too.
      if (b <= 0x20 || b >= 0x7F || b == ':') bad_name = true;
    }
    bool bad_value = false;
    for (char ch : value) {
      auto b = static_cast<unsigned char>(ch);
      // Tab is allowed, and so are bytes from 0x80 up, so UTF-8 values pass.
      if ((b < 0x20 && b != '\t') || b == 0x7F) bad_value = true;
    }
    if (bad_name || bad_value) return HeaderValueError(name);
  }
  return {};
}

// Stricter than CheckHeaders: tab is refused as well, and so are C1 controls written in UTF-8.
bool HeaderSafe(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // 0xC2 is only ever a lead byte: with 0x80-0x9F after it, it is a C1 control.
    if (b == 0xC2 && i + 1 < value.size()) {
      auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

lib::Result<Response> Do(const Request& request) {
  if (lib::Error e = CheckURL(request.url)) return lib::Fail(e);
  // Here, so that no caller can forget: a value read from an answer or a file that
  // holds a line break would otherwise become a second header of its own choosing.
  if (lib::Error e = CheckHeaders(request.headers)) return lib::Fail(e);
  const DoFunc& f = Transport();
  // An emptied transport slot falls back to CurlDo instead of calling an empty function.
  return f ? f(request) : CurlDo(request);
}

}  // namespace httpc
