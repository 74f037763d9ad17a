/*
 * Runs LoopbackGet against real sockets: a test scripts the raw bytes of an answer, starts a
 * one-connection server on a port the kernel picks, makes the call and checks the parsed response
 * or the error. The server works on its own thread, reading the request, answering and closing, so
 * once the call is back a test can also look at the request as it arrived. The cases cover body
 * framings sent whole and in pieces, the exact request text, answers and URLs that must fail, and
 * the time limit and stop token.
 */
#include "vaela/loopget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "lib/queue.h"

namespace vaela {
namespace {

// One connection on a free loopback port: the request is read to its blank line, then
// the scripted bytes are written (after a pause, when asked) and the socket closed.
class RawServer {
 public:
  // piece > 0: the answer goes out in pieces of that many bytes, a millisecond apart, so
  // that the client reads it in as many parts.
  explicit RawServer(std::string answer, std::chrono::milliseconds pause = {}, std::size_t piece = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the value-initialisation, so bind picks a free one and getsockname
    // tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the constructor returns, so a client may connect before the thread
    // reaches accept: the connection waits in the backlog.
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The closure holds this, so the object must stay in place until the join; answer is moved in
    // because the parameter is gone once the constructor returns.
    thread_ = std::thread([this, answer = std::move(answer), pause, piece] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The blank line may be split between two reads, so all the text so far is searched each
      // time.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(pause);
      for (std::size_t at = 0; at < answer.size();) {
        // With piece 3 an answer of 8 bytes goes out as 3, 3 and 2.
        std::size_t n = piece ? std::min(piece, answer.size() - at) : answer.size() - at;
        // A client may hang up early, after a timeout for one: MSG_NOSIGNAL turns that into an
        // error here instead of a SIGPIPE that would end the test program.
        if (::send(c, answer.data() + at, n, MSG_NOSIGNAL) <= 0) break;
        at += n;
        if (piece) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept when no client came, so that join returns.
  // The descriptor is closed after the join, as its number could otherwise be reused while the
  // thread still has it.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Valid once the answer went out (after the call returned).
  const std::string& Request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(LoopbackGet, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t max_body;
    int status;
    std::string reason;
    std::string body;
    bool truncated;
  };
  // In the chunked case "a;x=1" is a hexadecimal size, 10, with an extension to ignore: "hel" and
  // the ten bytes "lo, world!" make the body. truncated speaks of max_body alone, so bytes beyond
  // Content-Length are dropped with it false.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, 200, "OK", "hello", false},
      {"length, bytes after it", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 100, 200, "OK", "he", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\na;x=1\r\nlo, world!\r\n0\r\n\r\n",
       100, 200, "OK", "hello, world!", false},
      {"to the close", "HTTP/1.0 404 Not Found\r\nX-A: b\r\n\r\nnope", 100, 404, "Not Found", "nope", false},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Made It\r\nContent-Length: 1\r\n\r\nx", 100,
       201, "Made It", "x", false},
      {"cut at the limit, length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4, 200, "OK", "0123",
       true},
      {"cut at the limit, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n", 4,
       200, "OK", "abcd", true},
      {"cut at the limit, to the close", "HTTP/1.1 200 OK\r\n\r\nabcdef", 3, 200, "OK", "abc", true},
      {"control characters in the reason", "HTTP/1.1 500 Bad\x01 Day\r\nContent-Length: 0\r\n\r\n", 10, 500, "Bad Day",
       "", false},
      // C1 controls (U+009B is a CSI) and the bidirectional marks, embeddings,
      // overrides and isolates go as the C0 ones do.
      {"C1 and bidirectional controls in the reason",
       "HTTP/1.1 500 Bad\xc2\x9b" "31m \xe2\x80\xaeyaD\xe2\x80\xac\xe2\x80\x8e\xe2\x81\xa6\xd8\x9c Day\xc2\x85\r\n"
       "Content-Length: 0\r\n\r\n",
       10, 500, "Bad31m yaD Day", "", false},
      {"one length said twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\nhello", 100,
       200, "OK", "hello", false},
      {"chunked in another case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked \r\n\r\n2\r\nhi\r\n0\r\n\r\n", 100,
       200, "OK", "hi", false},
  };
  for (const Case& c : cases) {
    // Whole, and a few bytes at a time: a chunk's size, data and line end may each
    // arrive apart.
    for (std::size_t piece : {std::size_t{0}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + (piece ? ", in pieces" : ""));
      RawServer s(c.answer, {}, piece);
      auto r = LoopbackGet(s.URL("/v1/banner?audience=a"), {{"Authorization", "Bearer t"}}, std::chrono::seconds(5),
                           c.max_body, {});
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->reason, c.reason);
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->truncated, c.truncated);
    }
  }
}

// The URL has a query but no path, and the request line must still begin its target with "/".
// Comparing the whole text also fixes the header order: Host, the caller's headers, then Accept
// and Connection.
TEST(LoopbackGet, SendsOneRequestLine) {
  RawServer s("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::string url = s.URL("?q=1");
  ASSERT_TRUE(LoopbackGet(url, {{"Authorization", "Bearer t"}}, std::chrono::seconds(5), 10, {}));
  std::string port = url.substr(url.rfind(':') + 1, url.find('?') - url.rfind(':') - 1);
  EXPECT_EQ(s.Request(), "GET /?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                             "\r\nAuthorization: Bearer t\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST(LoopbackGet, BrokenAnswersAndRefusedURLsFail) {
  for (std::string answer : {std::string("SSH-2.0-OpenSSH\r\n\r\n"), std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"),
                             std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"),
                             std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY"),
                             std::string("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"),
                             // Framings that two readers would read apart.
                             std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello"),
                             std::string("HTTP/1.1 200 OK\r\nContent-Length: 2, 5\r\n\r\nhello"),
                             std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"),
                             std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"),
                             std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nhello"),
                             "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", std::string()}) {
    // Shortened, since one answer carries a header of 70 KiB.
    SCOPED_TRACE(answer.substr(0, 40));
    RawServer s(answer);
    auto r = LoopbackGet(s.URL("/"), {}, std::chrono::seconds(5), 100, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Holds<httpc::TransportError>()) << r.error().Message();
  }
  // In turn: a host that is not loopback, another scheme, no port, port 0, a port above 65535, and
  // a space that would split the request line.
  for (const char* url : {"http://example.com:80/", "https://127.0.0.1:1/", "http://127.0.0.1/", "http://127.0.0.1:0/",
                          "http://localhost:99999/", "http://127.0.0.1:8/a b"}) {
    EXPECT_FALSE(LoopbackGet(url, {}, std::chrono::seconds(1), 10, {})) << url;
  }
  // A line break inside a header value would put a header of its own into the request, so the call
  // must fail.
  RawServer s("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_FALSE(LoopbackGet(s.URL("/"), {{"X", "a\r\nInjected: 1"}}, std::chrono::seconds(1), 10, {}));
}

TEST(LoopbackGet, TimeLimitAndStop) {
  {
    RawServer slow("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::chrono::milliseconds(800));
    auto started = std::chrono::steady_clock::now();
    auto r = LoopbackGet(slow.URL("/"), {}, std::chrono::milliseconds(150), 10, {});
    ASSERT_FALSE(r);
    const auto* t = r.error().As<httpc::TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->Timeout());
    // The bound lies below the server's pause of 800 ms, so a call that waited for the answer
    // fails here. The clock is read before slow is destroyed, because its join waits out the
    // pause.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
  }
  {
    RawServer slow("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::chrono::milliseconds(800));
    std::stop_source stop;
    // Declared after stop, so it is joined before the stop source it refers to goes away.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.request_stop();
    });
    // With no time limit, only the stop request at 100 ms can end the call before the answer comes
    // at 800 ms, and the error must say cancelled.
    auto r = LoopbackGet(slow.URL("/"), {}, std::chrono::milliseconds(0), 10, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Matches(lib::Cancelled()));
  }
}

}  // namespace
}  // namespace vaela
