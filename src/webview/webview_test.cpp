/*
 * Tests the page text, the built-in files and the running server. The first tests call the
 * rendering and lookup functions directly; the later ones mostly go through Running, which serves
 * on a free loopback port in a background thread and stops when the test ends. Requests are made
 * with the HTTP and WebSocket test clients, and with raw connections where the exact bytes matter.
 * The listen failure test builds its Server itself, because Start is expected to return at once.
 */
#include "webview/webview.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "transport/testing/clients.h"
#include "transport/testing/log_capture.h"
#include "webview/assets.h"

namespace webview {
namespace {

using namespace std::chrono_literals;
namespace t = transport::testing;

// Opened in binary mode so that images compare byte for byte. A file that cannot be opened gives
// an empty string, which then fails the comparison with an embedded file that has content.
std::string ReadAsset(const std::string& name) {
  std::ifstream in(std::string(TESSARIN_TESTDATA) + "/../assets/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Page, PlaceholdersAreFilledAndEscaped) {
  // The address occurs twice to show that each occurrence is replaced, not just the first.
  EXPECT_EQ(RenderPage("a __WS_URL__ b __WS_URL__ c __VENDOR__", "ws://h:1/ws", "gARMIN"),
            "a ws://h:1/ws b ws://h:1/ws c Garmin");
  // The quote and angle brackets would end an attribute and open a script element; they must come
  // out as entities.
  EXPECT_EQ(RenderPage("<p>__WS_URL__</p>", "ws://x\"><script>alert(1)</script>", ""),
            "<p>ws://x&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>");
  // Empty values remove the placeholder and leave the text around it untouched.
  EXPECT_EQ(RenderPage("— __VENDOR__|", "", ""), "— |");
}

TEST(Page, StreamURLAndVendorTitle) {
  struct Case {
    std::string configured, host, want;
  };
  // In order: a configured address wins over the Host, an empty Host gets the full default, a bare
  // name gets the default port, and Hosts with a port are kept, a bracketed IPv6 one included.
  const Case cases[] = {
      {"ws://127.0.0.1:8081/zxi", "localhost:9999", "ws://127.0.0.1:8081/zxi"},
      {"", "", "ws://127.0.0.1:8790/ws"},
      {"", "localhost", "ws://localhost:8790/ws"},
      {"", "192.168.1.5:8800", "ws://192.168.1.5:8800/ws"},
      {"", "[::1]:8790", "ws://[::1]:8790/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(PageStreamURL(c.configured, c.host), c.want) << c.host;
  EXPECT_EQ(VendorTitle("whoop"), "Whoop");
  EXPECT_EQ(VendorTitle("GARMIN"), "Garmin");
  EXPECT_EQ(VendorTitle("x"), "X");
  EXPECT_EQ(VendorTitle(""), "");
  EXPECT_EQ(VendorTitle("éCLAIR"), "Éclair");
}

TEST(Assets, EveryFileIsEmbeddedAsItIsOnDisk) {
  for (const std::string name : {"index.html", "app.js", "styles.css", "tessarin-mark.png", "chart.umd.min.js"}) {
    auto file = FindFile("static/" + name);
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(*file, ReadAsset(name)) << name;
  }
  // Both lookups must fail: the first names no file, the second lacks the "static/" prefix that is
  // part of each stored name.
  EXPECT_FALSE(FindFile("static/missing.js"));
  EXPECT_FALSE(FindFile("app.js"));
  EXPECT_EQ(ContentTypeFor("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("tessarin-mark.png"), "image/png");
}

// Holds a server for the length of a test. Start blocks, so it runs through std::async, and the
// future keeps the error it returns.
class Running {
 public:
  explicit Running(std::string stream_url = "", std::string vendor = "whoop") {
    // Port 0 lets the system choose a free port. Opening the listener here makes the number known
    // before the server starts, and no other process can take it in between.
    auto ln = transport::Listener::Open("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    port_ = ln->Port();
    server_ = std::make_unique<Server>("127.0.0.1", 0, std::move(stream_url), std::move(vendor), std::move(*ln));
    result_ = std::async(std::launch::async, [this] { return server_->Start(stop_.get_token()); });
    // Without this wait a test could send its request before the server listens.
    EXPECT_TRUE(server_->Ready().Wait(5s));
  }
  ~Running() {
    // The future is no longer valid once a test has called Stop itself, so the result is not
    // fetched twice.
    if (result_.valid()) Stop();
  }
  // Call it at most once: get() empties the future. An empty error means the graceful stop
  // succeeded.
  lib::Error Stop() {
    stop_.request_stop();
    return result_.get();
  }
  Server& server() { return *server_; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Self() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::stop_source stop_;
  std::future<lib::Error> result_;
};

TEST(Server, AnyPathWithoutARouteGetsThePage) {
  t::LogCapture log;
  Running r("", "garmin");
  EXPECT_TRUE(log.Has("Webview UI listening on http://" + r.Self()));
  for (const std::string path : {"/", "/index.html", "/some/where"}) {
    auto res = t::Get(r.Url(path));
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(res.body.find("__WS_URL__"), std::string::npos);
    EXPECT_EQ(res.body.find("__VENDOR__"), std::string::npos);
    // With no configured stream, the page points at the relay under the Host the client sent, here
    // the test's own port.
    EXPECT_NE(res.body.find("<code id=\"stream-url\">ws://" + r.Self() + "/ws</code>"), std::string::npos) << path;
    EXPECT_NE(res.body.find("CLI Stream Dashboard — Garmin"), std::string::npos);
  }
  // A Host without a port gets the default 8790, not the port this test server listens on.
  auto local = t::Get(r.Url("/"), {"Host: localhost"});
  EXPECT_NE(local.body.find(">ws://localhost:8790/ws<"), std::string::npos);
  // A hostile Host cannot put markup into the page.
  auto raw = t::RawConn::Connect(r.port());
  // Sent raw to control the header exactly. The value has no colon, so ":8790" is added, and the
  // brackets must reach the page only as "&lt;" and "&gt;".
  ASSERT_TRUE(raw.SendAll("GET / HTTP/1.1\r\nHost: a\"><img src=x onerror=alert(1)>\r\nConnection: close\r\n\r\n"));
  std::string page = raw.ReadFor(3s);
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

TEST(Server, ConfiguredStreamURLAndEmptyVendor) {
  t::LogCapture log;
  Running r("ws://127.0.0.1:8087/zxi", "");
  EXPECT_TRUE(log.Has("Webview is configured to consume stream from ws://127.0.0.1:8087/zxi"));
  auto res = t::Get(r.Url("/"));
  EXPECT_NE(res.body.find(">ws://127.0.0.1:8087/zxi<"), std::string::npos);
  // An empty vendor leaves nothing between the dash and the closing tag.
  EXPECT_NE(res.body.find("CLI Stream Dashboard — </div>"), std::string::npos);
}

TEST(Server, StaticFilesAreServedUnchanged) {
  Running r;
  auto js = t::Get(r.Url("/static/app.js"));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, ReadAsset("app.js"));
  auto chart = t::Get(r.Url("/static/chart.umd.min.js"));
  EXPECT_EQ(chart.status, 200);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(chart.body.rfind("/*!\n * Chart.js v4.5.1", 0), 0u) << "the library with its licence header";
  auto png = t::Get(r.Url("/static/tessarin-mark.png"));
  EXPECT_EQ(png.headers["content-type"], "image/png");
  // A PNG file starts with the byte 0x89, followed by the letters "PNG"; hence the offset of 1.
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  EXPECT_EQ(t::Get(r.Url("/static/index.html")).body, ReadAsset("index.html")) << "the template itself, unfilled";
  EXPECT_EQ(t::Get(r.Url("/static/missing.css")).status, 404);
  // The prefix alone names no file and must not fall through to the page.
  EXPECT_EQ(t::Get(r.Url("/static/")).status, 404);
  auto raw = t::RawConn::Connect(r.port());  // sent as is: clients would clean the path
  ASSERT_TRUE(raw.SendAll("GET /static/../webview.h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(raw.ReadFor(3s).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
}

TEST(Server, RelayAcceptsLocalAndOwnPagesOnly) {
  Running r;
  // Tries one upgrade with the given Origin and Host and returns the HTTP status: 101 when
  // accepted, 403 when refused. The connection itself always goes to the local port, whatever Host
  // says.
  auto try_upgrade = [&](const std::string& origin, const std::string& host) {
    t::WsClient::Options o;
    o.origin = origin;
    o.host = host;
    int status = 0;
    auto c = t::WsClient::Connect(r.port(), "/ws", o, nullptr, &status);
    return status;
  };
  const std::string self = r.Self();
  const std::string port = std::to_string(r.port());
  // A client that sends no Origin is accepted as long as the Host names this machine.
  EXPECT_EQ(try_upgrade("", self), 101);
  EXPECT_EQ(try_upgrade("http://" + self, self), 101) << "the dashboard's own page";
  EXPECT_EQ(try_upgrade("http://localhost:3000", self), 101);
  EXPECT_EQ(try_upgrade("http://192.168.1.5:" + port, "192.168.1.5:" + port), 101) << "own page reached over the LAN";
  EXPECT_EQ(try_upgrade("http://evil.example", self), 403);
  // The Origin is neither local nor equal to the Host, so an IP address alone does not help it.
  EXPECT_EQ(try_upgrade("http://192.168.1.5:" + port, self), 403);
  // Origin and Host agree here, so only the Host check can refuse it.
  EXPECT_EQ(try_upgrade("http://evil.example:" + port, "evil.example:" + port), 403) << "a rebound name";
  EXPECT_EQ(try_upgrade("", "evil.example:" + port), 403);
}

TEST(Server, BroadcastReachesEveryOpenPageAndStoppingClosesThem) {
  Running r;
  auto a = t::WsClient::Connect(r.port(), "/ws");
  auto b = t::WsClient::Connect(r.port(), "/ws");
  ASSERT_TRUE(a && b);
  // The server adds a connection in its own open callback, possibly after Connect has returned; a
  // broadcast sent before that would miss the page.
  ASSERT_TRUE(t::Eventually([&] { return r.server().GetClientCount() == 2; }));
  transport::Queue<transport::Payload> q(4);
  q.TryPush(transport::Payload("{\"source\":\"wear\"}"));
  // Closing the queue with one message inside lets BroadcastFromChannel deliver it and then return
  // on this thread, without a stop request.
  q.Close();
  r.server().BroadcastFromChannel({}, q);
  EXPECT_EQ(a->Read(), "{\"source\":\"wear\"}");
  EXPECT_EQ(b->Read(), "{\"source\":\"wear\"}");
  EXPECT_FALSE(r.Stop());
  EXPECT_TRUE(a->WaitClosed(2s));
  EXPECT_TRUE(b->WaitClosed(2s));
}

TEST(Server, ListenFailure) {
  // Stays open for the whole test, so its port is in use when the server tries to open it.
  auto taken = transport::Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  Server s("127.0.0.1", taken->Port(), "", "whoop");
  // Can be called directly because it fails before it reaches the blocking wait.
  lib::Error err = s.Start({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("webview listen: listen tcp 127.0.0.1:", 0), 0u) << err.Message();
  // The "webview listen" prefix must not hide the cause: the wrapped error is still recognised as
  // an address in use.
  EXPECT_TRUE(transport::IsAddrInUse(err));
}

}  // namespace
}  // namespace webview
