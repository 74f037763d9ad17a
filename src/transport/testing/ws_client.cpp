// The WebSocket test client, on the network library; kept in a file of its own since it
// is by far the slowest of the test clients to compile.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "transport/testing/clients.h"

namespace transport::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Shared between the caller and the thread that runs ioc. mu guards messages and ended; buffer is
// used only by the read handlers and needs no lock.
struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool ended = false;

  // Reads form a chain: each handler queues its message and starts the next read, so one read at
  // most is in progress. The handler calls this with mu held, which cannot deadlock because Asio
  // never runs a completion handler inside the call that starts the operation.
  void ReadNext() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu);
      // A normal close arrives as an error too. The chain ends here, while messages already queued
      // stay readable.
      if (ec) {
        ended = true;
        cv.notify_all();
        return;
      }
      messages.push_back(beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer, so without this the next message would begin with the
      // text of this one.
      buffer.consume(buffer.size());
      cv.notify_all();
      ReadNext();
    });
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  beast::error_code ec;
  // The socket is closed on the thread that runs ioc, not under a read in progress there. Closing
  // fails that read, its handler starts no other, and run() returns for lack of work, which lets
  // the join below finish.
  asio::post(impl_->ioc, [this] {
    beast::error_code e;
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, e);
    impl_->ws.next_layer().close(e);
  });
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  } else {
    impl_->ioc.run_for(std::chrono::milliseconds(100));
  }
}

std::unique_ptr<WsClient> WsClient::Connect(int port, const std::string& path, const Options& options,
                                            std::string* error, int* status) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  auto& sock = impl->ws.next_layer();
  sock.open(tcp::v4(), ec);
  // Set between open and connect, because TCP settles its window scaling while connecting.
  if (options.receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) {
    if (error) *error = ec.message();
    if (status) *status = 0;
    return nullptr;
  }
  // The decorator refers to options by reference; that holds because the handshake that calls it
  // finishes inside this function.
  impl->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (!options.origin.empty()) req.set(beast::http::field::origin, options.origin);
  }));
  websocket::response_type res;
  std::string host = options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host;
  impl->ws.handshake(res, host, path, ec);
  // Stored before the error check, so that a refused upgrade, say with 403, still reports its
  // status.
  if (status) *status = static_cast<int>(res.result_int());
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  // The first read is started before the thread, since run() returns at once when there is no
  // work.
  if (options.read) impl->ReadNext();
  // Moving the unique_ptr leaves Impl at the same address, so the thread's pointer stays good
  // until the destructor has joined it.
  Impl* raw = impl.get();
  if (options.read) raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

std::optional<std::string> WsClient::Read(milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The end of the connection wakes the wait as well, so a closed client gives its queued messages
  // and then empty without sitting out the timeout.
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->ended; });
  if (impl_->messages.empty()) return std::nullopt;
  std::string m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

bool WsClient::WaitClosed(milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Only a read handler sets ended, so a client made with read = false gets false here after the
  // full timeout.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

bool WsClient::Send(const std::string& text) {
  // The promise and the text are shared with the handlers, which may still run after this call has
  // given up waiting. Calls must not overlap, as Beast allows one write in progress at a time.
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  auto msg = std::make_shared<std::string>(text);
  asio::post(impl_->ioc, [this, done, msg] {
    impl_->ws.text(true);
    impl_->ws.async_write(asio::buffer(*msg), [done, msg](beast::error_code ec, std::size_t) { done->set_value(!ec); });
  });
  if (!impl_->thread.joinable()) impl_->ioc.run_for(std::chrono::seconds(5));
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return fut.get();
}

}  // namespace transport::testing
