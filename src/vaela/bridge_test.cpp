/*
 * Drives the bridge with whole input texts and compares the exact bytes it writes back. The app is
 * either absent or a fake one whose scripted answers are used up in order, one for each request,
 * so the order of the Script calls is part of each test. The recorded requests then show what the
 * bridge sent, including the session header and any replayed initialize. The bridge object keeps
 * its session and last initialize between runs, and several tests rely on that to spread one
 * conversation over several calls.
 */
#include "vaela/bridge.h"

#include <gtest/gtest.h>

#include "lib/testutil.h"
#include "vaela/testutil.h"

namespace vaela {
namespace {

using httpc::testing::Answer;
using httpc::testing::Reply;
using vaela::testing::FakeApp;

// std::function copies its callable, so the text and the position are shared between copies;
// otherwise a copy would start again at the beginning. Once the text is used up it returns 0,
// which the reader takes as the end of input.
ReadFunc StringReader(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<std::size_t>(0);
  return [data, at](char* buf, std::size_t n) -> lib::Result<std::size_t> {
    std::size_t k = std::min(n, data->size() - *at);
    std::copy_n(data->data() + *at, k, buf);
    *at += k;
    return k;
  };
}

// Each call gets a new line reader but keeps the caller's bridge, so buffered input does not carry
// over while the session does.
std::string RunOn(Bridge& b, const std::string& input) {
  lib::StringWriter out;
  lib::Error e = b.Run({}, StringReader(input), out);
  EXPECT_FALSE(e) << e.Message();
  return out.str();
}

// The home directory does not exist, so the client finds no app there and every exchange fails.
Bridge Offline() {
  Client c;
  c.home = "/nonexistent-vaela-home";
  return Bridge(c, "1.2.3");
}

Answer WithSession(Answer a, const std::string& id) {
  a.headers.emplace_back("Mcp-Session-Id", id);
  return a;
}

// All cases share one bridge, which works because none of them is a valid initialize that would be
// remembered. The ids check that the bytes come back as sent: 1.50 does not become 1.5, and the
// escaped quote stays escaped.
TEST(VaelaBridge, OfflineAnswers) {
  Bridge b = Offline();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"not json", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"x"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"a\"b" ,"method":"ping"})", R"({"id":"a\"b","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", R"({"id":1.50,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":3,"method":5})", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([1,2])", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    // An empty expectation means no output at all, not even an empty line.
    EXPECT_EQ(RunOn(b, c.in + "\n"), c.out.empty() ? "" : c.out + "\n") << c.in;
  }
}

TEST(VaelaBridge, OfflineInitializeToolsAndCall) {
  Bridge b = Offline();
  // This input has no line feed at its end, so it also covers the last line being delivered at the
  // end of input.
  auto init = lib::json::Parse(
      RunOn(b, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"));
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ((*init)["result"]["serverInfo"]["name"], "tessarin-vaela");
  EXPECT_EQ((*init)["result"]["serverInfo"]["version"], "1.2.3");
  EXPECT_TRUE((*init)["result"]["instructions"].get<std::string>().find("isn't running") != std::string::npos);
  // Without params there is no version to echo, so the bridge's default appears.
  auto bare = lib::json::Parse(RunOn(b, R"({"jsonrpc":"2.0","id":2,"method":"initialize"})"));
  EXPECT_EQ((*bare)["result"]["protocolVersion"], "2025-06-18");

  std::string tools = RunOn(b, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_LT(tools.find(R"("name":"get_state")"), tools.find(R"("name":"how_to_adapt")"));
  // The keys come out sorted, although the code sets "type" first.
  EXPECT_NE(tools.find(R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"})"),
            std::string::npos);
  // The tool name is not checked offline: an unknown one gets the same answer.
  auto call = lib::json::Parse(RunOn(b, R"({"id":4,"method":"tools/call","params":{"name":"anything"}})"));
  EXPECT_EQ((*call)["result"]["content"][0]["type"], "text");
  EXPECT_FALSE((*call)["result"].contains("isError"));
}

TEST(VaelaBridge, LineLimit) {
  Bridge b = Offline();
  lib::StringWriter out;
  const std::string prefix = R"({"id":1,"method":"ping","pad":")";
  // The prefix is 31 bytes and the closing quote and brace are 2, so 1048542 x's make a line of
  // 1048575 bytes, which fills kMaxLine exactly once its line feed is added.
  std::string ok = prefix + std::string(kMaxLine - 1 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(ok.size(), kMaxLine - 1);
  EXPECT_FALSE(b.Run({}, StringReader(ok + "\n"), out));
  EXPECT_EQ(out.str(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // One byte more leaves 1048576 bytes without a line feed, which ends the run with an error.
  lib::Error e = b.Run({}, StringReader(ok + "z\n"), out);
  EXPECT_TRUE(e);
}

TEST(VaelaBridge, RelaysWithSessionAndHeaders) {
  FakeApp f;
  f.app.Script("POST", "/mcp", WithSession(Reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"x":1}})"), "S1"));
  f.app.Script("POST", "/mcp", Reply(202, ""));
  // The line breaks force compaction. The 1.50 and the space inside "a b" must survive it, which
  // shows that the text is squeezed and not rebuilt from parsed values.
  Answer pretty = Reply(200, "{\n  \"id\": 2,\n  \"result\": {\"n\": 1.50, \"s\": \"a b\"}\n}\n");
  f.app.Script("POST", "/mcp", pretty);
  Bridge b(f.MakeClient(), "v");
  // The second line ends in a carriage return and line feed, and is a notification whose 202
  // produces no output, so three lines in give two out.
  std::string out = RunOn(b,
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                          "\n"
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                          "\r\n"
                          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                          "\n");
  EXPECT_EQ(out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"x\":1}}\n"
            "{\"id\":2,\"result\":{\"n\":1.50,\"s\":\"a b\"}}\n");
  auto reqs = f.app.Requests();
  // Exactly three: with a session held, no line causes a replay.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The first request has no session to name; S1 is learned from its answer and sent from the next
  // request on.
  EXPECT_EQ(reqs[0].Header("Mcp-Session-Id"), "");
  EXPECT_EQ(reqs[1].Header("Mcp-Session-Id"), "S1");
  EXPECT_EQ(reqs[2].body, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
}

// The app's session id goes back as a header on every later request: one with a control
// character is no session, and is never sent.
TEST(VaelaBridge, ASessionIdWithAControlCharacterIsNeverSentBack) {
  struct Case {
    std::string id;
    bool kept;
  } cases[] = {{"S 1", true}, {"S\x1b[31m1", false}, {"S\x7f", false}, {"S\xc2\x85" "1", false}};
  // The ids hold a plain space, an escape character, a delete character and U+0085 in UTF-8. The
  // last literal is split because the hex escape would otherwise take the following 1 as another
  // digit.
  for (const Case& c : cases) {
    FakeApp f;
    // A refused id leaves the bridge without a session, so the second line first replays the
    // initialize: three requests in all. A kept id needs only two, hence the lower bound below.
    for (int i = 0; i < 3; ++i) {
      f.app.Script("POST", "/mcp", WithSession(Reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})"), c.id));
    }
    Bridge b(f.MakeClient(), "v");
    (void)RunOn(b, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                   "\n");
    auto reqs = f.app.Requests();
    ASSERT_GE(reqs.size(), 2u) << c.id;
    EXPECT_EQ(reqs.back().Header("Mcp-Session-Id"), c.kept ? c.id : "") << c.id;
    // Covers the replayed initialize as well as the line after it.
    if (!c.kept) {
      for (const auto& r : reqs) EXPECT_EQ(r.Header("Mcp-Session-Id"), "") << c.id;
    }
  }
}

// The script follows the recovery step by step: the initialize, a request refused with 404, the
// replayed initialize, its notification, and the same request again.
TEST(VaelaBridge, ReopensALostSession) {
  FakeApp f;
  f.app.Script("POST", "/mcp", WithSession(Reply(200, R"({"id":1,"result":{}})"), "old"));
  f.app.Script("POST", "/mcp", Reply(404, R"({"error":"unknown session"})"));
  f.app.Script("POST", "/mcp", WithSession(Reply(200, R"({"id":1,"result":{"replayed":true}})"), "new"));
  f.app.Script("POST", "/mcp", Reply(202, ""));
  f.app.Script("POST", "/mcp", Reply(200, R"({"id":5,"result":{"ok":true}})"));
  Bridge b(f.MakeClient(), "v");
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  const std::string req = R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})";
  std::string out = RunOn(b, init + "\n" + req + "\n");
  // The answer marked "replayed" must not show up, since the agent already has a reply to its
  // initialize.
  EXPECT_EQ(out, "{\"id\":1,\"result\":{}}\n{\"id\":5,\"result\":{\"ok\":true}}\n");
  auto reqs = f.app.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].Header("Mcp-Session-Id"), "old");
  EXPECT_EQ(reqs[2].body, init);
  // The old id is dropped before the replay, so the app sees a fresh handshake.
  EXPECT_EQ(reqs[2].Header("Mcp-Session-Id"), "");
  EXPECT_EQ(reqs[3].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(reqs[3].Header("Mcp-Session-Id"), "new");
  EXPECT_EQ(reqs[4].body, req);
  EXPECT_EQ(reqs[4].Header("Mcp-Session-Id"), "new");
  EXPECT_EQ(b.SessionID(), "new");
}

TEST(VaelaBridge, AppStartingLateGetsTheInitializeReplayed) {
  lib::testing::TempDir home;
  Client c;
  c.home = home.str();
  // The home exists but tells of no app yet. The bridge is built now and not again, so it must
  // look for the app at each exchange, not once at the start.
  Bridge b(c, "v");
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  // Answered offline, yet the line is remembered for the replay.
  std::string first = RunOn(b, init + "\n");
  EXPECT_NE(first.find("isn't running"), std::string::npos);

  httpc::testing::FakePlatform app;
  vaela::testing::WriteDiscovery(home.path(), R"({"url":")" + app.URL() + R"(","token":"t"})");
  app.Script("POST", "/mcp", WithSession(Reply(200, R"({"id":1,"result":{}})"), "S"));
  app.Script("POST", "/mcp", Reply(202, ""));
  app.Script("POST", "/mcp", Reply(200, R"({"id":2,"result":{"tools":[]}})"));
  // The agent sends only this one line; the bridge puts the initialize and its notification in
  // front, which makes the three requests counted below.
  EXPECT_EQ(RunOn(b, R"({"id":2,"method":"tools/list"})"), "{\"id\":2,\"result\":{\"tools\":[]}}\n");
  auto reqs = app.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, init);
  EXPECT_EQ(reqs[2].Header("Mcp-Session-Id"), "S");
}

TEST(VaelaBridge, OnlyJSONReachesTheAgent) {
  FakeApp f;
  // The first event spreads one value over two data lines, with an extra space that stays in the
  // value until compaction. The comment line before the second event must not disturb it.
  Answer sse = Reply(200, "event: message\ndata: {\"id\":1,\ndata:  \"result\":{}}\n\n: comment\ndata: {\"id\":9}\n\n");
  sse.headers.emplace_back("Content-Type", "text/event-stream");
  f.app.Script("POST", "/mcp", sse);
  f.app.Script("POST", "/mcp", Reply(200, "<html>oops</html>"));
  f.app.Script("POST", "/mcp", Reply(500, R"({"error":{"code":-1,"message":"boom"}})"));
  f.app.Script("POST", "/mcp", Reply(200, "garbage"));
  Bridge b(f.MakeClient(), "v");
  // One request can give several lines, one for each event. No initialize was sent, so each line
  // here costs exactly one exchange.
  EXPECT_EQ(RunOn(b, R"({"id":1,"method":"tools/list"})"), "{\"id\":1,\"result\":{}}\n{\"id\":9}\n");
  std::string offline = RunOn(b, R"({"id":2,"method":"tools/list"})");
  // An HTML page fails the exchange despite its status 200, so the offline tool list appears
  // instead.
  EXPECT_NE(offline.find("get_state"), std::string::npos);
  // The status does not matter when the body is JSON: the app's own error is relayed as it is.
  EXPECT_EQ(RunOn(b, R"({"id":3,"method":"x"})"), "{\"error\":{\"code\":-1,\"message\":\"boom\"}}\n");
  // The same kind of failure stays silent for a notification, which has no id to answer.
  EXPECT_EQ(RunOn(b, R"({"method":"notifications/x"})"), "");
}

TEST(VaelaBridge, EveryRequestGetsAnAnswer) {
  FakeApp f;
  Answer moved = Reply(302, R"({"id":1,"result":{"from":"elsewhere"}})");
  // The redirect target is not the fake app, and the body is valid JSON that would be relayed if
  // the bridge took the redirect for an answer.
  moved.headers.emplace_back("Location", "http://127.0.0.1:1/mcp");
  f.app.Script("POST", "/mcp", moved);
  f.app.Script("POST", "/mcp", Reply(307, ""));
  f.app.Script("POST", "/mcp", Reply(500, ""));
  f.app.Script("POST", "/mcp", Reply(202, ""));
  f.app.Script("POST", "/mcp", Reply(200, "  \n"));
  Bridge b(f.MakeClient(), "v");
  // A redirect is the app not being there: the offline answer, never the body it carried.
  std::string redirected = RunOn(b, R"({"id":1,"method":"tools/list"})");
  EXPECT_NE(redirected.find("get_state"), std::string::npos) << redirected;
  EXPECT_EQ(redirected.find("elsewhere"), std::string::npos) << redirected;
  // Takes the 307: a failed exchange for a notification gives no offline answer.
  EXPECT_EQ(RunOn(b, R"({"method":"notifications/x"})"), "");
  // An answer without a reply in it still ends the agent's wait, with an error for that id.
  EXPECT_EQ(RunOn(b, R"({"id":"a","method":"x"})"),
            "{\"error\":{\"code\":-32603,\"message\":\"Tessarin Vaela answered HTTP 500 without a reply\"},"
            "\"id\":\"a\",\"jsonrpc\":\"2.0\"}\n");
  // A 202 suits a notification, but for a request it would leave the id unanswered, so it becomes
  // an error like the empty 500 before it.
  EXPECT_NE(RunOn(b, R"({"id":4,"method":"x"})").find("HTTP 202 without a reply"), std::string::npos);
  EXPECT_NE(RunOn(b, R"({"id":5,"method":"x"})").find("HTTP 200 without a reply"), std::string::npos);
  // The agent's answer to a request of the app's waits for nothing in return, whatever
  // the app makes of it.
  f.app.Script("POST", "/mcp", Reply(500, "not json"));
  EXPECT_EQ(RunOn(b, R"({"jsonrpc":"2.0","id":9,"result":{}})"), "");
  // Six lines, six requests: neither a redirect nor an empty answer causes a second try.
  ASSERT_EQ(f.app.Requests().size(), 6u);
  // The client itself never follows a redirect and reads it as the app being away.
  f.app.Script("GET", "/v1/state", moved);
  auto state = f.MakeClient().GetState({}, "claude-code");
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().Matches(ErrNotRunning()));
}

TEST(VaelaBridge, JSONPieces) {
  // Spaces go only outside strings, and the escaped quote must not be taken for the end of one.
  EXPECT_EQ(CompactJSON("{ \"a b\" : [1, 2],\n \"c\":\"x\\\" y\" }"), "{\"a b\":[1,2],\"c\":\"x\\\" y\"}");
  auto m = DecodeRpc(R"({"method":"m","params":{"a":[1,{"b":"}"}]},"\u0069d":[1, 2]})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->has_id);
  EXPECT_EQ(m->id, "[1, 2]");
  EXPECT_EQ(m->params, R"({"a":[1,{"b":"}"}]})");
  EXPECT_EQ(m->method, "m");
  // Valid JSON that is not an object is refused, and so is an object followed by other text.
  EXPECT_FALSE(DecodeRpc("null"));
  EXPECT_FALSE(DecodeRpc(R"({"id":1} x)"));
}

}  // namespace
}  // namespace vaela
