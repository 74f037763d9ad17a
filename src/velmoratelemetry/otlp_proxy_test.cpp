/*
 * Runs a real Proxy on a loopback socket and checks what it answers, what it forwards and which
 * events it reports. The fixture writes a credential file, binds the listener and runs Serve on
 * its own thread; requests go in through Post, and exports leave through proxy.client into an
 * in-process Upstream instead of the network. Time comes from the fixture's clock, so token reuse
 * and expiry are tested by adding seconds rather than by waiting. Server threads and the test
 * thread share the recorded requests and events, which Forwarded and Events copy out under their
 * mutexes. The last tests need no server: they check Listen and the path functions directly.
 */
#include "velmoratelemetry/otlp_proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "lib/testutil.h"
#include "lib/text.h"
#include "transport/testing/clients.h"
#include "velmoratelemetry/otlp_testutil.h"

namespace velmoratelemetry {
namespace {

using transport::testing::Http;
using transport::testing::HttpCall;
using transport::testing::HttpResult;

// Plays both remote ends: a URL ending in /v1/mcp-tokens/token is a token rotation and is only
// counted, while any other request is recorded as an export and answered with status and answer.
struct Upstream {
  std::mutex mu;
  std::vector<httpc::Request> requests;  // exports only
  int rotations = 0;
  int status = 200;
  std::string answer = "{\"partialSuccess\":{}}";
  // While set, exports wait until it is cleared.
  bool hold = false;
  // Exports that have entered Do and not yet left it, so a test can wait until a known number
  // occupy the proxy's slots.
  int waiting = 0;
  std::condition_variable cv;

  lib::Result<httpc::Response> Do(const httpc::Request& r) {
    std::unique_lock lock(mu);
    httpc::Response resp;
    if (r.url.ends_with("/v1/mcp-tokens/token")) {
      // The fixture's credential starts at A1 and R1, so the first rotation hands out A2 and R2.
      ++rotations;
      resp.status = 200;
      resp.body = fmt::format(R"({{"access_token":"A{}","refresh_token":"R{}","expires_in":7200}})", rotations + 1,
                              rotations + 1);
      return resp;
    }
    requests.push_back(r);
    ++waiting;
    // One condition variable serves both directions: this wakes a test watching the waiting count,
    // and a test that clears hold wakes the exports. The wait below releases mu, so many exports
    // can be held here at once.
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    --waiting;
    resp.status = status;
    resp.body = answer;
    return resp;
  }
};

// Header names are compared without regard to case and the first match wins. An absent header and
// an empty one both give "", which is what the tests for dropped headers compare with.
std::string HeaderOf(const httpc::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (lib::AsciiLower(k) == lib::AsciiLower(name)) return v;
  return "";
}

class OtlpProxy : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string cred = dir.str() + "/telemetry.json";
  Upstream upstream;
  double clock = 1'800'000'000;
  Proxy proxy;
  std::mutex events_mu;
  std::vector<std::string> events;
  std::stop_source stop;
  std::thread server;
  int port = 0;

  void SetUp() override {
    Credential(clock + 3600);
    proxy.cred_path = cred;
    // Port 0 lets the system choose a free port; the real one is known only from the listener,
    // after Listen.
    proxy.addr = "127.0.0.1:0";
    proxy.client = [this](const httpc::Request& r) { return upstream.Do(r); };
    proxy.now = [this] { return clock; };
    proxy.on_event = [this](const std::string& route, int status, std::size_t bytes) {
      std::lock_guard l(events_mu);
      events.push_back(fmt::format("{} {} {}", route, status, bytes));
    };
    auto l = proxy.Listen();
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    port = l->Port();
    // The lambda owns the listener and is mutable because it moves it on into Serve. SetUp may
    // return before Serve runs, since the socket is already open by then.
    server = std::thread([this, l = std::move(*l)]() mutable { (void)proxy.Serve(stop.get_token(), std::move(l)); });
  }
  // Held exports are released before the stop is requested; otherwise Serve would spend its
  // shutdown grace waiting for them. The server thread is not joinable when SetUp failed at
  // Listen, hence the check before the join.
  void TearDown() override {
    {
      std::lock_guard l(upstream.mu);
      upstream.hold = false;
    }
    upstream.cv.notify_all();
    stop.request_stop();
    if (server.joinable()) server.join();
  }

  // Replaces the credential file as another process would. The temporary stream closes at the end
  // of the statement, so the file is complete before the next request. The expiry is cut to whole
  // seconds.
  void Credential(double expires, const std::string& base = "https://velmora.test/velmora/", const char* token = "A1") {
    std::ofstream(cred) << fmt::format(
        R"({{"access_token":"{}","access_expires_at_epoch":{},"api_base":"{}","refresh_token":"R1"}})", token,
        static_cast<long long>(expires), base);
  }

  HttpResult Post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    HttpCall c;
    c.method = "POST";
    c.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    c.headers = std::move(headers);
    c.body = body;
    c.timeout = std::chrono::milliseconds(20000);
    return Http(c);
  }
  std::vector<std::string> Events() {
    std::lock_guard l(events_mu);
    return events;
  }
  std::vector<httpc::Request> Forwarded() {
    std::lock_guard l(upstream.mu);
    return upstream.requests;
  }
};

TEST_F(OtlpProxy, MetricsAreForwardedByteForByteWithTheToken) {
  std::string body = otlptest::Gzip("metrics \x01\x02 bytes");
  // The trailing slash and the query are on purpose: neither may show up in the upstream URL
  // checked below.
  auto r = Post("/v1/metrics/?x=1", body,
                {"Content-Type: application/x-protobuf", "Content-Encoding: gzip", "X-Other: dropped"});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, upstream.answer);
  EXPECT_EQ(r.headers["content-type"], "application/x-protobuf");
  auto f = Forwarded();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].method, "POST");
  EXPECT_EQ(f[0].url, "https://velmora.test/velmora/v1/otlp/v1/genai/metrics");
  EXPECT_EQ(f[0].body, body);
  EXPECT_EQ(HeaderOf(f[0], "Content-Type"), "application/x-protobuf");
  EXPECT_EQ(HeaderOf(f[0], "Content-Encoding"), "gzip");
  EXPECT_EQ(HeaderOf(f[0], "Authorization"), "Bearer A1");
  EXPECT_EQ(HeaderOf(f[0], "X-Other"), "");
  // The event counts the bytes as forwarded, here the gzip size, because metrics are not unpacked.
  EXPECT_EQ(Events(), std::vector<std::string>{fmt::format("metrics 200 {}", body.size())});
}

TEST_F(OtlpProxy, AnswersWithoutForwarding) {
  struct Case {
    const char* what;
    std::string method, path, body;
    std::vector<std::string> headers;
    int status;
    std::string event;  // "" for none
  };
  std::string host = fmt::format("Host: localhost:{}", port);
  // Refusals and dropped exports report 0 bytes, and a wrong method reports no event at all. The
  // unparsable logs are a varint whose two bytes both announce another, so the data ends inside
  // it. The large body is one byte over the limit, 8388609 bytes.
  std::vector<Case> cases = {
      {"other method", "GET", "/v1/metrics", "", {}, 405, ""},
      {"traces", "POST", "/v1/traces", "spans", {}, 200, "traces 200 0"},
      {"web page", "POST", "/v1/metrics", "x", {"Content-Type: application/json", "Origin: https://evil.example"}, 403,
       "metrics 403 0"},
      {"rebound name", "POST", "/v1/metrics", "x",
       {"Content-Type: application/json", fmt::format("Host: evil.example:{}", port)}, 403, "metrics 403 0"},
      {"other port", "POST", "/v1/metrics", "x", {"Content-Type: application/json", "Host: 127.0.0.1:1"}, 403,
       "metrics 403 0"},
      {"not OTLP", "POST", "/v1/metrics", "x", {"Content-Type: text/plain"}, 415, "metrics 415 0"},
      {"deflate logs", "POST", "/v1/logs", R"({"resourceLogs":[]})",
       {"Content-Type: application/json", "Content-Encoding: deflate"}, 200, "logs 200 0"},
      {"unparsable logs", "POST", "/v1/logs", "\xff\xff", {"Content-Type: application/x-protobuf"}, 200, "logs 200 0"},
      {"too large", "POST", "/v1/metrics", std::string(kProxyBodyLimit + 1, 'x'), {"Content-Type: application/json"},
       413, "metrics 413 0"},
  };
  for (const auto& c : cases) {
    events.clear();
    HttpCall call;
    call.method = c.method;
    call.url = fmt::format("http://127.0.0.1:{}{}", port, c.path);
    call.headers = c.headers;
    call.body = c.body;
    call.timeout = std::chrono::milliseconds(20000);
    auto r = Http(call);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.error;
    // A dropped export is still answered as a success with an empty JSON object, while a refusal
    // carries only a newline and so tells the caller no reason.
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{}") << c.what;
    } else if (c.status >= 400) {
      EXPECT_EQ(r.body, "\n") << c.what;
    }
    EXPECT_EQ(Events(), c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event}) << c.what;
  }
  // Checked once after the loop, as no case may reach the upstream. The request that follows shows
  // that the same route does forward when its headers are acceptable.
  EXPECT_TRUE(Forwarded().empty());
  // A loopback name with our port is ours.
  auto r = Post("/v1/metrics", "m", {"Content-Type: application/json", host});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(Forwarded().size(), 1u);
}

TEST_F(OtlpProxy, LogsAreFilteredAndSentUncompressed) {
  std::string in =
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"secret"},"attributes":[)"
      R"({"key":"prompt","value":{"stringValue":"secret"}},{"key":"model","value":{"stringValue":"m"}}]}]}]}]})";
  auto r = Post("/v1/logs", otlptest::Gzip(in), {"Content-Type: application/json", "Content-Encoding: gzip"});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  auto f = Forwarded();
  ASSERT_EQ(f.size(), 1u);
  std::string want =
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":[{"key":"model","value":{"stringValue":"m"}}]}]}]}]})";
  EXPECT_EQ(f[0].url, "https://velmora.test/velmora/v1/otlp/v1/genai/logs");
  // The body and the unlisted prompt attribute are gone, and the listed model attribute stays.
  EXPECT_EQ(f[0].body, want);
  // The filtered logs go out as plain JSON, so passing on the gzip header would make the receiver
  // fail to decode them.
  EXPECT_EQ(HeaderOf(f[0], "Content-Encoding"), "");
  EXPECT_EQ(HeaderOf(f[0], "Content-Type"), "application/json");
  EXPECT_EQ(Events(), std::vector<std::string>{fmt::format("logs 200 {}", want.size())});
}

TEST_F(OtlpProxy, UpstreamAnswersAndCredentialFailures) {
  upstream.status = 500;
  upstream.answer = "broken";
  auto r = Post("/v1/metrics", "m", {"Content-Type: application/x-protobuf"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "broken");
  // The upstream answer here sets no headers; the type sent back matches the one the request came
  // with.
  EXPECT_EQ(r.headers["content-type"], "application/x-protobuf");

  // The first token had 3600 s left, and with the 600 s margin it is reused for at most 3000 s, so
  // 4000 s is past that.
  clock += 4000;  // past the cache, so the credential is read again
  Credential(clock + 3600, "http://velmora.test");
  // An API base without https is refused with 502 before anything is sent, as the count of
  // forwarded requests at the end confirms.
  EXPECT_EQ(Post("/v1/metrics", "m", {"Content-Type: application/json"}).status, 502);
  std::filesystem::remove(cred);
  EXPECT_EQ(Post("/v1/metrics", "m", {"Content-Type: application/json"}).status, 503);
  // The 1 is the size of the body "m": a failure to get a token reports the export's size,
  // although nothing was forwarded.
  EXPECT_EQ(Events().back(), "metrics 503 1");
  EXPECT_EQ(Forwarded().size(), 1u);
}

TEST_F(OtlpProxy, TokenCacheFollowsExpiryAndRejections) {
  // 900 s left: the helper hands it out, and the proxy keeps it for 300 s, not 55 min.
  Credential(clock + 900);
  // Sends one export and returns the Authorization header it was forwarded with. The expected
  // status follows upstream.status, so the same helper also covers the 401 step.
  auto token = [&] {
    EXPECT_EQ(Post("/v1/metrics", "m", {"Content-Type: application/json"}).status, upstream.status);
    return HeaderOf(Forwarded().back(), "Authorization");
  };
  EXPECT_EQ(token(), "Bearer A1");
  Credential(clock + 3600, "https://velmora.test/velmora/", "B1");
  clock += 299;
  EXPECT_EQ(token(), "Bearer A1");  // still cached
  clock += 2;
  EXPECT_EQ(token(), "Bearer B1");  // read again
  // A rejected token is dropped from the cache at once.
  upstream.status = 401;
  // The rejected export itself still carries B1; only the one after it reads the file again and
  // finds C1, with the clock unmoved.
  EXPECT_EQ(token(), "Bearer B1");
  upstream.status = 200;
  Credential(clock + 3600, "https://velmora.test/velmora/", "C1");
  EXPECT_EQ(token(), "Bearer C1");
  // Within the cache nothing is rotated: two exports, one token.
  EXPECT_EQ(upstream.rotations, 0);
}

TEST_F(OtlpProxy, RotatesThroughTheHelperOnce) {
  // 60 s is under the 600 s margin. The new token lasts 7200 s, so the second export takes A2 from
  // the cache and the count stays at 1.
  Credential(clock + 60);  // too close to expiry: the helper rotates
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Post("/v1/metrics", "m", {"Content-Type: application/json"}).status, 200);
  EXPECT_EQ(upstream.rotations, 1);
  EXPECT_EQ(HeaderOf(Forwarded().back(), "Authorization"), "Bearer A2");
}

TEST_F(OtlpProxy, AtMostSixteenExportsAtOnce) {
  {
    std::lock_guard l(upstream.mu);
    upstream.hold = true;
  }
  std::vector<std::future<HttpResult>> held;
  for (int i = 0; i < kProxyMaxInFlight; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return Post("/v1/metrics", "m", {"Content-Type: application/json"}); }));
  }
  {
    // All sixteen must be inside the upstream before the next request is sent; otherwise that one
    // could take a free slot and be answered 200.
    std::unique_lock l(upstream.mu);
    ASSERT_TRUE(upstream.cv.wait_for(l, std::chrono::seconds(20), [&] { return upstream.waiting == kProxyMaxInFlight; }));
  }
  // The seventeenth is refused at once rather than queued: it gets its answer while the others are
  // still held.
  EXPECT_EQ(Post("/v1/metrics", "m", {"Content-Type: application/json"}).status, 503);
  {
    std::lock_guard l(upstream.mu);
    upstream.hold = false;
  }
  upstream.cv.notify_all();
  for (auto& h : held) EXPECT_EQ(h.get().status, 200);
  // Finished exports must give their slots back, or this one would get 503 too.
  EXPECT_EQ(Post("/v1/metrics", "m", {"Content-Type: application/json"}).status, 200);
}

TEST(ProxyListen, RefusesOtherMachinesAndTakenPorts) {
  // In turn: all interfaces, an empty host, an address of another machine, a name that is not
  // loopback, and a loopback address with no port.
  for (const char* addr : {"0.0.0.0:0", ":0", "192.0.2.1:4318", "example.com:4318", "127.0.0.1"}) {
    Proxy p;
    p.addr = addr;
    auto l = p.Listen();
    ASSERT_FALSE(l.has_value()) << addr;
    EXPECT_TRUE(l.error().Message().starts_with(std::string("cannot listen on ") + addr)) << l.error().Message();
  }
  Proxy a;
  a.addr = "127.0.0.1:0";
  auto first = a.Listen();
  ASSERT_TRUE(first.has_value());
  Proxy b;
  // The bound address with its real port. The first listener stays open in this scope, which is
  // what makes the second bind fail.
  b.addr = first->Address();
  auto second = b.Listen();
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Message().find("(is a collector already running there?): "), std::string::npos)
      << second.error().Message();
  EXPECT_EQ(Proxy().Endpoint(), "http://127.0.0.1:4318");
}

TEST(ProxyRoutes, NamesAndPaths) {
  EXPECT_EQ(UpstreamPath("/v1/logs//"), "/v1/otlp/v1/genai/logs");
  EXPECT_EQ(UpstreamPath("/v1/traces"), "");
  EXPECT_EQ(RouteName("/v1/metrics/"), "metrics");
  // Trailing slashes go first, which leaves "/v1"; that no longer starts with "/v1/", so it is
  // kept whole instead of becoming an empty name.
  EXPECT_EQ(RouteName("/v1/"), "/v1");
  EXPECT_EQ(RouteName("/v2/x"), "/v2/x");
  EXPECT_EQ(RouteName("/v1"), "/v1");
}

}  // namespace
}  // namespace velmoratelemetry
