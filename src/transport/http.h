// The HTTP/1.1 side of the stream servers, without any network library in sight: our
// own request and response types, handlers, a router with exact paths, prefixes and a
// catch-all, WebSocket and event-stream endpoints fed through bounded outlets, and the
// server itself (its implementation lives in a few .cpp files of this package).
//
// Handlers run on the server's own threads, one request at a time per connection and
// several connections at once; they must not wait long (a handler that blocks holds one
// of the server's few threads).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "transport/listener.h"
#include "transport/payload.h"

namespace transport {

// HTTP header fields in the order received or set. Names compare without regard to
// ASCII letter case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the field, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;       // "GET", as sent
  std::string target;       // the request target as sent ("/zxi?x=1")
  std::string path;         // the target's path, percent-decoded ("/zxi")
  std::string raw_query;    // after "?", not decoded
  std::string host;         // the Host header (or the authority of an absolute target)
  std::string remote_addr;  // "127.0.0.1:54321", "[::1]:54321"
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  // The declared Content-Length, or -1 when the request declared none.
  std::int64_t content_length = -1;
  // The body was longer than the server's body limit and was cut there.
  bool body_truncated = false;

  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  // The first value of a query parameter, decoded ("+" is a blank); empty when absent.
  std::string Query(std::string_view name) const;
};

struct WebSocketRoute;
struct StreamRoute;

// What a handler writes its answer to. The server's own writer keeps the answer and
// sends it when the handler returns; wrappers (middlewares) forward every call.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Write without it means 200.
  virtual void WriteHeader(int status) = 0;
  virtual lib::Error Write(std::string_view bytes) = 0;
  // Pushes what was written so far to the client; false when this writer cannot.
  virtual bool Flush() { return false; }
  // After the handler returns, the connection becomes a WebSocket served by `route`
  // (nothing written by the handler is sent). False when the writer cannot do that.
  virtual bool UpgradeWebSocket(std::shared_ptr<const WebSocketRoute> route) {
    (void)route;
    return false;
  }
  // After the handler returns, the status and headers set so far open an event stream
  // served by `route`. False when the writer cannot do that.
  virtual bool StartStream(std::shared_ptr<const StreamRoute> route) {
    (void)route;
    return false;
  }
  // The status set so far (0 before WriteHeader or Write).
  virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// The status with which a request must be refused for the way it declares its length,
// or 0 when it may be read: 400 for an HTTP/1.1 request without Host, any request with
// more than one Host, and a Transfer-Encoding together with a Content-Length or in an
// HTTP/1.0 request; 501 for a Transfer-Encoding other than chunked alone (identity,
// gzip, an unknown coding), whose body length this server cannot know. Either way the
// connection must close after the answer, since where the next request starts is
// unknown.
int FramingRefusal(int version, const Headers& headers);

// Go's http.Error: the text and a line feed as text/plain with the status.
void WriteError(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);

// A router. A pattern that ends in "/" matches its whole subtree ("/static/" matches
// "/static/app.js"), any other pattern only that exact path; the longest matching
// pattern wins, so "/" is the catch-all. A path without the trailing slash of a subtree
// ("/control") does not match the subtree. Unmatched paths get NotFound.
class Mux {
 public:
  // Records the handler; a later call with the same pattern replaces it.
  void Handle(std::string pattern, Handler handler);
  // The handler for the path, or null when none matches.
  const Handler* Match(std::string_view path) const;
  void Serve(ResponseWriter& w, const Request& r) const;
  bool Has(std::string_view pattern) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  std::vector<Entry> entries_;
};

// A Handler that serves through the mux (which must stay alive; further Handle calls
// on it take effect).
Handler AsHandler(std::shared_ptr<const Mux> mux);

// ---------------------------------------------------------------------------------
// Outlets: the bounded queue between a broadcaster and one streaming connection.

// One connection's queue of payloads. Broadcasters put payloads in with TrySend, which
// never waits; the connection's writer takes them out and writes them. Closing the
// outlet lets the writer finish the payloads already queued and then close the
// connection.
class Outlet {
 public:
  Outlet(std::size_t capacity, std::string remote_addr);
  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;

  // Queues the payload; false (the payload is lost for this connection) when the queue
  // is full or closed.
  bool TrySend(Payload payload);
  void Close();
  bool Closed() const;
  std::size_t Queued() const;
  std::size_t Capacity() const { return capacity_; }
  const std::string& RemoteAddr() const { return remote_addr_; }

  // For the connection that drains the outlet.
  enum class Take { kPayload, kWait, kClosed };
  // kPayload with the oldest payload; kClosed once closed and empty; otherwise kWait,
  // after which the waker is called (once) when a payload or Close arrives.
  Take Next(Payload& out);
  // Like Next, but appends up to `max` of the oldest payloads at once (kPayload when it
  // took any), so that a writer that fell behind sends them together.
  Take TakeUpTo(std::vector<Payload>& out, std::size_t max);
  void SetWaker(std::function<void()> waker);

 private:
  const std::size_t capacity_;
  const std::string remote_addr_;
  mutable std::mutex mu_;
  std::vector<Payload> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool waiting_ = false;
  std::function<void()> waker_;
};

// A WebSocket endpoint: see WebSocketHandler.
struct WebSocketRoute {
  // Decides whether the upgrade is accepted; refused upgrades get 403. Empty: accept.
  std::function<bool(const Request&)> check_origin;
  // Capacity of each connection's outlet.
  std::size_t queue_capacity = 256;
  // A write that takes longer ends the connection.
  std::chrono::milliseconds write_timeout{5000};
  // Longest message a client may send; a longer one ends the connection. The stream
  // endpoints ignore what clients send, so this stays small.
  std::size_t read_limit = 4096;
  // Called on the connection's thread once the connection is open.
  std::function<void(const std::shared_ptr<Outlet>&)> on_open;
  // Called once when reading from the connection has failed (the client left, the
  // connection broke or was closed). The outlet is closed after it returns.
  std::function<void(const std::shared_ptr<Outlet>&)> on_close;
  // A refused or failed upgrade, before or during the handshake.
  std::function<void(const lib::Error&)> on_upgrade_error;
  // Closing the network connection failed.
  std::function<void(const lib::Error&)> on_close_error;
};

// The handler of a WebSocket endpoint: answers a request that is not a WebSocket
// handshake with 400 (405 for a method other than GET), a refused origin with 403
// (both reported to on_upgrade_error), and otherwise upgrades the connection. Each
// payload of the connection's outlet is written as one text message.
Handler WebSocketHandler(std::shared_ptr<const WebSocketRoute> route);

// The reason a request is not a WebSocket handshake, or empty when it is one.
lib::Error CheckWebSocketHandshake(const Request& r);

// An event stream: the response of a handler that called StartStream. Its status line
// and headers go out with the first payload; each payload is then written as
// prefix + payload + suffix (one chunk) and flushed.
struct StreamRoute {
  std::size_t queue_capacity = 100;
  std::string prefix;
  std::string suffix;
  std::function<void(const std::shared_ptr<Outlet>&)> on_open;
  // Called once when the stream ends (the client left, a write failed, the outlet was
  // closed, the server closed). The outlet is closed after it returns.
  std::function<void(const std::shared_ptr<Outlet>&)> on_close;
};

// ---------------------------------------------------------------------------------
// The server

struct ServerOptions {
  // Waiting for a request and reading its header. Applies to every server: a client
  // that opens a connection and sends nothing (or a header byte by byte) is dropped.
  std::chrono::milliseconds header_timeout{10'000};
  // Reading a request body.
  std::chrono::milliseconds body_timeout{30'000};
  // When above 0: the whole request (header and body) from the first byte awaited.
  std::chrono::milliseconds read_timeout{0};
  // When above 0: writing one answer.
  std::chrono::milliseconds write_timeout{0};
  // When above 0: waiting for the next request on a kept-alive connection (else the
  // header time limit).
  std::chrono::milliseconds idle_timeout{0};
  std::size_t max_header_bytes = 16 * 1024;
  // Longer bodies are cut here (Request::body_truncated) and the connection is closed
  // after the answer.
  std::size_t max_body_bytes = 1 << 20;
  int threads = 2;
  // When above 0: handlers run on a pool of this many threads of their own, so that a
  // handler that waits (on another server, say) holds no event loop, and the
  // connections and the accepting that share its loop go on meanwhile.
  int handler_threads = 0;
  // When above 0 (and handler_threads is not): handlers run on their connection's own
  // event loop and may wait there, and there are this many such loops (in place of
  // `threads`) besides one that only accepts. Each new connection goes to the loop that
  // serves the fewest, so while there are no more connections than loops each has a
  // thread of its own: a request goes from the socket through the handler to its answer
  // on one thread, with no hand-off to another and back. A connection that shares its
  // loop with another waits while the other's handler runs.
  int blocking_loops = 0;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerOptions options = {});
  ~HttpServer();  // closes the server if it still runs
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves on the listener on the server's own threads; returns at once. Fails when
  // the listener is not open or the server was started before.
  lib::Error Start(Listener listener);
  // Blocks until serving has ended: after Shutdown or Close (no error), or when
  // accepting connections failed for good (that failure).
  lib::Error Wait();
  // Stops accepting, closes idle connections, lets requests in progress finish for up
  // to `grace`, then closes every connection that is left (WebSocket and event streams
  // included) and stops the threads. An error when `grace` ran out first. Must not be
  // called from a handler.
  lib::Error Shutdown(std::chrono::nanoseconds grace);
  // Closes the listener and every connection at once and stops the threads.
  void Close();

  bool Started() const;
  // The address served, "127.0.0.1:8787"; empty before Start.
  std::string Address() const;
  int Port() const;
  // How many reads of the connections' sockets request bodies have taken so far, for
  // tests and benchmarks of the cost of large uploads.
  std::uint64_t BodyReads() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace transport
