/*
 * Exercises request routing, query parsing, the HTTP server and the listener through their public
 * interface. The routing and query tests call the objects directly, while the server tests go over
 * real loopback connections. A helper opens a listener on a port picked by the system, hands it to
 * a server around the test's handler, and closes that server when the test ends. Well-formed
 * exchanges mostly use an HTTP client; raw connections serve where exact bytes, pipelining or the
 * moment of closing matter. Handlers run on other threads than the test body, so what they share
 * with it is atomic, locked or passed through a promise, and is declared before the server so that
 * it outlives it.
 */
#include "transport/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "transport/testing/clients.h"
#include "transport/testing/log_capture.h"

namespace transport {
namespace {

using namespace std::chrono_literals;
namespace t = transport::testing;

TEST(Mux, ExactPrefixAndCatchAllPatterns) {
  Mux mux;
  // The returned handler captures the name by copy, because the parameter is gone by the time the
  // handler runs.
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, const Request&) { (void)w.Write(name); };
  };
  mux.Handle("/zxi", named("zxi"));
  mux.Handle("/zxi/sse", named("sse"));
  mux.Handle("/static/", named("static"));
  mux.Handle("/static/deep/", named("deep"));
  mux.Handle("/control/", named("control"));
  mux.Handle("/", named("root"));
  mux.Handle("/control/", named("control2"));  // replaces
  struct Case {
    std::string path, want;
  };
  // A pattern ending in a slash matches everything below it, and the longest match wins:
  // "/static/deep/x.png" fits "/", "/static/" and "/static/deep/" and goes to "deep". A pattern
  // without the slash matches that exact path, so "/zxi/" falls through to "root". "/static" lacks
  // the slash of "/static/" and ends at "root" too.
  const Case cases[] = {
      {"/zxi", "zxi"},
      {"/zxi/", "root"},
      {"/zxi/sse", "sse"},
      {"/zxi/sse/more", "root"},
      {"/static/", "static"},
      {"/static/app.js", "static"},
      {"/static/deep/x.png", "deep"},
      {"/static", "root"},
      {"/control", "root"},
      {"/control/status", "control2"},
      {"/", "root"},
      {"/index.html", "root"},
  };
  for (const auto& c : cases) {
    const Handler* h = mux.Match(c.path);
    // Must stop the test on null, since the handler is called through this pointer below.
    ASSERT_NE(h, nullptr) << c.path;
    // A minimal in-memory writer, created anew for each case so that the bodies of two cases can't
    // mix.
    struct W final : ResponseWriter {
      Headers h;
      std::string body;
      Headers& Header() override { return h; }
      void WriteHeader(int) override {}
      lib::Error Write(std::string_view b) override {
        body += b;
        return {};
      }
      int Status() const override { return 200; }
    } w;
    (*h)(w, Request{});
    EXPECT_EQ(w.body, c.want) << c.path;
  }
  // Without a "/" pattern there is no fallback, and an unmatched path yields null instead of a
  // handler.
  Mux empty;
  empty.Handle("/only", named("only"));
  EXPECT_EQ(empty.Match("/other"), nullptr);
}

TEST(Request, QueryValues) {
  Request r;
  // The first of two equal keys wins, and a plus sign decodes to a space, hence "10 HZ". An empty
  // value, a bare key, a missing key and a dropped pair all read as the empty string, so a caller
  // can't tell them apart by this call.
  r.raw_query = "rate=10+HZ&rate=20hz&empty=&flag&enc=%2Fa%20b&bad=%zz;x&semi=1;2";
  EXPECT_EQ(r.Query("rate"), "10 HZ");
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_EQ(r.Query("enc"), "/a b");
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_EQ(r.Query("semi"), "") << "pairs with a semicolon are dropped";
}

// A server on a free port of 127.0.0.1 that stops when the test ends.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions o = {}) : server_(std::move(h), o) {
    auto ln = Listener::Open("127.0.0.1", 0);
    EXPECT_TRUE(ln.has_value());
    // The port has to be read before the listener is moved into the server on the next line.
    port_ = ln->Port();
    // An error converts to true when it holds a failure, so false here means that the server
    // started.
    EXPECT_FALSE(server_.Start(std::move(*ln)));
  }
  ~TestServer() { server_.Close(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  HttpServer& server() { return server_; }

 private:
  HttpServer server_;
  int port_ = 0;
};

TEST(HttpServer, AnswersWithTheHandlersStatusHeadersAndBody) {
  TestServer srv([](ResponseWriter& w, const Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("X-Path", r.path);
    w.Header().Set("X-Query", r.Query("q"));
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Body", r.body);
    // The client's port differs from run to run, so only the address prefix is compared. On a
    // mismatch the real address is sent back and shows up in the failure message.
    w.Header().Set("X-Remote-Loopback", r.remote_addr.rfind("127.0.0.1:", 0) == 0 ? "yes" : r.remote_addr);
    w.WriteHeader(r.path == "/teapot" ? 418 : 201);
    (void)w.Write("{\"ok\":");
    (void)w.Write("true}");
  });
  t::HttpCall call;
  call.method = "POST";
  // The query is split into pairs before it is decoded: "q=x%26y" stays one pair and gives "x&y".
  // Decoding first would have cut it at the ampersand.
  call.url = srv.Url("/a%20b?q=x%26y");
  call.body = "hello";
  auto res = t::Http(call);
  ASSERT_EQ(res.error, "");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"ok\":true}");
  EXPECT_EQ(res.headers["content-type"], "application/json");
  // The handler sets no length itself; the server adds up its two writes, 6 + 5 bytes.
  EXPECT_EQ(res.headers["content-length"], "11");
  EXPECT_EQ(res.headers["x-path"], "/a b");
  EXPECT_EQ(res.headers["x-query"], "x&y");
  EXPECT_EQ(res.headers["x-method"], "POST");
  EXPECT_EQ(res.headers["x-body"], "hello");
  EXPECT_EQ(res.headers["x-remote-loopback"], "yes");
  EXPECT_EQ(t::Get(srv.Url("/teapot")).status, 418);
}

TEST(HttpServer, HeadGetsTheHeadersOnlyAndNoContentStatusesGetNoBody) {
  TestServer srv([](ResponseWriter& w, const Request& r) {
    if (r.path == "/empty") {
      w.WriteHeader(204);
      (void)w.Write("ignored");
      return;
    }
    (void)w.Write("twelve bytes");
  });
  t::RawConn c = t::RawConn::Connect(srv.port());
  // Both requests travel on one connection, so a body wrongly sent after the HEAD answer would
  // appear in the bytes read. The second request asks for a close, which ends the stream after its
  // answer.
  ASSERT_TRUE(c.SendAll("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = c.ReadFor(3s);
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  // HEAD announces the length that the handler's body has, 12 bytes, although none of them are
  // sent.
  EXPECT_NE(got.find("Content-Length: 12\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("twelve bytes"), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 204 No Content\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("ignored"), std::string::npos) << got;
}

TEST(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  std::atomic<int> n{0};
  // The counter goes into the body, so "/one#1" and "/two#2" show that the handlers ran in request
  // order, not merely that the answers were sent in it.
  TestServer srv([&](ResponseWriter& w, const Request& r) { (void)w.Write(r.path + "#" + std::to_string(++n)); });
  t::RawConn c = t::RawConn::Connect(srv.port());
  ASSERT_TRUE(c.SendAll("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = c.ReadFor(3s, "/two#2");
  auto one = got.find("/one#1");
  auto two = got.find("/two#2");
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(two, std::string::npos) << got;
  EXPECT_LT(one, two);
}

TEST(HttpServer, MalformedRequestsGet400AndOversizedHeaders431) {
  TestServer srv([](ResponseWriter& w, const Request&) { (void)w.Write("fine"); });
  {
    // Each malformed request gets a connection of its own, so that no case depends on what an
    // earlier refusal did to the connection.
    t::RawConn c = t::RawConn::Connect(srv.port());
    ASSERT_TRUE(c.SendAll("NOT A REQUEST\r\n\r\n"));
    EXPECT_EQ(c.ReadFor(3s).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  }
  {
    t::RawConn c = t::RawConn::Connect(srv.port());
    ASSERT_TRUE(c.SendAll("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.ReadFor(3s).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << "a broken escape in the path";
  }
  {
    t::RawConn c = t::RawConn::Connect(srv.port());
    // The 20000 byte field exceeds the header limit that applies with default options.
    ASSERT_TRUE(c.SendAll("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"));
    EXPECT_EQ(c.ReadFor(3s).rfind("HTTP/1.1 431 ", 0), 0u);
  }
}

// Requests whose length the server could read otherwise than a proxy or browser in
// front of it: each is refused with its status and the connection closed, no smuggled
// request behind it is served, and an ordinary request goes through afterwards.
TEST(HttpServer, RefusesRequestsWithAmbiguousFraming) {
  std::mutex mu;
  std::vector<std::string> served;
  TestServer srv([&](ResponseWriter& w, const Request& r) {
    {
      std::lock_guard lock(mu);
      served.push_back(r.path);
    }
    (void)w.Write("body=" + r.body);
  });
  // Placed behind a request whose end is in doubt. If the server settled on a wrong end and read
  // on, these bytes would parse as a request of their own and "/smuggled" would enter the served
  // list.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status;  // the start of the answer
    bool closes;
  };
  // Transfer codings the server doesn't implement get 501; contradictory or malformed framing gets
  // 400. The size 7fffffffffffffff is the largest signed 64-bit number: it parses, but adding
  // anything to it in that type would overflow. The next size doesn't fit in 64 bits at all. The
  // last two cases are valid and reach the handler; the HTTP/1.0 one still closes, as it didn't
  // ask to be kept alive.
  const Case cases[] = {
      {"identity coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
       "HTTP/1.1 501 ", true},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x-custom\r\n\r\n" + smuggled,
       "HTTP/1.1 501 ", true},
      {"gzip before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 501 ", true},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 ", true},
      {"chunked and a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "HTTP/1.1 400 ", true},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 ", true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", true},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 ", true},
      {"chunk larger than any body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabc",
       "HTTP/1.1 400 ", true},
      {"chunk size beyond 64 bits", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
       "HTTP/1.1 400 ", true},
      {"HTTP/1.0 needs no Host", "GET /old HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", true},
      {"chunked body", "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 ", false},
  };
  for (const Case& c : cases) {
    t::RawConn conn = t::RawConn::Connect(srv.port());
    ASSERT_TRUE(conn.SendAll(c.request)) << c.name;
    const auto began = std::chrono::steady_clock::now();
    std::string got = conn.ReadFor(3s, "\r\n\r\n");
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.name << ": " << got;
    if (c.closes) {
      EXPECT_TRUE(conn.WaitEof(3s)) << c.name;
      // The read and the wait for the close may take up to 3s each, so a server that sat waiting
      // for the missing chunk bytes could pass both. The total time rules that out.
      EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << c.name << ": answered at once, not at a time limit";
    }
  }
  {
    std::lock_guard lock(mu);
    // The refused requests ask for "/", so this comparison also shows that none of them reached
    // the handler.
    EXPECT_EQ(served, (std::vector<std::string>{"/old", "/chunked"})) << "nothing smuggled was served";
  }
  auto ok = t::Get(srv.Url("/after"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "body=");
}

// Pipelined requests are each answered, in order, run after run; and when the server
// closes the connection after one of them (here a request that asks for it), the
// answers before the close still arrive although more requests were sent behind it. A
// close with those requests unread would reset the connection and drop the answers
// still waiting in the server's send queue; a small receive window on the client keeps
// them waiting there.
TEST(HttpServer, AnswersEveryPipelinedRequestAndNeverResetsAClose) {
  std::atomic<int> n{0};
  // The padding makes 25 answers exceed 50,000 bytes, far more than the small client window used
  // below can take in. The "#" after the path keeps a search for "/r4#" from matching "/r49#".
  TestServer srv([&](ResponseWriter& w, const Request& r) {
    (void)w.Write(r.path + "#" + std::to_string(++n) + "\n" + std::string(2000, '.'));
  });
  auto count = [](const std::string& text, const std::string& what) {
    int found = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
  };
  for (int run = 0; run < 20; ++run) {
    std::string requests;
    for (int i = 0; i < 50; ++i) requests += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    t::RawConn c = t::RawConn::Connect(srv.port());
    ASSERT_TRUE(c.SendAll(requests));
    std::string got = c.ReadFor(10s, "/r49#");
    // Each status line comes before its body, so once the last path has been read all 50 status
    // lines must be in the text.
    ASSERT_EQ(count(got, "HTTP/1.1 200 OK\r\n"), 50) << "run " << run;
    EXPECT_LT(got.find("/r48#"), got.find("/r49#"));
  }
  for (int run = 0; run < 5; ++run) {
    std::string requests;
    for (int i = 0; i < 50; ++i) {
      // Request 24 asks for the close. Counting from 0, that makes 25 answers, "/c0" to "/c24",
      // and nothing for "/c25" and later.
      requests += "GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" + (i == 24 ? "Connection: close\r\n" : "") +
                  "\r\n";
    }
    t::RawConn c = t::RawConn::Connect(srv.port(), 2048);
    ASSERT_TRUE(c.SendAll(requests));
    std::this_thread::sleep_for(200ms);  // the server has answered and closed by now
    std::string got = c.ReadFor(10s);
    EXPECT_EQ(count(got, "HTTP/1.1 200 OK\r\n"), 25) << "run " << run;
    EXPECT_NE(got.find("/c24#"), std::string::npos) << "run " << run;
    EXPECT_EQ(got.find("/c25#"), std::string::npos) << "run " << run;
  }
}

TEST(HttpServer, DropsAClientThatSendsNoRequestInTime) {
  ServerOptions o;
  // The limit covers both a connection that sends nothing and one that stops in the middle of its
  // header.
  o.header_timeout = 200ms;
  TestServer srv([](ResponseWriter& w, const Request&) { (void)w.Write("fine"); }, o);
  t::RawConn silent = t::RawConn::Connect(srv.port());
  t::RawConn slow = t::RawConn::Connect(srv.port());
  ASSERT_TRUE(slow.SendAll("GET / HTTP/1.1\r\n"));  // never finishes its header
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitEof(3s));
  EXPECT_TRUE(slow.WaitEof(3s));
  // The waits run one after the other, but both connections time out side by side, so the total
  // stays near one timeout and not the sum of the 3s waits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HttpServer, CutsLongBodiesAtTheLimitAndClosesAfterTheAnswer) {
  ServerOptions o;
  // The handler still runs for a longer body: it gets the first 1000 bytes, the truncation flag
  // and the declared length of 5000.
  o.max_body_bytes = 1000;
  TestServer srv(
      [](ResponseWriter& w, const Request& r) {
        (void)w.Write(std::to_string(r.body.size()) + (r.body_truncated ? " cut" : " whole") + " declared " +
                      std::to_string(r.content_length));
      },
      o);
  t::HttpCall call;
  call.method = "POST";
  call.url = srv.Url("/");
  call.body = std::string(5000, 'x');  // large enough for curl to send Expect: 100-continue
  auto res = t::Http(call);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "1000 cut declared 5000");
  // The connection isn't reused after a cut body, so the 4000 bytes beyond the limit can't be
  // taken for the start of another request.
  EXPECT_EQ(res.headers["connection"], "close");
  call.body = std::string(999, 'y');
  EXPECT_EQ(t::Http(call).body, "999 whole declared 999");
  call.method = "GET";
  call.body.clear();
  // A length of -1 means that the request declared none, which keeps it distinct from a declared
  // length of 0.
  EXPECT_EQ(t::Http(call).body, "0 whole declared -1");
}

TEST(HttpServer, HandlerThatThrowsGives500AndTheServerGoesOn) {
  TestServer srv([](ResponseWriter& w, const Request& r) {
    if (r.path == "/boom") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  // Has to exist before the failing request is sent, so that the line logged for it is captured.
  t::LogCapture log;
  EXPECT_EQ(t::Get(srv.Url("/boom")).status, 500);
  EXPECT_EQ(t::Get(srv.Url("/")).body, "fine");
  EXPECT_TRUE(log.Has("http: handler for GET /boom failed: boom"));
}

TEST(HttpServer, HandlersOnTheirOwnThreadsHoldNoEventLoop) {
  // One event loop: a handler that waits on it would hold every other connection and the
  // accepting too. On the handlers' own pool the quick request is answered meanwhile.
  ServerOptions o;
  o.threads = 1;
  // Two threads are needed: "/wait" occupies one, and "/quick" needs the other.
  o.handler_threads = 2;
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by the mutex and share one condition variable, so each waiter tests its
  // own flag in a predicate and is not misled by the other's notification.
  bool release = false, waiting = false;
  TestServer srv(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/wait") {
          std::unique_lock lock(mu);
          waiting = true;
          cv.notify_all();
          // The wait is bounded so that a test that fails before setting the release flag still
          // ends.
          cv.wait_for(lock, 10s, [&] { return release; });
        }
        (void)w.Write(r.path);
      },
      o);
  auto slow = std::async(std::launch::async, [&] { return t::Get(srv.Url("/wait")); });
  {
    std::unique_lock lock(mu);
    // Makes sure "/wait" already holds its thread. Otherwise "/quick" could be answered first and
    // the test would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return waiting; }));
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(t::Get(srv.Url("/quick")).body, "/quick");
  // The bound is half of the handler's 10s wait, so an answer that came only after that wait ran
  // out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.get().body, "/wait");
}

TEST(HttpServer, ShutdownLetsRunningRequestsFinishWithinTheGrace) {
  std::promise<void> entered;
  std::atomic<bool> entered_once{false};
  TestServer srv([&](ResponseWriter& w, const Request&) {
    // Setting a promise twice throws, so the exchange lets only the first handler run set it.
    if (!entered_once.exchange(true)) entered.set_value();
    std::this_thread::sleep_for(300ms);
    (void)w.Write("finished");
  });
  auto idle = t::RawConn::Connect(srv.port());  // idle: closed at once
  auto pending = std::async(std::launch::async, [&] { return t::Get(srv.Url("/slow")); });
  // Shutdown must not begin before the request is inside its handler, or there would be nothing
  // running to wait for.
  entered.get_future().wait();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(srv.server().Shutdown(5s));
  // The handler sleeps 300ms, but the clock starts a little after it was entered; 200ms leaves
  // room for that delay.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  auto res = pending.get();
  EXPECT_EQ(res.body, "finished");
  EXPECT_EQ(res.headers["connection"], "close");
  EXPECT_TRUE(idle.WaitEof(1s));
  EXPECT_FALSE(srv.server().Wait()) << "serving ended without a failure";
  EXPECT_NE(t::Get(srv.Url("/")).error, "") << "nothing listens any more";
}

TEST(HttpServer, ShutdownGivesUpOnRequestsThatOutlastTheGrace) {
  std::promise<void> entered;
  TestServer srv([&](ResponseWriter& w, const Request&) {
    entered.set_value();
    std::this_thread::sleep_for(600ms);
    (void)w.Write("late");
  });
  auto pending = std::async(std::launch::async, [&] { return t::Get(srv.Url("/")); });
  entered.get_future().wait();
  // The grace of 100ms ends well inside the handler's 600ms sleep, so Shutdown returns an error
  // instead of waiting for the handler.
  lib::Error err = srv.server().Shutdown(100ms);
  EXPECT_TRUE(err) << "the grace ran out";
  // Waits for the client to finish but checks nothing, since the test leaves open whether the late
  // answer still arrives.
  pending.get();
}

TEST(Listener, ReportsAPortInUse) {
  auto first = Listener::Open("127.0.0.1", 0);
  ASSERT_TRUE(first);
  // The first listener is still open here, which is what makes the second bind to its port fail.
  auto second = Listener::Open("127.0.0.1", first->Port());
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsAddrInUse(second.error()));
  EXPECT_EQ(second.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(first->Port()) + ": bind: address already in use");
  // The check sees through added context and also recognizes plain message text, in either
  // capitalization and in the Windows wording. A bind that failed for another reason, or an empty
  // error, doesn't count.
  EXPECT_TRUE(IsAddrInUse(lib::WrapWith("context", second.error())));
  EXPECT_TRUE(IsAddrInUse(lib::Err("listen tcp :80: bind: Address already in use")));
  EXPECT_TRUE(IsAddrInUse(lib::Err("Only one usage of each socket address is normally permitted")));
  EXPECT_FALSE(IsAddrInUse(lib::Err("listen tcp :80: bind: permission denied")));
  EXPECT_FALSE(IsAddrInUse(lib::Error()));
  // An IPv6 address has colons of its own, so it is put in brackets to keep the port separable.
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
}

}  // namespace
}  // namespace transport
