// Private to this package: the network library's types shared by the server's .cpp
// files. Never include this from a header that other packages see; each file that
// includes it costs tens of seconds to compile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "transport/http.h"

namespace transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using BeastRequest = http::request<http::string_body>;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// "ip:port", IPv6 in brackets.
std::string EndpointText(const tcp::endpoint& ep);

}  // namespace transport::detail

namespace transport {

// What the connections of one server share. Connections hold a plain pointer: the core
// outlives them, because HttpServer stops every thread before the core goes, and the
// io_context (declared last) is destroyed first, together with anything still queued.
struct HttpServer::Core {
  Core(Handler h, ServerOptions o);

  Handler handler;
  ServerOptions options;

  // Connections, so that a stop can close them.
  struct Conn {
    std::function<void()> force_close;  // thread-safe: posts to the connection's strand
    bool active = false;                // serving a request now
    bool upgraded = false;              // a WebSocket or an event stream
    std::weak_ptr<Outlet> outlet;
  };
  // 0 when the server is stopping: the connection should close at once.
  std::uint64_t Track(std::function<void()> force_close);
  void SetActive(std::uint64_t id, bool active);
  void SetUpgraded(std::uint64_t id, const std::shared_ptr<Outlet>& outlet);
  void Untrack(std::uint64_t id);
  bool Stopping() const { return stopping.load(std::memory_order_acquire); }

  void BeginStop();
  bool WaitIdle(std::chrono::nanoseconds grace);
  void FinishStop();
  void AcceptEnded(lib::Error err);

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::uint64_t, Conn> conns;
  std::uint64_t next_id = 1;
  int active = 0;
  std::atomic<bool> stopping{false};
  bool started = false;
  bool serving_ended = false;
  bool finished = false;
  int threads_running = 0;
  lib::Error serve_error;
  std::string address;
  int port = 0;
  std::mutex stop_mu;  // one stop at a time
  std::vector<std::thread> threads;
  // Reads from connections' sockets made for request bodies (HttpServer::BodyReads).
  std::atomic<std::uint64_t> body_reads{0};

  // One event loop per thread, each connection on one of them in turn: a connection's
  // work stays on its thread instead of waking another thread for every step, and the
  // connections of a busy stream are spread over all of them.
  // Last, so that they go first.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> works;
  std::atomic<std::size_t> next_ioc{0};
  // With ServerOptions::blocking_loops: how many connections each loop serves (the
  // accepting loop, the first, serves none).
  std::unique_ptr<std::atomic<int>[]> loop_conns;
  // The loop that a new connection goes to; its count is taken until Session ends.
  std::size_t PickLoop();
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand;
  std::optional<detail::tcp::acceptor> acceptor;
  // With ServerOptions::handler_threads: where handlers run, away from the event loops.
  // Last of all, so that it is joined before the loops go.
  std::optional<boost::asio::thread_pool> handler_pool;
};

namespace detail {

// Takes over an upgraded connection whose handshake request has been read and whose
// handler asked for a WebSocket (ws_conn.cpp).
void StartWebSocket(HttpServer::Core* core, beast::tcp_stream stream, BeastRequest req,
                    std::shared_ptr<const WebSocketRoute> route, std::string remote);

}  // namespace detail

}  // namespace transport
