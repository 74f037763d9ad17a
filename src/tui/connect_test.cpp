/*
 * Presses keys on a test model and checks the connect screen's addresses, snippets, client count
 * and ways back. The services are small functions that build their answers from the address they
 * receive, so the host and port chosen by connectEndpoints can be read in the results. Running
 * streams are put straight into the model, and removed the same way to see where leaving leads.
 */
#include <gtest/gtest.h>

#include "termui/text.h"
#include "tui/testutil.h"

namespace tui {
namespace {

using testing::Key;
using testing::Shows;
using testing::TestModel;

// Endpoints that echo the address they were asked for, so the test sees it.
Deps connectDeps(std::string host = "", std::int64_t port = 0) {
  Deps d;
  // Host and port are captured by value, because the function is called long after connectDeps has
  // returned.
  d.Defaults = [host, port] {
    Defaults x;
    x.Mock.Host = host;
    x.Mock.Port = port;
    return x;
  };
  d.MockEndpoints = [](const std::string& a) { return MockEndpointURLs{"ws://" + a + "/zxi", "sse:" + a, "udp:" + a}; };
  // The third snippet's blank language brings out both fallbacks: "Client" on the page and
  // "client" in the notice.
  d.ConnectSnippets = [](const std::string& ws) {
    return std::vector<Snippet>{{"JavaScript", {"new WebSocket('" + ws + "')"}}, {"Python", {"import ws", "ws.connect()"}},
                                {" ", {"go"}}};
  };
  return d;
}

TEST(Connect, StoppedUsesTheDefaultAddress) {
  testing::FakeSystem sys;
  sys.clipboard_ok = true;
  Model m = TestModel(connectDeps());
  Key(m, "n");
  ASSERT_EQ(m.nav.view, kConnect) << "home's connect item";
  EXPECT_TRUE(Shows(m, "○ Mock data is stopped · m to start it · these are its default URLs"));
  EXPECT_TRUE(Shows(m, "WebSocket  ws://127.0.0.1:8787/zxi"));
  EXPECT_TRUE(Shows(m, "1 JavaScript"));
  EXPECT_TRUE(Shows(m, "3 Client")) << "a blank language reads Client";
  EXPECT_TRUE(Shows(m, "1-3  copy snippet"));
  Key(m, "2");
  EXPECT_EQ(sys.copied, "import ws\nws.connect()");
  EXPECT_EQ(m.nav.notice, "Copied the Python snippet");
  Key(m, "3");
  EXPECT_EQ(m.nav.notice, "Copied the client snippet");
  // Cleared first, so that a copy made by either of the next two keys would show.
  sys.copied.clear();
  Key(m, "4");
  Key(m, "0");
  EXPECT_EQ(sys.copied, "") << "a digit beyond the snippets does nothing";
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kHome);
}

TEST(Connect, IPv6HostAndNoEndpointService) {
  Model m = TestModel(connectDeps("::1", 9000));
  EXPECT_EQ(connectEndpoints(m).ws, "ws://[::1]:9000/zxi");
  // No function is set here, so the page has to manage without URLs and snippets.
  Deps bare;
  Model n = TestModel(bare);
  n.nav.view = kConnect;
  EXPECT_TRUE(Shows(n, "Start mock data to see its URLs."));
  EXPECT_TRUE(connectSnippets(n).empty());
}

TEST(Connect, RunningStreamCountsClientsAndReturnsToALiveScreen) {
  auto h = std::make_shared<testing::FakeMock>();
  // One WebSocket and two SSE clients add up to the 3 on the page.
  h->snap.Clients.WS = 1;
  h->snap.Clients.SSE = 2;
  Model m = TestModel(connectDeps());
  MockInfo info;
  info.WebSocketURL = "ws://127.0.0.1:9100/zxi";
  info.Live = h;
  m.mock.mockInfo = std::make_shared<const MockInfo>(info);
  m.acct.overview.Milestones = {"app"};
  m.nav.view = kMockRun;
  Key(m, "n");
  ASSERT_EQ(m.nav.view, kConnect);
  EXPECT_TRUE(Shows(m, "● 3 connected  your app is receiving data  · ✓ an app has connected before"));
  EXPECT_TRUE(Shows(m, "ws://127.0.0.1:9100/zxi"));
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kMockRun);
  // A stream that ended meanwhile sends the return to the hub.
  Key(m, "n");
  // With the stream gone and none starting, the remembered run screen would have nothing to show,
  // so leaving picks the mock hub.
  m.mock.mockInfo = nullptr;
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kMockHub);
  // "m" goes to the hub, which comes back here.
  m.nav.view = kConnect;
  Key(m, "m");
  EXPECT_EQ(m.nav.view, kMockHub);
  Key(m, "esc");
  EXPECT_EQ(m.nav.view, kConnect);
}

}  // namespace
}  // namespace tui
