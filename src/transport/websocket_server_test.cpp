/*
 * Drives a real server over loopback sockets and checks what WebSocket clients, plain HTTP
 * requests and the log get to see. RunningWs runs the blocking Start on another thread and hands
 * out the bound port. Tests that broadcast first wait until the server has counted their clients,
 * since a payload sent earlier would miss a client not yet registered. Frame-level tests use
 * RawWebSocket and ClientFrame to exchange exact bytes, and effects that show up later are polled
 * for with a time limit.
 */
#include "transport/websocket_server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "transport/testing/clients.h"
#include "transport/testing/log_capture.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
namespace t = transport::testing;

// A WebSocket server on 127.0.0.1 and a free port, stopped when the test ends.
class RunningWs {
 public:
  // The order matters: handlers can be mounted only before Start, and Start blocks, so it gets its
  // own thread. Waiting for Ready makes port() return the bound port instead of the configured 0.
  explicit RunningWs(std::function<void(WebSocketServer&)> mount = nullptr) : server_("127.0.0.1", 0) {
    if (mount) mount(server_);
    result_ = std::async(std::launch::async, [this] { return server_.Start(stop_.get_token()); });
    EXPECT_TRUE(server_.Ready().Wait(5s));
  }
  // A future is no longer valid once get() has been called, so a test that called Stop itself does
  // not stop twice.
  ~RunningWs() {
    if (result_.valid()) Stop();
  }
  // Can be called once per object, because get() uses up the future. It returns what Start
  // returned, after the serving thread has finished.
  lib::Error Stop() {
    stop_.request_stop();
    return result_.get();
  }
  WebSocketServer& server() { return server_; }
  int port() { return server_.Port(); }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  bool WaitClients(int n) {
    return t::Eventually([&] { return server_.GetClientCount() == n; });
  }

 private:
  // The server and the stop source are declared before the future because the thread behind it
  // uses both; members are destroyed in reverse order.
  WebSocketServer server_;
  std::stop_source stop_;
  std::future<lib::Error> result_;
};

TEST(WebSocketServer, EveryClientReceivesEveryPayload) {
  t::LogCapture log;
  RunningWs r;
  auto a = t::WsClient::Connect(r.port(), "/zxi");
  auto b = t::WsClient::Connect(r.port(), "/zxi");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(r.WaitClients(2));
  // Polled separately from the client count, as the log line need not be there at the moment the
  // count changes.
  EXPECT_TRUE(t::Eventually([&] { return log.Count("Client connected from 127.0.0.1:") == 2; }));
  // A lib::Error tests true when it holds a failure, so EXPECT_FALSE means success here and in the
  // tests below.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.server().Broadcast(Payload("{\"n\":" + std::to_string(i) + "}")));
  for (auto* c : {a.get(), b.get()}) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c->Read(), "{\"n\":" + std::to_string(i) + "}");
  }
  a.reset();
  ASSERT_TRUE(r.WaitClients(1));
  EXPECT_TRUE(log.WaitFor("Client disconnected (total: 1)"));
  EXPECT_EQ(r.server().GetAddress(), "ws://127.0.0.1:" + std::to_string(r.port()) + "/zxi");
}

TEST(WebSocketServer, BroadcastWithoutClientsLogsNothing) {
  t::LogCapture log;
  RunningWs r;
  // Drops whatever startup logged, so that the final check sees only lines caused by the
  // broadcasts.
  log.Clear();
  // 300 is more than kClientQueue (256): if payloads were queued with nobody connected, the
  // overflow message would appear.
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(r.server().Broadcast(Payload("x")));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(WebSocketServer, BannerOnEveryOtherPathShowsTheClientCount) {
  RunningWs r;
  const std::string head = "Tessarin Mock Data Server\n\nWebSocket endpoint: ws://127.0.0.1:" + std::to_string(r.port()) +
                           "/zxi\nConnected clients: ";
  // "/zxi/" is in the list because the stream path matches exactly; with a trailing slash it is
  // just another banner path.
  for (const std::string path : {"/", "/zxi/", "/anything/else"}) {
    auto res = t::Get(r.Url(path));
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.headers["content-type"], "text/plain") << path;
    EXPECT_EQ(res.body, head + "0\n") << path;
  }
  t::HttpCall post;
  post.method = "POST";
  post.url = r.Url("/x");
  EXPECT_EQ(t::Http(post).body, head + "0\n");
  auto c = t::WsClient::Connect(r.port(), "/zxi");
  ASSERT_TRUE(c);
  ASSERT_TRUE(r.WaitClients(1));
  EXPECT_EQ(t::Get(r.Url("/")).body, head + "1\n");
}

TEST(WebSocketServer, OriginRuleDecidesTheUpgrade) {
  t::LogCapture log;
  RunningWs r;
  std::string error;
  int status = 0;
  t::WsClient::Options evil;
  evil.origin = "http://evil.example";
  EXPECT_EQ(t::WsClient::Connect(r.port(), "/zxi", evil, &error, &status), nullptr);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(r.server().GetClientCount(), 0);
  EXPECT_TRUE(log.WaitFor("Failed to upgrade connection: "));

  t::WsClient::Options local;
  // A loopback origin is accepted although its port differs from the server's.
  local.origin = "http://localhost:5173";
  auto ok = t::WsClient::Connect(r.port(), "/zxi", local, &error, &status);
  EXPECT_NE(ok, nullptr) << error;
  EXPECT_EQ(status, 101);
  auto plain = t::WsClient::Connect(r.port(), "/zxi");
  EXPECT_NE(plain, nullptr);
  EXPECT_TRUE(r.WaitClients(2));
}

TEST(WebSocketServer, PlainRequestToTheStreamGets400AndNoClient) {
  t::LogCapture log;
  RunningWs r;
  auto res = t::Get(r.Url("/zxi"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(r.server().GetClientCount(), 0);
  EXPECT_TRUE(log.WaitFor("Failed to upgrade connection: websocket: the client is not using the websocket protocol"));
}

TEST(WebSocketServer, ClientMessagesAreIgnored) {
  RunningWs r;
  auto c = t::WsClient::Connect(r.port(), "/zxi");
  ASSERT_TRUE(c);
  ASSERT_TRUE(r.WaitClients(1));
  EXPECT_TRUE(c->Send("hello server"));
  // An empty result after 200 ms of silence is the expected outcome; the broadcast below then
  // shows that the connection survived the message.
  EXPECT_EQ(c->Read(200ms), std::nullopt) << "nothing is echoed";
  EXPECT_FALSE(r.server().Broadcast(Payload("p")));
  EXPECT_EQ(c->Read(), "p");
  EXPECT_EQ(r.server().GetClientCount(), 1);
}

TEST(WebSocketServer, AMessageAboveTheReadLimitEndsThatClient) {
  RunningWs r;
  auto c = t::WsClient::Connect(r.port(), "/zxi");
  ASSERT_TRUE(c);
  ASSERT_TRUE(r.WaitClients(1));
  // The result of Send is not checked: the server judges the length from the frame header and may
  // close while the body is still on its way.
  c->Send(std::string(100000, 'x'));
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(r.WaitClients(0));
}

// A raw connection past the handshake, for frames a well-behaved client library would
// not send and for reading the server's frames byte by byte.
t::RawConn RawWebSocket(int port, int receive_buffer = 0) {
  auto c = t::RawConn::Connect(port, receive_buffer);
  EXPECT_TRUE(c.SendAll("GET /zxi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  // Reads the whole answer up to its blank line, so that later reads begin with the server's first
  // frame.
  std::string answer = c.ReadFor(2s, "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  return c;
}

// A client frame: masked as clients must unless `masked` is false.
std::string ClientFrame(unsigned char first, const std::string& body, bool masked = true) {
  std::string f(1, static_cast<char>(first));
  // The length shares this byte with the mask bit, so the body may have at most 125 bytes; 126 and
  // 127 would announce an extended length.
  f += static_cast<char>((masked ? 0x80 : 0) | body.size());
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  // Masking XORs each byte with the key, repeating every four bytes. ClientFrame(0x89, "hi") gives
  // 89 82 11 22 33 44 79 4b, since 68^11 is 79 and 69^22 is 4b.
  for (std::size_t i = 0; i < body.size(); ++i) f += masked ? static_cast<char>(body[i] ^ key[i % 4]) : body[i];
  return f;
}

TEST(WebSocketServer, AnswersControlFramesAndClosesOnProtocolFaults) {
  struct Case {
    const char* name;
    std::string send;
    std::string answer;  // the server's bytes in reply
    bool closes;
  };
  // In the first byte 0x80 marks the final fragment, 0x70 holds the reserved bits and the low four
  // bits are the opcode, so 0x09 is a ping without its final mark. In the answers, 03 e8 is close
  // code 1000 (normal) and 03 ea is 1002 (protocol error).
  const Case cases[] = {
      {"ping gets a pong with its body", ClientFrame(0x89, "hi"), std::string("\x8a\x02hi", 4), false},
      {"a pong is ignored", ClientFrame(0x8a, "x"), "", false},
      {"close is answered with its code", ClientFrame(0x88, std::string("\x03\xe8", 2)),
       std::string("\x88\x02\x03\xe8", 4), true},
      {"an unmasked frame", ClientFrame(0x81, "a", false), std::string("\x88\x02\x03\xea", 4), true},
      {"a reserved bit", ClientFrame(0xc1, "a"), std::string("\x88\x02\x03\xea", 4), true},
      {"an unknown opcode", ClientFrame(0x83, "a"), std::string("\x88\x02\x03\xea", 4), true},
      {"a continuation without a message", ClientFrame(0x80, "a"), std::string("\x88\x02\x03\xea", 4), true},
      {"a fragmented ping", ClientFrame(0x09, "a"), std::string("\x88\x02\x03\xea", 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the client count starts at zero and no earlier connection can
    // affect it.
    RunningWs r;
    auto conn = RawWebSocket(r.port());
    ASSERT_TRUE(r.WaitClients(1));
    ASSERT_TRUE(conn.SendAll(c.send));
    if (c.closes) {
      EXPECT_EQ(conn.ReadFor(2s, c.answer), c.answer);
      EXPECT_TRUE(conn.WaitEof(2s));
      EXPECT_TRUE(r.WaitClients(0));
      continue;
    }
    if (!c.answer.empty()) {
      EXPECT_EQ(conn.ReadFor(2s, c.answer), c.answer);
    }
    // Comparing the exact bytes also shows that an ignored pong produced no reply: anything sent
    // for it would come before this text frame.
    r.server().Broadcast(Payload("p"));
    EXPECT_EQ(conn.ReadFor(2s, "\x81\x01p"), "\x81\x01p") << "the connection stays open";
  }
}

// A client that reads late gets every payload queued for it meanwhile, whole and in
// order, with each length in its own encoding (one byte, two and eight), although the
// server sends them together and the socket takes them only in parts.
TEST(WebSocketServer, QueuedPayloadsArriveWholeAndInOrder) {
  RunningWs r;
  auto conn = RawWebSocket(r.port(), 4096);
  ASSERT_TRUE(r.WaitClients(1));
  std::string expected;
  // The sizes sit on both sides of each change of encoding: 125 is the last one-byte length, 126
  // the first in two bytes, 65535 the last of those and 65536 the first in eight.
  const std::size_t sizes[] = {0, 5, 125, 126, 200, 65535, 65536, 70000};
  int i = 0;
  for (std::size_t size : sizes) {
    // Each body repeats a letter of its own, so payloads that were swapped or mixed would not
    // match.
    std::string body(size, static_cast<char>('a' + i++));
    r.server().Broadcast(Payload(body));
    expected += '\x81';
    if (size < 126) {
      expected += static_cast<char>(size);
    } else if (size <= 0xffff) {
      expected += '\x7e';
      // Extended lengths go high byte first: 200 becomes 7e 00 c8, and 65536 becomes 7f 00 00 00
      // 00 00 01 00 00.
      expected += static_cast<char>(size >> 8);
      expected += static_cast<char>(size & 0xff);
    } else {
      expected += '\x7f';
      for (int b = 7; b >= 0; --b) expected += static_cast<char>((size >> (8 * b)) & 0xff);
    }
    expected += body;
  }
  std::this_thread::sleep_for(100ms);  // let the queue and the socket fill
  std::string got;
  // Collects pieces until everything is there, giving up after 50 reads of up to 100 ms, about
  // five seconds.
  for (int tries = 0; tries < 50 && got.size() < expected.size(); ++tries) got += conn.ReadFor(100ms);
  ASSERT_EQ(got.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of some 200 KB each.
  EXPECT_TRUE(got == expected);
}

TEST(WebSocketServer, StalledClientLosesPayloadsAloneAndIsDroppedAfterTheWriteDeadline) {
  t::LogCapture log;
  RunningWs r;
  t::WsClient::Options stalled_opts;
  stalled_opts.read = false;
  // The small buffer makes the server's writes to this client stall early.
  stalled_opts.receive_buffer = 4096;
  auto stalled = t::WsClient::Connect(r.port(), "/zxi", stalled_opts);
  auto reader = t::WsClient::Connect(r.port(), "/zxi");
  ASSERT_TRUE(stalled && reader);
  ASSERT_TRUE(r.WaitClients(2));
  const std::string big(64 * 1024, 'z');
  int received = 0;
  for (int i = 0; i < 400; ++i) {
    // Reading each payload before sending the next keeps the reader's own queue short, so only the
    // stalled client can overflow: 400 payloads go out against its queue of 256.
    r.server().Broadcast(Payload(big));
    if (auto m = reader->Read(2s)) received += *m == big;
  }
  EXPECT_EQ(received, 400) << "the reader keeps receiving everything";
  EXPECT_GT(log.Count("Buffer overflow for client! Dropping real-time packet."), 0);
  // The stalled client's writer hits its deadline and the connection ends.
  EXPECT_TRUE(t::Eventually([&] { return r.server().GetClientCount() == 1; }, 8s));
  EXPECT_TRUE(log.WaitFor("Client disconnected (total: 1)", 8s));
}

TEST(WebSocketServer, ExtraHandlersRunBehindTheOriginAndHostRules) {
  // Atomic because the handler runs on the server's side while the test reads it, and declared
  // before the server so that it outlives the handler's reference.
  std::atomic<int> calls{0};
  RunningWs r([&](WebSocketServer& s) {
    EXPECT_FALSE(s.Handle("/control/", [&](ResponseWriter& w, const Request& req) {
      ++calls;
      (void)w.Write("control " + req.path);
    }));
    EXPECT_TRUE(s.Handle("/zxi", [](ResponseWriter&, const Request&) {}));
    EXPECT_TRUE(s.Handle("/", [](ResponseWriter&, const Request&) {}));
  });
  EXPECT_TRUE(r.server().Handle("/late/", [](ResponseWriter&, const Request&) {})) << "after Start";

  auto ok = t::Get(r.Url("/control/status"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "control /control/status");
  EXPECT_EQ(t::Get(r.Url("/control/pause"), {"Origin: http://127.0.0.1:3000"}).status, 200);

  auto evil = t::Get(r.Url("/control/pause"), {"Origin: http://evil.example"});
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "origin not allowed\n");
  // This request fails on its Host alone, which shows that the host rule works separately from the
  // origin rule.
  auto rebound = t::Get(r.Url("/control/pause"), {"Host: evil.example:8787"});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "host not allowed\n");
  // Only the two accepted requests were counted; the refused ones never reached the handler.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(t::Get(r.Url("/late/x")).body.rfind("Tessarin Mock Data Server", 0), 0u) << "not mounted";
}

TEST(WebSocketServer, PortInUseFailsAtOnceAndNeverBecomesReady) {
  // Keeps the port bound for the whole test, so the server's own attempt to listen on it must
  // fail.
  auto taken = Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  WebSocketServer s("127.0.0.1", taken->Port());
  std::stop_source stop;
  // Runs on the test's thread, which works because a listen failure returns at once; nothing here
  // would ever request a stop.
  lib::Error err = s.Start(stop.get_token());
  ASSERT_TRUE(err);
  // Only the beginning is compared, because the system's own error text follows it.
  EXPECT_EQ(err.Message().rfind("WebSocket server failed to listen on 127.0.0.1:" + std::to_string(taken->Port()) + ": ", 0),
            0u)
      << err.Message();
  EXPECT_TRUE(IsAddrInUse(err));
  EXPECT_FALSE(s.Ready().IsSet());
  EXPECT_FALSE(s.Shutdown()) << "never started";
}

TEST(WebSocketServer, StoppingDisconnectsEveryClientAndStartReturns) {
  t::LogCapture log;
  RunningWs r;
  auto a = t::WsClient::Connect(r.port(), "/zxi");
  auto b = t::WsClient::Connect(r.port(), "/zxi");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(r.WaitClients(2));
  EXPECT_FALSE(r.Stop());
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
  // Needs no polling: Stop returns only after Start has, and by then the clients are gone.
  EXPECT_EQ(r.server().GetClientCount(), 0);
  // Both lines say 0, so both clients must have left the count before either line was written.
  EXPECT_EQ(log.Count("Client disconnected (total: 0)"), 2);
}

TEST(WebSocketServer, BroadcastFromChannelEndsWithTheQueueOrTheStop) {
  RunningWs r;
  auto c = t::WsClient::Connect(r.port(), "/zxi");
  ASSERT_TRUE(c);
  ASSERT_TRUE(r.WaitClients(1));
  Queue<Payload> q(10);
  q.TryPush(Payload("a"));
  q.TryPush(Payload("b"));
  q.Close();
  // The default stop token can never fire, so the call ends only because the closed queue runs
  // empty, after delivering both payloads.
  EXPECT_FALSE(r.server().BroadcastFromChannel({}, q));
  EXPECT_EQ(c->Read(), "a");
  EXPECT_EQ(c->Read(), "b");
  Queue<Payload> open(10);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return r.server().BroadcastFromChannel(stop.get_token(), open); });
  // The stop may come before or during the wait on the empty queue; either way the result must be
  // Cancelled.
  stop.request_stop();
  EXPECT_TRUE(done.get().Matches(Cancelled()));
}

}  // namespace
}  // namespace transport
