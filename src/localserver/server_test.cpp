/*
 * Runs real servers on loopback ports and checks them through HTTP, WebSocket and raw socket
 * clients. The fixture gives each test a temporary directory with two profiles and a free pair of
 * ports. Its Start runs the blocking Server::Start on another thread and waits for readiness, and
 * its Stop fires the stop source and collects the result. TearDown stops the server before it
 * deletes the directory. Tests that need to act before the server runs build server_ themselves,
 * and the fixture's Start then uses that object.
 */
#include "localserver/server.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json.h"
#include "localserver/defaults.h"
#include "transport/listener.h"
#include "transport/testing/clients.h"
#include "transport/testing/log_capture.h"

namespace fs = std::filesystem;
namespace tt = transport::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "test-api-key";
constexpr const char* kSecret = "test-hmac-secret";

// Two free ports four apart: the server's and its companion's.
int FreePortPair() {
  for (int i = 0; i < 50; ++i) {
    int p = tt::FreeTcpPort();
    // The companion port must also exist: with an offset of 4, port 65531 is the last one accepted
    // and 65532 is skipped.
    if (p + localserver::kCompanionPortOffset > 65535) continue;
    // The probe only tests the upper port and is released on return. Nothing reserves the pair, so
    // another process can still take a port before the server binds it.
    auto probe = transport::Listener::Open("127.0.0.1", p + localserver::kCompanionPortOffset);
    if (probe) return p;
  }
  // 0 means no pair was found in 50 tries; SetUp turns it into a test failure.
  return 0;
}

std::string UnixSeconds(std::chrono::system_clock::time_point t) {
  // The cast drops fractions, which gives the whole decimal seconds sent in the timestamp header.
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/localserver-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "data");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // server reads it. The second profile puts its name before its id on purpose for RouteTable,
    // which expects the id first in the answer.
    std::ofstream(dir_ / "data" / "profiles.json") << R"j([{"id":"p1","name":"Basic"},{"name":"Full","id":"p2"}])j";
    port_ = FreePortPair();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }

  localserver::Config MakeConfig() const {
    return localserver::Config{.host = "127.0.0.1",
                               .port = port_,
                               .api_key = kKey,
                               .hmac_secret = kSecret,
                               .profiles_dir = (dir_ / "data").string(),
                               .ingest_dir = (dir_ / "ingested").string(),
                               .version = "1.2.3"};
  }

  // Builds (unless built) and starts the server; waits until it is ready.
  void Start() {
    if (!server_) {
      auto s = localserver::NewServer(MakeConfig());
      ASSERT_TRUE(s) << s.error().Message();
      server_ = std::move(*s);
    }
    // A stop source that has fired cannot be reset, so each start takes a new one.
    stop_ = std::stop_source();
    // The async policy is needed: a deferred call would run only inside get(), and the readiness
    // wait below would time out.
    result_ = std::async(std::launch::async, [this, token = stop_.get_token()] { return server_->Start(token); });
    if (server_->Ready().Wait(5s)) return;
    // Say why: a start that ended (a port taken meanwhile) or one still under way.
    std::string why = "still starting";
    // The result is taken only if Start has already ended, since get() on a running server would
    // block here.
    if (result_.wait_for(1s) == std::future_status::ready) {
      lib::Error e = result_.get();
      why = e ? e.Message() : "ended without error";
    }
    FAIL() << "the server is not ready after 5 s: " << why;
  }

  lib::Error Stop() {
    // The future is invalid before a start and after its result was taken, so a second Stop, such
    // as the one in TearDown, returns no error at once.
    if (!result_.valid()) return {};
    stop_.request_stop();
    return result_.get();
  }

  std::string URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  tt::HttpResult Call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                      const std::string& body = "", std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    tt::HttpCall c;
    c.method = method;
    c.url = URL(path);
    c.headers = std::move(headers);
    c.body = body;
    c.timeout = timeout;
    return tt::Http(c);
  }

  // A POST signed as an app signs it.
  tt::HttpResult Signed(const std::string& path, const std::string& body, const std::string& ts) {
    auto v = local::NewHMACValidator(kSecret);
    // The signature covers both the timestamp and the body, so these headers fit this exact body
    // only.
    return Call("POST", path, {"X-Tessarin-Timestamp: " + ts, "X-Tessarin-Signature: " + v->Sign(ts, body)}, body);
  }

  std::vector<std::string> IngestFiles() const {
    std::vector<std::string> names;
    // The fixture does not create this directory, so its absence counts as no files.
    if (!fs::exists(dir_ / "ingested")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "ingested")) names.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<localserver::Server> server_;
  std::stop_source stop_;
  // Declared after server_ and so destroyed before it. The destructor of a future from std::async
  // waits for its thread, so Server::Start is never left running on a destroyed server.
  std::future<lib::Error> result_;
};

TEST(LocalServerNew, RefusesAnEmptyHMACSecret) {
  auto s = localserver::NewServer(localserver::Config{.host = "127.0.0.1", .port = 1, .api_key = "k", .hmac_secret = "", .profiles_dir = "",
                                                      .ingest_dir = "", .version = ""});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("HMAC secret must not be empty"), std::string::npos) << s.error().Message();
}

TEST_F(LocalServerTest, AddressesNameBothServers) {
  auto s = localserver::NewServer(MakeConfig());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->GetAddress(), fmt::format("http://127.0.0.1:{}", port_));
  EXPECT_EQ((*s)->GetWSAddress(), fmt::format("ws://127.0.0.1:{}/zxi", port_ + 4));
  // Nothing was bound: the port is still free.
  EXPECT_TRUE(transport::Listener::Open("127.0.0.1", port_));
  // An error converts to true, so a false value here means success.
  EXPECT_FALSE((*s)->Shutdown()) << "nothing to shut down before Start";
}

TEST_F(LocalServerTest, RouteTable) {
  Start();
  const std::string auth = std::string("Authorization: Bearer ") + kKey;
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string sent;  // the body of a POST
    int status;
    std::string body;  // exact; empty: not compared
  };
  // JSON answers end in a newline, which the exact comparison includes.
  const std::string invalid_key = R"j({"error":{"code":"invalid_api_key","message":"Invalid API key"}})j" "\n";
  // The rows also fix the order of the checks. An unsigned GET on an ingest route gets 405 and not
  // 401, so the method is looked at before the signature, and "/apps/v1" without its slash falls
  // through to the general 404.
  const std::vector<Case> cases = {
      {"unknown path keeps its query out", "GET", "/nope?x=1", {}, "", 404, "{\"error\":\"Not found: /nope\"}\n"},
      {"exact routes only", "POST", "/ingest/v1/zxi/", {}, "{}", 404,
       "{\"error\":\"Not found: /ingest/v1/zxi/\"}\n"},
      {"status with a slash", "GET", "/status/", {}, "", 404, "{\"error\":\"Not found: /status/\"}\n"},
      {"profiles prefix without the slash", "GET", "/apps/v1", {}, "", 404,
       "{\"error\":\"Not found: /apps/v1\"}\n"},
      {"profiles need the key", "GET", "/apps/v1/app-1/consent-profiles", {}, "", 401, invalid_key},
      {"lower-case scheme word", "GET", "/apps/v1/app-1/consent-profiles",
       {std::string("Authorization: bearer ") + kKey}, "", 401, invalid_key},
      {"bare key", "GET", "/apps/v1/app-1/consent-profiles", {std::string("Authorization: ") + kKey}, "", 401,
       invalid_key},
      {"other path under the prefix, before the key", "GET", "/apps/v1/app-1/other", {}, "", 404,
       "{\"error\":\"not found\"}\n"},
      {"profiles", "GET", "/apps/v1/app-1/consent-profiles", {auth}, "", 200,
       R"j({"profiles":[{"id":"p1","name":"Basic"},{"id":"p2","name":"Full"}]})j" "\n"},
      {"token needs POST", "GET", "/sdk/v1/consent-token", {auth}, "", 405,
       "{\"error\":\"method not allowed\"}\n"},
      {"token needs the key", "POST", "/sdk/v1/consent-token", {}, "{}", 401, invalid_key},
      {"revocation", "POST", "/sdk/v1/consent-revoke", {auth}, "{}", 204, ""},
      {"revocation of null", "POST", "/sdk/v1/consent-revoke", {auth}, "null", 400,
       "{\"error\":\"invalid JSON\"}\n"},
      {"ingest needs POST", "GET", "/platform/v1/session/ingest", {}, "", 405,
       "{\"error\":\"method not allowed\"}\n"},
      {"unsigned ingest", "POST", "/platform/v1/metadata/ingest", {}, "{}", 401,
       R"j({"error":{"code":"invalid_signature","message":"HMAC signature mismatch"}})j" "\n"},
  };

  for (const Case& c : cases) {
    tt::HttpResult r = Call(c.method, c.path, c.headers, c.sent);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    // The 204 row leaves its body empty and is checked separately below, where no content type may
    // be present either.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (c.status == 204) {
      EXPECT_EQ(r.body, "") << c.name;
      EXPECT_EQ(r.headers.count("content-type"), 0u) << c.name;
    } else {
      // Indexing yields an empty string for a missing field, so its absence shows up as a
      // mismatch.
      EXPECT_EQ(r.headers["content-type"], "application/json") << c.name;
    }
  }
}

TEST_F(LocalServerTest, StatusAnswersEveryMethodAndCountsFromConstruction) {
  auto s = localserver::NewServer(MakeConfig());
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  // The pause lies between construction and Start. Whole seconds since construction are then at
  // least 1, while a count from Start could still read 0.
  std::this_thread::sleep_for(1100ms);
  Start();
  for (const char* method : {"GET", "POST"}) {
    tt::HttpResult r = Call(method, "/status");
    ASSERT_EQ(r.status, 200) << method << r.error;
    auto v = lib::json::Parse(r.body);
    ASSERT_TRUE(v) << r.body;
    EXPECT_EQ((*v)["service"], "tessarin-mock-backend");
    EXPECT_EQ((*v)["version"], "1.2.3");
    EXPECT_GE((*v)["uptime_sec"].get<int>(), 1) << "uptime counts from construction, not from Start";
    // The counts keep their record's order inside the sorted answer.
    EXPECT_EQ(lib::json::Dump((*v)["store"]),
              R"j({"zxi_snapshots":0,"session_payloads":0,"metadata_payloads":0,"consent_events":0})j");
  }
}

TEST_F(LocalServerTest, ConsentTokenAnswerKeepsItsKeyOrder) {
  Start();
  tt::HttpResult r = Call("POST", "/sdk/v1/consent-token", {std::string("Authorization: Bearer ") + kKey},
                          R"j({"app_id":"app-1","consent_profile_id":"p1","device_id":"dev-1"})j");
  ASSERT_EQ(r.status, 202) << r.error;
  const std::string start = "{\"access_token\":\"";
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  ASSERT_EQ(r.body.rfind(start, 0), 0u) << r.body;
  // The token differs from run to run, so the body is compared in two parts around it. The second
  // part begins at the quote that closes the token.
  size_t end = r.body.find('"', start.size());
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(r.body.substr(end), "\",\"consent_profile_id\":\"p1\",\"expires_in\":86400,\"token_type\":\"Bearer\"}\n");
  EXPECT_EQ(server_->GetStats().ConsentEvents, 1);
}

TEST_F(LocalServerTest, SignedZXIBatchIsStoredCountedAndRelayed) {
  Start();
  auto ws = tt::WsClient::Connect(port_ + 4, "/zxi");
  ASSERT_TRUE(ws);
  // The client's connect can return before the server has counted the connection; a batch sent too
  // early might not be relayed to it.
  ASSERT_TRUE(tt::Eventually([&] { return server_->GetClientCount() == 1; }));
  // The double space after the comma is deliberate: a body parsed and written out again would lose
  // it and fail the comparison of the relayed bytes.
  const std::string body = R"j({"user_id":"u-1",  "snapshots":[{"a":1},{"b":2},{"c":3}]})j";
  tt::HttpResult r = Signed("/ingest/v1/zxi", body, UnixSeconds(std::chrono::system_clock::now()));
  ASSERT_EQ(r.status, 202) << r.body << r.error;
  auto v = lib::json::Parse(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["message"], "Accepted 3 snapshot(s)");
  EXPECT_EQ((*v)["snapshot_ids"].size(), 3u);
  EXPECT_EQ((*v)["batch_id"].get<std::string>().size(), 36u);
  EXPECT_EQ((*v)["success"], true);
  std::optional<std::string> relayed = ws->Read(5000ms);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, body) << "relayed byte for byte";
  // The counter rises by one for the batch, although it holds three snapshots, and the batch
  // likewise makes one file.
  EXPECT_EQ(server_->GetStats().ZXISnapshots, 1);
  std::vector<std::string> files = IngestFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("zxi_", 0), 0u) << files[0];
}

TEST_F(LocalServerTest, IngestSignatureChecks) {
  Start();
  const std::string body = R"j({"id":"s-1","session_window":[1,2,3,4]})j";
  const auto now = std::chrono::system_clock::now();
  auto v = local::NewHMACValidator(kSecret);
  const std::string ts = UnixSeconds(now);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  // Each refused row breaks one thing. The extra space changes the signed body; the stale row is
  // correctly signed for its own time, 301 s ago, so only its age can refuse it. The last row gets
  // 400 although it is unsigned, because the body is decoded before the signature is checked.
  const std::vector<Case> cases = {
      {"signed", {"X-Tessarin-Timestamp: " + ts, "X-Tessarin-Signature: " + v->Sign(ts, body)}, body, 200},
      {"header names in any case", {"x-tessarin-timestamp: " + ts, "x-tessarin-signature: " + v->Sign(ts, body)},
       body, 200},
      {"another body", {"X-Tessarin-Timestamp: " + ts, "X-Tessarin-Signature: " + v->Sign(ts, body)}, body + " ",
       401},
      {"no timestamp", {"X-Tessarin-Signature: " + v->Sign(ts, body)}, body, 401},
      {"stale", {"X-Tessarin-Timestamp: " + UnixSeconds(now - 301s),
                 "X-Tessarin-Signature: " + v->Sign(UnixSeconds(now - 301s), body)}, body, 401},
      {"malformed and unsigned", {}, "{", 400},
  };
  int stored = 0;
  for (const Case& c : cases) {
    tt::HttpResult r = Call("POST", "/platform/v1/session/ingest", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      ++stored;
      // The count in the message is the length of session_window, here four elements.
      EXPECT_EQ(r.body, R"j({"message":"Session ingested (4 windows)","session_id":"s-1","success":true})j" "\n");
    }
    if (c.status == 401) {
      // A wrong, missing or stale proof gets the same answer, so the body does not tell which
      // check failed.
      EXPECT_EQ(r.body, R"j({"error":{"code":"invalid_signature","message":"HMAC signature mismatch"}})j" "\n");
    }
  }
  // Two rows are accepted, so the counter must be 2; the refused requests leave it alone.
  EXPECT_EQ(server_->GetStats().SessionPayloads, stored);
}

TEST_F(LocalServerTest, EveryRequestIsLogged) {
  tt::LogCapture log;
  Start();
  Call("GET", "/status");
  Call("DELETE", "/x");
  // The log line is written after the handler returns, when the client may already have its
  // answer, hence the wait.
  ASSERT_TRUE(log.WaitFor("[404] DELETE /x ("));
  ASSERT_TRUE(log.WaitFor("[200] GET   /status ("));
  for (const std::string& l : log.Lines()) {
    if (l.rfind("[200] GET   /status (", 0) == 0) {
      EXPECT_TRUE(l.ends_with("ms)")) << l;
    }
  }
}

TEST_F(LocalServerTest, TrafficSeesStatusAndReason) {
  telemetry::LocalTraffic traffic;
  auto s = localserver::NewServer(MakeConfig());
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  // Has to come before Start, which builds the handler chain and reads this pointer while doing
  // so.
  server_->Traffic = &traffic;
  Start();
  Call("GET", "/apps/v1/a/consent-profiles");
  Call("GET", "/ingest/v1/zxi");
  // A request may be recorded only after its answer has reached the client, so the test polls for
  // both entries.
  ASSERT_TRUE(tt::Eventually([&] { return traffic.Snapshot().Recent.size() == 2; }));
  auto recent = traffic.Snapshot().Recent;
  // Recent runs from older to newer here: the unauthorised request was sent first and sits at
  // index 0.
  EXPECT_EQ(recent[0].Status, 401);
  EXPECT_EQ(recent[0].Note, "") << "the key's failure sits in an object";
  EXPECT_EQ(recent[0].Path, "/apps/v1/a/consent-profiles");
  EXPECT_EQ(recent[1].Status, 405);
  EXPECT_EQ(recent[1].Note, "method not allowed");
  EXPECT_EQ(recent[1].Method, "GET");
}

TEST_F(LocalServerTest, TakenPortsFailStart) {
  {
    auto taken = transport::Listener::Open("127.0.0.1", port_);
    ASSERT_TRUE(taken);
    auto s = localserver::NewServer(MakeConfig());
    ASSERT_TRUE(s);
    // A default stop token can never fire, so only a failure can end this call. That is why it can
    // run on the test's own thread.
    lib::Error e = (*s)->Start({});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().rfind(fmt::format("local server failed to listen on 127.0.0.1:{}: ", port_), 0), 0u)
        << e.Message();
    // The added text must not hide the cause: the wrapped error is still recognised as an address
    // in use.
    EXPECT_TRUE(transport::IsAddrInUse(e));
    EXPECT_FALSE((*s)->Ready().IsSet());
  }
  {
    // Only the companion's port is taken now. The HTTP port was released with the previous block,
    // so this start gets past it and fails at the second server.
    auto taken = transport::Listener::Open("127.0.0.1", port_ + 4);
    ASSERT_TRUE(taken);
    auto s = localserver::NewServer(MakeConfig());
    ASSERT_TRUE(s);
    lib::Error e = (*s)->Start({});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().rfind(fmt::format("WebSocket server failed to listen on 127.0.0.1:{}: ", port_ + 4), 0), 0u)
        << e.Message();
    EXPECT_FALSE((*s)->Ready().IsSet()) << "never ready without the companion";
    // The HTTP server stays up until it is shut down.
    EXPECT_EQ(tt::Get(URL("/status")).status, 200);
    EXPECT_FALSE((*s)->Shutdown());
    // The companion's failure did not end the HTTP server; only the explicit Shutdown makes this
    // request fail.
    EXPECT_NE(tt::Get(URL("/status")).status, 200);
  }
}

TEST_F(LocalServerTest, StopEndsBothServers) {
  Start();
  auto ws = tt::WsClient::Connect(port_ + 4, "/zxi");
  ASSERT_TRUE(ws);
  EXPECT_FALSE(Stop());
  // The Server object is still alive here, so it is the forwarded stop, not the destructor, that
  // closes the companion's connection.
  EXPECT_TRUE(ws->WaitClosed(5000ms));
  EXPECT_NE(tt::Get(URL("/status")).status, 200);
}

// Bodies and requests an attacker who merely reaches the port can send: the ingest
// routes decode before they check the signature, so each must be answered promptly and
// leave the server serving.
TEST_F(LocalServerTest, HostileRequestsAreAnsweredAndServingGoesOn) {
  Start();
  std::string many_keys = "{";
  // Builds {"k0":1,"k1":1,...} with distinct keys; the comma is left out before the first one.
  for (int i = 0; i < 300000; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  many_keys += "}";
  // The brackets balance, so the nesting depth is what this text puts to the test.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  std::string long_array = "[";
  for (int i = 0; i < 500000; ++i) long_array += i ? ",{}" : "{}";
  long_array += "]";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // the start of the body
  };
  // The first body is a valid object and reaches the signature check, hence 401. The other two are
  // turned down while decoding, hence 400. The expected texts are prefixes because the rest of the
  // message is not fixed here.
  const Case cases[] = {
      {"300,000 keys, unsigned", many_keys, 401, R"({"error":{"code":"invalid_signature")"},
      {"nested 200,000 deep", deep, 400, R"({"error":"invalid JSON: )"},
      {"an array of 500,000 objects", long_array, 400, R"({"error":"invalid JSON)"},
  };
  for (const Case& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    // The client waits longer than the bound checked below, so that a slow answer fails
    // that check rather than the client's own time limit.
    tt::HttpResult r = Call("POST", "/ingest/v1/zxi", {"Content-Type: application/json"}, c.body, std::chrono::seconds(120));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error << r.body.substr(0, 200);
    EXPECT_EQ(r.body.rfind(c.error, 0), 0u) << c.name << ": " << r.body.substr(0, 200);
    // Work that grows with the square of these sizes takes many minutes here; linear work
    // seconds, more on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << c.name;
  }
  // A body smuggled behind a coding the server does not know is never served.
  tt::RawConn conn = tt::RawConn::Connect(port_);
  // Both requests go out in one write, so the second is already waiting when the first is refused.
  // Were it read as a request of its own, its answer would contain "Not found: /smuggled".
  ASSERT_TRUE(conn.SendAll("POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"
                           "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = conn.ReadFor(5s);
  EXPECT_EQ(got.rfind("HTTP/1.1 501 ", 0), 0u) << got;
  EXPECT_EQ(got.find("Not found: /smuggled"), std::string::npos) << got;

  tt::HttpResult status = Call("GET", "/status");
  EXPECT_EQ(status.status, 200);
  // None of the bodies above was accepted, so no batch may have been counted.
  EXPECT_EQ(server_->GetStats().ZXISnapshots, 0);
}

}  // namespace
