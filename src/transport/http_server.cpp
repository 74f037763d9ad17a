// The HTTP/1.1 server: accepting, reading requests, routing them to the handler,
// writing answers, event streams, and handing WebSocket upgrades to ws_conn.cpp.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "lib/log.h"
#include "transport/net_internal.h"
#include "transport/wire.h"

namespace transport {

using namespace detail;
using std::chrono::steady_clock;

namespace detail {

std::string EndpointText(const tcp::endpoint& ep) {
  beast::error_code ec;
  std::string host = ep.address().to_string(ec);
  return JoinHostPort(host, ep.port());
}

}  // namespace detail

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path; false on a broken escape.
bool DecodePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Fills path, query and (for an absolute target) host from the request target.
bool SplitTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest == "*") {
    r.path = "*";
    return true;
  }
  if (!rest.starts_with("/")) {
    std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos) return false;
    rest.remove_prefix(sep + 3);
    std::size_t slash = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.front() == '?') {
      r.raw_query = std::string(rest.substr(1));
      r.path = "/";
      return true;
    }
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    r.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return DecodePath(rest, r.path);
}

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool IsQuietReadError(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

// The handler's writer: keeps the answer until the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = (status < 100 || status > 999) ? 500 : status;
  }
  lib::Error Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    body_.append(bytes);
    return {};
  }
  bool UpgradeWebSocket(std::shared_ptr<const WebSocketRoute> route) override {
    ws_ = std::move(route);
    return ws_ != nullptr;
  }
  bool StartStream(std::shared_ptr<const StreamRoute> route) override {
    stream_ = std::move(route);
    return stream_ != nullptr;
  }
  int Status() const override { return status_; }

  Headers headers_;
  std::string body_;
  int status_ = 0;
  std::shared_ptr<const WebSocketRoute> ws_;
  std::shared_ptr<const StreamRoute> stream_;
};

template <class Message>
void CopyHeaders(const Headers& from, Message& to, bool keep_connection) {
  for (const auto& f : from.Fields()) {
    // The server frames every answer itself.
    if (beast::iequals(f.name, "Content-Length") || beast::iequals(f.name, "Transfer-Encoding")) continue;
    if (!keep_connection && beast::iequals(f.name, "Connection")) continue;
    if (f.name.empty() || HasCRLF(f.name) || HasCRLF(f.value)) continue;
    to.insert(f.name, f.value);
  }
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "501 Not Implemented";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How long, and for how many bytes, a closing connection keeps reading what the client
// still sends. Closing a socket with unread bytes makes the kernel reset the connection
// and throw away the answers it has not sent yet: a client that pipelined requests
// behind the last one answered would lose answers it was already given.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;

// A request body is read in pieces of at least this size (its first bytes may have come
// with the header). Reading what the socket holds a few hundred bytes at a time cost a
// system call, a wake-up and a timer update for every few hundred bytes of an upload.
constexpr std::size_t kBodyPiece = 64 * 1024;

// How reading a request body ended.
enum class BodyEnd {
  kWhole,
  kCut,      // a declared length past the limit: the body holds the limit's bytes
  kRefused,  // a broken chunked body, or a chunk that would carry it past the limit
  kGone,     // the client closed or failed, or the body's deadline passed
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Core* core, beast::tcp_stream stream, std::string remote, std::size_t loop)
      : core_(core),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        loop_(loop),
        wake_(stream_.get_executor()),
        body_timer_(stream_.get_executor()) {}

  ~Session() {
    if (outlet_) outlet_->SetWaker(nullptr);
    if (id_ != 0) core_->Untrack(id_);
    if (core_->loop_conns) core_->loop_conns[loop_].fetch_sub(1, std::memory_order_relaxed);
  }

  // Coroutines take a reference to their own session, so that the session lives as
  // long as the coroutine (they start later than they are made).
  asio::awaitable<void> Run(std::shared_ptr<Session> keep);
  beast::tcp_stream::executor_type Executor() { return stream_.get_executor(); }

 private:
  asio::awaitable<bool> ServeOne(bool first);
  asio::awaitable<BodyEnd> ReadBody(http::request_parser<http::string_body>& parser,
                                    steady_clock::time_point deadline);
  asio::awaitable<std::size_t> ReadBodyPiece(asio::mutable_buffer into, steady_clock::time_point deadline);
  asio::awaitable<void> RunStream(BufferedWriter& w, unsigned version, std::shared_ptr<const StreamRoute> route);
  asio::awaitable<void> DetectGone(std::shared_ptr<Session> keep);
  asio::awaitable<void> WriteRaw(std::string_view text) {
    stream_.expires_after(std::chrono::seconds(5));
    co_await asio::async_write(stream_, asio::buffer(text.data(), text.size()), kTuple);
  }
  void ForceClose() {
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    wake_.cancel();
  }
  // Ends the answers (the client reads them to the end), then drops what the client
  // still sends until it closes its side, so that the close resets nothing.
  asio::awaitable<void> CloseGracefully() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
      std::size_t dropped = buffer_.size();
      buffer_.clear();
      std::array<char, 4096> sink{};
      stream_.expires_after(kLingerTime);
      while (!closed_ && dropped < kLingerBytes) {
        auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
        dropped += n;
      }
      stream_.expires_never();
    }
    stream_.socket().close(ec);
  }

  HttpServer::Core* core_;
  beast::tcp_stream stream_;
  std::string remote_;
  const std::size_t loop_;
  beast::flat_buffer buffer_;
  std::uint64_t id_ = 0;
  asio::steady_timer wake_;
  // The one deadline of the body being read: armed once for the whole body, it cancels
  // the wait for the socket when it passes. A round number tells a deadline that passed
  // after its body was read, whose handler may still be queued, from the current one.
  asio::steady_timer body_timer_;
  std::uint64_t body_round_ = 0;
  bool body_late_ = false;
  std::shared_ptr<Outlet> outlet_;
  bool closed_ = false;
  bool gone_ = false;
  bool handed_over_ = false;
};

asio::awaitable<void> Session::Run(std::shared_ptr<Session> keep) {
  std::weak_ptr<Session> weak = keep;
  auto ex = stream_.get_executor();
  id_ = core_->Track([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->ForceClose();
    });
  });
  if (id_ == 0) {
    ForceClose();
    co_return;
  }
  bool first = true;
  while (!closed_) {
    bool again = co_await ServeOne(first);
    first = false;
    if (!again || handed_over_) break;
  }
  if (!handed_over_ && !closed_) co_await CloseGracefully();
}

// One request and its answer. True when the connection should wait for another.
asio::awaitable<bool> Session::ServeOne(bool first) {
  const ServerOptions& opt = core_->options;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
  parser.body_limit(boost::none);  // cut by hand below, so that a long body is kept up to the limit
  // A chunk that would carry the body past the limit is refused when its size is read,
  // rather than waited for: a sender can name a size no body here may have and then
  // hold the connection open with nothing.
  auto on_chunk = [&](std::uint64_t size, beast::string_view, beast::error_code& cec) {
    const std::size_t have = parser.get().body().size();
    if (have > opt.max_body_bytes || size > opt.max_body_bytes - have) cec = http::error::body_limit;
  };
  parser.on_chunk_header(on_chunk);

  const auto began = steady_clock::now();
  auto header_limit = (!first && opt.idle_timeout.count() > 0) ? opt.idle_timeout : opt.header_timeout;
  auto header_deadline = began + header_limit;
  if (opt.read_timeout.count() > 0) header_deadline = std::min(header_deadline, began + opt.read_timeout);
  stream_.expires_at(header_deadline);
  auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
  (void)n;
  if (ec) {
    if (ec == http::error::header_limit) {
      co_await WriteRaw(kHeaderTooLarge);
    } else if (!IsQuietReadError(ec)) {
      co_await WriteRaw(kBadRequest);
    }
    co_return false;
  }
  core_->SetActive(id_, true);

  Headers headers;
  for (const auto& f : parser.get()) headers.Add(f.name_string(), f.value());
  if (int refusal = FramingRefusal(static_cast<int>(parser.get().version()), headers)) {
    co_await WriteRaw(refusal == 501 ? kNotImplemented : kBadRequest);
    co_return false;
  }

  bool truncated = false;
  if (!parser.is_done()) {
    if (beast::iequals(parser.get()[http::field::expect], "100-continue") && parser.get().version() >= 11) {
      stream_.expires_after(std::chrono::seconds(5));
      auto [cec, cn] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
      (void)cn;
      if (cec) co_return false;
    }
    auto body_deadline = opt.read_timeout.count() > 0 ? began + opt.read_timeout : steady_clock::now() + opt.body_timeout;
    stream_.expires_never();
    switch (co_await ReadBody(parser, body_deadline)) {
      case BodyEnd::kWhole:
        break;
      case BodyEnd::kCut:
        truncated = true;
        break;
      case BodyEnd::kRefused:
        co_await WriteRaw(kBadRequest);
        co_return false;
      case BodyEnd::kGone:
        co_return false;
    }
  }
  stream_.expires_never();

  BeastRequest& breq = parser.get();
  Request req;
  req.method = std::string(breq.method_string());
  req.target = std::string(breq.target());
  req.version = static_cast<int>(breq.version());
  req.remote_addr = remote_;
  req.host = std::string(breq[http::field::host]);
  req.headers = std::move(headers);
  if (auto cl = breq[http::field::content_length]; !cl.empty()) {
    std::int64_t v = 0;
    bool ok = true;
    for (char c : cl) {
      if (c < '0' || c > '9' || v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    req.content_length = ok ? v : -1;
  }
  if (!SplitTarget(req.target, req)) {
    co_await WriteRaw(kBadRequest);
    co_return false;
  }
  if (truncated) {
    breq.body().resize(opt.max_body_bytes);
    req.body_truncated = true;
  }
  req.body = std::move(breq.body());

  BufferedWriter w;
  auto run = [&] {
    try {
      core_->handler(w, req);
    } catch (const std::exception& e) {
      lib::Logf("http: handler for {} {} failed: {}", req.method, req.path, e.what());
      if (w.status_ == 0) WriteError(w, "500 Internal Server Error", 500);
    } catch (...) {
      lib::Logf("http: handler for {} {} failed", req.method, req.path);
      if (w.status_ == 0) WriteError(w, "500 Internal Server Error", 500);
    }
  };
  if (core_->handler_pool) {
    // The coroutine resumes on the connection's own strand once the handler is done.
    co_await asio::co_spawn(
        core_->handler_pool->get_executor(), [&]() -> asio::awaitable<void> {
          run();
          co_return;
        },
        asio::use_awaitable);
  } else {
    run();
  }

  if (w.ws_) {
    core_->SetActive(id_, false);
    handed_over_ = true;
    core_->Untrack(id_);
    id_ = 0;
    breq.body().clear();
    StartWebSocket(core_, std::move(stream_), std::move(breq), std::move(w.ws_), remote_);
    co_return false;
  }
  if (w.stream_) {
    co_await RunStream(w, breq.version(), std::move(w.stream_));
    co_return false;
  }

  int status = w.status_ == 0 ? 200 : w.status_;
  bool keep = breq.keep_alive() && !truncated && !core_->Stopping() &&
              !beast::iequals(w.headers_.Get("Connection"), "close");
  bool head = breq.method() == http::verb::head;
  bool no_body = status / 100 == 1 || status == 204 || status == 304;
  if (!no_body && !w.body_.empty() && !w.headers_.Has("Content-Type")) {
    w.headers_.Set("Content-Type", "text/plain; charset=utf-8");
  }
  if (opt.write_timeout.count() > 0) {
    stream_.expires_after(opt.write_timeout);
  } else {
    stream_.expires_never();
  }
  beast::error_code wec;
  if (no_body || head) {
    http::response<http::empty_body> res;
    res.version(breq.version());
    res.result(static_cast<unsigned>(status));
    CopyHeaders(w.headers_, res, false);
    if (!no_body) res.content_length(w.body_.size());
    res.keep_alive(keep);
    const std::string bytes = wire::Serialize(res);
    auto [e, m] = co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
    (void)m;
    wec = e;
  } else {
    http::response<http::string_body> res;
    res.version(breq.version());
    res.result(static_cast<unsigned>(status));
    CopyHeaders(w.headers_, res, false);
    res.body() = std::move(w.body_);
    res.content_length(res.body().size());
    res.keep_alive(keep);
    const std::string bytes = wire::Serialize(res);
    auto [e, m] = co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
    (void)m;
    wec = e;
  }
  stream_.expires_never();
  core_->SetActive(id_, false);
  co_return !wec && keep && !core_->Stopping();
}

// One read of a body's bytes into `into`, on the socket itself (the stream's own timer
// would be armed again for every read): the bytes read, or 0 when the client closed or
// failed, the connection was closed or the body's deadline passed.
asio::awaitable<std::size_t> Session::ReadBodyPiece(asio::mutable_buffer into, steady_clock::time_point deadline) {
  if (body_late_ || closed_ || steady_clock::now() >= deadline) co_return 0;
  core_->body_reads.fetch_add(1, std::memory_order_relaxed);
  auto [ec, got] = co_await stream_.socket().async_read_some(into, kTuple);
  co_return ec || body_late_ ? 0 : got;
}

// Reads the rest of a request body whose header `parser` has read. A body of declared
// length goes straight from the socket into the request's string; a chunked one goes through the parser, which refuses a chunk past the limit
// when its size line arrives. One deadline covers the whole body however many reads it
// takes, so a client that trickles bytes is dropped when it passes, as one that sends
// nothing is.
asio::awaitable<BodyEnd> Session::ReadBody(http::request_parser<http::string_body>& parser,
                                           steady_clock::time_point deadline) {
  const ServerOptions& opt = core_->options;
  const std::uint64_t round = ++body_round_;
  body_late_ = false;
  body_timer_.expires_at(deadline);
  body_timer_.async_wait([self = shared_from_this(), round](const beast::error_code& ec) {
    if (ec || self->body_round_ != round) return;
    self->body_late_ = true;
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  struct Disarm {
    Session* s;
    ~Disarm() {
      ++s->body_round_;
      s->body_timer_.cancel();
    }
  } disarm{this};

  std::string& body = parser.get().body();
  if (!parser.chunked()) {
    const std::uint64_t declared = parser.content_length().value_or(0);
    const std::size_t want = declared > opt.max_body_bytes ? opt.max_body_bytes : static_cast<std::size_t>(declared);
    const std::size_t early = std::min(buffer_.size(), want);
    // The whole length at once, up to the limit: growing the string as bytes arrived
    // copied a large body several times over and faulted in fresh pages for each copy.
    // The reservation is address space only until bytes are read into it, so a client
    // that declares a length and sends nothing holds no memory for it.
    body.reserve(want);
    body.assign(static_cast<const char*>(buffer_.data().data()), early);
    buffer_.consume(early);
    while (body.size() < want) {
      const std::size_t have = body.size();
      // The room is not filled first: the read writes it, and the string is cut back to
      // what the read wrote.
      const std::size_t room = want - have;
      body.resize_and_overwrite(have + room, [](char*, std::size_t n) { return n; });
      const std::size_t got = co_await ReadBodyPiece(asio::buffer(body.data() + have, room), deadline);
      body.resize(have + got);
      if (got == 0) co_return BodyEnd::kGone;
    }
    co_return declared > want ? BodyEnd::kCut : BodyEnd::kWhole;
  }

  for (;;) {
    while (buffer_.size() > 0 && !parser.is_done()) {
      beast::error_code pec;
      const std::size_t used = parser.put(buffer_.data(), pec);
      buffer_.consume(used);
      if (pec == http::error::need_more || (!pec && used == 0)) break;
      if (pec) co_return BodyEnd::kRefused;
    }
    if (parser.is_done()) co_return BodyEnd::kWhole;
    // What the parser left unread is the start of a chunk's size line or of the
    // trailer; one longer than a header may be is no body of ours.
    if (buffer_.size() > opt.max_header_bytes) co_return BodyEnd::kRefused;
    const std::size_t got = co_await ReadBodyPiece(buffer_.prepare(kBodyPiece), deadline);
    if (got == 0) co_return BodyEnd::kGone;
    buffer_.commit(got);
  }
}

asio::awaitable<void> Session::DetectGone(std::shared_ptr<Session> keep) {
  (void)keep;
  std::array<char, 512> sink{};
  for (;;) {
    auto [ec, n] = co_await stream_.socket().async_read_some(asio::buffer(sink), kTuple);
    (void)n;
    if (ec) break;
  }
  gone_ = true;
  wake_.cancel();
}

asio::awaitable<void> Session::RunStream(BufferedWriter& w, unsigned version, std::shared_ptr<const StreamRoute> route) {
  auto self = shared_from_this();
  outlet_ = std::make_shared<Outlet>(route->queue_capacity, remote_);
  std::weak_ptr<Session> weak = self;
  auto ex = stream_.get_executor();
  outlet_->SetWaker([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->wake_.cancel();
    });
  });
  core_->SetUpgraded(id_, outlet_);
  if (route->on_open) route->on_open(outlet_);

  const bool chunked = version >= 11;
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(w.status_ == 0 ? 200 : w.status_));
  CopyHeaders(w.headers_, res, chunked);
  if (chunked) {
    res.chunked(true);
  } else {
    res.keep_alive(false);
  }
  const std::string header = wire::SerializeHeader(res);
  bool header_sent = false;

  asio::co_spawn(ex, DetectGone(self), asio::detached);
  const std::chrono::milliseconds write_timeout = core_->options.write_timeout;
  // Every payload queued by now goes out in one gather write, each event its own chunk
  // (an empty event is not sent at all: an empty chunk would end a chunked body). The
  // write is tried at once without waiting; only what the socket refused is awaited.
  constexpr std::size_t kBatch = 64;
  std::vector<Payload> batch;
  std::vector<std::string> chunk_prefixes;
  std::vector<asio::const_buffer> parts;
  std::array<iovec, 5 * kBatch + 1> iov;
  for (;;) {
    if (gone_ || closed_) break;
    batch.clear();
    Outlet::Take t = outlet_->TakeUpTo(batch, kBatch);
    if (t == Outlet::Take::kClosed) break;
    if (t == Outlet::Take::kWait) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    parts.clear();
    chunk_prefixes.clear();
    chunk_prefixes.reserve(batch.size());
    if (!header_sent) parts.push_back(asio::buffer(header));
    std::size_t total = header_sent ? 0 : header.size();
    for (const Payload& p : batch) {
      const std::size_t event_size = route->prefix.size() + p.size() + route->suffix.size();
      if (event_size == 0) continue;
      if (chunked) {
        chunk_prefixes.push_back(wire::ChunkPrefix(event_size));
        parts.push_back(asio::buffer(chunk_prefixes.back()));
        total += chunk_prefixes.back().size() + wire::kChunkSuffix.size();
      }
      parts.push_back(asio::buffer(route->prefix));
      parts.push_back(asio::buffer(p.data(), p.size()));
      parts.push_back(asio::buffer(route->suffix));
      if (chunked) parts.push_back(asio::buffer(wire::kChunkSuffix));
      total += event_size;
    }
    if (total == 0) continue;
    header_sent = true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      iov[i].iov_base = const_cast<void*>(parts[i].data());
      iov[i].iov_len = parts[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = parts.size();
    ssize_t sent;
    do {
      sent = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    std::size_t written = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    if (written == total) continue;
    auto first = parts.begin();
    while (written >= first->size()) {
      written -= first->size();
      ++first;
    }
    *first += written;
    parts.erase(parts.begin(), first);
    if (write_timeout.count() > 0) {
      stream_.expires_after(write_timeout);
    } else {
      stream_.expires_never();
    }
    auto [ec, n] = co_await asio::async_write(stream_, parts, kTuple);
    (void)n;
    if (ec) break;
  }
  stream_.expires_never();
  if (route->on_close) route->on_close(outlet_);
  outlet_->Close();
  ForceClose();
}

// Accepting connections until the acceptor closes.
asio::awaitable<void> AcceptLoop(HttpServer::Core* core) {
  int backoff_ms = 0;
  for (;;) {
    // Without blocking loops each connection goes to the next loop in turn, known before
    // it arrives; with them, to the one that serves the fewest when it has arrived.
    std::size_t index = core->loop_conns ? 0 : core->PickLoop();
    auto [ec, socket] = co_await core->acceptor->async_accept(asio::make_strand(*core->iocs[index]), kTuple);
    if (!ec && core->loop_conns) {
      index = core->PickLoop();
      beast::error_code moved;
      const auto protocol = socket.local_endpoint(moved).protocol();
      std::remove_reference_t<decltype(socket)> there(asio::make_strand(*core->iocs[index]));
      if (!moved) {
        const auto fd = socket.release(moved);
        if (!moved) {
          there.assign(protocol, fd, moved);
          if (moved) ::close(fd);
        }
      }
      if (moved) {
        core->loop_conns[index].fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      socket = std::move(there);
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || core->Stopping()) break;
      // Out of descriptors or memory, or a connection that went away before it was
      // taken: wait a little and go on, as a busy server must.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec.value() == ENFILE) {
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        asio::steady_timer t(core->accept_strand);
        t.expires_after(std::chrono::milliseconds(backoff_ms));
        co_await t.async_wait(kTuple);
        continue;
      }
      core->AcceptEnded(lib::Err(fmt::format("accept tcp {}: {}", core->address, ec.message())));
      co_return;
    }
    backoff_ms = 0;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    auto session = std::make_shared<Session>(core, beast::tcp_stream(std::move(socket)), EndpointText(remote), index);
    asio::co_spawn(session->Executor(), session->Run(session), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        lib::Logf("http: connection failed: {}", x.what());
      } catch (...) {
        lib::Logf("http: connection failed");
      }
    });
  }
  core->AcceptEnded({});
}

}  // namespace

// ---------------------------------------------------------------------------------
// Core

namespace {

std::vector<std::unique_ptr<asio::io_context>> MakeLoops(int threads) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < std::max(1, threads); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

}  // namespace

HttpServer::Core::Core(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(o),
      iocs(MakeLoops(o.handler_threads <= 0 && o.blocking_loops > 0 ? o.blocking_loops + 1 : o.threads)),
      accept_strand(asio::make_strand(*iocs[0])) {
  if (o.handler_threads > 0) {
    handler_pool.emplace(static_cast<std::size_t>(o.handler_threads));
  } else if (o.blocking_loops > 0) {
    loop_conns = std::make_unique<std::atomic<int>[]>(iocs.size());
    for (std::size_t i = 0; i < iocs.size(); ++i) loop_conns[i].store(0, std::memory_order_relaxed);
  }
}

std::size_t HttpServer::Core::PickLoop() {
  if (!loop_conns) return next_ioc.fetch_add(1, std::memory_order_relaxed) % iocs.size();
  // Only the accept loop picks and adds, so the fewest found here is still the fewest
  // when it is taken (sessions ending meanwhile only lower the others).
  std::size_t best = 1;
  for (std::size_t i = 2; i < iocs.size(); ++i) {
    if (loop_conns[i].load(std::memory_order_relaxed) < loop_conns[best].load(std::memory_order_relaxed)) best = i;
  }
  loop_conns[best].fetch_add(1, std::memory_order_relaxed);
  return best;
}

std::uint64_t HttpServer::Core::Track(std::function<void()> force_close) {
  std::lock_guard lock(mu);
  if (Stopping()) return 0;
  std::uint64_t id = next_id++;
  conns.emplace(id, Conn{std::move(force_close), false, false, {}});
  return id;
}

void HttpServer::Core::SetActive(std::uint64_t id, bool on) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end() || it->second.active == on) return;
  it->second.active = on;
  active += on ? 1 : -1;
  // Only a stop waits for the count (WaitIdle); waking the other waiters of cv (Wait)
  // twice for every request cost two thread wake-ups per request.
  if (Stopping()) cv.notify_all();
}

void HttpServer::Core::SetUpgraded(std::uint64_t id, const std::shared_ptr<Outlet>& outlet) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  if (it->second.active) {
    it->second.active = false;
    --active;
    cv.notify_all();
  }
  it->second.upgraded = true;
  it->second.outlet = outlet;
}

void HttpServer::Core::Untrack(std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  if (it->second.active) --active;
  conns.erase(it);
  cv.notify_all();
}

void HttpServer::Core::BeginStop() {
  std::vector<std::function<void()>> idle;
  {
    std::lock_guard lock(mu);
    stopping.store(true, std::memory_order_release);
    for (auto& [id, c] : conns) {
      if (!c.active && !c.upgraded) idle.push_back(c.force_close);
    }
  }
  asio::post(accept_strand, [this] {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
  });
  for (auto& f : idle) f();
}

bool HttpServer::Core::WaitIdle(std::chrono::nanoseconds grace) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, grace, [&] { return active == 0; });
}

void HttpServer::Core::FinishStop() {
  std::vector<std::function<void()>> all;
  {
    std::lock_guard lock(mu);
    for (auto& [id, c] : conns) all.push_back(c.force_close);
  }
  for (auto& f : all) f();
  works.clear();
  {
    // Every connection has been told to close; they end within moments. Should one
    // not, the loop is stopped and what is left is destroyed with the io_context.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return threads_running == 0; })) {
      for (auto& loop : iocs) loop->stop();
    }
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  std::lock_guard lock(mu);
  for (auto& [id, c] : conns) {
    if (auto o = c.outlet.lock()) o->SetWaker(nullptr);
  }
  serving_ended = true;
  finished = true;
  cv.notify_all();
}

void HttpServer::Core::AcceptEnded(lib::Error err) {
  std::lock_guard lock(mu);
  if (err && !serve_error) serve_error = std::move(err);
  if (err) serving_ended = true;
  cv.notify_all();
}

// ---------------------------------------------------------------------------------
// HttpServer

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : core_(std::make_shared<Core>(std::move(handler), options)) {}

HttpServer::~HttpServer() { Close(); }

lib::Error HttpServer::Start(Listener listener) {
  if (!listener.IsOpen()) return lib::Err("http: the listener is not open");
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.started) return lib::Err("http: server already started");
    c.started = true;
    c.address = listener.Address();
    c.port = listener.Port();
  }
  beast::error_code ec;
  bool v6 = listener.IsV6();
  c.acceptor.emplace(c.accept_strand);
  c.acceptor->assign(v6 ? tcp::v6() : tcp::v4(), listener.Release(), ec);
  if (ec) {
    std::lock_guard lock(c.mu);
    c.serving_ended = true;
    c.finished = true;
    return lib::Err(fmt::format("http: serve on {}: {}", c.address, ec.message()));
  }
  for (auto& loop : c.iocs) c.works.push_back(asio::make_work_guard(*loop));
  Core* core = &c;
  asio::co_spawn(c.accept_strand, AcceptLoop(core), [core](std::exception_ptr e) {
    if (e) core->AcceptEnded(lib::Err("http: accept loop failed"));
  });
  const int n = static_cast<int>(c.iocs.size());
  std::lock_guard lock(c.mu);
  c.threads_running = n;
  for (int i = 0; i < n; ++i) {
    c.threads.emplace_back([core, i] {
      for (;;) {
        try {
          core->iocs[static_cast<std::size_t>(i)]->run();
          break;
        } catch (const std::exception& e) {
          lib::Logf("http: server thread: {}", e.what());
        } catch (...) {
          lib::Logf("http: server thread failed");
        }
      }
      std::lock_guard lock(core->mu);
      --core->threads_running;
      core->cv.notify_all();
    });
  }
  return {};
}

lib::Error HttpServer::Wait() {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  if (!c.started) return {};
  c.cv.wait(lock, [&] { return c.serving_ended; });
  return c.serve_error;
}

lib::Error HttpServer::Shutdown(std::chrono::nanoseconds grace) {
  Core& c = *core_;
  std::lock_guard stop_lock(c.stop_mu);
  {
    std::lock_guard lock(c.mu);
    if (!c.started || c.finished) return {};
  }
  c.BeginStop();
  bool in_time = c.WaitIdle(grace);
  c.FinishStop();
  if (!in_time) return lib::Err("http: shutdown: requests still running after the grace period");
  return {};
}

void HttpServer::Close() {
  Core& c = *core_;
  std::lock_guard stop_lock(c.stop_mu);
  {
    std::lock_guard lock(c.mu);
    if (!c.started || c.finished) return;
  }
  c.BeginStop();
  c.FinishStop();
}

bool HttpServer::Started() const {
  std::lock_guard lock(core_->mu);
  return core_->started;
}

std::string HttpServer::Address() const {
  std::lock_guard lock(core_->mu);
  return core_->address;
}

int HttpServer::Port() const {
  std::lock_guard lock(core_->mu);
  return core_->port;
}

std::uint64_t HttpServer::BodyReads() const { return core_->body_reads.load(std::memory_order_relaxed); }

}  // namespace transport
