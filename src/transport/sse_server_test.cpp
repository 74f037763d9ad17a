/*
 * Runs the server on a loopback port and talks to it over real connections, with curl for complete
 * answers and raw sockets for exact bytes, silence and stalled readers. A fixture runs the
 * blocking Start on another thread and stops it at the end of the test. A payload reaches only the
 * clients connected at that moment, so the tests first wait for the client count or keep
 * broadcasting until the call has its answer.
 */
#include "transport/sse_server.h"

#include <gtest/gtest.h>

#include <future>

#include "transport/listener.h"
#include "transport/testing/clients.h"
#include "transport/testing/log_capture.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
namespace t = transport::testing;

// Owns a server for the length of one test. Start's result travels through the future, so Stop can
// be called once: get() leaves the future invalid, and the destructor then skips its own Stop.
class RunningSse {
 public:
  RunningSse() : server_("127.0.0.1", 0) {
    result_ = std::async(std::launch::async, [this] { return server_.Start(stop_.get_token()); });
    // Port 0 is resolved only once the server listens, so Url must not be used before this wait
    // has succeeded.
    EXPECT_TRUE(server_.Ready().Wait(5s));
  }
  ~RunningSse() {
    if (result_.valid()) Stop();
  }
  lib::Error Stop() {
    stop_.request_stop();
    return result_.get();
  }
  SSEServer& server() { return server_; }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server_.Port()) + path; }
  bool WaitClients(int n) {
    return t::Eventually([&] { return server_.GetClientCount() == n; });
  }
  // Broadcasts until the event-stream call that runs meanwhile has its answer.
  void FeedUntil(std::future<t::HttpResult>& call, const Payload& p) {
    while (call.wait_for(20ms) != std::future_status::ready) server_.Broadcast(p);
  }

 private:
  SSEServer server_;
  std::stop_source stop_;
  std::future<lib::Error> result_;
};

// Describes a call that hangs up by itself after the given number of events, since the stream
// would otherwise stay open until the call's timeout.
t::HttpCall Stream(const std::string& url, int events, std::vector<std::string> headers = {}) {
  t::HttpCall c;
  c.url = url;
  c.headers = std::move(headers);
  c.stop_after_events = events;
  return c;
}

TEST(SSEServer, StreamsEachPayloadAsOneDataEvent) {
  // Declared before the server so that it is destroyed after it, when the server's threads can no
  // longer log.
  t::LogCapture log;
  RunningSse r;
  auto call = std::async(std::launch::async, [&] { return t::Http(Stream(r.Url("/zxi/sse"), 2)); });
  ASSERT_TRUE(r.WaitClients(1));
  // The server counts a client before it logs it: wait for the line, not only the count.
  EXPECT_TRUE(log.WaitFor("SSE client connected (total: 1)"));
  r.server().Broadcast(Payload("{\"n\":1}"));
  r.server().Broadcast(Payload("{\"n\":2}"));
  auto res = call.get();
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
  EXPECT_EQ(res.headers["content-type"], "text/event-stream");
  EXPECT_EQ(res.headers["cache-control"], "no-cache");
  EXPECT_EQ(res.headers["connection"], "keep-alive");
  EXPECT_EQ(res.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(res.headers.count("access-control-allow-origin"), 0u) << "no Origin, no CORS header";
  // The client hung up after its second event; the server notices on its own time, so the count is
  // polled.
  EXPECT_TRUE(r.WaitClients(0));
  EXPECT_TRUE(log.WaitFor("SSE client disconnected (total: 0)"));
}

TEST(SSEServer, OriginsOfLocalPagesStreamWithCorsAndOthersAreRefused) {
  RunningSse r;
  auto local = std::async(std::launch::async,
                          [&] { return t::Http(Stream(r.Url("/zxi/sse"), 1, {"Origin: http://localhost:5173"})); });
  ASSERT_TRUE(r.WaitClients(1));
  r.FeedUntil(local, Payload("{}"));
  auto res = local.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers["access-control-allow-origin"], "http://localhost:5173");

  auto sandboxed = std::async(std::launch::async, [&] { return t::Http(Stream(r.Url("/zxi/sse"), 1, {"Origin: null"})); });
  // No wait for a count of 1 here: the previous client may still be counted, which would satisfy
  // it too early. Repeated broadcasts reach the new client whenever it arrives.
  r.FeedUntil(sandboxed, Payload("{}"));
  auto s = sandboxed.get();
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.headers.count("access-control-allow-origin"), 0u);

  // The refusal comes before any stream starts, so this call ends without being fed.
  auto evil = t::Get(r.Url("/zxi/sse"), {"Origin: http://evil.example"});
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "origin not allowed\n");
}

TEST(SSEServer, HeadersGoOutOnlyWithTheFirstPayload) {
  RunningSse r;
  auto c = t::RawConn::Connect(r.server().Port());
  ASSERT_TRUE(c.SendAll("GET /zxi/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(r.WaitClients(1));
  EXPECT_EQ(c.ReadFor(200ms), "") << "nothing before the first payload";
  r.server().Broadcast(Payload("{\"a\":1}"));
  std::string got = c.ReadFor(3s, "}\n\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  // The chunk size is hexadecimal: 6 bytes of "data: ", 7 of payload and 2 newlines make 15, which
  // is f.
  EXPECT_NE(got.find("\r\n\r\nf\r\ndata: {\"a\":1}\n\n\r\n"), std::string::npos) << "one chunk per event: " << got;
}

TEST(SSEServer, BannerEverywhereElse) {
  RunningSse r;
  const std::string banner =
      "Tessarin SSE Server\n\nEndpoint: http://127.0.0.1:" + std::to_string(r.server().Port()) + "/zxi/sse\n";
  // Only the exact path streams; a trailing slash or a longer path falls through to the "/"
  // handler.
  for (const std::string path : {"/", "/zxi", "/zxi/sse/", "/zxi/sse/more"}) {
    auto res = t::Get(r.Url(path));
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.headers["content-type"], "text/plain") << path;
    EXPECT_EQ(res.body, banner) << path;
  }
  EXPECT_EQ(r.server().GetAddress(), "http://127.0.0.1:" + std::to_string(r.server().Port()) + "/zxi/sse");
}

TEST(SSEServer, StalledClientKeepsItsConnectionAndLosesPayloadsSilently) {
  t::LogCapture log;
  RunningSse r;
  // A small receive buffer and no reads at all make the server's writes back up quickly.
  auto stalled = t::RawConn::Connect(r.server().Port(), 4096);
  ASSERT_TRUE(stalled.SendAll("GET /zxi/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(r.WaitClients(1));
  auto reader = std::async(std::launch::async, [&] { return t::Http(Stream(r.Url("/zxi/sse"), 300)); });
  ASSERT_TRUE(r.WaitClients(2));
  // The count comes before the line: clear the log only once the line is there, or it
  // lands after the clear and reads as a reconnection.
  ASSERT_TRUE(log.WaitFor("SSE client connected (total: 2)"));
  log.Clear();
  const Payload big(std::string(32 * 1024, 'q'));
  // Far more than the stalled client's 100 slots and socket buffers hold; the reader is
  // fed at the pace it reads.
  for (int i = 0; i < 300; ++i) {
    r.server().Broadcast(big);
    std::this_thread::sleep_for(1ms);
  }
  // The reader may have lost payloads too if its queue was full, so feeding goes on until it has
  // its 300 events.
  r.FeedUntil(reader, big);
  auto res = reader.get();
  EXPECT_EQ(res.error, "");
  // Each event adds 8 bytes of framing, so at least 300 * (32768 + 8) = 9832800 bytes must arrive.
  EXPECT_GE(res.body.size(), 300u * (big.size() + 8));
  // The reader has hung up; the server sees that on its next write or read, so wait for
  // the count to settle rather than reading it at once. The stalled client stays.
  EXPECT_TRUE(r.WaitClients(1)) << "clients: " << r.server().GetClientCount()
                                << " (the stalled client is still connected, the reader is gone)";
  // The log was cleared with both clients connected, so a connect line now would mean that one had
  // come back.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("SSE client connected"), std::string::npos) << line;
  EXPECT_EQ(log.Count("Buffer overflow"), 0);
}

TEST(SSEServer, StoppingEndsEveryStreamAtOnceWithoutDisconnectLines) {
  t::LogCapture log;
  RunningSse r;
  auto a = t::RawConn::Connect(r.server().Port());
  auto b = t::RawConn::Connect(r.server().Port());
  ASSERT_TRUE(a.SendAll("GET /zxi/sse HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.SendAll("GET /zxi/sse HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(r.WaitClients(2));
  r.server().Broadcast(Payload("{}"));
  auto started = std::chrono::steady_clock::now();
  // An error converts to true, so false here means that a requested stop is a clean end.
  EXPECT_FALSE(r.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(a.WaitEof(2s));
  EXPECT_TRUE(b.WaitEof(2s));
  EXPECT_EQ(log.Count("SSE client disconnected"), 0);
  EXPECT_EQ(r.server().GetClientCount(), 0);
}

TEST(SSEServer, PortInUseFailsAtOnce) {
  // Holds the port for the whole test. Start fails before it would block, so it can run on the
  // test's own thread.
  auto taken = Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  SSEServer s("127.0.0.1", taken->Port());
  lib::Error err = s.Start({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "SSE server failed to listen on 127.0.0.1:" + std::to_string(taken->Port()) +
                               ": listen tcp 127.0.0.1:" + std::to_string(taken->Port()) +
                               ": bind: address already in use");
  EXPECT_TRUE(IsAddrInUse(err));
  EXPECT_FALSE(s.Ready().IsSet());
  // Shutdown also has to work when no HTTP server was ever created.
  EXPECT_FALSE(s.Shutdown());
}

}  // namespace
}  // namespace transport
