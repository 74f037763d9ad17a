// tessarin mcp serve driven over its standard input and output as an agent drives it:
// one request a line, one answer a line, and nothing else on standard output. The
// mock stream that the tools start runs in the same process on free ports of 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "harness.h"
#include "lib/json.h"
#include "transport/testing/clients.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lib::json::Value;
using ::testing::HasSubstr;

// Drives a server process through its pipes and compares what comes back, often byte for byte.
// Start launches the process and has to run before a helper that writes; Send pairs one written
// line with one line read, and Call builds a tool request on top of Send and unpacks the answer.
// The process keeps its state between calls, so within a test the order of tool calls matters,
// above all for the mock stream. A test that checks the exit closes standard input, waits for the
// status, and only then looks at the complete output.
class MCPServe : public ::testing::Test {
 protected:
  // Declared before server, so it is destroyed after it: the process object goes first, then the
  // directory that served as its home.
  e2e::TempDir home;
  // Empty until Start; the helpers below use it without a check.
  std::unique_ptr<e2e::Running> server;
  // Ids for Call begin at 100 to stay apart from the small ids that tests write by hand into raw
  // lines.
  int next_id = 100;

  // A second call replaces the process object of the first, which is how one test runs the server
  // twice with different environments.
  void Start(const std::map<std::string, std::string>& env = {}, const fs::path& cwd = {}) {
    server = std::make_unique<e2e::Running>(home.path(), std::vector<std::string>{"mcp", "serve"}, env, cwd,
                                            e2e::Binary(), /*piped_stdin=*/true);
  }

  // The answer line to one request line.
  std::string Send(const std::string& line, std::chrono::milliseconds timeout = 20s) {
    // The added newline is what ends the request, so the line itself must not contain one.
    EXPECT_TRUE(server->Write(line + "\n"));
    auto answer = server->ReadLine(timeout);
    // A missing answer is recorded as a failure but does not stop the test: the caller goes on
    // with an empty string. The request is cut to 200 characters because one test sends more than
    // 200,000.
    EXPECT_TRUE(answer) << "no answer to " << line.substr(0, 200) << "; stderr: " << server->Err();
    return answer.value_or("");
  }

  // A line that gets no answer: a ping sent after it is the next thing answered.
  void SendUnanswered(const std::string& line) {
    EXPECT_TRUE(server->Write(line + "\n"));
    // If the line did get an answer, that answer would be read here in place of the ping's and
    // fail the comparison. Silence is shown this way without waiting for a timeout.
    EXPECT_EQ(Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})"), R"({"jsonrpc":"2.0","id":"after","result":{}})")
        << "after " << line;
  }

  // The result of a tool call; its text parsed as JSON when it is JSON.
  struct ToolResult {
    bool is_error = false;
    std::string text;
    Value json;
  };
  // The arguments are pasted in as raw JSON and the tool name is not escaped, so the caller must
  // pass text that is valid inside the request.
  ToolResult Call(const std::string& tool, const std::string& args = "{}") {
    int id = next_id++;
    // A first Call("tessarin_version") sends
    // {"jsonrpc":"2.0","id":100,"method":"tools/call","params":{"name":"tessarin_version","arguments":{}}}.
    Value reply = e2e::ParseJSON(Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                      R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
                                      "}}"));
    ToolResult r;
    // The same id shows that the line read belongs to this request and is not left over from an
    // earlier one.
    EXPECT_EQ(reply["id"], id);
    const Value& result = reply["result"];
    EXPECT_EQ(result["content"].size(), 1u) << reply;
    // Leaves before element 0 is touched; the caller then sees an empty text and is_error false.
    if (result["content"].empty()) return r;
    EXPECT_EQ(result["content"][0]["type"], "text");
    r.text = result["content"][0]["text"].get<std::string>();
    // The flag may be absent from a result, which counts as success.
    r.is_error = result.value("isError", false);
    r.json = e2e::ParseOrNull(r.text);
    return r;
  }

  // Every line the server wrote to standard output is a JSON-RPC answer.
  void ExpectOnlyProtocolLines() {
    // Out() still holds the lines that Send has read, so this covers the answers already checked
    // too.
    std::istringstream out(server->Out());
    for (std::string line; std::getline(out, line);) {
      Value v = e2e::ParseOrNull(line);
      // Only the presence of the id key is asked for, because the answer to a line that does not
      // parse carries a null id. is_object() comes first, so the other checks run on objects only.
      EXPECT_TRUE(v.is_object() && v.value("jsonrpc", "") == "2.0" && v.contains("id")) << line.substr(0, 300);
    }
  }
};

TEST_F(MCPServe, InitializeThenTheEndOfInput) {
  // Taken from the command line, so the expected answer follows the build and both ways of asking
  // must agree.
  std::string version = e2e::ParseJSON(e2e::Run(home.path(), {"version", "--json"}).out)["version"].get<std::string>();
  Start();
  // The client asks for 2025-06-18 and the server answers with 2024-11-05 rather than repeating
  // the request. Comparing the whole line also fixes the order of the keys.
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                 R"("capabilities":{},"clientInfo":{"name":"t","version":"0"}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"tessarin","version":")" +
                version + R"("}}})");
  // Closing standard input is the request to stop, so it has to come before Wait.
  server->CloseStdin();
  EXPECT_EQ(server->Wait(), 0) << server->Err();
  // Counted after the exit, when no more output can come: one newline means the initialize answer
  // was all that was written.
  EXPECT_EQ(std::count(server->Out().begin(), server->Out().end(), '\n'), 1);
}

// A theme that cannot be applied is a warning on standard error: the client still gets
// only its answers.
TEST_F(MCPServe, ABadThemeSettingDoesNotStopTheServer) {
  Start({{"TESSARIN_THEME", "bogus"}, {"CLAUDECODE", "1"}});
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  server->CloseStdin();
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_THAT(server->Err(), HasSubstr("Unknown theme"));
  ExpectOnlyProtocolLines();
}

TEST_F(MCPServe, ToolsListInNameOrder) {
  Start();
  Value reply = e2e::ParseJSON(Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  // Refers into reply, as does the lambda below, so reply has to stay alive and unchanged.
  const Value& tools = reply["result"]["tools"];
  std::vector<std::string> names;
  for (const Value& t : tools) {
    names.push_back(t["name"].get<std::string>());
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    // The schema announces what the server enforces: an unknown parameter is refused, as the test
    // of failing arguments shows.
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false) << t["name"];
    EXPECT_TRUE(t["annotations"].contains("readOnlyHint")) << t["name"];
  }
  // Comparing vectors fixes both the set and the order. A new tool changes this list and also the
  // count of 15 in the SDK and help tests.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "tessarin_auth_status", "tessarin_config_show", "tessarin_connect_info", "tessarin_doctor",
                       "tessarin_env", "tessarin_explain", "tessarin_init", "tessarin_list_scenarios",
                       "tessarin_mock_describe", "tessarin_mock_list_scenarios", "tessarin_mock_start",
                       "tessarin_mock_status", "tessarin_mock_stop", "tessarin_version", "tessarin_whoami"}));
  auto description = [&](const std::string& name) {
    for (const Value& t : tools)
      if (t["name"] == name) return t["description"].get<std::string>();
    // An unknown name gives an empty string, so the checks below fail with a message instead of
    // reading a tool that is not there.
    return std::string();
  };
  EXPECT_TRUE(description("tessarin_mock_status").ends_with(" Side effects: none, read-only. Safe to call unprompted."));
  EXPECT_TRUE(description("tessarin_init")
                  .ends_with(" Side effects: writes files. Not safe to call unprompted: call it when the user asked "
                             "for it or agreed. CLI: tessarin init."));
}

TEST_F(MCPServe, NotificationsPingsAndLinesThatDoNotDecode) {
  Start();
  // Without an id a request is a notification, even for a method that normally has a result.
  SendUnanswered(R"({"jsonrpc":"2.0","method":"tools/list"})");
  // The error for an unknown tool is withheld too when there is no id.
  SendUnanswered(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"nope"}})");
  // Here the method name decides: it has an id and still gets no answer.
  SendUnanswered(R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})");
  SendUnanswered("");
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})"), R"({"jsonrpc":"2.0","id":"a-1","result":{}})");
  // The id comes back as it was written: read into a number and printed again, 1.50 would turn
  // into 1.5. The carriage return shows that lines ending in CRLF are accepted.
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})" "\r"), R"({"jsonrpc":"2.0","id":1.50,"result":{}})");

  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )";
  // Three ways to fail: no JSON at all, a method of the wrong type, and arguments nested 100,000
  // deep, which a recursive reader with no depth limit could answer by running out of stack. The
  // last two carry id 1, yet the answer's id is null.
  for (const std::string& line : {std::string("not json"), std::string(R"({"id":1,"method":5})"),
                                  R"({"id":1,"method":"tools/call","params":{"name":"tessarin_env","arguments":)" +
                                      std::string(100'000, '[') + std::string(100'000, ']') + "}}"}) {
    EXPECT_TRUE(Send(line).starts_with(parse_error)) << line.substr(0, 80);
  }
  EXPECT_EQ(Send(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: resources/list"}})");
  // Bytes that are not UTF-8 come back as U+FFFD.
  EXPECT_EQ(Send("{\"id\":\"\xff\",\"method\":\"x\xfe\"}"),
            "{\"jsonrpc\":\"2.0\",\"id\":\"\xEF\xBF\xBD\",\"error\":{\"code\":-32601,\"message\":\"unknown method: "
            "x\xEF\xBF\xBD\"}}");
  // An unknown tool is a protocol error, unlike bad arguments to a known tool, which come back as
  // a result marked isError.
  EXPECT_EQ(Send(R"({"id":4,"method":"tools/call","params":{"name":"tessarin_nope"}})"),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"tool not found: tessarin_nope"}})");
  EXPECT_TRUE(Send(R"({"id":6,"method":"tools/call"})")
                  .starts_with(R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid params: )"));
  server->CloseStdin();
  // None of the bad lines above ended the server or changed its exit status.
  EXPECT_EQ(server->Wait(), 0);
  ExpectOnlyProtocolLines();
}

TEST_F(MCPServe, ArgumentsThatFailTheirChecks) {
  Start();
  ToolResult dri = Call("tessarin_env", R"({"dri":"."})");
  EXPECT_TRUE(dri.is_error);
  // Checked on the raw text, since the parsed value would not show the two-space indent.
  EXPECT_TRUE(dri.text.starts_with("{\n  \"class\": \"usage\",\n")) << dri.text;
  EXPECT_EQ(dri.json["error_code"], "KQ-CLI-USAGE");
  EXPECT_EQ(dri.json["exit_code"], 2);
  EXPECT_EQ(dri.json["message"], R"(unknown parameter "dri" for tessarin_env)");
  EXPECT_EQ(dri.json["did_you_mean"], e2e::ParseJSON(R"(["dir"])"));

  ToolResult port = Call("tessarin_mock_start", R"({"port":70000})");
  EXPECT_TRUE(port.is_error);
  // The stream takes three ports in a row, so the highest start is 65533: 65533 + 2 = 65535, the
  // last port there is.
  EXPECT_EQ(port.json["message"], R"(parameter "port" must be between 1 and 65533, got 70000)");
  EXPECT_EQ(Call("tessarin_version", R"({"x":1})").json["message"], R"(tessarin_version takes no parameters, got "x")");
}

TEST_F(MCPServe, ProjectAndAccountTools) {
  fs::create_directories(home.path() / "app");
  std::ofstream(home.path() / "app" / "pubspec.yaml") << "name: app\n";
  std::ofstream(home.path() / "notadir") << "x";
  // The server's working directory is the app, so calls without a dir act on it.
  Start({}, home.path() / "app");

  ToolResult hr = Call("tessarin_explain", R"({"topic":"hr"})");
  EXPECT_TRUE(hr.is_error);
  EXPECT_EQ(hr.json["error_code"], "KQ-EXPLAIN-NOTFOUND");
  EXPECT_EQ(hr.json["did_you_mean"], e2e::ParseJSON(R"(["hrv"])"));

  ToolResult doctor = Call("tessarin_doctor", R"({"dir":")" + (home.path() / "notadir").string() + R"("})");
  EXPECT_TRUE(doctor.is_error);
  EXPECT_EQ(doctor.json["error_code"], "KQ-CFG-005");
  // The message shortens the home directory to ~, though the call passed the full path.
  EXPECT_EQ(doctor.json["message"], "There is no directory at ~/notadir.");
  EXPECT_EQ(doctor.json["hint"], "Pass the app's directory as dir.");

  // A dir of blanks counts as not given and falls back to the working directory.
  ToolResult env = Call("tessarin_env", R"({"dir":"  "})");
  EXPECT_FALSE(env.is_error);
  EXPECT_EQ(env.json["project_dir"], ".");
  EXPECT_EQ(env.json["project_type"], "flutter");

  ToolResult version = Call("tessarin_version");
  EXPECT_EQ(version.json, e2e::ParseJSON(e2e::Run(home.path(), {"version", "--json"}).out));
  // The fixed number of fields makes an added or dropped one show up here.
  EXPECT_EQ(version.json.size(), 8u);

  // The temporary home holds no credentials, so this is an error result that still carries the
  // status fields.
  ToolResult status = Call("tessarin_auth_status");
  EXPECT_TRUE(status.is_error);
  EXPECT_EQ(status.json["error_code"], "KQ-AUTH-001");
  EXPECT_EQ(status.json["logged_in"], false);
  EXPECT_TRUE(status.json.contains("credentials_path"));
  EXPECT_EQ(status.json["fix"]["needs_human"], true);
  ToolResult whoami = Call("tessarin_whoami");
  EXPECT_TRUE(whoami.is_error);
  EXPECT_EQ(whoami.json["error_code"], "KQ-AUTH-001");
  EXPECT_EQ(whoami.json["logged_in"], false);

  ToolResult init = Call("tessarin_init");
  EXPECT_FALSE(init.is_error) << init.text;
  EXPECT_EQ(init.json["created"], true);
  EXPECT_EQ(init.json["project_type"], "flutter");
  EXPECT_TRUE(fs::exists(home.path() / "app/.tessarin/config.yaml"));
  // Needs the init above: force replaces the file which that call created, and the old one is kept
  // as a backup.
  ToolResult again = Call("tessarin_init", R"({"force":true})");
  EXPECT_TRUE(fs::exists(again.json["backup"].get<std::string>())) << again.text;
  ToolResult config = Call("tessarin_config_show");
  EXPECT_EQ(config.json["cwd"], (home.path() / "app").string());

  // Only the port passed through is checked, not the doctor's verdict on the project.
  ToolResult doctor_ok = Call("tessarin_doctor", R"({"port":1})");
  EXPECT_EQ(doctor_ok.json["port"], 1) << doctor_ok.text;
  ExpectOnlyProtocolLines();
}

// The stream's three sockets: TCP on port for WebSocket, TCP on port + 1 for server-sent events,
// UDP on port + 2. One busy port is enough for false.
bool StreamPortsFree(int port) {
  using transport::testing::PortFree;
  return PortFree(port, SOCK_STREAM) && PortFree(port + 1, SOCK_STREAM) && PortFree(port + 2, SOCK_DGRAM);
}

TEST_F(MCPServe, AMockStreamInTheBackground) {
  int port = transport::testing::FreeStreamPorts();
  ASSERT_GT(port, 0);
  Start();
  ToolResult none = Call("tessarin_mock_status");
  EXPECT_EQ(none.json["state"], "none");
  EXPECT_EQ(none.json["events"], 0);
  EXPECT_EQ(none.json["next"], e2e::ParseJSON(R"(["tessarin_mock_start"])"));

  ToolResult started = Call("tessarin_mock_start", R"({"port":)" + std::to_string(port) + R"(,"seed":42})");
  ASSERT_FALSE(started.is_error) << started.text;
  EXPECT_EQ(started.json["state"], "running");
  EXPECT_EQ(started.json["seed"], 42);
  EXPECT_EQ(started.json["url"], "ws://127.0.0.1:" + std::to_string(port) + "/zxi");

  transport::testing::HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(port + 1) + "/zxi/sse";
  call.timeout = 10s;
  // The event stream has no end of its own, so the call returns after one event. That event is
  // also what makes the count at the stop greater than zero.
  call.stop_after_events = 1;
  auto sse = transport::testing::Http(call);
  EXPECT_THAT(sse.body, HasSubstr("data: ")) << sse.error;

  // The refusal must leave the first stream alone, which connect_info confirms next by reporting a
  // running source.
  ToolResult second = Call("tessarin_mock_start", R"({"port":)" + std::to_string(port) + "}");
  EXPECT_TRUE(second.is_error);
  EXPECT_EQ(second.json["error_code"], "KQ-MOCK-005");
  EXPECT_EQ(second.json["message"], "A mock stream is already running on port " + std::to_string(port) + ".");

  ToolResult info = Call("tessarin_connect_info", R"({"language":"py"})");
  EXPECT_EQ(info.json["source"], "running");
  EXPECT_EQ(info.json["snippets"].size(), 1u);

  ToolResult stopped = Call("tessarin_mock_stop");
  EXPECT_EQ(stopped.json["state"], "stopped");
  EXPECT_EQ(stopped.json["was_running"], true);
  EXPECT_GT(stopped.json["events"].get<std::int64_t>(), 0);
  // Checked right after the answer: by the time stop replies, the listeners must already be
  // closed.
  EXPECT_TRUE(StreamPortsFree(port));
  ExpectOnlyProtocolLines();
}

TEST_F(MCPServe, TheEndOfInputStopsTheStream) {
  int port = transport::testing::FreeStreamPorts();
  ASSERT_GT(port, 0);
  Start();
  ASSERT_FALSE(Call("tessarin_mock_start", R"({"port":)" + std::to_string(port) + "}").is_error);
  // Shows that the ports were really taken, without which the last check of this test would prove
  // nothing.
  EXPECT_FALSE(StreamPortsFree(port));
  // No tessarin_mock_stop is sent, so the end of input alone has to shut the stream down.
  server->CloseStdin();
  EXPECT_EQ(server->Wait(15s), 0) << server->Err();
  EXPECT_TRUE(StreamPortsFree(port));
}

TEST_F(MCPServe, ALineOverTheLimitEndsTheServerWithNothingOnStandardOutput) {
  for (bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agent mode" : "a terminal's user");
    Start(agent ? std::map<std::string, std::string>{{"CLAUDECODE", "1"}} : std::map<std::string, std::string>{});
    EXPECT_EQ(Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    (void)server->Write(R"({"jsonrpc":"2.0","id":2,"method":"ping","pad":")" + std::string(5u << 20, 'x') + "\"}\n");
    // The pad alone is 5 << 20 = 5,242,880 characters. The result of Write is ignored because the
    // server may stop reading before the whole line is through.
    EXPECT_EQ(server->Wait(), 1);
    EXPECT_EQ(server->Out(), R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
    EXPECT_THAT(server->Err(), HasSubstr("read standard input: a line of input is longer than the limit"));
    if (agent) {
      // In agent mode the same failure is also given as JSON, still on standard error.
      EXPECT_THAT(server->Err(), HasSubstr("\"error_code\": \"KQ-UNKNOWN\""));
    }
  }
}

TEST_F(MCPServe, TheSDKClientListsAndCalls) {
  const fs::path sdk = fs::path(TESSARIN_SOURCE_DIR) / "tests/e2e/.node/node_modules";
  // The SDK is an optional install, so its absence skips the test instead of failing it.
  if (!fs::exists(sdk / "@modelcontextprotocol/sdk")) GTEST_SKIP() << "run scripts/setup.sh: it installs the MCP SDK";
  e2e::Options o;
  // Lets the script find its modules, which are not in a node_modules directory beside it.
  o.env["NODE_PATH"] = sdk.string();
  e2e::Result r = e2e::RunProgram("node", home.path(),
                                  {(fs::path(TESSARIN_SOURCE_DIR) / "tests/e2e/mcp_sdk_client.js").string(), e2e::Binary()}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value got = e2e::ParseJSON(r.out);
  EXPECT_EQ(got["server"]["name"], "tessarin");
  EXPECT_EQ(got["tools"].size(), 15u);
  ASSERT_EQ(got["version"]["content"].size(), 1u);
  EXPECT_EQ(got["version"]["content"][0]["type"], "text");
  EXPECT_FALSE(got["version"].value("isError", false));
  EXPECT_EQ(got["refused"]["isError"], true);
}

TEST(MCPCommand, HelpWithJSONAndTheDocumentInText) {
  e2e::TempDir home;
  // Without serve the command prints its help and exits, so no input is needed.
  e2e::Result json = e2e::Run(home.path(), {"mcp", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(e2e::ParseJSON(json.out)["path"], "tessarin mcp");
  e2e::Result text = e2e::Run(home.path(), {"mcp"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_THAT(text.out, HasSubstr("tessarin mcp serve"));
  EXPECT_THAT(text.out, HasSubstr("Tools  15"));
  EXPECT_THAT(text.out, HasSubstr("mock_start"));
}

}  // namespace
