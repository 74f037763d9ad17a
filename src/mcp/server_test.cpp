/*
 * Drives the server through its public calls and compares replies as text, since key order,
 * escaping and the echoed id are part of what is promised. A fixture registers three tools, one
 * that answers, one that returns an error and one that throws, and its Reply sends a single line
 * through Handle. The last tests go through Run instead, with a string served in chunks as the
 * input, to cover line splitting, the size limit and stopping.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/queue.h"
#include "mcp/testutil.h"

namespace mcp {
namespace {

// GoogleTest builds a fresh fixture for each test, so the tools, the cached list and seen never
// carry over from one test to another; the echo handler captures this, which holds because the
// server is a member.
struct MCPServer : ::testing::Test {
  Server server{"tessarin", "1.2.3"};
  std::vector<std::string> seen;  // the arguments each call received

  void SetUp() override {
    server.Add(Tool{.name = "echo",
                    .description = "Echoes",
                    .input_schema = lib::json::Value::object(),
                    .handler = [this](std::stop_token, std::string_view args) -> lib::Result<std::string> {
                      seen.emplace_back(args);
                      // The angle brackets show where the arguments begin and end, and make the
                      // reply prove that < and > are escaped.
                      return "got <" + std::string(args) + ">";
                    }});
    server.Add(Tool{.name = "fail",
                    .description = "Fails",
                    .input_schema = lib::json::Value::object(),
                    .annotations = {{"title", "fail"}, {"readOnlyHint", true}},
                    .handler = [](std::stop_token, std::string_view) -> lib::Result<std::string> {
                      // The line break must reach the client as \n inside the string, or one reply
                      // would span two lines.
                      return lib::Fail(lib::Err("boom\nline two"));
                    }});
    server.Add(Tool{.name = "throws",
                    .description = "Throws",
                    .input_schema = lib::json::Value::object(),
                    .handler = [](std::stop_token, std::string_view) -> lib::Result<std::string> {
                      throw std::runtime_error("library failure");
                    }});
  }

  // Everything the server writes for one line.
  std::string Reply(std::string_view line) {
    lib::StringWriter out;
    server.Handle({}, line, out);
    return out.str();
  }
};

TEST_F(MCPServer, InitializeAnswersItsOwnRevision) {
  // The client asks for 2025-06-18 and still gets 2024-11-05: the revision is stated, not
  // negotiated.
  EXPECT_EQ(Reply(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                  R"("capabilities":{},"clientInfo":{"name":"t","version":"0"}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"tessarin","version":"1.2.3"}}})"
            "\n");
}

TEST_F(MCPServer, IdsComeBackAsTheBytesReceived) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.50", "1.50"},
      {"-0", "-0"},
      {"1e2", "1e2"},
      {"12345678901234567890123", "12345678901234567890123"},
      {R"("a-1")", R"("a-1")"},
      {R"("\u0041<\/")", R"("\u0041<\/")"},
      {"null", "null"},
      {R"( { "k" : [ 1 , 2 ] } )", R"({"k":[1,2]})"},
      {"\"\xff\"", "\"\xEF\xBF\xBD\""},  // a byte that is not UTF-8 as U+FFFD
  };
  for (const auto& [sent, echoed] : cases) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(Reply(R"({"jsonrpc":"2.0","id":)" + sent + R"(,"method":"ping"})"),
              R"({"jsonrpc":"2.0","id":)" + echoed + R"(,"result":{}})" + "\n");
  }
  // The reader's field matching: the exact key, else one that differs in letter case.
  EXPECT_EQ(Reply(R"({"ID":7,"method":"ping"})"), R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n");
  EXPECT_EQ(Reply(R"({"id":1,"id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n");
}

TEST_F(MCPServer, NotificationsGetNoAnswer) {
  // Unknown methods and failing calls are silent too without an id; the one line with an id is
  // notifications/initialized, and null decodes to a request with neither method nor id.
  for (const char* line : {R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","method":"initialize"})",
                           R"({"jsonrpc":"2.0","method":"tools/list"})", R"({"jsonrpc":"2.0","method":"resources/list"})",
                           R"({"jsonrpc":"2.0","method":"tools/call"})",
                           R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"nope"}})",
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", "null"}) {
    EXPECT_EQ(Reply(line), "") << line;
  }
  // A call without an id still runs; only its answer is not written.
  EXPECT_EQ(Reply(R"({"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"), "");
  EXPECT_EQ(seen, std::vector<std::string>{R"({"a":1})"});
}

TEST_F(MCPServer, LinesThatDoNotDecode) {
  // Two of these are JSON objects with a field of the wrong type, one is an array, and the rest
  // are not one complete JSON value.
  const char* cases[] = {
      "not json",
      R"({"jsonrpc":"2.0","id":1,"method":5})",
      R"({"jsonrpc":2,"id":1,"method":"ping"})",
      R"([{"id":1,"method":"ping"}])",
      R"({"id":1,"method":"ping"} trailing)",
      R"({"id":1,"method":"ping")",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    std::string got = Reply(line);
    EXPECT_TRUE(got.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )")) << got;
    EXPECT_TRUE(got.ends_with("\"}}\n")) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
  }
  // The id 1 is readable here, yet the reply carries null, because the field reads fail before the
  // id is looked up.
  EXPECT_EQ(Reply(R"({"id":1,"method":5})"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: json: cannot unmarshal number 5 into field \"method\" of type string"}})"
            "\n");
}

TEST_F(MCPServer, NestingBeyondTheReadersDepthIsAParseError) {
  std::string deep = R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" +
                     std::string(5000, '[') + std::string(5000, ']') + "}}}";
  EXPECT_TRUE(Reply(deep).starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"));
  // The parse fails before a tool is looked up, so echo must not have run.
  EXPECT_TRUE(seen.empty());
}

TEST_F(MCPServer, UnknownMethods) {
  EXPECT_EQ(Reply(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: resources/list"}})" "\n");
  // Method names match by exact case, unlike field names such as ID.
  EXPECT_EQ(Reply(R"({"jsonrpc":"2.0","id":3,"method":"Ping"})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: Ping"}})" "\n");
  EXPECT_EQ(Reply(R"({"id":3,"method":"x<\ud83d\ude00"})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: x\u003c)"
            "\xF0\x9F\x98\x80"
            R"("}})" "\n");
}

TEST_F(MCPServer, ToolsListIsSortedWithAnnotationsOnlyWhereThereAreAny) {
  EXPECT_EQ(Reply(R"({"jsonrpc":"2.0","id":"l","method":"tools/list","params":{}})"),
            R"({"jsonrpc":"2.0","id":"l","result":{"tools":[)"
            R"({"description":"Echoes","inputSchema":{},"name":"echo"},)"
            R"({"annotations":{"readOnlyHint":true,"title":"fail"},"description":"Fails","inputSchema":{},"name":"fail"},)"
            R"({"description":"Throws","inputSchema":{},"name":"throws"}]}})"
            "\n");
  // A second echo is refused and the first keeps its place in the table; index 0 is echo because
  // names are in byte order.
  EXPECT_FALSE(server.Add(Tool{.name = "echo", .description = "another"}));
  EXPECT_EQ(server.Tools()[0]->description, "Echoes");
}

TEST_F(MCPServer, ToolCalls) {
  struct Case {
    const char* params;
    std::string reply;
  };
  // The blanks inside the arguments and the .0 of 8787.0 survive because the handler gets the raw
  // text; the blank after the arguments' closing brace does not belong to the value. Absent
  // arguments arrive as an empty text, an explicit null as the four letters null.
  const Case cases[] = {
      {R"({"name":"echo","arguments": {"port": 8787.0, "s":"a"} })",
       R"({"content":[{"text":"got \u003c{\"port\": 8787.0, \"s\":\"a\"}\u003e","type":"text"}]})"},
      {R"({"name":"echo"})", R"({"content":[{"text":"got \u003c\u003e","type":"text"}]})"},
      {R"({"name":"echo","arguments":null})", R"({"content":[{"text":"got \u003cnull\u003e","type":"text"}]})"},
      {R"({"name":"fail","arguments":{}})",
       R"({"content":[{"text":"boom\nline two","type":"text"}],"isError":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(Reply(std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)") + c.params + "}"),
              R"({"jsonrpc":"2.0","id":9,"result":)" + c.reply + "}\n");
  }
}

TEST_F(MCPServer, ToolCallErrors) {
  EXPECT_EQ(Reply(R"({"id":1,"method":"tools/call","params":{"name":"nope"}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tool not found: nope"}})" "\n");
  // A null params is present but holds no name, so the lookup runs with an empty one.
  EXPECT_EQ(Reply(R"({"id":1,"method":"tools/call","params":null})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tool not found: "}})" "\n");
  for (const char* line : {R"({"id":1,"method":"tools/call"})", R"({"id":1,"method":"tools/call","params":[1]})",
                           R"({"id":1,"method":"tools/call","params":{"name":7}})"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(Reply(line).starts_with(
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: )"));
  }
  // A library's exception fails the call, not the server.
  EXPECT_EQ(Reply(R"({"id":2,"method":"tools/call","params":{"name":"throws"}})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"internal error: library failure"}})" "\n");
  EXPECT_EQ(Reply(R"({"id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n");
}

TEST_F(MCPServer, RunAnswersLineByLineUntilTheInputEnds) {
  lib::StringWriter out;
  // Five lines, two of them blank: two end in CRLF, the last has no line break at all, and the
  // chunks of 7 bytes below cut through the requests. Three replies must come out.
  std::string input = "\n" R"({"id":1,"method":"ping"})" "\r\n\r\n" "not json\n" R"({"id":2,"method":"ping"})";
  EXPECT_FALSE(server.Run({}, testing::StringReader(input, 7), out));
  std::vector<std::string> lines;
  for (std::string_view rest = out.str(); !rest.empty();) {
    std::size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  ASSERT_EQ(lines.size(), 3u) << out.str();
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_TRUE(lines[1].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )"));
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST_F(MCPServer, RunEndsOnALineOverTheLimitWithoutAnsweringIt) {
  lib::StringWriter out;
  // 5 MiB of padding exceeds the 4 MiB a line may have.
  std::string big = R"({"id":1,"method":"ping","pad":")" + std::string(5u << 20, 'x') + "\"}\n";
  lib::Error err = server.Run({}, testing::StringReader(R"({"id":0,"method":"ping"})" "\n" + big +
                                                        R"({"id":2,"method":"ping"})" "\n"),
                              out);
  EXPECT_TRUE(err.Holds<LineTooLongError>()) << err.Message();
  // Only id 0 is answered: the long line gets no reply and ends Run, so id 2 is never reached.
  EXPECT_EQ(out.str(), R"({"jsonrpc":"2.0","id":0,"result":{}})" "\n");
}

TEST_F(MCPServer, RunStopsWhenTheNextLineArrivesAfterAStop) {
  std::stop_source stop;
  stop.request_stop();
  lib::StringWriter out;
  // The stop is requested before Run starts, so the first line is read but not handled.
  lib::Error err = server.Run(stop.get_token(), testing::StringReader(R"({"id":1,"method":"ping"})" "\n"), out);
  EXPECT_TRUE(err.Matches(lib::Cancelled()));
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(server.Run(stop.get_token(), testing::StringReader(""), out));  // the input's end comes first
}

}  // namespace
}  // namespace mcp
