// The loopback GET: one connection, one request, the answer read to its end.
#include "vaela/loopget.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/queue.h"
#include "lib/text.h"

namespace vaela {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kLoopHeaderLimit = 64 * 1024;

struct LoopTarget {
  std::string host;  // as the url names it, for the Host header
  int port = 0;
  std::string path;  // with its query; "/" when the url has none
};

// Accepts only http with an explicit port and one of two host spellings. The host is compared as
// everything before the last colon, so a user name in front of it is refused too.
lib::Result<LoopTarget> SplitLoopURL(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || lib::AsciiLower(url.substr(0, scheme.size())) != scheme) {
    return lib::Fail(lib::Err("not an http url"));
  }
  std::string_view rest = url.substr(scheme.size());
  std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The fragment is for the client alone and is not sent.
  if (std::size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return lib::Fail(lib::Err("the url names no port"));
  LoopTarget t;
  t.host = std::string(authority.substr(0, colon));
  std::string_view port = authority.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
  // The end pointer must reach the end of the text, otherwise "80x" would pass as 80. Port 0
  // parses but is out of range.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || t.port < 1 || t.port > 65535) {
    return lib::Fail(lib::Err("the url's port is not a number from 1 to 65535"));
  }
  if (t.host != "127.0.0.1" && t.host != "localhost") return lib::Fail(lib::Err("not a loopback host"));
  t.path = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  // The path goes into the request line unescaped, where a space or line end would split it. The
  // cast matters: where char is signed, bytes from 0x80 up would be negative and be refused as
  // controls.
  for (char c : t.path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return lib::Fail(lib::Err("the url holds a space or control character"));
  }
  return t;
}

// Owns one non-blocking socket. Connect comes first and only once, then SendAll and Read. All of
// them wait through Wait against the same end time, so the limit covers the whole exchange and not
// each step. It cannot be copied, as two destructors would close the same descriptor.
class LoopConn {
 public:
  LoopConn(SteadyClock::time_point end, bool limited, std::stop_token stop)
      : end_(end), limited_(limited), stop_(std::move(stop)) {}
  ~LoopConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopConn(const LoopConn&) = delete;
  LoopConn& operator=(const LoopConn&) = delete;

  lib::Error Connect(int port) {
    // Non-blocking, so that no call can hang past the limit or a stop; the waiting is left to
    // Wait. Close-on-exec keeps the socket out of programs started meanwhile.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return lib::Err(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // The address is fixed to the IPv4 loopback. The url's host name is not looked up and serves
    // only for the Host header.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return {};
    if (errno != EINPROGRESS) return lib::Err(std::string("connect: ") + std::strerror(errno));
    if (lib::Error e = Wait(POLLOUT)) return e;
    int err = 0;
    socklen_t len = sizeof err;
    // The socket turns writable when the attempt is over, whether it worked or not; only SO_ERROR
    // tells which.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      // err holds the connection's failure; errno counts only when getsockopt itself failed.
      return lib::Err(std::string("connect: ") + std::strerror(err ? err : errno));
    }
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {};
  }

  lib::Error SendAll(std::string_view data) {
    while (!data.empty()) {
      // May take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // connection into an error instead of a SIGPIPE that could end the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (lib::Error e = Wait(POLLOUT)) return e;
        continue;
      }
      return lib::Err(std::string("send: ") + std::strerror(errno));
    }
    return {};
  }

  // Appends what arrives to buf; 0 at the end of the stream.
  lib::Result<std::size_t> Read(std::string& buf) {
    char chunk[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n >= 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return lib::Fail(lib::Err(std::string("recv: ") + std::strerror(errno)));
      // Nothing has arrived yet: wait, then try again. The socket is read before the first wait,
      // so data already there costs no poll.
      if (lib::Error e = Wait(POLLIN)) return lib::Fail(e);
    }
  }

 private:
  // Waits for the socket in slices, so that a stop is seen within 50 ms.
  lib::Error Wait(short events) {
    for (;;) {
      // Tested before the time limit, so a stop is reported as cancelled even when the time has
      // run out as well.
      if (stop_.stop_requested()) return lib::Cancelled();
      int slice = 50;
      if (limited_) {
        // Whole milliseconds, rounded down: with less than one left the time counts as over, which
        // also avoids polling with a timeout of 0 in a tight loop.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - SteadyClock::now()).count();
        if (left <= 0) return lib::Error(httpc::TransportError("the app did not answer in time", true));
        // With 120 ms left the slices are 50, 50 and at most 20.
        slice = static_cast<int>(std::min<long long>(left, slice));
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, slice);
      // An error or hang-up on the socket also ends the wait; the next call on the socket then
      // reports it.
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return lib::Err(std::string("poll: ") + std::strerror(errno));
    }
  }

  int fd_ = -1;
  SteadyClock::time_point end_;
  bool limited_;
  std::stop_token stop_;
};

struct LoopHead {
  int status = 0;
  std::string reason;
  httpc::HeaderList headers;
};

// The reason phrase, cleaned and cut to 80 bytes on a character boundary.
std::string LoopReason(std::string_view words) {
  std::string out = AppText(words, false);
  if (out.size() > 80) {
    // The text is longer than 80 bytes, so index 80 exists. If it lies inside a character, the cut
    // moves back to that character's first byte: one at bytes 79 to 81 gives a cut at 79.
    std::size_t n = 80;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    out.resize(n);
  }
  return std::string(lib::TrimSpace(out));
}

// Takes the head without its closing blank line, so each line up to the end must be a header.
lib::Result<LoopHead> ParseLoopHead(std::string_view block) {
  LoopHead h;
  std::size_t eol = block.find("\r\n");
  std::string_view status_line = block.substr(0, eol);
  // In "HTTP/1.1 200 OK" the space is at index 8, the code at 9 to 11 and the reason from 13. At
  // least 12 bytes are needed for the fixed positions below to exist.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return lib::Fail(lib::Err("the answer is not HTTP/1.x"));
  }
  std::string_view code = status_line.substr(9, 3);
  auto [end, ec] = std::from_chars(code.data(), code.data() + 3, h.status);
  // All three characters must be digits of the number, and the lower bound turns away codes such
  // as "099".
  if (ec != std::errc() || end != code.data() + 3 || h.status < 100) return lib::Fail(lib::Err("the answer has no status code"));
  if (status_line.size() > 13) h.reason = LoopReason(status_line.substr(13));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
  while (!rest.empty()) {
    std::size_t nl = rest.find("\r\n");
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return lib::Fail(lib::Err("the answer has a broken header line"));
    // Repeated names are kept as separate entries in their order, which ReadFraming relies on to
    // compare them.
    h.headers.emplace_back(std::string(lib::TrimSpace(line.substr(0, colon))),
                           std::string(lib::TrimSpace(line.substr(colon + 1))));
  }
  return h;
}

struct Framing {
  bool chunked = false;
  std::string length;  // empty: none given
};

// Settles how the body is delimited before any of it is read. The length stays text here, and
// LoopbackGet parses it only when the body is not chunked.
lib::Result<Framing> ReadFraming(const httpc::HeaderList& headers) {
  Framing f;
  bool coded = false;
  std::string codings;
  for (const auto& [k, v] : headers) {
    if (lib::EqualFold(k, "Transfer-Encoding")) {
      // Several headers are joined as one list, so "gzip" and "chunked" become "gzip,chunked" and
      // are refused below. The separate flag makes a header with an empty value count as given.
      codings += (coded ? "," : "") + v;
      coded = true;
    } else if (lib::EqualFold(k, "Content-Length")) {
      // "5, 5" is one length said twice; "5, 6" or two headers that differ are not.
      std::string_view rest = v;
      for (;;) {
        std::size_t comma = rest.find(',');
        std::string one(lib::TrimSpace(rest.substr(0, comma)));
        if (f.length.empty()) {
          f.length = one;
        } else if (one != f.length) {
          return lib::Fail(lib::Err("the answer has two different Content-Length values"));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      // A header that names no value at all must not pass for an absent one, which would mean
      // reading to the end of the connection.
      if (f.length.empty()) return lib::Fail(lib::Err("the answer's Content-Length is not a number"));
    }
  }
  if (coded) {
    if (!lib::EqualFold(lib::TrimSpace(codings), "chunked")) {
      return lib::Fail(lib::Err("the answer's Transfer-Encoding is not chunked alone"));
    }
    f.chunked = true;
  }
  return f;
}

// Code points that change the direction of the text around them while showing nothing themselves,
// such as 0x202E, the right-to-left override.
bool IsBidiOrFormatControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

// Makes text from the app fit to show: broken UTF-8 is repaired first, then control and direction
// characters are dropped. Working on code points keeps bytes 0x80 to 0x9f inside longer characters
// from being taken for controls.
std::string AppText(std::string_view s, bool keep_lines) {
  std::u32string runes = lib::DecodeRunes(lib::ToValidUTF8(s));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < runes.size(); ++i) {
    char32_t r = runes[i];
    if (keep_lines && r == U'\r') {
      // Line ends become a single line feed: in "a\r\nb" the return is skipped and the feed kept,
      // while in "a\rb" the return itself turns into a feed.
      if (i + 1 < runes.size() && runes[i + 1] == U'\n') continue;
      r = U'\n';
    }
    const bool line = keep_lines && (r == U'\n' || r == U'\t');
    if ((r < 0x20 && !line) || (r >= 0x7f && r <= 0x9f) || IsBidiOrFormatControl(r)) continue;
    lib::AppendRune(out, r);
  }
  return out;
}

lib::Result<httpc::Response> LoopbackGet(const std::string& url, const httpc::HeaderList& headers,
                                         std::chrono::milliseconds limit, std::size_t max_body, std::stop_token stop) {
  auto target = SplitLoopURL(url);
  // The url is cut at its query, in this message and in fail's, so that query values do not end up
  // in error texts.
  if (!target) return lib::Fail(lib::WrapWith("GET " + url.substr(0, url.find_first_of("?#")), target.error()));
  if (stop.stop_requested()) return lib::Fail(lib::Cancelled());
  // The clock starts here, before connecting. A limit of 0 or less means no limit, and then the
  // computed end time is not looked at.
  LoopConn conn(SteadyClock::now() + limit, limit.count() > 0, stop);
  // Cancellation and transport errors, such as the one for a timeout, pass unchanged so that
  // callers can still tell them apart. Anything else is wrapped as a transport error that names
  // the request.
  auto fail = [&](const lib::Error& e) -> lib::Result<httpc::Response> {
    if (e.Matches(lib::Cancelled()) || e.Holds<httpc::TransportError>()) return lib::Fail(e);
    return lib::Fail(httpc::TransportError("GET " + url.substr(0, url.find_first_of("?#")) + ": " + e.Message(), false));
  };
  if (lib::Error e = conn.Connect(target->port)) return fail(e);

  std::string req = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->host + ":" + std::to_string(target->port) +
                    "\r\n";
  // The same refusal as every other request's: a name or value that could end the line
  // would let it write headers of its own.
  if (lib::Error e = httpc::CheckHeaders(headers)) return lib::Fail(e);
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // Asks the server to close afterwards, which an answer without a length needs to mark its end.
  req += "Accept: */*\r\nConnection: close\r\n\r\n";
  if (lib::Error e = conn.SendAll(req)) return fail(e);

  std::string buf;
  std::size_t head_end = std::string::npos;
  LoopHead head;
  // Interim answers (100 Continue and the like) are read past.
  for (;;) {
    // Searches before reading, as the bytes left over from an interim answer may already hold the
    // next head.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kLoopHeaderLimit) return fail(lib::Err("the answer's header is larger than 64 KiB"));
      auto n = conn.Read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) return fail(lib::Err("the connection closed before an answer"));
    }
    // One read can add 16 KiB: with 65000 bytes held the check above still passes, and the head
    // may then turn out to end at 70000.
    if (head_end > kLoopHeaderLimit) return fail(lib::Err("the answer's header is larger than 64 KiB"));
    auto parsed = ParseLoopHead(std::string_view(buf).substr(0, head_end));
    if (!parsed) return fail(parsed.error());
    head = std::move(*parsed);
    // Removes the head and its blank line; what stays in buf is the start of the body or of the
    // next head.
    buf.erase(0, head_end + 4);
    if (head.status >= 200) break;
  }

  httpc::Response resp;
  resp.status = head.status;
  resp.reason = std::move(head.reason);
  resp.headers = std::move(head.headers);
  // Keeps at most max_body bytes; true once the body is cut.
  auto keep = [&](std::string_view data) {
    // The min keeps the unsigned subtraction from wrapping. With max_body 10 and 8 bytes held, 5
    // more bytes give a room of 2: two are kept and truncated is set. A body of exactly max_body
    // bytes is not marked.
    std::size_t room = max_body - std::min(max_body, resp.body.size());
    if (data.size() > room) {
      resp.body.append(data.substr(0, room));
      resp.truncated = true;
      return true;
    }
    resp.body.append(data);
    return false;
  };

  // How the body is framed, read strictly: a framing this reader and another would read
  // apart (two lengths, a coding it does not decode) is no answer at all.
  auto framing = ReadFraming(resp.headers);
  if (!framing) return fail(framing.error());
  const bool chunked = framing->chunked;
  // A view into framing, which therefore has to live until the length is parsed.
  std::string_view length_text = framing->length;
  // These statuses have no body, so waiting for one would only run into the limit. A contradictory
  // framing has already been refused by now.
  if (head.status == 204 || head.status == 304) return resp;
  if (chunked) {
    // Chunk by chunk: "<hex size>[;ext]\r\n<data>\r\n", ended by a chunk of size 0.
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        // Bounds a size line that does not end, extensions included.
        if (buf.size() > 1024) return fail(lib::Err("a broken chunked body"));
        auto n = conn.Read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(lib::Err("the body ended early"));
      }
      // A semicolon counts only before the line end, since a later one is chunk data. "1a;x=1"
      // gives "1a", which is 26 bytes.
      std::string_view size_text = std::string_view(buf).substr(0, std::min(eol, buf.find(';')));
      size_text = lib::TrimSpace(size_text);
      std::size_t size = 0;
      auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      // The cap of 1 GiB also keeps size + 2 below from overflowing.
      if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size() || size > (1u << 30)) {
        return fail(lib::Err("a broken chunked body"));
      }
      // Must come after the parsing, because size_text points into buf.
      buf.erase(0, eol + 2);
      if (size == 0) return resp;  // trailers, if any, are not needed
      // What may still be kept, fixed before the chunk is read. An oversized chunk is handed to
      // keep with one byte more than this, so that keep sees an overflow and sets truncated.
      const std::size_t room = max_body - std::min(max_body, resp.body.size());
      // The 2 is for the line end after the data, which must be in buf before it can be compared.
      while (buf.size() < size + 2) {
        // A chunk longer than what is still kept is not held whole: keep what fits, stop.
        if (size > room && buf.size() > room) {
          (void)keep(std::string_view(buf).substr(0, room + 1));
          return resp;
        }
        auto n = conn.Read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(lib::Err("the body ended early"));
      }
      if (buf.compare(size, 2, "\r\n") != 0) return fail(lib::Err("a broken chunked body"));
      // Once the body is cut, the rest is not read; leaving closes the connection.
      if (keep(std::string_view(buf).substr(0, size))) return resp;
      buf.erase(0, size + 2);
    }
  }
  if (!length_text.empty()) {
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (ec != std::errc() || end != length_text.data() + length_text.size()) {
      return fail(lib::Err("the answer's Content-Length is not a number"));
    }
    while (buf.size() < length) {
      // Already more than can be kept, so waiting for the rest is pointless. The keep below then
      // cuts the body and marks it, since buf holds more than max_body. Bytes beyond the stated
      // length are left out there.
      if (buf.size() > max_body) break;
      auto n = conn.Read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) return fail(lib::Err("the body ended early"));
    }
    (void)keep(std::string_view(buf).substr(0, std::min(length, buf.size())));
    return resp;
  }
  // No length: the body runs to the end of the connection.
  for (;;) {
    // The first pass takes the bytes that came along with the head. Each piece is stored before
    // the next is read, so at most one read is held beyond max_body.
    if (keep(buf)) return resp;
    buf.clear();
    auto n = conn.Read(buf);
    if (!n) return fail(n.error());
    // Here the end of the stream is the normal end of the body, not an early one as in the two
    // framed forms above.
    if (*n == 0) return resp;
  }
}

}  // namespace vaela
