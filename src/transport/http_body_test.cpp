// Request bodies: large ones are read in few large pieces, exactly (nothing of the next
// pipelined request is taken), within one deadline for the whole body.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "transport/http.h"
#include "transport/testing/clients.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
namespace t = transport::testing;

// The body's length and a digest of its bytes, as the handler saw them.
std::string Summary(const std::string& body, bool truncated) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  return std::to_string(body.size()) + (truncated ? " cut " : " whole ") + std::to_string(h);
}

// Bytes that do not repeat with any short period, so that a piece read twice or left out
// changes the digest.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = std::string_view(body).substr(at, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

class BodyServer {
 public:
  explicit BodyServer(ServerOptions o)
      : server_([](ResponseWriter& w, const Request& r) { (void)w.Write(r.path + " " + Summary(r.body, r.body_truncated)); },
                o) {
    auto ln = Listener::Open("127.0.0.1", 0);
    EXPECT_TRUE(ln.has_value());
    port_ = ln->Port();
    EXPECT_FALSE(server_.Start(std::move(*ln)));
  }
  ~BodyServer() { server_.Close(); }
  int port() const { return port_; }
  std::uint64_t reads() const { return server_.BodyReads(); }

 private:
  HttpServer server_;
  int port_ = 0;
};

// A 1.2 MB upload, sent as fast as the client can, takes tens of reads, not thousands: of
// declared length and chunked in pieces of 16 KiB. The next request sent right behind the
// body on the same connection is answered too, so the body read took none of its bytes.
TEST(HttpBody, LargeBodiesTakeFewReadsAndLeaveTheNextRequestWhole) {
  ServerOptions o;
  o.max_body_bytes = 2 << 20;
  BodyServer srv(o);
  const std::string body = Pattern(1'200'000);
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"declared length",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + next},
      {"chunked", "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 16 * 1024) + next},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = srv.reads();
    t::RawConn conn = t::RawConn::Connect(srv.port());
    ASSERT_TRUE(conn.SendAll(c.request)) << c.name;
    std::string got = conn.ReadFor(10s, "/next 0 whole");
    EXPECT_NE(got.find("/up " + Summary(body, false)), std::string::npos) << c.name << ": " << got.substr(0, 300);
    EXPECT_NE(got.find("/next 0 whole"), std::string::npos) << c.name;
    const std::uint64_t reads = srv.reads() - before;
    EXPECT_GT(reads, 0u) << c.name;
    EXPECT_LE(reads, 100u) << c.name;
  }
}

// Bodies at and around the limit, of declared length: each is kept up to the limit, a
// longer one is cut there and its connection closed after the answer; a body that came
// whole with its header needs no read at all.
TEST(HttpBody, DeclaredLengthsAroundTheLimit) {
  ServerOptions o;
  o.max_body_bytes = 100'000;
  BodyServer srv(o);
  struct Case {
    std::size_t size;
    bool cut;
  };
  for (const Case c : {Case{10, false}, Case{99'999, false}, Case{100'000, false}, Case{100'001, true},
                       Case{300'000, true}}) {
    const std::string body = Pattern(c.size);
    t::RawConn conn = t::RawConn::Connect(srv.port());
    ASSERT_TRUE(conn.SendAll("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n" +
                             body + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string kept = c.cut ? body.substr(0, o.max_body_bytes) : body;
    std::string got = conn.ReadFor(5s, c.cut ? "" : "/after ");
    EXPECT_NE(got.find("/b " + Summary(kept, c.cut)), std::string::npos) << c.size << ": " << got.substr(0, 300);
    if (c.cut) {
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.size;
      EXPECT_EQ(got.find("/after "), std::string::npos) << c.size << ": nothing after a cut body is served";
    } else {
      EXPECT_NE(got.find("/after 0 whole"), std::string::npos) << c.size;
    }
  }
}

// A client that keeps sending a body slowly is dropped at the body's deadline, however
// many bytes it sends meanwhile: each read does not give it more time. One that declares
// a body and sends nothing is dropped at the same deadline.
TEST(HttpBody, OneDeadlineForTheWholeBody) {
  ServerOptions o;
  o.body_timeout = 400ms;
  BodyServer srv(o);
  for (bool trickle : {true, false}) {
    t::RawConn conn = t::RawConn::Connect(srv.port());
    ASSERT_TRUE(conn.SendAll("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
    const auto began = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - began < 5s) {
      if (trickle && !conn.SendAll("abcd")) {
        closed = true;  // refused: the server has closed its side
        break;
      }
      closed = conn.WaitEof(50ms);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 2s) << (trickle ? "trickling" : "silent") << " client kept the connection";
    EXPECT_GE(took, 300ms) << (trickle ? "trickling" : "silent") << " client dropped before its deadline";
  }
}

}  // namespace
}  // namespace transport
