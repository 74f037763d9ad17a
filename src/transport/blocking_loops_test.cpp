// Servers whose handlers wait on their connection's own loop: each connection goes to the
// loop that serves the fewest, and is answered from that loop's thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "transport/http.h"
#include "transport/testing/clients.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
namespace t = transport::testing;

// Which thread answered a request on this connection ("" when no answer came in time).
std::string Ask(t::RawConn& c, const std::string& path) {
  if (!c.SendAll("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "";
  std::string got = c.ReadFor(5000ms, ".");
  std::size_t body = got.find("\r\n\r\n");
  if (body == std::string::npos || !got.ends_with(".")) return "";
  return got.substr(body + 4, got.size() - body - 5);
}

TEST(BlockingLoops, EachConnectionTakesTheLeastBusyLoopAndIsAnsweredFromIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  ServerOptions o;
  o.blocking_loops = 2;
  HttpServer server(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/wait") {
          std::unique_lock lock(mu);
          ++waiting;
          cv.notify_all();
          cv.wait_for(lock, 20s, [&] { return release; });
        }
        std::ostringstream id;
        id << std::this_thread::get_id() << '.';
        (void)w.Write(id.str());
      },
      o);
  auto ln = Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(ln.has_value());
  const int port = ln->Port();
  ASSERT_FALSE(server.Start(std::move(*ln)));
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release_on_exit{[&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    server.Close();
  }};

  t::RawConn a = t::RawConn::Connect(port);
  const std::string a_thread = Ask(a, "/id");
  ASSERT_FALSE(a_thread.empty());
  EXPECT_EQ(Ask(a, "/id"), a_thread) << "a connection stays on its loop";
  {
    t::RawConn b = t::RawConn::Connect(port);
    const std::string b_thread = Ask(b, "/id");
    ASSERT_FALSE(b_thread.empty());
    EXPECT_NE(b_thread, a_thread) << "the second connection goes to the idle loop";
  }
  // b has gone; its loop serves nobody once the server has seen the close.
  std::this_thread::sleep_for(500ms);

  // a's loop now waits in its handler: a new connection must go to b's old loop, and be
  // answered while a's handler still waits.
  ASSERT_TRUE(a.SendAll("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return waiting == 1; }));
  }
  t::RawConn c = t::RawConn::Connect(port);
  const std::string c_thread = Ask(c, "/id");
  EXPECT_FALSE(c_thread.empty()) << "the new connection waited behind a's handler";
  EXPECT_NE(c_thread, a_thread);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  std::string rest = a.ReadFor(5000ms, ".");
  EXPECT_TRUE(rest.ends_with(a_thread + ".")) << rest;
}

}  // namespace
}  // namespace transport
