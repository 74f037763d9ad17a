#include "transport/udp_server.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "transport/listener.h"
#include "transport/testing/clients.h"
#include "transport/testing/log_capture.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
namespace t = transport::testing;

// server_ and stop_ are declared before result_ and so outlive it, as the task behind the future
// uses both.
class RunningUdp {
 public:
  // Port 0 lets the system choose a free port; port() gives the real one, which is known once
  // Ready is set.
  RunningUdp() : server_("127.0.0.1", 0) {
    result_ = std::async(std::launch::async, [this] { return server_.Start(stop_.get_token()); });
    EXPECT_TRUE(server_.Ready().Wait(5s));
  }
  ~RunningUdp() {
    // get() leaves the future invalid, so a test that has called Stop itself does not stop the
    // server twice.
    if (result_.valid()) Stop();
  }
  lib::Error Stop() {
    stop_.request_stop();
    return result_.get();
  }
  UDPServer& server() { return server_; }
  int port() { return server_.Port(); }
  bool WaitClients(int n) {
    return t::Eventually([&] { return server_.GetClientCount() == n; });
  }

 private:
  UDPServer server_;
  std::stop_source stop_;
  std::future<lib::Error> result_;
};

// The same text the server uses as the key of its table and in its log lines.
std::string Key(const t::UdpPeer& p) { return "127.0.0.1:" + std::to_string(p.port()); }

TEST(UDPServer, CommandsRegisterAndRemoveSenders) {
  // Declared before the server, so the capture is still in place while the server shuts down.
  t::LogCapture log;
  RunningUdp r;
  t::UdpPeer a, b, c, d;
  ASSERT_TRUE(a.SendTo(r.port(), "subscribe"));
  ASSERT_TRUE(r.WaitClients(1));
  EXPECT_TRUE(log.WaitFor("UDP client subscribed: " + Key(a) + " (total: 1)"));
  ASSERT_TRUE(a.SendTo(r.port(), "subscribe"));
  // The count stays 1 on the repeat, so the second line is identical to the first and only
  // counting tells them apart.
  EXPECT_TRUE(t::Eventually([&] { return log.Count("UDP client subscribed: " + Key(a) + " (total: 1)") == 2; }))
      << "logged again when already registered";
  // Not the command, but still a registration.
  ASSERT_TRUE(b.SendTo(r.port(), "subscribe\n"));
  ASSERT_TRUE(c.SendTo(r.port(), "Subscribe"));
  // An empty datagram is received with length 0, which is not an error, and registers its sender
  // like other text.
  ASSERT_TRUE(d.SendTo(r.port(), ""));
  ASSERT_TRUE(r.WaitClients(4));
  // The total is left open, so the test does not depend on the order in which the three were
  // handled.
  EXPECT_TRUE(log.WaitFor("UDP client registered: " + Key(b) + " (total: "));
  EXPECT_TRUE(log.WaitFor("UDP client registered: " + Key(c) + " (total: "));
  EXPECT_TRUE(log.WaitFor("UDP client registered: " + Key(d) + " (total: "));
  // A known sender's ordinary datagram changes nothing and logs nothing.
  log.Clear();
  ASSERT_TRUE(b.SendTo(r.port(), "hello again"));
  ASSERT_TRUE(b.SendTo(r.port(), "unsubscribe"));
  ASSERT_TRUE(r.WaitClients(3));
  // The server logs while it still holds the table's lock, so once the count reads 3 the line is
  // already captured. "hello again" was sent earlier from the same socket and left no line.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"UDP client unsubscribed: " + Key(b) + " (total: 3)"});

  r.server().Broadcast(Payload("{\"p\":1}"));
  EXPECT_EQ(a.Receive(2s), "{\"p\":1}");
  EXPECT_EQ(c.Receive(2s), "{\"p\":1}");
  EXPECT_EQ(d.Receive(2s), "{\"p\":1}");
  EXPECT_EQ(b.Receive(200ms), std::nullopt) << "unsubscribed";
  // Any datagram registers it again.
  ASSERT_TRUE(b.SendTo(r.port(), "x"));
  ASSERT_TRUE(r.WaitClients(4));
  r.server().Broadcast(Payload("{\"p\":2}"));
  EXPECT_EQ(b.Receive(2s), "{\"p\":2}");
  EXPECT_EQ(r.server().GetAddress(), "udp://127.0.0.1:" + std::to_string(r.port()));
}

TEST(UDPServer, KeepsAtMost1024Senders) {
  RunningUdp r;
  std::vector<std::unique_ptr<t::UdpPeer>> peers;
  for (int i = 0; i < 1024; ++i) {
    peers.push_back(std::make_unique<t::UdpPeer>());
    ASSERT_TRUE(peers.back()->SendTo(r.port(), "subscribe"));
    if (i % 128 == 127) {
      ASSERT_TRUE(r.WaitClients(i + 1));  // stay within the socket's buffer
    }
  }
  ASSERT_TRUE(r.WaitClients(1024));
  t::UdpPeer extra;
  ASSERT_TRUE(extra.SendTo(r.port(), "subscribe"));
  // Tries the other way in: the limit is checked separately for "subscribe" and for ordinary text.
  ASSERT_TRUE(extra.SendTo(r.port(), "other"));
  // An ignored datagram leaves nothing to wait for, so the test gives the server time to handle
  // it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.server().GetClientCount(), 1024) << "the 1025th sender is ignored";
  ASSERT_TRUE(peers.front()->SendTo(r.port(), "unsubscribe"));
  ASSERT_TRUE(r.WaitClients(1023));
  ASSERT_TRUE(extra.SendTo(r.port(), "subscribe"));
  ASSERT_TRUE(r.WaitClients(1024));
  r.server().Broadcast(Payload("hi"));
  EXPECT_EQ(extra.Receive(2s), "hi");
}

TEST(UDPServer, APayloadTooLargeForADatagramRemovesEveryAddress) {
  RunningUdp r;
  t::UdpPeer a, b;
  ASSERT_TRUE(a.SendTo(r.port(), "subscribe"));
  ASSERT_TRUE(b.SendTo(r.port(), "subscribe"));
  ASSERT_TRUE(r.WaitClients(2));
  // A UDP datagram over IPv4 carries at most 65507 bytes, so 70000 fails for each address in turn.
  // Broadcast removes the failed ones before it returns, hence no waiting below.
  r.server().Broadcast(Payload(std::string(70000, 'x')));
  EXPECT_EQ(r.server().GetClientCount(), 0);
}

TEST(UDPServer, ALongDatagramDoesNotEndTheReader) {
  RunningUdp r;
  t::UdpPeer a, b;
  // The server sees only the first 1024 bytes, which are no command, so the sender is registered
  // as for other text.
  ASSERT_TRUE(a.SendTo(r.port(), std::string(5000, 's')));
  ASSERT_TRUE(r.WaitClients(1));
  ASSERT_TRUE(b.SendTo(r.port(), "subscribe"));
  ASSERT_TRUE(r.WaitClients(2));
}

TEST(UDPServer, StopClosesTheSocketButKeepsTheTable) {
  RunningUdp r;
  t::UdpPeer a;
  ASSERT_TRUE(a.SendTo(r.port(), "subscribe"));
  ASSERT_TRUE(r.WaitClients(1));
  int port = r.port();
  // An empty error converts to false, so this expects a clean close.
  EXPECT_FALSE(r.Stop());
  EXPECT_EQ(r.server().GetClientCount(), 1);
  r.server().Broadcast(Payload("late"));  // nothing to send on; no crash, no removal
  EXPECT_EQ(r.server().GetClientCount(), 1);
  // The port is free again.
  UDPServer again("127.0.0.1", port);
  std::stop_source stop;
  auto res = std::async(std::launch::async, [&] { return again.Start(stop.get_token()); });
  EXPECT_TRUE(again.Ready().Wait(5s));
  stop.request_stop();
  EXPECT_FALSE(res.get());
}

TEST(UDPServer, PortInUseAndBadAddressFailAtOnce) {
  RunningUdp first;
  UDPServer second("127.0.0.1", first.port());
  // Fails in bind and so returns on this thread. A default token never fires, so a successful
  // Start would block the test.
  lib::Error err = second.Start({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to listen: listen udp 127.0.0.1:" + std::to_string(first.port()) +
                               ": bind: address already in use");
  // The code of the cause is still found through the added "failed to listen" text.
  EXPECT_TRUE(IsAddrInUse(err));
  EXPECT_FALSE(second.Ready().IsSet());

  // Above 65535, so it is refused before any address lookup.
  UDPServer bad("127.0.0.1", 70000);
  lib::Error bad_err = bad.Start({});
  ASSERT_TRUE(bad_err);
  EXPECT_EQ(bad_err.Message().rfind("failed to resolve address: ", 0), 0u) << bad_err.Message();
}

}  // namespace
}  // namespace transport
