/*
 * Tests the TLS proxy on two levels: tables of cases for the URL, target and header helpers, then
 * a real proxy on the loopback address between a client and a backend. The fixture makes a CA and
 * a leaf certificate in a temporary directory, runs the proxy on another thread and stops it
 * through a stop token at teardown. Requests go through libcurl, or over a raw socket or OpenSSL
 * where a test needs control of the exact bytes. Most backends echo what they received as JSON, so
 * a test reads the forwarded request out of the response. Backends start first, because their
 * ports go into the proxy's configuration.
 */
#include "localserver/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json.h"
#include "local/certs/certs.h"
#include "transport/http.h"
#include "transport/listener.h"
#include "transport/testing/clients.h"
#include "transport/testing/log_capture.h"
#include "transport/websocket_server.h"

namespace fs = std::filesystem;
namespace tt = transport::testing;
using namespace std::chrono_literals;

namespace {

// ---- Pieces without a network -------------------------------------------------------

TEST(ProxyURL, FormatURL) {
  struct Case {
    std::string domain;
    int port;
    std::string url;
  };
  // 443 is the default port of https and is dropped from the URL; an empty domain stands for the
  // loopback address.
  const std::vector<Case> cases = {
      {"api.tessarin.local", 443, "https://api.tessarin.local"},
      {"api.tessarin.local", 8443, "https://api.tessarin.local:8443"},
      {"", 8443, "https://127.0.0.1:8443"},
      {"", 443, "https://127.0.0.1"},
      {"::1", 8443, "https://[::1]:8443"},
  };
  for (const Case& c : cases) EXPECT_EQ(localserver::FormatProxyURL(c.domain, c.port), c.url) << c.domain;
}

TEST(ProxyURL, ParseBackendURL) {
  struct Case {
    std::string text;
    std::string host;  // empty: an error
    int port;
    std::string path;
    std::string query;
  };
  // The first four rows parse: a missing port becomes 80, the scheme matches in either case, and
  // brackets come off an IPv6 host. The rest fail on, in order, a missing scheme, an unsupported
  // one, a missing host, three bad ports, user information and a control character.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8083", "127.0.0.1", 8083, "", ""},
      {"http://127.0.0.1:8087/base/?k=v", "127.0.0.1", 8087, "/base/", "k=v"},
      {"HTTP://localhost", "localhost", 80, "", ""},
      {"http://[::1]:9000/x", "::1", 9000, "/x", ""},
      {"127.0.0.1:8083", "", 0, "", ""},
      {"https://127.0.0.1:8083", "", 0, "", ""},
      {"http://:8083", "", 0, "", ""},
      {"http://127.0.0.1:", "", 0, "", ""},
      {"http://127.0.0.1:99999", "", 0, "", ""},
      {"http://127.0.0.1:80x", "", 0, "", ""},
      {"http://user@127.0.0.1", "", 0, "", ""},
      {"http://127.0.0.1\n", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    auto u = localserver::ParseBackendURL(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(u) << c.text;
      // rfind with position 0 can match only at the start, so this is a prefix test; the same
      // idiom is used in the tests below.
      EXPECT_EQ(u.error().Message().rfind("parse \"", 0), 0u) << u.error().Message();
      continue;
    }
    // ASSERT rather than EXPECT, since the lines after it dereference u.
    ASSERT_TRUE(u) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->raw_query, c.query) << c.text;
  }
}

TEST(ProxyURL, ForwardTargetJoinsPathsAndQueries) {
  struct Case {
    std::string backend_path;
    std::string backend_query;
    std::string target;
    std::string want;
  };
  // The joined path has a single slash at the seam, whichever side brings it, and the backend's
  // query goes before the client's: "/base" with "k=v" and "/a?x=1" give "/base/a?k=v&x=1". The
  // last row loses its scheme and authority first.
  const std::vector<Case> cases = {
      {"", "", "/status", "/status"},
      {"", "", "/a?x=1", "/a?x=1"},
      {"/base", "", "/a", "/base/a"},
      {"/base/", "", "/a", "/base/a"},
      {"/base", "k=v", "/a?x=1", "/base/a?k=v&x=1"},
      {"", "k=v", "/a", "/a?k=v"},
      {"", "", "http://api.tessarin.local:8443/p?q=2", "/p?q=2"},
  };
  for (const Case& c : cases) {
    localserver::BackendURL b{.host = "127.0.0.1", .port = 1, .path = c.backend_path, .raw_query = c.backend_query};
    EXPECT_EQ(localserver::ForwardTarget(b, c.target), c.want) << c.target;
  }
  EXPECT_EQ(localserver::TargetPath("/zxi?x=1"), "/zxi");
}

TEST(ProxyHeaders, HostAndHops) {
  struct HostCase {
    std::string domain;
    std::string host;
    bool passes;
  };
  // The comparison is exact after the port is removed: a different case, an address, an empty
  // header and a longer name that merely begins with the domain all fail. An empty domain turns
  // the check off.
  const std::vector<HostCase> hosts = {
      {"api.tessarin.local", "api.tessarin.local", true},
      {"api.tessarin.local", "api.tessarin.local:8443", true},
      {"api.tessarin.local", "API.tessarin.local", false},
      {"api.tessarin.local", "127.0.0.1:8443", false},
      {"api.tessarin.local", "", false},
      {"api.tessarin.local", "api.tessarin.local.evil:8443", false},
      {"", "anything:1", true},
  };
  for (const HostCase& c : hosts) EXPECT_EQ(localserver::HostPasses(c.domain, c.host), c.passes) << c.host;

  EXPECT_EQ(localserver::AppendForwardedFor("", "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(localserver::AppendForwardedFor("10.0.0.1", "127.0.0.1"), "10.0.0.1, 127.0.0.1");

  EXPECT_TRUE(localserver::IsHopByHop("connection", ""));
  EXPECT_TRUE(localserver::IsHopByHop("Transfer-Encoding", ""));
  // A header becomes hop-by-hop when the Connection header lists it, whatever its case; the
  // signature header below must not count as one, or the backend would never see it.
  EXPECT_TRUE(localserver::IsHopByHop("X-Private", "keep-alive, x-private"));
  EXPECT_FALSE(localserver::IsHopByHop("Authorization", "keep-alive"));
  EXPECT_FALSE(localserver::IsHopByHop("X-Tessarin-Signature", ""));
}

// ---- The proxy on the loopback address ----------------------------------------------

constexpr const char* kDomain = "api.tessarin.local";

// A plain HTTP backend that answers with what it received.
class EchoBackend {
 public:
  // The checks here use EXPECT because ASSERT returns from the function, which a constructor does
  // not allow.
  explicit EchoBackend(std::string name) {
    auto ln = transport::Listener::Open("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    // The port has to be read before the listener is moved into Start below.
    port_ = ln->Port();
    // The handler holds its own copy of name, since it is called long after the constructor's
    // parameter is gone.
    server_ = std::make_unique<transport::HttpServer>(
        [name](transport::ResponseWriter& w, const transport::Request& r) {
          lib::json::Value v = lib::json::Value::object();
          v["backend"] = name;
          v["method"] = r.method;
          v["target"] = r.target;
          v["host"] = r.host;
          v["xff"] = std::string(r.Header("X-Forwarded-For"));
          v["signature"] = std::string(r.Header("X-Tessarin-Signature"));
          v["body"] = r.body;
          w.Header().Set("Content-Type", "application/json");
          // A second status code lets a test tell a status passed through from one the proxy made
          // up.
          w.WriteHeader(r.path == "/created" ? 201 : 200);
          (void)w.Write(lib::json::Dump(v));
        });
    EXPECT_FALSE(server_->Start(std::move(*ln)));
  }
  ~EchoBackend() { server_->Close(); }
  int port() const { return port_; }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int port_ = 0;
  std::unique_ptr<transport::HttpServer> server_;
};

// status stays 0 when the transfer itself failed, for example in the handshake; error then holds
// curl's text. An HTTP refusal such as 403 is a completed transfer and leaves error empty.
struct CurlResult {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string error;
};

// ca_file and port have no usable defaults; ProxyTest::Call fills them in.
struct CurlCall {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;
  std::string body;
  bool tls12_only = false;
  std::string ca_file;
  int port = 0;
};

// curl may deliver a body in several pieces, so each is appended. Returning any count other than
// size * n would make curl abort the transfer.
size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One request to https://api.tessarin.local:<port>, resolved to 127.0.0.1 and checked
// against the test CA.
CurlResult Fetch(const CurlCall& c, CURL* reuse = nullptr) {
  static std::once_flag once;
  // The global set-up must happen once, and Fetch may run on several threads, as in the shutdown
  // test.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // A handle passed in keeps its open connection between calls, which is how a test gets several
  // requests onto one TLS connection. Such a handle remains the caller's to clean up.
  CURL* h = reuse ? reuse : curl_easy_init();
  CurlResult out;
  const std::string url = fmt::format("https://{}:{}{}", kDomain, c.port, c.path);
  // The name is mapped to the loopback address without DNS, while the URL still carries the
  // domain, so SNI, the Host header and the certificate check all use it.
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", kDomain, c.port);
  curl_slist* res = curl_slist_append(nullptr, resolve.c_str());
  curl_slist* hdrs = nullptr;
  for (const std::string& hd : c.headers) hdrs = curl_slist_append(hdrs, hd.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, res);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_CAINFO, c.ca_file.c_str());
  // Keeps curl from using signals for its timeouts, which do not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  if (c.method == "POST") {
    // curl does not copy this data, so c.body must live until the transfer ends. The explicit size
    // keeps a body with a NUL byte whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
  }
  // The first flag sets only the lowest version; without the maximum, curl could still negotiate
  // TLS 1.3 and the test would prove nothing.
  if (c.tls12_only) curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
  } else {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    out.status = static_cast<int>(code);
    char* ct = nullptr;
    // The string belongs to the handle and may be null when the response has no Content-Type,
    // hence the check and the copy before any cleanup.
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) out.content_type = ct;
  }
  // Detaches both lists before they are freed, because a reused handle would otherwise keep
  // pointers to released memory.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(res);
  curl_slist_free_all(hdrs);
  if (!reuse) curl_easy_cleanup(h);
  return out;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/proxy-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto ca = certs::EnsureCA(dir_.string());
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_file_ = ca->cert;
    // The leaf is issued for kDomain alone, so a client that verifies names has to ask for that
    // name even though it connects to 127.0.0.1.
    auto leaf = certs::GenerateLeafCert(dir_.string(), ca->cert, ca->key, {kDomain});
    ASSERT_TRUE(leaf) << leaf.error().Message();
    leaf_ = *leaf;
  }
  void TearDown() override {
    // The proxy stops before its certificate directory is removed. This does nothing when the test
    // has already stopped it.
    StopProxy();
    fs::remove_all(dir_);
  }

  // Port 0 lets the system pick a free port; the number actually bound is in port_ after
  // StartProxy.
  localserver::ProxyConfig Config(const std::string& http, const std::string& ws, std::string domain = kDomain) {
    return localserver::ProxyConfig{.cert_file = leaf_.cert,
                                    .key_file = leaf_.key,
                                    .domain = std::move(domain),
                                    .https_port = 0,
                                    .http_backend = http,
                                    .ws_backend = ws};
  }

  // Start blocks until a stop is requested, so it runs on its own thread and its return value
  // waits in result_. The Listening event is awaited before Port is read, because the port is not
  // known until the socket is bound.
  void StartProxy(localserver::ProxyConfig config) {
    proxy_ = std::make_unique<localserver::TLSProxy>(std::move(config));
    // A stop request cannot be taken back, so each start gets a new source.
    stop_ = std::stop_source();
    result_ = std::async(std::launch::async, [this, t = stop_.get_token()] { return proxy_->Start(t); });
    ASSERT_TRUE(proxy_->Listening().Wait(5s));
    port_ = proxy_->Port();
  }

  lib::Error StopProxy() {
    // get() empties the future, so a second call, such as the one in TearDown after a test has
    // stopped the proxy itself, returns no error at once instead of failing on an invalid future.
    if (!result_.valid()) return {};
    stop_.request_stop();
    return result_.get();
  }

  CurlCall Call(const std::string& path, std::vector<std::string> headers = {}) const {
    CurlCall c;
    c.path = path;
    c.headers = std::move(headers);
    c.ca_file = ca_file_;
    c.port = port_;
    return c;
  }

  CurlResult Get(const std::string& path, std::vector<std::string> headers = {}) {
    return Fetch(Call(path, std::move(headers)));
  }

  fs::path dir_;
  std::string ca_file_;
  certs::KeyPairFiles leaf_;
  std::unique_ptr<localserver::TLSProxy> proxy_;
  std::stop_source stop_;
  // Declared after proxy_ and so destroyed before it. The destructor of a future from std::async
  // waits for its task, so the proxy object outlives the thread that runs it.
  std::future<lib::Error> result_;
  int port_ = 0;
};

TEST_F(ProxyTest, RoutesByPathAndKeepsTheRequest) {
  EchoBackend http("http"), ws("ws");
  // Capture begins before the proxy starts, or the line that announces the port would be missed.
  tt::LogCapture log;
  StartProxy(Config(http.URL(), ws.URL()));
  struct Case {
    std::string path;
    std::string backend;
    std::string target;
  };
  // Only the exact path "/zxi" goes to the WebSocket backend; with a trailing slash it is an
  // ordinary path for the HTTP backend.
  const std::vector<Case> cases = {
      {"/status?x=1&y=2", "http", "/status?x=1&y=2"},
      {"/zxi", "ws", "/zxi"},
      {"/zxi/", "http", "/zxi/"},
      {"/", "http", "/"},
  };
  for (const Case& c : cases) {
    CurlResult r = Get(c.path, {"X-Forwarded-For: 10.0.0.1"});
    ASSERT_EQ(r.status, 200) << c.path << ": " << r.error;
    auto v = lib::json::Parse(r.body);
    ASSERT_TRUE(v) << r.body;
    EXPECT_EQ((*v)["backend"], c.backend) << c.path;
    EXPECT_EQ((*v)["target"], c.target) << c.path;
    EXPECT_EQ((*v)["host"], fmt::format("{}:{}", kDomain, port_)) << "the client's Host goes on unchanged";
    // The client's own value is kept and the address the proxy saw is added after it.
    EXPECT_EQ((*v)["xff"], "10.0.0.1, 127.0.0.1") << c.path;
  }
  EXPECT_TRUE(log.Has(fmt::format("HTTPS proxy listening on https://{}:{}", kDomain, port_)));
  EXPECT_TRUE(log.Has("[HTTPS] GET /status")) << "the log names the path without its query";
  EXPECT_TRUE(log.Has("[HTTPS] GET /zxi/"));
}

TEST_F(ProxyTest, PostBodiesStatusAndSignatureHeadersPassThrough) {
  EchoBackend http("http");
  StartProxy(Config(http.URL(), http.URL()));
  const std::string body = R"j({"snapshots":[1,2,3]})j";
  CURL* h = curl_easy_init();
  for (int i = 0; i < 3; ++i) {  // one client connection, kept alive, and pooled backend connections
    CurlCall c = Call("/created", {"X-Tessarin-Signature: abc"});
    c.method = "POST";
    c.body = body;
    // Passing h makes the three rounds share a connection, so a body or response not fully
    // consumed in one round would upset the next.
    CurlResult r = Fetch(c, h);
    ASSERT_EQ(r.status, 201) << r.error;
    auto v = lib::json::Parse(r.body);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["body"], body);
    EXPECT_EQ((*v)["method"], "POST");
    EXPECT_EQ((*v)["signature"], "abc");
    EXPECT_EQ(r.content_type, "application/json");
  }
  curl_easy_cleanup(h);
}

TEST_F(ProxyTest, RefusesOtherHostNames) {
  EchoBackend http("http");
  tt::LogCapture log;
  StartProxy(Config(http.URL(), http.URL()));
  for (std::string host : {fmt::format("127.0.0.1:{}", port_), std::string("API.tessarin.local"),
                           std::string("other.tessarin.local")}) {
    // A Host header given here replaces curl's own, while TLS still uses kDomain. The handshake
    // therefore succeeds and the refusal comes from the header check.
    CurlResult r = Get("/status", {"Host: " + host});
    EXPECT_EQ(r.status, 403) << host << r.error;
    EXPECT_EQ(r.body, "Forbidden: invalid Host header\n");
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
  EXPECT_EQ(Get("/status", {std::string("Host: ") + kDomain}).status, 200) << "the port may be left out";
  // The one line counted belongs to the accepted request just above; the three refused ones left
  // none.
  EXPECT_EQ(log.Count("[HTTPS] "), 1) << "refused requests are not logged as served";
}

TEST_F(ProxyTest, EmptyDomainAcceptsEveryHost) {
  EchoBackend http("http");
  StartProxy(Config(http.URL(), http.URL(), ""));
  // FormatURL reports the port from the configuration, here 0, and not the one that was bound,
  // which is in port_.
  EXPECT_EQ(proxy_->FormatURL(), "https://127.0.0.1:0") << "the configured port";
  EXPECT_EQ(Get("/x", {"Host: whatever.example"}).status, 200);
}

TEST_F(ProxyTest, BackendDownIs502) {
  // With no listener on this port the proxy's own connection fails, which the client sees as a 502
  // with an empty body.
  int dead = tt::FreeTcpPort();
  StartProxy(Config(fmt::format("http://127.0.0.1:{}", dead), fmt::format("http://127.0.0.1:{}", dead)));
  CurlResult r = Get("/status");
  EXPECT_EQ(r.status, 502) << r.error;
  EXPECT_EQ(r.body, "");
}

TEST_F(ProxyTest, OnlyTLS13) {
  EchoBackend http("http");
  StartProxy(Config(http.URL(), http.URL()));
  CurlCall c = Call("/x");
  c.tls12_only = true;
  CurlResult r = Fetch(c);
  // Status 0 with an error text means the handshake failed before any HTTP was exchanged. The same
  // request without the version cap succeeds below, so the cap is the cause.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(Get("/x").status, 200);
}

// A browser pointed at http:// on the TLS port gets a readable refusal in clear text,
// whatever the method, and the proxy goes on serving TLS clients.
TEST_F(ProxyTest, PlainHTTPOnTheTLSPortIsAnswered400InClear) {
  EchoBackend http("http");
  StartProxy(Config(http.URL(), http.URL()));
  // The three requests make OpenSSL fail for different reasons: a common method, other text, and
  // CONNECT, which it reports as a proxy request. NotTLSAtAll has to recognise each of them.
  for (const char* request : {"GET / HTTP/1.1\r\nHost: api.tessarin.local\r\n\r\n",
                              "OPTIONS * HTTP/1.1\r\nHost: api.tessarin.local\r\n\r\n",
                              "CONNECT api.tessarin.local:443 HTTP/1.1\r\n\r\n"}) {
    tt::RawConn c = tt::RawConn::Connect(port_);
    ASSERT_TRUE(c.SendAll(request));
    std::string got = c.ReadFor(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << request << got;
    EXPECT_NE(got.find("https://"), std::string::npos) << got;
  }
  EXPECT_EQ(Get("/x").status, 200);
}

// Pipelined requests over one TLS connection are each forwarded and answered in order.
TEST_F(ProxyTest, PipelinedRequestsAreEachAnswered) {
  EchoBackend http("http");
  StartProxy(Config(http.URL(), http.URL()));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, ca_file_.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Each run uses a new connection, to give an ordering fault that depends on timing more chances
  // to show.
  for (int run = 0; run < 5; ++run) {
    tt::RawConn c = tt::RawConn::Connect(port_);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c.fd());
    SSL_set_tlsext_host_name(ssl, kDomain);
    ASSERT_EQ(SSL_connect(ssl), 1) << "run " << run;
    std::string requests;
    for (int i = 0; i < 50; ++i) {
      requests += fmt::format("GET /p{} HTTP/1.1\r\nHost: {}:{}\r\n\r\n", i, kDomain, port_);
    }
    // All 50 requests go out in one write, so many of them are waiting at the proxy before the
    // first answer is ready. Together they are under 3 KB and fit in one TLS record.
    ASSERT_EQ(SSL_write(ssl, requests.data(), static_cast<int>(requests.size())), static_cast<int>(requests.size()));
    std::string got;
    char buf[16384];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The backend echoes the target in quotes, so this text appears only with the last answer. The
    // quotes keep it from matching any other part of the stream.
    while (got.find("\"/p49\"") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    int answers = 0;
    // Counts status lines, one for each answer; at + 1 moves the search past the current match.
    for (std::size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos; at = got.find("HTTP/1.1 200 OK", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, 50) << "run " << run;
    EXPECT_LT(got.find("\"/p48\""), got.find("\"/p49\"")) << "run " << run;
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
}

// A body the proxy would read otherwise than its backend is refused before anything
// is forwarded, so nothing can be smuggled through to the platform server.
TEST_F(ProxyTest, AmbiguousFramingIsRefusedBeforeForwarding) {
  EchoBackend http("http");
  tt::LogCapture log;
  StartProxy(Config(http.URL(), http.URL()));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  // This test is about HTTP framing, so the client does not check the certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const std::string host = fmt::format("Host: {}:{}\r\n", kDomain, port_);
  struct Case {
    std::string request;
    std::string status;
  };
  // In the first row a reader that takes the POST as having no body would see "GET /smuggled" as a
  // request of its own, while another would take it as the body. Transfer codings other than plain
  // chunked get 501, and a request without a Host header gets 400.
  const Case cases[] = {
      {"POST /a HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\nGET /smuggled HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 501 "},
      {"POST /a HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501 "},
      {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    tt::RawConn conn = tt::RawConn::Connect(port_);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn.fd());
    ASSERT_EQ(SSL_connect(ssl), 1);
    ASSERT_GT(SSL_write(ssl, c.request.data(), static_cast<int>(c.request.size())), 0);
    std::string got;
    char buf[4096];
    // Reads until the connection ends or fails, so the test relies on the proxy closing it after a
    // refusal.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.request << got;
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  // Checked before the request below, which adds a log line of its own.
  EXPECT_EQ(log.Count("[HTTPS] "), 0) << "nothing was forwarded";
  EXPECT_EQ(Get("/x").status, 200);
}

TEST_F(ProxyTest, UntrustedClientsFailTheHandshake) {
  EchoBackend http("http");
  StartProxy(Config(http.URL(), http.URL()));
  // A CA of another installation does not vouch for this leaf.
  fs::create_directories(dir_ / "other");
  auto other = certs::EnsureCA((dir_ / "other").string());
  ASSERT_TRUE(other);
  CurlCall c = Call("/x");
  // The client trusts only the second CA, so curl rejects the proxy's leaf during the handshake
  // and no status arrives.
  c.ca_file = other->cert;
  CurlResult r = Fetch(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error, "");
}

TEST_F(ProxyTest, StartFailures) {
  EchoBackend http("http");
  struct Case {
    const char* name;
    localserver::ProxyConfig config;
    std::string prefix;
  };
  localserver::ProxyConfig missing = Config(http.URL(), http.URL());
  missing.cert_file = (dir_ / "nope.pem").string();
  localserver::ProxyConfig mismatched = Config(http.URL(), http.URL());
  auto ca = certs::EnsureCA(dir_.string());
  ASSERT_TRUE(ca);
  // Pairs the leaf's certificate with the CA's key: both files exist and are readable, so the
  // failure has to come from comparing them.
  mismatched.key_file = ca->key;
  // This listener stays in scope to the end of the test and keeps the port occupied for the busy
  // case.
  auto taken = transport::Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  localserver::ProxyConfig busy = Config(http.URL(), http.URL());
  busy.https_port = taken->Port();
  // The prefixes show which step failed: the two backend URLs are told apart, then the
  // certificate, then the bind.
  const std::vector<Case> cases = {
      {"bad HTTP backend", Config("127.0.0.1:1", http.URL()), "parse HTTP backend URL: parse \"127.0.0.1:1\": "},
      {"bad WS backend", Config(http.URL(), "ws://x"), "parse WS backend URL: parse \"ws://x\": "},
      {"missing certificate", missing,
       "load TLS cert: open " + (dir_ / "nope.pem").string() + ": no such file or directory"},
      {"key of another certificate", mismatched, "load TLS cert: "},
      {"port taken", busy, fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", busy.https_port)},
  };
  for (const Case& c : cases) {
    tt::LogCapture log;
    localserver::TLSProxy p(c.config);
    // Called on the test's own thread, because a failed Start returns by itself. The empty stop
    // token can never ask for a stop, so a Start that succeeded here would not return.
    lib::Error e = p.Start({});
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Message().rfind(c.prefix, 0), 0u) << c.name << ": " << e.Message();
    EXPECT_EQ(log.Count("HTTPS proxy listening"), 0) << c.name << ": only a bound port is announced";
    EXPECT_FALSE(p.Listening().IsSet()) << c.name;
  }
}

TEST_F(ProxyTest, StopClosesThePort) {
  EchoBackend http("http");
  StartProxy(Config(http.URL(), http.URL()));
  ASSERT_EQ(Get("/x").status, 200);
  // An Error converts to true when it holds an error, so this expects a stop without one.
  EXPECT_FALSE(StopProxy());
  EXPECT_NE(Get("/x").status, 200);
  EXPECT_TRUE(transport::Listener::Open("127.0.0.1", port_)) << "the port is free again";
}

TEST_F(ProxyTest, ShutdownLetsARequestInProgressFinish) {
  auto ln = transport::Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  const int slow_port = ln->Port();
  // Set by the handler on the backend's thread and polled by the test, hence atomic.
  std::atomic<bool> entered{false};
  transport::HttpServer slow([&](transport::ResponseWriter& w, const transport::Request&) {
    entered = true;
    // Long enough for the stop below to arrive while the answer is still outstanding.
    std::this_thread::sleep_for(400ms);
    w.WriteHeader(200);
    (void)w.Write("late");
  });
  ASSERT_FALSE(slow.Start(std::move(*ln)));
  const std::string url = fmt::format("http://127.0.0.1:{}", slow_port);
  StartProxy(Config(url, url));
  // The request needs a thread of its own, as this one has to stop the proxy in the meantime.
  auto pending = std::async(std::launch::async, [&] { return Get("/slow"); });
  // Without this wait the stop could come before the request had reached the backend, and the test
  // would cover a different case.
  ASSERT_TRUE(tt::Eventually([&] { return entered.load(); }));
  EXPECT_FALSE(StopProxy());
  CurlResult r = pending.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "late");
  slow.Close();
}

// A WebSocket client over TLS, written out by hand: the handshake, then one frame.
class TLSWebSocket {
 public:
  // Each guard covers a Connect that returned early. SSL_set_fd does not pass ownership of the
  // socket, so the descriptor is closed separately, after the SSL object that uses it.
  ~TLSWebSocket() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The status line of the answer to the handshake.
  std::string Connect(int port, const std::string& ca_file) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    // After five seconds without data a read fails, so a lost frame ends the test instead of
    // hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, kDomain);
    // SSL_VERIFY_PEER alone checks the chain; this adds the check that the certificate was issued
    // for kDomain.
    SSL_set1_host(ssl_, kDomain);
    if (SSL_connect(ssl_) != 1) return "handshake failed";
    std::string req = fmt::format(
        "GET /zxi HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        kDomain, port);
    SSL_write(ssl_, req.data(), static_cast<int>(req.size()));
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!ReadMore()) return "no answer";
    }
    // The 4 takes in the blank line. Bytes after it stay in buf_, because the first frame may
    // arrive together with the header.
    head_ = buf_.substr(0, buf_.find("\r\n\r\n") + 4);
    buf_.erase(0, head_.size());
    return head_.substr(0, head_.find("\r\n"));
  }
  const std::string& Head() const { return head_; }
  // The payload of the next unmasked text frame of up to 125 bytes.
  std::optional<std::string> ReadText() {
    while (buf_.size() < 2) {
      if (!ReadMore()) return std::nullopt;
    }
    // The low seven bits are the length, and the top bit is the mask flag. The values 126 and 127
    // announce a longer length field, which this reader does not handle.
    size_t len = static_cast<unsigned char>(buf_[1]) & 0x7f;
    if (len > 125) return std::nullopt;
    // The frame is two header bytes and the payload: for {"n":1}, 7 bytes long, it waits until 9
    // are buffered.
    while (buf_.size() < 2 + len) {
      if (!ReadMore()) return std::nullopt;
    }
    std::string payload = buf_.substr(2, len);
    // Removes just this frame, so the next call begins at the header of the one after it.
    buf_.erase(0, 2 + len);
    return payload;
  }

 private:
  bool ReadMore() {
    char b[4096];
    int n = SSL_read(ssl_, b, sizeof b);
    // Covers a closed connection, an error and the receive timeout alike; callers only learn that
    // no more data came.
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buf_;
  std::string head_;
};

TEST_F(ProxyTest, WebSocketUpgradeIsTunnelled) {
  int ws_port = tt::FreeTcpPort();
  transport::WebSocketServer ws("127.0.0.1", ws_port);
  std::stop_source ws_stop;
  auto ws_result = std::async(std::launch::async, [&] { return ws.Start(ws_stop.get_token()); });
  // The server must be accepting before the proxy is asked to connect to it.
  ASSERT_TRUE(ws.Ready().Wait(5s));
  EchoBackend http("http");
  StartProxy(Config(http.URL(), fmt::format("http://127.0.0.1:{}", ws_port)));

  TLSWebSocket client;
  ASSERT_EQ(client.Connect(port_, ca_file_), "HTTP/1.1 101 Switching Protocols") << client.Head();
  // This value is computed from the client's fixed key by the WebSocket standard's rule, so a
  // match shows that the key reached the server intact and its answer came back.
  EXPECT_NE(client.Head().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos)
      << client.Head();
  // The client can see the 101 before the server has counted it, and a broadcast sent in between
  // would miss it.
  ASSERT_TRUE(tt::Eventually([&] { return ws.GetClientCount() == 1; }));
  ASSERT_FALSE(ws.Broadcast(transport::Payload(std::string(R"j({"n":1})j"))));
  EXPECT_EQ(client.ReadText(), std::optional<std::string>(R"j({"n":1})j"));

  // The tunnel does not hold the proxy's stop up.
  EXPECT_FALSE(StopProxy());
  // Stopping the proxy also ends its side of the tunnel toward the server, which then drops the
  // client although the client itself has not closed.
  EXPECT_TRUE(tt::Eventually([&] { return ws.GetClientCount() == 0; }));
  ws_stop.request_stop();
  EXPECT_FALSE(ws_result.get());
}

}  // namespace
