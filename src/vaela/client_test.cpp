/*
 * Runs Discover and Client against scripted fake servers and discovery files written into
 * temporary homes. A test first scripts the answers, then calls the client, and last looks at the
 * requests the fake recorded, so both the returned value and what went over the wire are checked.
 * Answers scripted for the same method and path are used up in the order they were added. The
 * cases cover which files are accepted, how refusals and statuses become errors, how bodies are
 * cut and decoded, and how time limits apply.
 */
#include "vaela/client.h"

#include <gtest/gtest.h>

#include "lib/testutil.h"
#include "vaela/testutil.h"

namespace vaela {
namespace {

using httpc::testing::Reply;
using vaela::testing::FakeApp;
using vaela::testing::WriteDiscovery;

TEST(VaelaDiscover, AcceptsLoopbackAndRefusesTheRest) {
  lib::testing::TempDir home;
  EXPECT_TRUE(Discover(home.str()).error().Matches(ErrNotRunning())) << "no file";

  WriteDiscovery(home.path(), R"({"url":"http://localhost:4321//","token":"t","port":4321,"pid":7})");
  auto s = Discover(home.str());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->url, "http://localhost:4321");
  EXPECT_EQ(s->token, "t");
  EXPECT_EQ(s->port, 4321);
  EXPECT_EQ(s->pid, 7);

  const std::string path = home.str() + "/.tessarin/vaela-agent.json";
  struct Case {
    std::string json;
    // The url cases leave out port and pid yet get as far as the url check, so absent keys are no
    // error. A token of the wrong type or an empty one is caught before the url is looked at.
    bool not_running;  // else the url error
  } cases[] = {
      {R"({"url":"http://127.0.0.1:1","token":""})", true},
      {R"({"url":"http://127.0.0.1:1"})", true},
      {"not json", true},
      {R"({"url":"http://127.0.0.1:1","token":5})", true},
      {R"({"url":"https://127.0.0.1:1","token":"t"})", false},
      {R"({"url":"http://0.0.0.0:1","token":"t"})", false},
      {R"({"url":"http://example.com:1","token":"t"})", false},
      {R"({"url":"http://me@127.0.0.1:1","token":"t"})", false},
  };
  for (const auto& c : cases) {
    WriteDiscovery(home.path(), c.json);
    auto r = Discover(home.str());
    ASSERT_FALSE(r) << c.json;
    if (c.not_running) {
      EXPECT_TRUE(r.error().Matches(ErrNotRunning())) << c.json;
    } else {
      EXPECT_EQ(r.error().Message(), path + ": url must be http://127.0.0.1:<port>") << c.json;
    }
  }
}

// The token goes into the Authorization header of every call, the prompt hook's plain
// socket GET included: one with a control character names the file and reaches no app.
TEST(VaelaDiscover, ATokenWithAControlCharacterIsRefusedAndNothingIsSent) {
  // These are raw strings, so the backslashes reach the file as JSON escapes and only the parser
  // turns them into control characters. The last one, U+0085, lies outside ASCII.
  for (const std::string bad : {R"(t\r\nX-Evil: 1)", R"(t\n)", R"(t\u0000X-Evil)", R"(t\u001b[2JX-Evil)",
                                R"(t\u0085X-Evil)"}) {
    FakeApp f(bad);
    const std::string path = f.home.str() + "/.tessarin/vaela-agent.json";
    auto s = Discover(f.home.str());
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Message(), path + ": token holds a control character");
    // Both answers are ready, so a request that did go out would succeed and be recorded. The GET
    // would take the plain socket and the POST the HTTP library; the empty request list shows that
    // Discover stops both.
    f.app.Script("GET", "/v1/banner", Reply(200, "hi"));
    f.app.Script("POST", "/mcp", Reply(200, "{}"));
    Client c = f.MakeClient();
    EXPECT_FALSE(c.Banner({}, "claude-code", ""));
    EXPECT_FALSE(c.Do(Call{}, "POST", "/mcp", "{}", {}, 1024));
    EXPECT_TRUE(f.app.Requests().empty()) << bad;
  }
  // The counterpart: an ordinary hex token passes the same check.
  FakeApp hex("0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(Discover(hex.home.str()));
}

TEST(VaelaDiscover, TrustsOnlyAFileNoOneElseCanWrite) {
  lib::testing::TempDir home;
  const std::string good = R"({"url":"http://127.0.0.1:1","token":"t"})";
  // Each mode has a bit of the 022 mask set: 0620 the group's, 0602 the others', 0666 both. 0644
  // below has neither, so being readable by everyone does not matter.
  for (mode_t mode : {0620, 0602, 0666}) {
    WriteDiscovery(home.path(), good, mode);
    EXPECT_TRUE(Discover(home.str()).error().Matches(ErrNotRunning())) << std::oct << mode;
  }
  WriteDiscovery(home.path(), good, 0644);
  EXPECT_TRUE(Discover(home.str()));
  // A directory in its place is no file.
  std::filesystem::remove(home.path() / ".tessarin/vaela-agent.json");
  // Opening a directory read-only succeeds, so it is the regular file check that has to refuse it.
  std::filesystem::create_directory(home.path() / ".tessarin/vaela-agent.json");
  EXPECT_TRUE(Discover(home.str()).error().Matches(ErrNotRunning()));
}

TEST(VaelaClient, BannerSendsTokenAndFormQuery) {
  FakeApp f;
  f.app.Script("GET", "/v1/banner", Reply(200, "  Take it slow.\n"));
  // Longer than the banner's 16,384 byte limit: the body is cut there and the call still succeeds.
  f.app.Script("GET", "/v1/banner", Reply(200, std::string(20'000, 'x')));
  Client c = f.MakeClient();
  auto b = c.Banner({}, "claude-code", "s 1");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*b, "Take it slow.");
  auto big = c.Banner({}, "cursor", "");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 16'384u);

  auto reqs = f.app.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Form encoding turns the space in "s 1" into "+"; the empty session of the second call leaves
  // its key out altogether.
  EXPECT_EQ(reqs[0].query, "audience=claude-code&session=s+1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].query, "audience=cursor");
}

TEST(VaelaClient, RefusalsAndStatusErrors) {
  FakeApp f;
  // 403 and 401 are turned into ErrNotRunning inside Do, while 404 passes through it and becomes a
  // status error in GetState.
  f.app.Script("GET", "/v1/banner", Reply(403, "off"));
  f.app.Script("GET", "/v1/banner", Reply(401, ""));
  f.app.Script("GET", "/v1/state", Reply(404, "{}"));
  Client c = f.MakeClient();
  EXPECT_TRUE(c.Banner({}, "codex", "").error().Matches(ErrNotRunning()));
  EXPECT_TRUE(c.Banner({}, "codex", "").error().Matches(ErrNotRunning()));
  auto st = c.GetState({}, "tessarin-cli");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "vaela agent server: 404 Not Found");
}

TEST(VaelaClient, StateDecodesOneValue) {
  FakeApp f;
  // The text after the object is ignored because only the first JSON value is parsed. The keys
  // left out, such as session and confidence, keep their defaults.
  f.app.Script("GET", "/v1/state",
               Reply(200, R"({"v":1,"mode":"deep_focus","guidance":["Be brief."],"issued_at":"2026-12-19T10:00:00Z",)"
                          R"("expires_at":"2026-12-19T10:05:00Z","audience":"tessarin-cli","blinded":true,"reason":"stale"} trailing)"));
  // A number where a string belongs fails the whole call; no half-filled State comes back.
  f.app.Script("GET", "/v1/state", Reply(200, R"({"mode":7})"));
  Client c = f.MakeClient();
  auto st = c.GetState({}, "tessarin-cli");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->mode, "deep_focus");
  EXPECT_EQ(st->guidance, std::vector<std::string>{"Be brief."});
  EXPECT_TRUE(st->blinded);
  EXPECT_EQ(st->reason, "stale");
  EXPECT_EQ(lib::FormatRFC3339(st->expires_at), "2026-12-19T10:05:00Z");
  EXPECT_EQ(f.app.Requests()[0].query, "audience=tessarin-cli");
  EXPECT_FALSE(c.GetState({}, "tessarin-cli"));
}

TEST(VaelaClient, RereadsTheDiscoveryFileEveryCall) {
  FakeApp f;
  httpc::testing::FakePlatform second;
  f.app.Script("GET", "/v1/banner", Reply(200, "one"));
  second.Script("GET", "/v1/banner", Reply(200, "two"));
  Client c = f.MakeClient();
  EXPECT_EQ(*c.Banner({}, "codex", ""), "one");
  // Only the file changes, not the client: the next call must pick up both the new address and the
  // new token.
  WriteDiscovery(f.home.path(), R"({"url":")" + second.URL() + R"(","token":"new"})");
  EXPECT_EQ(*c.Banner({}, "codex", ""), "two");
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(second.Requests()[0].Header("Authorization"), "Bearer new");
}

TEST(VaelaClient, SlowAppIsNotRunning) {
  FakeApp f;
  httpc::testing::Answer slow = Reply(200, "late");
  // The call's 200 ms is shorter than the client's 1,000 ms and so wins. The 550 ms bound below
  // stays under this delay, which proves the call did not wait for the answer.
  slow.delay = std::chrono::milliseconds(600);
  f.app.Script("GET", "/v1/banner", slow);
  Client c = f.MakeClient(std::chrono::milliseconds(1'000));
  auto started = std::chrono::steady_clock::now();
  auto b = c.Banner(Call{std::chrono::milliseconds(200), {}}, "codex", "");
  EXPECT_TRUE(b.error().Matches(ErrNotRunning()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(550));
}

TEST(VaelaClient, NoAppListeningIsNotRunning) {
  lib::testing::TempDir home;
  // A port that nothing listens on: one the fake had, closed again.
  std::string url;
  {
    httpc::testing::FakePlatform gone;
    url = gone.URL();
  }
  // The file itself is valid, so Discover succeeds and the error comes from the failed connection.
  WriteDiscovery(home.path(), R"({"url":")" + url + R"(","token":"t"})");
  Client c;
  c.home = home.str();
  EXPECT_TRUE(c.Banner({}, "codex", "").error().Matches(ErrNotRunning()));
}

}  // namespace
}  // namespace vaela
