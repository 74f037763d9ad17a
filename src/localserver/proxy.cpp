// The TLS proxy's network side: accepting, serving requests, forwarding them and
// tunnelling upgraded connections. The network operations it awaits live in
// proxy_client_io.cpp and proxy_backend_io.cpp (see proxy_io.h), so that no one file
// instantiates all of the network library's templates.
#include "localserver/proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <fmt/format.h>

#include "lib/files.h"
#include "lib/log.h"
#include "localserver/proxy_io.h"
#include "secretfile/secretfile.h"
#include "transport/http.h"
#include "transport/listener.h"
#include "transport/wire.h"

namespace localserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Terminates TLS on a loopback port and relays each HTTP request to one of two backends. Start
// binds the port and runs one io thread, on which AcceptLoop spawns a Serve coroutine per client;
// Serve reads requests in turn and Handle forwards each, over a pooled backend connection where it
// can. An accepted upgrade turns the connection into a Tunnel. Connections, pool and the stopping
// flag belong to the io thread, while the counters and flags under the mutex let Start and
// Shutdown wait from other threads. Shutdown works only after Start has launched the thread.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kResponseBodyLimit = 64u << 20;
constexpr std::string_view kForwardedFor = "X-Forwarded-For";
// Beast reads as much as the buffer has room for, down to 512 bytes at a time when it has
// none left: room for a whole 64 KiB piece keeps a large body to tens of reads.
constexpr std::size_t kBodyReadRoom = 2 * 64 * 1024;

using proxyio::BackendStream;
using proxyio::ClientStream;

// Reads at most 1 MiB. A failure comes back with the path and the step that failed, "open" or
// "read", in front of the cause.
lib::Result<std::string> ReadWhole(const std::string& path) {
  // A certificate or key is a few kilobytes, and only a regular file is one.
  lib::FileText f = lib::ReadRegularFile(path, 1u << 20);
  if (f.error) {
    // A nonzero code is an errno and is turned into an error by secretfile; with zero the reader's
    // own error is the only cause there is.
    lib::Error cause = f.code != 0 ? secretfile::Errno(f.code) : std::move(f.error);
    return lib::Fail(lib::WrapWith((f.opened ? "read " : "open ") + path, cause));
  }
  return std::move(f.text);
}

// The TLS side: the leaf and its key, TLS 1.3 and nothing older.
lib::Result<std::unique_ptr<ssl::context>> MakeTLS(const ProxyConfig& c) {
  auto cert = ReadWhole(c.cert_file);
  if (!cert) return lib::Fail(cert.error());
  auto key = ReadWhole(c.key_file);
  if (!key) return lib::Fail(key.error());
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION) != 1) {
    return lib::Fail(lib::Err("cannot require TLS 1.3"));
  }
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  // The overloads taking an error_code report a bad PEM instead of throwing, so the message can
  // name the file at fault.
  beast::error_code ec;
  ctx->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return lib::Fail(lib::Err(fmt::format("{}: {}", c.cert_file, ec.message())));
  ctx->use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return lib::Fail(lib::Err(fmt::format("{}: {}", c.key_file, ec.message())));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return lib::Fail(lib::Err("private key does not match public key"));
  }
  return ctx;
}

// Accept errors that AcceptLoop waits out instead of ending the service: descriptors or memory may
// be freed later, and an aborted connection concerns one client only. The values are errno
// numbers, so they mean something only in the system category.
bool TemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// True when the request has an Upgrade field and "upgrade" is one of the comma-separated
// Connection tokens, in any letter case. "keep-alive, Upgrade" gives the tokens "keep-alive" and
// "Upgrade", and the second matches.
bool IsUpgrade(const http::request<http::string_body>& req) {
  if (req[http::field::upgrade].empty()) return false;
  std::string_view conn = req[http::field::connection];
  std::string_view rest = conn;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token.size() == 7) {
      bool eq = true;
      for (size_t i = 0; i < 7; ++i) eq = eq && std::tolower(static_cast<unsigned char>(token[i])) == "upgrade"[i];
      if (eq) return true;
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

// The status with which the proxy refuses a request for the way it declares its length
// (transport::FramingRefusal), or 0.
int FramingRefusal(const http::request_parser<http::string_body>::value_type& req) {
  // The parsed fields are copied into the transport's own header type one by one, so a repeated
  // field is added as often as it was sent.
  transport::Headers headers;
  for (const auto& f : req) headers.Add(f.name_string(), f.value());
  return transport::FramingRefusal(static_cast<int>(req.version()), headers);
}

// Tells a client that spoke plain HTTP to the TLS port why it is turned away, then
// closes without a reset: what it sent is read and dropped first, or the kernel would
// throw the answer away.
asio::awaitable<void> AnswerInClear(proxyio::BackendStream& conn) {
  const std::string_view answer = PlainHTTPAnswer();
  conn.expires_after(std::chrono::seconds(5));
  auto [wec, wn] = co_await proxyio::WriteAll(conn, asio::buffer(answer.data(), answer.size()));
  beast::error_code ignored;
  if (!wec) conn.socket().shutdown(tcp::socket::shutdown_send, wec);
  if (!wec) {
    std::array<char, 4096> sink;
    conn.expires_after(std::chrono::seconds(1));
    // Stops at an error or end of stream, or after 256 KiB, which is 64 full reads. The one-second
    // deadline is set once before the loop, so it bounds all the reads together and a client that
    // trickles bytes cannot hold the connection.
    for (std::size_t dropped = 0; dropped < (256u << 10);) {
      auto [rec, rn] = co_await proxyio::ReadSome(conn, asio::buffer(sink));
      if (rec) break;
      dropped += rn;
    }
  }
  conn.socket().close(ignored);
}

// Uses insert, not set, so repeated fields such as several Set-Cookie lines all survive. The
// connection argument is the Connection value of the message copied from, as it can name further
// fields to drop.
template <class From, class To>
void CopyFieldsExceptHops(const From& from, To& to, std::string_view connection) {
  for (const auto& f : from) {
    std::string_view name = f.name_string();
    if (IsHopByHop(name, connection)) continue;
    to.insert(f.name_string(), f.value());
  }
}

}  // namespace

// The state behind TLSProxy, held by shared_ptr because coroutines, posted closures and the io
// thread each keep a reference of their own: it must outlive whatever still runs on its
// io_context.
struct TLSProxy::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ProxyConfig c) : config(std::move(c)) {}

  ProxyConfig config;
  BackendURL http_backend;
  BackendURL ws_backend;
  // Run by a single thread, which is why the state marked for the io thread needs no lock.
  asio::io_context ioc{1};
  // Keeps run() from returning while nothing is pending; StopIO releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  transport::Ready listening;
  std::atomic<int> port{0};
  std::thread io_thread;

  // Touched on the io thread only.
  struct Conn {
    // Closes the client's socket from outside its coroutine; the pending operation then fails and
    // Serve unwinds.
    std::function<void()> close;
    bool active = false;  // a request is being served
    bool tunnel = false;  // hijacked by an upgrade
  };
  std::unordered_map<std::uint64_t, Conn> conns;
  // Starts at 1 because Track returns 0 for a refused connection.
  std::uint64_t next_id = 1;
  struct Idle {
    std::unique_ptr<BackendStream> stream;
    std::string key;
    std::chrono::steady_clock::time_point since;
  };
  // Ordered by time of return, oldest at the front: PutIdle appends and evicts at the front,
  // TakeIdle searches from the back.
  std::list<Idle> pool;
  // Set by CloseOnIO and not cleared again. From then on Track refuses connections, PutIdle drops
  // them, and AcceptLoop and Serve end at their next check.
  bool stopping = false;

  // Shared with the caller's threads.
  std::mutex mu;
  // The _any variant is needed for the wait in Start that a stop_token can interrupt.
  std::condition_variable_any cv;
  // Number of connections in conns whose active flag is set; Shutdown waits for it to reach 0.
  int active = 0;
  bool started = false;
  bool shut = false;
  std::optional<lib::Error> serve_error;
  std::atomic<bool> io_done{false};

  // ---- bookkeeping (io thread) ----
  std::uint64_t Track(std::function<void()> close) {
    // A zero id tells Serve to give up at once: a connection registered after the closing pass
    // over conns could be missed by it.
    if (stopping) return 0;
    std::uint64_t id = next_id++;
    conns.emplace(id, Conn{std::move(close)});
    return id;
  }
  // Does nothing for an unknown id or an unchanged flag, so the shared count moves once per real
  // change. After SetTunnel has taken it from 1 to 0, the later Untrack finds the flag already off
  // and leaves it at 0.
  void SetActive(std::uint64_t id, bool on) {
    auto it = conns.find(id);
    if (it == conns.end() || it->second.active == on) return;
    it->second.active = on;
    std::lock_guard lock(mu);
    active += on ? 1 : -1;
    cv.notify_all();
  }
  // A tunnel has no natural end, so it stops counting as active and Shutdown does not wait for it.
  // The flag keeps the first, gentle closing pass from cutting it.
  void SetTunnel(std::uint64_t id) {
    SetActive(id, false);
    if (auto it = conns.find(id); it != conns.end()) it->second.tunnel = true;
  }
  // Lowers the count before the entry goes; erasing first would leave SetActive nothing to find
  // and Shutdown waiting for a request that has ended.
  void Untrack(std::uint64_t id) {
    SetActive(id, false);
    conns.erase(id);
  }

  static std::string PoolKey(const BackendURL& b) { return fmt::format("{}:{}", b.host, b.port); }

  // Returns the most recently returned connection for the key, or null. Expired entries are
  // dropped here, on each call, as no timer watches the pool.
  std::unique_ptr<BackendStream> TakeIdle(const std::string& key) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = pool.begin(); it != pool.end();) {
      if (now - it->since > kBackendIdleTimeout) {
        it = pool.erase(it);
        continue;
      }
      ++it;
    }
    for (auto it = pool.rbegin(); it != pool.rend(); ++it) {
      if (it->key != key) continue;
      auto s = std::move(it->stream);
      // A reverse iterator's base() is the element after it, so the base of the next one is the
      // element itself.
      pool.erase(std::next(it).base());
      return s;
    }
    return nullptr;
  }
  // Takes only connections whose response was read to the end. With 100 pooled, the oldest makes
  // room. The old deadline is lifted, since each new use sets its own.
  void PutIdle(std::unique_ptr<BackendStream> s, std::string key) {
    if (stopping) return;
    if (pool.size() >= kBackendMaxIdle) pool.pop_front();
    s->expires_never();
    pool.push_back(Idle{std::move(s), std::move(key), std::chrono::steady_clock::now()});
  }

  // ---- serving (io thread) ----
  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(kTuple);
      // Looked at before the error, because closing the acceptor during a stop may show up as an
      // error other than operation_aborted.
      if (stopping) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        if (TemporaryAcceptError(ec)) {
          // The wait doubles from 5 ms: 5, 10, 20 and so on to 640, then 1000 ms. A successful
          // accept resets it.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
          lib::Logf("HTTPS proxy: accept error: {}; retrying in {}ms", ec.message(), backoff.count());
          asio::steady_timer t(ex, backoff);
          co_await t.async_wait(kTuple);
          continue;
        }
        std::lock_guard lock(mu);
        // A lasting failure ends accepting and wakes Start, which returns this error.
        serve_error = lib::Err("accept: " + ec.message());
        cv.notify_all();
        co_return;
      }
      backoff = std::chrono::milliseconds(0);
      asio::co_spawn(ex, Serve(std::move(sock)), asio::detached);
    }
  }

  template <class Body>
  asio::awaitable<bool> Send(ClientStream& stream, http::response<Body>& res) {
    // One deadline for the whole response, not for each partial write.
    beast::get_lowest_layer(stream).expires_after(kProxyWriteTimeout);
    const std::string bytes = transport::wire::Serialize(res);
    auto [ec, n] = co_await proxyio::WriteAll(stream, asio::buffer(bytes));
    co_return !ec;
  }

  asio::awaitable<bool> SendPlain(ClientStream& stream, http::status status, unsigned version, std::string text,
                                  bool keep) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(text);
    res.keep_alive(keep);
    res.prepare_payload();
    co_return co_await Send(stream, res);
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    auto self = shared_from_this();
    beast::error_code rec;
    auto remote = sock.remote_endpoint(rec);
    const std::string client_ip = rec ? std::string() : remote.address().to_string();
    auto stream = std::make_shared<ClientStream>(beast::tcp_stream(std::move(sock)), *tls);
    // The closure shares ownership of the stream, so CloseOnIO can call it at any time while the
    // entry exists.
    std::uint64_t id = Track([stream] { beast::get_lowest_layer(*stream).close(); });
    if (id == 0) co_return;
    // Removes the entry on every way out of the coroutine. It is declared after self, so it is
    // destroyed first, while Impl is certain to exist.
    struct Untracker {
      Impl* impl;
      std::uint64_t id;
      ~Untracker() { impl->Untrack(id); }
    } untrack{this, id};

    beast::get_lowest_layer(*stream).expires_after(kProxyReadTimeout);
    auto hec = co_await proxyio::Handshake(*stream);
    if (hec) {
      lib::Logf("HTTPS proxy: TLS handshake error from {}: {}", client_ip, hec.message());
      // OpenSSL reason codes make sense only in the ssl category, so that is checked first. The
      // answer is written to the TCP layer below TLS, as no session exists.
      if (hec.category() == asio::error::get_ssl_category() && NotTLSAtAll(ERR_GET_REASON(hec.value()))) {
        co_await AnswerInClear(beast::get_lowest_layer(*stream));
      }
      co_return;
    }
    // Kept across requests: bytes read beyond one request are the start of the next, or, after an
    // upgrade, the first tunnel data.
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      // A Beast parser takes one message only, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kProxyBodyLimit);
      // The first request must come within 30 seconds of the handshake; later ones may take 120,
      // which covers both the idle wait and the header.
      beast::get_lowest_layer(*stream).expires_after(first ? kProxyReadTimeout : kProxyIdleTimeout);
      auto [ec, n] = co_await proxyio::ReadHeader(*stream, buf, parser);
      if (!ec) {
        // The backend must read each request's length as this proxy does, or a body
        // could reach it as a request of its own.
        if (int refusal = FramingRefusal(parser.get())) {
          // The body is still unread and its length is in doubt, so the connection cannot be
          // reused and the answer closes it.
          co_await SendPlain(*stream, static_cast<http::status>(refusal), 11,
                             refusal == 501 ? "501 Not Implemented" : "400 Bad Request", false);
          break;
        }
        // Counted only once a header is in. A connection waiting for its next request stays
        // inactive, so Shutdown closes it without waiting.
        SetActive(id, true);
        beast::get_lowest_layer(*stream).expires_after(kProxyReadTimeout);
        // Such a client may hold its body back until it sees this interim answer, and the read
        // below would then wait for nothing. With no body left to read, none is sent.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue") && !parser.is_done()) {
          http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
          const std::string bytes = transport::wire::Serialize(cont);
          auto [cec, cn] = co_await proxyio::WriteAll(*stream, asio::buffer(bytes));
          if (cec) co_return;
        }
        if (!parser.is_done()) {
          buf.reserve(kBodyReadRoom);
          std::tie(ec, n) = co_await proxyio::ReadMessage(*stream, buf, parser);
        }
      }
      if (ec) {
        if (ec == http::error::body_limit) {
          co_await SendPlain(*stream, http::status::payload_too_large, 11, "413 Request Entity Too Large", false);
        } else if (ec == http::error::header_limit) {
          co_await SendPlain(*stream, http::status::request_header_fields_too_large, 11,
                             "431 Request Header Fields Too Large", false);
        } else if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_await SendPlain(*stream, http::status::bad_request, 11, "400 Bad Request", false);
        }
        co_return;
      }
      http::request<http::string_body> req = parser.release();
      const bool keep = req.keep_alive();
      bool tunnelled = false;
      bool ok = co_await Handle(*stream, buf, std::move(req), client_ip, id, tunnelled);
      if (tunnelled || !ok || !keep || stopping) break;
      SetActive(id, false);
      first = false;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*stream).close();
  }

  // Serves one request; false when the client connection cannot go on.
  asio::awaitable<bool> Handle(ClientStream& stream, beast::flat_buffer& client_buf,
                               http::request<http::string_body> req, const std::string& client_ip, std::uint64_t id,
                               bool& tunnelled) {
    const unsigned version = req.version();
    const bool keep = req.keep_alive();
    // Refused before any backend is chosen. The request has been read whole by now, so the
    // connection can go on to the next one.
    if (!HostPasses(config.domain, req[http::field::host])) {
      co_return co_await SendPlain(stream, http::status::forbidden, version, "Forbidden: invalid Host header\n", keep);
    }
    const std::string_view target = req.target();
    const std::string path(TargetPath(target));
    lib::Logf("[HTTPS] {} {}", std::string_view(req.method_string()), path);

    // The match is exact, on the path without its query: "/zxi?a=1" goes to the WebSocket backend,
    // "/zxi/a" to the HTTP one.
    const BackendURL& backend = path == "/zxi" ? ws_backend : http_backend;
    const bool upgrade = IsUpgrade(req);

    http::request<http::string_body> out{req.method(), ForwardTarget(backend, target), 11};
    // An unknown verb carries no text of its own, so an extension method's name has to be copied
    // as a string.
    if (req.method() == http::verb::unknown) out.method_string(req.method_string());
    CopyFieldsExceptHops(req, out, req[http::field::connection]);
    // Serve has already answered the expectation and read the body, so the backend must not be
    // asked for it again.
    out.erase(http::field::expect);
    std::string earlier;
    for (auto [it, end] = req.equal_range(kForwardedFor); it != end; ++it) {
      earlier = earlier.empty() ? std::string(it->value()) : earlier + ", " + std::string(it->value());
    }
    out.erase(kForwardedFor);
    if (!client_ip.empty()) out.set(kForwardedFor, AppendForwardedFor(earlier, client_ip));
    // Both fields were dropped as hop-by-hop, yet the backend needs them to accept the upgrade, so
    // they are written anew for this hop.
    if (upgrade) {
      out.set(http::field::connection, "Upgrade");
      out.set(http::field::upgrade, req[http::field::upgrade]);
    }
    out.body() = std::move(req.body());
    // The body is already decoded, so a chunked one of 300 bytes goes out with Content-Length 300.
    // The second condition keeps the explicit zero length of an empty POST.
    if (!out.body().empty() || req.has_content_length()) out.prepare_payload();

    const std::string key = PoolKey(backend);
    std::optional<http::response_parser<http::string_body>> rp;
    beast::flat_buffer backend_buf;
    std::unique_ptr<BackendStream> conn;
    // At most two attempts. The second happens only after a pooled connection failed; a fresh one
    // that fails ends the loop. Leaving it with conn null means a 502, otherwise rp holds the
    // answer.
    for (int attempt = 0; attempt < 2 && !conn; ++attempt) {
      bool reused = false;
      // An upgrade always dials, since its connection becomes a tunnel and does not return to the
      // pool.
      if (!upgrade) {
        conn = TakeIdle(key);
        reused = conn != nullptr;
      }
      if (!conn) {
        beast::error_code dec;
        conn = co_await proxyio::Dial(backend.host, backend.port, dec);
        if (!conn) {
          lib::Logf("HTTPS proxy: backend {}: {}", key, dec.message());
          break;
        }
      }
      conn->expires_after(kProxyWriteTimeout);
      const std::string out_bytes = transport::wire::Serialize(out);
      auto [wec, wn] = co_await proxyio::WriteAll(*conn, asio::buffer(out_bytes));
      if (!wec) {
        rp.emplace();
        rp->header_limit(kHeaderLimit);
        rp->body_limit(kResponseBodyLimit);
        // The answer to HEAD may state a length but has no body; without this the parser would
        // wait for one.
        if (out.method() == http::verb::head) rp->skip(true);
        backend_buf.clear();
        backend_buf.reserve(kBodyReadRoom);
        conn->expires_after(kProxyReadTimeout);
        // For an upgrade only the header is read, because tunnel data follows a 101. If the
        // backend answers otherwise, the read below fetches the rest of an ordinary response under
        // the same deadline.
        auto [rec, rn] = upgrade ? co_await proxyio::ReadHeader(*conn, backend_buf, *rp)
                                 : co_await proxyio::ReadMessage(*conn, backend_buf, *rp);
        if (!rec && upgrade && rp->get().result() != http::status::switching_protocols && !rp->is_done()) {
          std::tie(rec, rn) = co_await proxyio::ReadMessage(*conn, backend_buf, *rp);
        }
        if (!rec) break;
        // A kept-alive connection that the backend closed meanwhile fails before any
        // answer arrives: that request never reached it, so it is sent once more.
        bool retry = reused && rn == 0 && (rec == http::error::end_of_stream || rec == asio::error::eof ||
                                           rec == asio::error::connection_reset);
        lib::Logf("HTTPS proxy: backend {}: {}", key, rec.message());
        conn.reset();
        if (!retry) break;
        continue;
      }
      bool retry = reused;
      lib::Logf("HTTPS proxy: backend {}: {}", key, wec.message());
      conn.reset();
      if (!retry) break;
    }
    if (!conn) {
      http::response<http::empty_body> bad{http::status::bad_gateway, version};
      bad.keep_alive(keep);
      bad.content_length(0);
      co_return co_await Send(stream, bad);
    }

    http::response<http::string_body> got = rp->release();
    if (upgrade && got.result() == http::status::switching_protocols) {
      http::response<http::empty_body> head{got.result(), version};
      CopyFieldsExceptHops(got, head, got[http::field::connection]);
      head.set(http::field::connection, "Upgrade");
      head.set(http::field::upgrade, got[http::field::upgrade]);
      head.reason(got.reason());
      beast::get_lowest_layer(stream).expires_after(kProxyWriteTimeout);
      const std::string head_bytes = transport::wire::SerializeHeader(head);
      auto [hec, hn] = co_await proxyio::WriteAll(stream, asio::buffer(head_bytes));
      if (hec) co_return false;
      tunnelled = true;
      SetTunnel(id);
      co_await Tunnel(stream, client_buf, std::move(conn), backend_buf);
      // False in both outcomes: after a 101 the connection no longer carries HTTP requests.
      co_return false;
    }

    http::response<http::string_body> res{got.result(), version};
    res.reason(got.reason());
    CopyFieldsExceptHops(got, res, got[http::field::connection]);
    const unsigned code = got.result_int();
    // These answers keep the length field the backend sent. For HEAD, prepare_payload would
    // replace a length of 5000 with 0, the size of the empty body held here.
    const bool bodyless = out.method() == http::verb::head || code / 100 == 1 || code == 204 || code == 304;
    res.body() = std::move(got.body());
    if (!bodyless) res.prepare_payload();
    res.keep_alive(keep);
    // The response has been read in full, so the connection can be pooled before the client has
    // received anything.
    if (got.keep_alive() && !upgrade) PutIdle(std::move(conn), key);
    co_return co_await Send(stream, res);
  }

  // Copies bytes both ways until either side ends, then closes both.
  asio::awaitable<void> Tunnel(ClientStream& client, beast::flat_buffer& client_buf,
                               std::unique_ptr<BackendStream> backend_owned, beast::flat_buffer& backend_buf) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<BackendStream> backend(std::move(backend_owned));
    // A tunnel may stay silent for any length of time, so the deadlines of the HTTP phase are
    // lifted from both sides.
    beast::get_lowest_layer(client).expires_never();
    backend->expires_never();
    // Closing both sockets makes the other direction's pending read or write fail, which is how
    // one side's end stops the whole tunnel.
    auto close_both = [&client, backend] {
      beast::error_code ignored;
      beast::get_lowest_layer(client).socket().close(ignored);
      backend->socket().close(ignored);
    };
    // What either side sent after its handshake message is already in our buffers.
    if (backend_buf.size() > 0) {
      auto [ec, n] = co_await proxyio::WriteAll(client, backend_buf.data());
      if (ec) {
        close_both();
        co_return;
      }
    }
    if (client_buf.size() > 0) {
      auto [ec, n] = co_await proxyio::WriteAll(*backend, client_buf.data());
      if (ec) {
        close_both();
        co_return;
      }
    }
    // A timer that never expires serves as a signal: cancelling it wakes the waiter. A cancel with
    // nobody waiting is lost, hence the flag beside it.
    auto other_done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto finished = std::make_shared<bool>(false);
    // Backend to client runs in this second coroutine, client to backend in the present one, so
    // each stream has at most one read and one write pending.
    asio::co_spawn(
        ex,
        [&client, backend, close_both, other_done, finished]() -> asio::awaitable<void> {
          std::array<char, 16384> data;
          for (;;) {
            auto [ec, n] = co_await proxyio::ReadSome(*backend, asio::buffer(data));
            if (n > 0) {
              auto [wec, wn] = co_await proxyio::WriteAll(client, asio::buffer(data.data(), n));
              if (wec) break;
            }
            if (ec) break;
          }
          close_both();
          *finished = true;
          other_done->cancel();
        },
        asio::detached);
    std::array<char, 16384> data;
    for (;;) {
      auto [ec, n] = co_await proxyio::ReadSome(client, asio::buffer(data));
      if (n > 0) {
        auto [wec, wn] = co_await proxyio::WriteAll(*backend, asio::buffer(data.data(), n));
        if (wec) break;
      }
      if (ec) break;
    }
    close_both();
    // The other direction uses `client`, which lives in our caller's frame: wait for it.
    while (!*finished) co_await other_done->async_wait(kTuple);
  }

  // ---- stopping (any thread) ----
  void CloseOnIO(bool all) {
    // Posted because the acceptor, pool and connections may be touched on the io thread only.
    asio::post(ioc, [self = shared_from_this(), all] {
      self->stopping = true;
      beast::error_code ignored;
      if (self->acceptor) self->acceptor->close(ignored);
      self->pool.clear();
      for (auto& [id, c] : self->conns) {
        // Without all, requests in progress and tunnels are spared. Closing does not run the
        // cancelled handlers at once, so no Untrack changes the map during this loop.
        if (all || (!c.active && !c.tunnel)) c.close();
      }
    });
  }

  // Call it after CloseOnIO(true) and not from the io thread, which it joins. It gives the
  // coroutines up to one second to unwind, checking every 5 ms, then stops the context whether
  // they have finished or not.
  void StopIO() {
    work.reset();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!io_done.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ioc.stop();
    if (io_thread.joinable()) io_thread.join();
  }
};

TLSProxy::TLSProxy(ProxyConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

// Does the closing part of Shutdown without the grace period, and only if no Shutdown has begun. A
// proxy whose thread was never launched has nothing to stop.
TLSProxy::~TLSProxy() {
  bool run = false;
  {
    std::lock_guard lock(impl_->mu);
    run = impl_->io_thread.joinable() && !impl_->shut;
    impl_->shut = true;
  }
  // Closing everything lets the io thread run out of work; what it still held would
  // keep the proxy alive.
  if (run) impl_->CloseOnIO(true);
  if (impl_->io_thread.joinable()) impl_->StopIO();
}

std::string TLSProxy::FormatURL() const { return FormatProxyURL(impl_->config.domain, impl_->config.https_port); }

transport::Ready& TLSProxy::Listening() { return impl_->listening; }

int TLSProxy::Port() const { return impl_->port.load(); }

lib::Error TLSProxy::Start(std::stop_token stop) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return lib::Err("HTTPS proxy already started");
    // Set before anything can fail, so a Start that failed, for example on a bad URL, cannot be
    // repeated on the same object.
    s.started = true;
  }
  auto hb = ParseBackendURL(s.config.http_backend);
  if (!hb) return lib::WrapWith("parse HTTP backend URL", hb.error());
  auto wb = ParseBackendURL(s.config.ws_backend);
  if (!wb) return lib::WrapWith("parse WS backend URL", wb.error());
  s.http_backend = std::move(*hb);
  s.ws_backend = std::move(*wb);
  auto tls = MakeTLS(s.config);
  if (!tls) return lib::WrapWith("load TLS cert", tls.error());
  s.tls = std::move(*tls);

  // Always the loopback address: the proxy is for this machine alone.
  auto ln = transport::Listener::Open("127.0.0.1", s.config.https_port);
  if (!ln) return ln.error();
  const int bound = ln->Port();
  s.acceptor = std::make_unique<tcp::acceptor>(s.ioc);
  beast::error_code ec;
  // Release hands the descriptor over; if the acceptor does not take it, it has to be closed here.
  int fd = ln->Release();
  s.acceptor->assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return lib::Err("HTTPS proxy: " + ec.message());
  }
  // Stored before listening is set, so whoever waits for that sees the real port, also when 0 was
  // configured.
  s.port = bound;
  s.listening.Set();
  lib::Logf("HTTPS proxy listening on {}", FormatProxyURL(s.config.domain, bound));

  asio::co_spawn(s.ioc, s.AcceptLoop(), asio::detached);
  // The thread's own reference keeps the io_context alive until run() has returned.
  s.io_thread = std::thread([impl = impl_] {
    impl->ioc.run();
    impl->io_done = true;
  });

  std::unique_lock lock(s.mu);
  // Wakes on a stop request or a serving error; a stop requested earlier ends the wait
  // immediately.
  s.cv.wait(lock, stop, [&] { return s.serve_error.has_value(); });
  // The io thread is still running on this path; Shutdown or the destructor ends it.
  if (s.serve_error) return *s.serve_error;
  // Shutdown locks the same mutex, which is not recursive.
  lock.unlock();
  return Shutdown();
}

// Works in three steps: close what is idle, wait up to 5 seconds for active requests, then close
// the rest and join the thread. A request that ends after 3 seconds ends the wait there. A second
// call returns no error at once, even while the first is still waiting.
lib::Error TLSProxy::Shutdown() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.shut || !s.io_thread.joinable()) return {};
    s.shut = true;
  }
  s.CloseOnIO(false);
  bool idle = false;
  {
    std::unique_lock lock(s.mu);
    idle = s.cv.wait_for(lock, kProxyShutdownGrace, [&] { return s.active == 0; });
  }
  s.CloseOnIO(true);
  s.StopIO();
  if (!idle) return lib::Err("HTTPS proxy shutdown: context deadline exceeded");
  return {};
}

}  // namespace localserver
