// tessarin velmora telemetry proxy through the program: real exports from the
// OpenTelemetry SDK's exporters and hand-made ones, forwarded to a fake Velmora over
// HTTPS that records what reached it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "harness.h"
#include "transport/testing/clients.h"
#include "velmora_host.h"
#include "velmoratelemetry/otlp_testutil.h"

namespace fs = std::filesystem;

namespace {

using transport::testing::Http;
using transport::testing::HttpCall;
using transport::testing::HttpResult;

// A port that was free a moment ago.
int FreeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // sin_port stays 0 from the initializer, which makes bind pick an unused port; getsockname then
  // reads back which one. The socket is closed before returning so that the program under test can
  // bind the port itself.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Creates missing parent directories first, as the credential path lies several levels below a
// fresh home. Binary mode writes the text byte for byte.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const fs::path kNodeModules = fs::path(TESSARIN_SOURCE_DIR) / "tests/e2e/.node/node_modules";

// Each test gets its own home, CA, fake host and proxy port. The order of the fields matters:
// velmora writes its CA to ca, and addr is built from port, so ca and port must come first.
class VelmoraProxy : public e2e::ProgramTest {
 protected:
  fs::path ca = home.path() / "ca.pem";
  e2e::FakeVelmora velmora{ca};
  fs::path cred = home.path() / ".config/velmora/telemetry.json";
  int port = FreeTCPPort();
  std::string addr = fmt::format("127.0.0.1:{}", port);

  // Writes a credential that expires two hours (7200 seconds) from now, so it stays current for
  // the whole test. base is the prefix under which the proxy reaches the API; the token A1 is what
  // the metrics test looks for in the Authorization header.
  void Credential(const std::string& base) {
    WriteText(cred, fmt::format(R"({{"access_token":"A1","access_expires_at_epoch":{},"api_base":"{}","refresh_token":"R1"}})",
                                static_cast<long long>(std::time(nullptr)) + 7200, base));
    fs::permissions(cred, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Starts the proxy as a child process that trusts the fake host's CA. A usable credential must
  // have been written before, since the program exits with 1 without one.
  std::unique_ptr<e2e::Running> Start() {
    auto p = std::make_unique<e2e::Running>(home.path(), std::vector<std::string>{"velmora", "telemetry", "proxy", "--addr", addr},
                                            std::map<std::string, std::string>{{"SSL_CERT_FILE", ca.string()}});
    // Reading the first line holds the test until the proxy reports that it is listening, so a
    // Post right after Start does not arrive too early.
    auto line = p->ReadLine();
    EXPECT_TRUE(line && line->find("Telemetry proxy is listening") != std::string::npos) << p->Err();
    EXPECT_NE(p->Out().find("http://" + addr), std::string::npos) << p->Out();
    return p;
  }
  HttpResult Post(const std::string& path, const std::string& body, std::vector<std::string> headers) {
    HttpCall c;
    c.method = "POST";
    c.url = "http://" + addr + path;
    c.body = body;
    c.headers = std::move(headers);
    c.timeout = std::chrono::milliseconds(20000);
    return Http(c);
  }
  // Runs the SDK's exporter against the proxy; false (a skip) without the SDK.
  bool Export(const std::string& kind, const std::string& path) {
    if (!fs::exists(kNodeModules / "@opentelemetry/sdk-logs")) return false;
    e2e::Options o;
    // Lets node resolve the packages from this directory, wherever the script itself lies.
    o.env["NODE_PATH"] = kNodeModules.string();
    auto r = e2e::RunProgram("node", home.path(),
                             {(fs::path(TESSARIN_SOURCE_DIR) / "tests/e2e/otlp_export.js").string(), kind, "http://" + addr + path}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"code\":0}\n") << r.err;
    return true;
  }
};

// Three ways in which startup must fail with exit code 1 and a message that names the cause. The
// first run comes before Credential is called, so the missing file is what stops it.
TEST_F(VelmoraProxy, WithoutACredentialOrAPort) {
  auto r = Run({"velmora", "telemetry", "proxy", "--addr", addr});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("KQ-TELEMETRY-010"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("there is none at ~/.config/velmora/telemetry.json."), std::string::npos) << r.err;

  Credential(velmora.URL() + "/velmora");
  // Holds the port with a listening socket during the second run, so the program's own bind must
  // fail. It is closed right after that run, which leaves the port free for the third.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(taken, 1);
  r = Run({"velmora", "telemetry", "proxy", "--addr", addr});
  ::close(taken);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("KQ-TELEMETRY-011"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot listen on " + addr + " (is a collector already running there?)"), std::string::npos) << r.err;
  // Never an open relay that adds the token.
  r = Run({"velmora", "telemetry", "proxy", "--addr", "0.0.0.0:" + std::to_string(port)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("KQ-TELEMETRY-011"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is not a loopback address"), std::string::npos) << r.err;
}

TEST_F(VelmoraProxy, ForwardsMetricsAsTheyCameAndDropsTraces) {
  // The base ends in a slash here, yet the scripted route has a single one at that place, so a
  // doubled slash when joining the paths would miss the route.
  Credential(velmora.URL() + "/velmora/");
  velmora.Script("POST /velmora/v1/otlp/v1/genai/metrics", 200, "{}");
  auto proxy = Start();

  HttpCall get;
  get.url = "http://" + addr + "/v1/metrics";
  EXPECT_EQ(Http(get).status, 405);

  // No answer is scripted for traces, and the fake host would give 501, so the 200 with "{}" has
  // to come from the proxy itself.
  auto traces = Post("/v1/traces", "spans", {"Content-Type: application/x-protobuf"});
  EXPECT_EQ(traces.status, 200);
  EXPECT_EQ(traces.body, "{}");
  EXPECT_TRUE(proxy->WaitErr("  traces   200  0 bytes\n"));

  // A small valid protobuf message, field 2 inside field 1, compressed with gzip.
  std::string body = otlptest::Gzip(otlptest::LenField(1, otlptest::LenField(2, "metrics")));
  // The trailing slash and the query must not reach the upstream path, and the cookie must not be
  // passed on.
  auto r = Post("/v1/metrics/?tenant=x", body,
                {"Content-Type: application/x-protobuf", "Content-Encoding: gzip", "Cookie: a=b"});
  EXPECT_EQ(r.status, 200) << r.error;
  auto got = velmora.Requests("POST /velmora/v1/otlp/v1/genai/metrics");
  ASSERT_EQ(got.size(), 1u);
  // Compares the compressed bytes, so unpacking and packing again on the way would show up as soon
  // as the output differed.
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].Header("content-encoding"), "gzip");
  EXPECT_EQ(got[0].Header("content-type"), "application/x-protobuf");
  EXPECT_EQ(got[0].Header("authorization"), "Bearer A1");
  EXPECT_EQ(got[0].Header("cookie"), "");
  // The size logged is that of the compressed body as received.
  EXPECT_TRUE(proxy->WaitErr(fmt::format("  metrics  200  {} bytes\n", body.size())));

  if (Export("metrics-proto-gzip", "/v1/metrics")) {
    auto all = velmora.Requests("POST /velmora/v1/otlp/v1/genai/metrics");
    // Index 0 is the hand-made request above, so index 1 is the first one from the SDK. The
    // exporter may send more than one.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[1].Header("content-encoding"), "gzip");
    auto inflated = otlptest::Fields(otlptest::Inflate(all[1].body));
    EXPECT_FALSE(inflated.empty());
  }
  for (const auto& req : velmora.Requests()) EXPECT_EQ(req.path.find('?'), std::string::npos) << req.path;

  // A web page cannot use the proxy.
  EXPECT_EQ(Post("/v1/metrics", "m", {"Content-Type: application/json", "Origin: https://evil.example"}).status, 403);
  EXPECT_EQ(Post("/v1/metrics", "m", {"Content-Type: application/json", "Host: evil.example"}).status, 403);
  // The count is taken just before the oversized post: 8 MiB plus one byte (8388609) must get 413
  // and leave the count unchanged.
  std::size_t before = velmora.Requests().size();
  EXPECT_EQ(Post("/v1/metrics", std::string((8u << 20) + 1, 'x'), {"Content-Type: application/json"}).status, 413);
  EXPECT_EQ(velmora.Requests().size(), before);

  // SIGINT must end the proxy with exit code 0, and within five seconds.
  auto t0 = std::chrono::steady_clock::now();
  proxy->Signal(SIGINT);
  EXPECT_EQ(proxy->Wait(std::chrono::seconds(5)), 0) << proxy->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Sends log records as JSON and as protobuf and checks which fields are left when they reach the
// fake host. The indexes into got rely on the order of the posts.
TEST_F(VelmoraProxy, FiltersLogsInBothEncodings) {
  Credential(velmora.URL() + "/velmora");
  velmora.Script("POST /velmora/v1/otlp/v1/genai/logs", 200, "{}");
  auto proxy = Start();

  // One record with an event name of 200 characters, a body, a trace id and three attributes, of
  // which tool_name has a value of 129 characters. Only user.email is expected to come through.
  std::string json = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"eventName":")" + std::string(200, 'e') +
                     R"(","body":{"stringValue":"the prompt"},"traceId":"5b8efff798038103d269b633813fc60c","attributes":[)"
                     R"({"key":"user.email","value":{"stringValue":"dev@example.com"}},)"
                     R"({"key":"prompt","value":{"stringValue":"rm -rf ~"}},)"
                     R"({"key":"tool_name","value":{"stringValue":")" + std::string(129, 't') + R"("}}]}]}]}]})";
  EXPECT_EQ(Post("/v1/logs", json, {"Content-Type: application/json"}).status, 200);
  auto got = velmora.Requests("POST /velmora/v1/otlp/v1/genai/logs");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  // An exact comparison: the resource, scope and record levels must survive, with nothing left in
  // the record but the one attribute.
  EXPECT_EQ(got[0].body,
            R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":[)"
            R"({"key":"user.email","value":{"stringValue":"dev@example.com"}}]}]}]}]})");

  // The proxy answers a deflate body with success but drops it: it logs 0 bytes, and the fake
  // host's count stays at 1.
  auto deflated = Post("/v1/logs", json, {"Content-Type: application/json", "Content-Encoding: deflate"});
  EXPECT_EQ(deflated.status, 200);
  EXPECT_EQ(deflated.body, "{}");
  EXPECT_TRUE(proxy->WaitErr("  logs     200  0 bytes\n"));
  EXPECT_EQ(velmora.Requests("POST /velmora/v1/otlp/v1/genai/logs").size(), 1u);

  // The checks above need no SDK and have already run when the rest is skipped.
  if (!Export("logs-proto", "/v1/logs")) GTEST_SKIP() << "run scripts/setup.sh: it installs the OpenTelemetry SDK";
  got = velmora.Requests("POST /velmora/v1/otlp/v1/genai/logs");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Header("content-type"), "application/x-protobuf");
  EXPECT_EQ(got[1].Header("content-encoding"), "");
  int records = 0;
  // Walks the protobuf levels by field number: field 1 of the request holds the resource logs,
  // whose field 1 is the resource and field 2 the scope logs; field 2 of those holds the records.
  for (const auto& rl : otlptest::Numbered(got[1].body, 1)) {
    auto resource = otlptest::Numbered(rl.bytes, 1);
    ASSERT_EQ(resource.size(), 1u);
    EXPECT_EQ(otlptest::AttrKeys(resource[0].bytes, 1), std::vector<std::string>{"service.name"});
    for (const auto& sl : otlptest::Numbered(rl.bytes, 2)) {
      for (const auto& rec : otlptest::Numbered(sl.bytes, 2)) {
        ++records;
        // In an OTLP log record these are the body, the trace id and the span id; field 6 below
        // holds the attributes.
        for (int gone : {5, 9, 10}) EXPECT_TRUE(otlptest::Numbered(rec.bytes, gone).empty()) << "field " << gone;
        auto keys = otlptest::AttrKeys(rec.bytes, 6);
        // Compared as sets, so the order of the attributes does not matter.
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"user.email", "session.id"}));
      }
    }
  }
  // Without this count the checks inside the loops would pass unseen if no record had arrived.
  EXPECT_EQ(records, 1);

  // The SDK is known to be installed by now, so a false result is a failure and not a skip.
  ASSERT_TRUE(Export("logs-json", "/v1/logs"));
  got = velmora.Requests("POST /velmora/v1/otlp/v1/genai/logs");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Header("content-type"), "application/json");
  // Searches the raw text, so the prompt would be found wherever in the JSON it was left.
  EXPECT_EQ(got[2].body.find("the whole prompt"), std::string::npos) << got[2].body;
  EXPECT_EQ(got[2].body.find("rm -rf"), std::string::npos) << got[2].body;
  EXPECT_EQ(got[2].body.find("traceId"), std::string::npos) << got[2].body;
  EXPECT_NE(got[2].body.find("dev@example.com"), std::string::npos) << got[2].body;
}

TEST_F(VelmoraProxy, CredentialFailuresAnswerWithoutForwarding) {
  // This base is not the fake host's URL. The proxy still starts, and the failure appears only as
  // a 502 on each request.
  Credential("http://127.0.0.1:1/velmora");
  auto proxy = Start();
  EXPECT_EQ(Post("/v1/metrics", "m", {"Content-Type: application/x-protobuf"}).status, 502);
  EXPECT_EQ(Post("/v1/logs", R"({"resourceLogs":[]})", {"Content-Type: application/json"}).status, 502);
  // Removing the file under a running proxy turns the next answer into 503, so the credential
  // found at startup is not enough for later requests.
  fs::remove(cred);
  EXPECT_EQ(Post("/v1/metrics", "m", {"Content-Type: application/x-protobuf"}).status, 503);
  // The 1 byte is the length of the body "m".
  EXPECT_TRUE(proxy->WaitErr("  metrics  503  1 bytes\n"));
  // None of the three posts may have reached the fake host.
  EXPECT_TRUE(velmora.Requests().empty());
  // SIGTERM must end the proxy as cleanly as SIGINT does in the metrics test, with exit code 0.
  proxy->Signal(SIGTERM);
  EXPECT_EQ(proxy->Wait(std::chrono::seconds(5)), 0);
}

}  // namespace
