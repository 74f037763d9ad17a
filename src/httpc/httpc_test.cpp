/*
 * Checks the HTTP client at three levels: the URL, header, escaping and location functions by
 * tables of cases, Do against a stub transport that counts its calls, and CurlDo against a
 * FakePlatform on 127.0.0.1. The socket tests queue an answer with Script, make the call, then
 * look at the result or at what the server recorded. A refusal is proved by what did not happen: a
 * call count of zero or an empty request log.
 */
#include "httpc/httpc.h"

#include <gtest/gtest.h>

#include <thread>

#include "httpc/testing/fake_platform.h"
#include "lib/queue.h"
#include "lib/text.h"

namespace httpc {
namespace {

using testing::Answer;
using testing::FakePlatform;

Request Req(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// The server sleeps for the delay before it writes the status line, so a client whose limit is
// shorter sees no part of the answer.
Answer Reply(int status, std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.delay = delay;
  return a;
}

TEST(CheckURL, OnlyHttpsOrLoopbackHttpMayCarryCredentials) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.tessarin.dev/auth/v1", true},
      {"HTTPS://api.example.com", true},
      {"http://127.0.0.1:8080/auth/v1", true},
      {"http://127.255.3.4/x", true},
      {"http://localhost:9/x", true},
      {"http://LOCALHOST/x", true},
      {"http://[::1]:4000/x", true},
      {"http://user:pw@127.0.0.1/x", true},
      {"http://api.tessarin.dev/auth/v1", false},
      {"http://10.0.0.1/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://localhost.evil.example/x", false},
      {"http://[::2]/x", false},
      {"http://127.0.0.256/x", false},
      {"ftp://127.0.0.1/x", false},
      {"api.tessarin.dev", false},
      {"https:///nohost", false},
      {"", false},
  };
  for (const Case& c : cases) {
    lib::Error e = CheckURL(c.url);
    EXPECT_EQ(e.ok(), c.ok) << c.url << ": " << e.Message();
    if (!c.ok) {
      EXPECT_TRUE(e.Holds<InsecureURLError>()) << c.url;
      EXPECT_NE(e.Message().find("must use https"), std::string::npos) << e.Message();
    }
  }
}

TEST(CheckURL, ErrorLeavesOutPathAndQuery) {
  lib::Error e = CheckURL("http://api.example.com/auth/v1/token?refresh_token=secret");
  EXPECT_EQ(e.Message().find("secret"), std::string::npos) << e.Message();
  EXPECT_NE(e.Message().find("http://api.example.com"), std::string::npos) << e.Message();
}

TEST(Do, RefusedURLNeverReachesTheTransport) {
  int calls = 0;
  // The stub holds a reference to the counter, so the counter is declared first and outlives it;
  // the earlier transport comes back when the stub goes out of scope.
  ScopedTransport fake([&](const Request&) -> lib::Result<Response> {
    ++calls;
    return Response{};
  });
  Request req = Req("POST", "http://api.example.com/auth/v1/refresh");
  req.body = "{}";
  auto r = Do(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Holds<InsecureURLError>());
  EXPECT_EQ(calls, 0);
}

TEST(Do, AHeaderThatWouldSplitIsRefusedBeforeTheTransport) {
  struct Case {
    const char* name;
    std::string header, value;
    bool refused;
  };
  // The NUL row passes its length because a string built from a bare literal would end at the NUL,
  // leaving a plain "k" that is accepted.
  const std::vector<Case> cases = {
      {"CR LF in a token", "Authorization", "Bearer abc\r\nX-Admin: 1", true},
      {"lone LF", "Authorization", "Bearer abc\n", true},
      {"lone CR", "X-Org", "org\r", true},
      {"NUL", "X-Key", std::string("k\0ey", 4), true},
      {"other control", "X-Key", "k\x1b[2Jey", true},
      {"DEL", "X-Key", "k\x7f", true},
      {"name with a colon", "X-A: b", "v", true},
      {"name with a space", "X A", "v", true},
      {"empty name", "", "v", true},
      {"tab is allowed", "X-Note", "a\tb", false},
      {"UTF-8 is left to the server", "X-Name", "caf\xc3\xa9", false},
      {"empty value", "X-Empty", "", false},
  };
  for (const Case& c : cases) {
    int calls = 0;
    ScopedTransport fake([&](const Request&) -> lib::Result<Response> {
      ++calls;
      return Response{};
    });
    Request req = Req("GET", "https://api.example.com/v1/me");
    // The header under test comes second, behind a good one, so a check that looked only at the
    // first would fail here.
    req.headers = {{"Accept", "application/json"}, {c.header, c.value}};
    auto r = Do(req);
    EXPECT_EQ(!r.has_value(), c.refused) << c.name;
    EXPECT_EQ(calls, c.refused ? 0 : 1) << c.name;
    if (!r.has_value()) {
      const HeaderValueError* h = r.error().As<HeaderValueError>();
      ASSERT_NE(h, nullptr) << c.name;
      EXPECT_EQ(h->Name(), c.header) << c.name;
      EXPECT_NE(r.error().Message().find(lib::Quote(c.header)), std::string::npos) << c.name;
      // The value, which may be a credential, is never quoted.
      if (!c.value.empty()) {
        // An empty value is left out because find("") succeeds at position 0 in any message.
        EXPECT_EQ(r.error().Message().find(c.value), std::string::npos) << c.name;
      }
    }
  }
}

TEST(HeaderSafe, TokensIdsAndKeysHoldNoControlCharacter) {
  struct Case {
    const char* name;
    std::string value;
    bool safe;
  };
  // A C1 control is 0xC2 followed by 0x80 to 0x9F, so C2 85 and C2 9B are refused, C2 A0 is just
  // past the range, and a C2 with nothing after it is not a control. Some literals are split
  // because a hex escape takes in every hex digit that follows: "\xa0b" would be read as one
  // escape.
  const std::vector<Case> cases = {
      {"JWT", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln-_Q", true},
      {"base64 with padding", "YWJjZA==", true},
      {"hex", "0123456789abcdef", true},
      {"prefixed key", "tsk_live_abc123", true},
      {"letters beyond ASCII", "org-caf\xc3\xa9-\xe2\x82\xac", true},
      {"U+00A0 is no control", "a\xc2\xa0" "b", true},
      {"empty", "", true},
      {"CR LF", "abc\r\nX-Evil: 1", false},
      {"LF", "abc\n", false},
      {"NUL", std::string("ab\0c", 4), false},
      {"ESC", "ab\x1b[31m", false},
      {"tab", "a\tb", false},
      {"DEL", "ab\x7f", false},
      {"C1 NEL", "ab\xc2\x85", false},
      {"C1 CSI", "\xc2\x9b" "31m", false},
      {"lead byte at the end", "ab\xc2", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderSafe(c.value), c.safe) << c.name;
}

TEST(FormEncode, EscapesValuesInOrder) {
  EXPECT_EQ(FormEncode({{"client_id", "tessarin-cli"}, {"token", "a b&c=d/é"}}),
            "client_id=tessarin-cli&token=a+b%26c%3Dd%2F%C3%A9");
}

class CurlTest : public ::testing::Test {
 protected:
  FakePlatform fake;
};

TEST(Escape, PathSegmentsAndQueriesKeepTheirOwnCharacters) {
  // A space is %20 in a path but "+" in a query, since a "+" in a path is an ordinary character
  // and is kept.
  EXPECT_EQ(PathEscape("a/b c?#%"), "a%2Fb%20c%3F%23%25");
  EXPECT_EQ(PathEscape("x-_.~$&+:=@"), "x-_.~$&+:=@");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PercentEncode("a:b c", "-"), "a%3Ab%20c");
  EXPECT_EQ(PercentEncode(std::string_view("a\0b", 3), ""), "a%00b");
}

// A bare name replaces what follows the last slash of the path. Slashes in the base's query do not
// count, so "c" against /a/b?q=/z gives /a/c; a base without a path gets a slash put in.
TEST(ResolveLocation, RelativeTargetsFollowTheAnsweringURL) {
  struct Case {
    const char* base;
    const char* loc;
    const char* want;
  } cases[] = {
      {"https://h.example/a/b?q=1", "https://o.example/x", "https://o.example/x"},
      {"https://h.example/a/b", "//o.example/x", "https://o.example/x"},
      {"https://h.example/a/b", "/x/y", "https://h.example/x/y"},
      {"https://h.example/a/b?q=/z", "c", "https://h.example/a/c"},
      {"https://h.example", "c", "https://h.example/c"},
      {"http://127.0.0.1:8080/dir/", "f.tgz", "http://127.0.0.1:8080/dir/f.tgz"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveLocation(c.base, c.loc), c.want) << c.base << " + " << c.loc;
}

TEST_F(CurlTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  Answer a = Reply(201, R"({"ok":true})");
  a.headers = {{"X-Trace", "t1"}};
  // Routes are matched on method and path alone, so the script leaves out the ?x=1 that the
  // request carries.
  fake.Script("POST", "/auth/v1/oauth/device/code", a);
  Request req = Req("POST", fake.URL() + "/auth/v1/oauth/device/code?x=1");
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = R"({"client_id":"c"})";
  auto r = CurlDo(req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->Header("x-trace"), "t1");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/auth/v1/oauth/device/code");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].body, R"({"client_id":"c"})");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // Header gives an empty string for a missing name, so this asks that no Expect value was sent;
  // libcurl can add that header to an upload by itself.
  EXPECT_EQ(reqs[0].Header("Expect"), "");
}

TEST_F(CurlTest, TheTransferItselfRefusesASplittingHeader) {
  Request req = Req("GET", fake.URL() + "/v1/me");
  req.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
  // Calling CurlDo directly skips the checks in Do, so the refusal has to come from the transfer.
  auto r = CurlDo(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Holds<HeaderValueError>());
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(CurlTest, ScriptedAnswersAreConsumedInOrderThenTheRouteAnswers501) {
  fake.Script("GET", "/a", Reply(400, "first"));
  fake.Script("GET", "/a", Reply(200, "second"));
  std::vector<std::pair<int, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    auto r = CurlDo(Req("GET", fake.URL() + "/a"));
    ASSERT_TRUE(r.has_value());
    got.emplace_back(r->status, r->body);
  }
  EXPECT_EQ(got[0], (std::pair<int, std::string>{400, "first"}));
  EXPECT_EQ(got[1], (std::pair<int, std::string>{200, "second"}));
  EXPECT_EQ(got[2].first, 501);
  EXPECT_NE(got[2].second.find("GET /a"), std::string::npos);
}

TEST_F(CurlTest, BodyLimitIsEnforcedWhileReading) {
  fake.Script("GET", "/big", Reply(200, std::string(5000, 'x')));
  Request req = Req("GET", fake.URL() + "/big");
  req.max_body = 1000;
  auto r = CurlDo(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Holds<BodyTooLargeError>()) << r.error().Message();

  // Each scripted answer is served once, so the second call needs its own; its different letter
  // shows that the 1000 bytes kept come from this answer. The request still has the limit of 1000.
  fake.Script("GET", "/big", Reply(200, std::string(5000, 'y')));
  req.truncate_body = true;
  auto cut = CurlDo(req);
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body, std::string(1000, 'y'));
}

TEST_F(CurlTest, TimeLimitEndsASlowAnswer) {
  fake.Script("GET", "/slow", Reply(200, "late", std::chrono::milliseconds(2000)));
  auto start = std::chrono::steady_clock::now();
  Request req = Req("GET", fake.URL() + "/slow");
  req.timeout = std::chrono::milliseconds(300);
  auto r = CurlDo(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  const auto* te = r.error().As<TransportError>();
  ASSERT_NE(te, nullptr) << r.error().Message();
  EXPECT_TRUE(te->Timeout());
  // The bound lies between the 300 ms limit and the 2000 ms delay, so a call that waited for the
  // answer would fail here.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(CurlTest, StopTokenCancelsTheTransfer) {
  fake.Script("GET", "/slow", Reply(200, "late", std::chrono::milliseconds(3000)));
  std::stop_source stop;
  // Declared after the stop source it refers to, so it is destroyed, and thereby joined, before
  // the source goes.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  Request req = Req("GET", fake.URL() + "/slow");
  // Zero takes away the time limit, leaving the stop token to end the call before the answer comes
  // at 3000 ms.
  req.timeout = std::chrono::milliseconds(0);
  req.stop = stop.get_token();
  auto r = CurlDo(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Matches(lib::Cancelled())) << r.error().Message();
}

TEST(Curl, UnreachableHostIsATransportErrorWithoutTheQuery) {
  // A port that was just free: nothing listens there.
  int port;
  {
    FakePlatform f;
    port = f.Port();
  }
  auto r = CurlDo(Req("GET", "http://127.0.0.1:" + std::to_string(port) + "/x?token=abc"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Holds<TransportError>()) << r.error().Message();
  // The query may hold a credential, so the message must leave it out even when the URL was
  // allowed and the connection failed.
  EXPECT_EQ(r.error().Message().find("abc"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace httpc
