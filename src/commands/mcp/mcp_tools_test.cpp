/*
 * Checks the tool specs, the argument rules and the answers of the MCP tools. The fixture builds a
 * session on a fake stream runner and then the specs from it; tests either question a spec
 * directly or send raw JSON arguments through Call and read the reply with Answer. A session keeps
 * its state within one test, so a stream started there changes later calls in that test. The
 * helpers for URLs, directories and the help page are tested without the fixture, and the
 * directory test changes HOME while it runs.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "cli/errors.h"
#include "cli/explain_topics.h"
#include "commands/mcp/mcp_testutil.h"
#include "lib/testutil.h"
#include "mcp/server.h"
#include "ui/table.h"

namespace mcpcmd {
namespace {

using lib::json::Value;
using testing::Answer;
using testing::Call;

// Finds a spec by its full tool name, which must be in the list. The result refers into specs, so
// it is good for as long as that vector is. EXPECT_NE is used because ASSERT_NE can't stand in a
// function that returns a value.
const mcpToolSpec& Spec(const std::vector<mcpToolSpec>& specs, const std::string& name) {
  auto it = std::find_if(specs.begin(), specs.end(), [&](const mcpToolSpec& s) { return s.Name == name; });
  EXPECT_NE(it, specs.end()) << name;
  return *it;
}

// The order of the members matters: session takes its run function from run, and specs is built
// from session. gtest makes a new fixture for each test, so a stream started in one isn't seen in
// the next. TearDown releases the fake run while session still exists, since gtest calls it before
// the members are destroyed.
struct MCPTools : ::testing::Test {
  testing::FakeRun run;
  std::shared_ptr<mcpSession> session = std::make_shared<mcpSession>(run.Fn());
  std::vector<mcpToolSpec> specs = mcpToolSpecs(session);
  void TearDown() override { run.Release(); }
};

TEST_F(MCPTools, TheFifteenAndWhatTheirTraitsMake) {
  // safe and read_only are separate traits: tessarin_mock_stop counts as safe to call unprompted
  // although it isn't read-only. open_world marks tools whose command may reach the network.
  struct Row {
    const char* name;
    bool safe, read_only, destructive, open_world;
    std::vector<std::string> params;
  };
  const Row rows[] = {
      {"tessarin_init", false, false, false, false, {"dir", "force"}},
      {"tessarin_doctor", true, true, false, true, {"dir", "host", "port", "online"}},
      {"tessarin_env", true, true, false, false, {"dir"}},
      {"tessarin_connect_info", true, true, false, true, {"language", "host", "port"}},
      {"tessarin_explain", true, true, false, false, {"topic", "format"}},
      {"tessarin_config_show", true, true, false, false, {}},
      {"tessarin_version", true, true, false, false, {}},
      {"tessarin_mock_list_scenarios", true, true, false, false, {}},
      {"tessarin_list_scenarios", true, true, false, false, {}},
      {"tessarin_mock_describe", true, true, false, false, {"scenario"}},
      {"tessarin_mock_start", false, false, false, false, {"scenario", "port", "host", "duration", "vendor", "rate", "seed"}},
      {"tessarin_mock_status", true, true, false, false, {}},
      {"tessarin_mock_stop", true, false, false, false, {}},
      {"tessarin_auth_status", true, true, false, false, {}},
      {"tessarin_whoami", true, true, false, true, {}},
  };
  // An ASSERT, because the loop indexes rows by the position in specs; with more specs than rows
  // it would read past the end.
  ASSERT_EQ(specs.size(), std::size(rows));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Row& r = rows[i];
    const mcpToolSpec& s = specs[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(s.Name, r.name);  // declaration order: project, mock, account
    EXPECT_EQ(s.safe(), r.safe);
    lib::json::Map a = s.annotations();
    EXPECT_EQ(a["readOnlyHint"], r.read_only);
    EXPECT_EQ(a["destructiveHint"], r.destructive);
    EXPECT_EQ(a["openWorldHint"], r.open_world);
    std::vector<std::string> names;
    for (const mcpParam& p : s.Params) names.push_back(p.Name);
    // Compares whole vectors, so the order of the parameters counts as well as their names.
    EXPECT_EQ(names, r.params);
  }
  // The title is the tool name without its tessarin_ prefix and with spaces for underscores.
  EXPECT_EQ(Spec(specs, "tessarin_mock_list_scenarios").annotations()["title"], "mock list scenarios");

  // Registers the tools on a real server to check that none is lost on the way. The server lists
  // them by name, so the expected list is alphabetical, unlike the declaration order checked
  // above.
  mcp::Server server("tessarin", "1");
  registerMCPTools(server);
  std::vector<std::string> listed;
  for (const mcp::Tool* t : server.Tools()) listed.push_back(t->name);
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "tessarin_auth_status", "tessarin_config_show", "tessarin_connect_info", "tessarin_doctor",
                        "tessarin_env", "tessarin_explain", "tessarin_init", "tessarin_list_scenarios",
                        "tessarin_mock_describe", "tessarin_mock_list_scenarios", "tessarin_mock_start",
                        "tessarin_mock_status", "tessarin_mock_stop", "tessarin_version", "tessarin_whoami"}));
}

TEST_F(MCPTools, DescriptionsEndWithTheirEffectsSafetyAndCommand) {
  // Each entry is the tail of a description, long enough to cover the generated effects, the
  // spec's own Effects text, the advice on calling unprompted and the CLI command, in that order.
  // The doctor entry shows the spec's text following the generated sentence.
  const std::pair<const char*, const char*> ends[] = {
      {"tessarin_mock_status", " Side effects: none, read-only. Safe to call unprompted."},
      {"tessarin_init",
       " Side effects: writes files. Not safe to call unprompted: call it when the user asked for it or agreed. CLI: "
       "tessarin init."},
      {"tessarin_doctor",
       " Side effects: calls Tessarin's servers. Only with online: true, which asks the registry for a newer runtime "
       "and needs sign-in; without it nothing leaves the machine. It writes no files. Safe to call unprompted. CLI: "
       "tessarin doctor."},
      {"tessarin_mock_stop",
       "bound and tessarin_mock_status shows state stopping until it is gone. Side effects: stops the stream this MCP "
       "server started (apps connected to it are disconnected); nothing else. Safe to call unprompted."},
      {"tessarin_mock_start",
       " Side effects: keeps running until stopped. In MCP it does not block: the stream runs in the background in the "
       "MCP server's process until tessarin_mock_stop, the duration ends, or the server exits. It writes no files and "
       "opens no browser. Not safe to call unprompted: call it when the user asked for it or agreed. CLI: tessarin mock "
       "start."},
      {"tessarin_whoami", " Side effects: needs a signed-in account, calls Tessarin's servers. Safe to call unprompted. "
                          "CLI: tessarin whoami."},
  };
  for (const auto& [name, end] : ends) {
    std::string d = Spec(specs, name).description();
    EXPECT_TRUE(d.ends_with(end)) << name << ": " << d;
  }
  // The mock status tool has no CLI command to name, so that part must be missing and not just
  // empty.
  EXPECT_EQ(Spec(specs, "tessarin_mock_status").description().find(" CLI: "), std::string::npos);
}

TEST_F(MCPTools, InputSchemas) {
  Value start = Spec(specs, "tessarin_mock_start").inputSchema();
  EXPECT_EQ(start["type"], "object");
  EXPECT_EQ(start["additionalProperties"], false);
  // With no required parameter the key is left out instead of holding an empty array. The describe
  // tool below shows the other case.
  EXPECT_FALSE(start.contains("required"));
  EXPECT_EQ(start["properties"]["port"]["minimum"], 1);
  // The stream also uses the two ports after the given one, for SSE and UDP. 65533 + 2 is 65535,
  // the highest port there is.
  EXPECT_EQ(start["properties"]["port"]["maximum"], 65533);
  EXPECT_FALSE(start["properties"]["seed"].contains("maximum"));
  EXPECT_EQ(start["properties"]["vendor"]["enum"], Value({"whoop", "garmin"}));
  EXPECT_EQ(Spec(specs, "tessarin_mock_describe").inputSchema()["required"], Value({"scenario"}));
  // Compares the text and not the parsed value, which also fixes the order of the keys and shows
  // that a tool without parameters gets an empty object for properties.
  EXPECT_EQ(lib::json::Dump(Spec(specs, "tessarin_version").inputSchema()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST_F(MCPTools, ArgumentChecks) {
  // did_you_mean and valid default to empty, so a row that leaves them out still checks that the
  // error offers no suggestions and no valid values.
  struct Case {
    const char* tool;
    std::string args;
    std::string message;  // empty: the arguments pass
    std::vector<std::string> did_you_mean = {};
    std::vector<std::string> valid = {};
  };
  // Some rows sit on a limit: 65533 passes and 65534 doesn't. A seed of 1e30 or
  // 99999999999999999999 is beyond the 64-bit range, whose top is 9223372036854775807, so it is
  // reported as not an integer instead of out of range. Enum values are case-sensitive: "Whoop"
  // fails. Blank text and null count as no arguments.
  const Case cases[] = {
      {"tessarin_env", "", ""},
      {"tessarin_env", " null ", ""},
      {"tessarin_env", "{}", ""},
      {"tessarin_version", "{}", ""},
      {"tessarin_env", "[1]", "tessarin_env takes its arguments as a JSON object", {}, {"dir"}},
      {"tessarin_env", R"("dir")", "tessarin_env takes its arguments as a JSON object", {}, {"dir"}},
      {"tessarin_env", R"({"dri":"."})", R"(unknown parameter "dri" for tessarin_env)", {"dir"}, {"dir"}},
      {"tessarin_version", R"({"verbose":true})", R"(tessarin_version takes no parameters, got "verbose")"},
      {"tessarin_mock_start", R"({"port":"8787"})", R"(parameter "port" must be an integer, got "8787")"},
      {"tessarin_mock_start", R"({"port":1.5})", R"(parameter "port" must be an integer, got 1.5)"},
      {"tessarin_mock_start", R"({"port":70000})", R"(parameter "port" must be between 1 and 65533, got 70000)"},
      {"tessarin_mock_start", R"({"port":65534})", R"(parameter "port" must be between 1 and 65533, got 65534)"},
      {"tessarin_mock_start", R"({"port":0})", R"(parameter "port" must be between 1 and 65533, got 0)"},
      {"tessarin_mock_start", R"({"seed":1e30})", R"(parameter "seed" must be an integer, got 1e30)"},
      {"tessarin_mock_start", R"({"seed":99999999999999999999})",
       R"(parameter "seed" must be an integer, got 99999999999999999999)"},
      {"tessarin_mock_start", R"({"port":65533,"seed":null,"vendor":"garmin"})", ""},
      {"tessarin_mock_start", R"({"vendor":"polar"})", R"("polar" is not a valid vendor)", {}, {"whoop", "garmin"}},
      {"tessarin_mock_start", R"({"vendor":"Whoop"})", R"("Whoop" is not a valid vendor)", {}, {"whoop", "garmin"}},
      {"tessarin_mock_start", R"({"vendor":1})", R"(parameter "vendor" must be a string, got 1)"},
      {"tessarin_doctor", R"({"online":"yes"})", R"(parameter "online" must be true or false, got "yes")"},
      // Keys are checked in ascending order; the first failure is the one reported.
      {"tessarin_mock_start", R"({"vendor":"x","port":"y"})", R"(parameter "port" must be an integer, got "y")"},
      // A repeated key: its last value.
      {"tessarin_mock_start", R"({"port":"y","port":9000})", ""},
      // Required parameters are the handler's to report.
      {"tessarin_mock_describe", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // checkArgs gets the raw JSON text, which is what lets the rows tell apart repeated keys, 1.5
    // and "8787".
    auto got = Spec(specs, c.tool).checkArgs(c.args);
    if (c.message.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so error() isn't
      // called on a result that holds a value.
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    // As gives null for an error of another type, so this also proves that bad arguments are
    // reported as usage errors. The ASSERT below it keeps the field checks from using a null
    // pointer.
    auto* u = got.error().As<cli::UsageError>();
    ASSERT_NE(u, nullptr) << got.error().Message();
    EXPECT_EQ(u->Msg, c.message);
    EXPECT_EQ(u->DidYouMean, c.did_you_mean);
    EXPECT_EQ(u->ValidValues, c.valid);
  }
}

// The argument check and the reading of values must agree on what an integer is. A number counts
// by its value and not by its spelling, so 8787.0 and 9e3 are accepted and Int returns 8787 and
// 9000.
TEST_F(MCPTools, HandlersReadArgumentsAsTheChecksDid) {
  const mcpToolSpec& start = Spec(specs, "tessarin_mock_start");
  for (const auto& [raw, port] : std::initializer_list<std::pair<const char*, std::int64_t>>{
           {R"({"port":8787.0})", 8787}, {R"({"port":9e3})", 9000}, {R"({"port":-0})", 0}}) {
    auto args = start.checkArgs(raw);
    // A port of 0 in the table marks text that must be refused: -0 is a whole number equal to 0,
    // which is under the minimum of 1.
    if (port == 0) {
      EXPECT_FALSE(args) << raw;  // 0 is below the range
      continue;
    }
    ASSERT_TRUE(args) << raw;
    EXPECT_EQ(args->Int("port"), port) << raw;
  }
  // A null argument passes the check but is then treated as absent, so Has is false and the
  // handler's default applies.
  auto args = start.checkArgs(R"({"seed":null,"host":"h"})");
  ASSERT_TRUE(args);
  EXPECT_FALSE(args->Has("seed"));
  EXPECT_EQ(args->String("host"), "h");
}

TEST_F(MCPTools, FailuresComeBackAsTheEnvelope) {
  auto r = Call(session, "tessarin_env", R"({"dri":"."})");
  ASSERT_FALSE(r);
  // A tool error's message is itself the JSON envelope, indented by two spaces and with class as
  // its first key. Answer can therefore parse a failed result in the same way as a good one.
  EXPECT_TRUE(r.error().Message().starts_with("{\n  \"class\": \"usage\",")) << r.error().Message();
  Value env = Answer(r);
  EXPECT_EQ(env["error_code"], "KQ-CLI-USAGE");
  EXPECT_EQ(env["exit_code"], 2);
  EXPECT_EQ(env["message"], R"(unknown parameter "dri" for tessarin_env)");
  EXPECT_EQ(env["did_you_mean"], Value({"dir"}));

  // The status body and the error both have a message here, to show which one survives the merge.
  // A field that only the status has, logged_in, must come through unchanged.
  Value status = Value::object();
  status["logged_in"] = false;
  status["message"] = "the status's own";
  Value merged = Answer(lib::Result<std::string>(lib::Fail(
      mcpStatusError(status, cli::NewUserError("KQ-AUTH-001", "Not signed in.").WithHint("tessarin login")))));
  EXPECT_EQ(merged["logged_in"], false);
  EXPECT_EQ(merged["message"], "Not signed in.");  // the envelope wins
  EXPECT_EQ(merged["error_code"], "KQ-AUTH-001");
}

TEST_F(MCPTools, Explain) {
  // The capitals and the trailing space check that the topic is cleaned up before the lookup. The
  // expected title is read from the topic table, so rewording the topic doesn't break the test.
  auto primer = Call(session, "tessarin_explain", R"({"topic":"HRV "})");
  ASSERT_TRUE(primer) << primer.error().Message();
  const cli::explainTopic* hrv = cli::findExplainTopic("hrv");
  ASSERT_NE(hrv, nullptr);
  EXPECT_TRUE(primer->starts_with(hrv->Title + "\n\n")) << *primer;
  EXPECT_NE(primer->find("\nExample CLI invocations:\n  "), std::string::npos);
  EXPECT_TRUE(primer->ends_with("\n"));

  Value index = Answer(Call(session, "tessarin_explain", R"({"format":"json"})"));
  ASSERT_EQ(index["items"].size(), cli::explainTopics().size());
  EXPECT_EQ(index["items"][0]["topic"], "consent");

  auto text = Call(session, "tessarin_explain");
  ASSERT_TRUE(text);
  // Six spaces follow "consent": five fill its 7 letters up to the 12-column field and one
  // separates it from the summary.
  EXPECT_TRUE(text->starts_with("Available Tessarin topics:\n\n  consent      ")) << *text;
  EXPECT_TRUE(text->ends_with("\nCall 'tessarin_explain' with a topic argument for the primer."));

  // "hr" isn't a topic, so the lookup fails, but it is close enough to hrv for that to be the one
  // suggestion.
  Value missing = Answer(Call(session, "tessarin_explain", R"({"topic":"hr"})"));
  EXPECT_EQ(missing["error_code"], "KQ-EXPLAIN-NOTFOUND");
  EXPECT_EQ(missing["did_you_mean"], Value({"hrv"}));
}

// The order of the calls matters. Those before tessarin_mock_start see no stream and get the
// default address; those after it run in the same session and find the stream on 9000.
TEST_F(MCPTools, ConnectInfo) {
  Value all = Answer(Call(session, "tessarin_connect_info", R"({"host":"0.0.0.0"})"));
  EXPECT_EQ(all["running"], false);
  EXPECT_EQ(all["source"], "default");
  EXPECT_EQ(all["endpoints"]["ws_url"], "ws://127.0.0.1:8787/zxi");
  EXPECT_EQ(all["endpoints"]["control_url"], "http://127.0.0.1:8787/control/status");
  EXPECT_EQ(all["command"], "tessarin doctor --examples");
  EXPECT_EQ(all["snippets"].size(), 3u);

  Value ts = Answer(Call(session, "tessarin_connect_info", R"({"language":" TS"})"));
  ASSERT_EQ(ts["snippets"].size(), 1u);
  EXPECT_EQ(ts["snippets"][0]["id"], "javascript");

  Value kotlin = Answer(Call(session, "tessarin_connect_info", R"({"language":"kotlin"})"));
  EXPECT_EQ(kotlin["message"], R"(there is no snippet for "kotlin")");
  EXPECT_EQ(kotlin["valid_values"], Value({"go", "javascript", "python"}));
  // Close to "python", so a suggestion comes back as well.
  Value pyth = Answer(Call(session, "tessarin_connect_info", R"({"language":"pyth"})"));
  EXPECT_EQ(pyth["did_you_mean"], Value({"python"}));

  ASSERT_TRUE(Call(session, "tessarin_mock_start", R"({"port":9000})"));
  Value running = Answer(Call(session, "tessarin_connect_info"));
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["source"], "running");
  EXPECT_EQ(running["port"], 9000);
  // The port appears in the command because 9000 isn't the default. With 8787 above, the command
  // had no port flag.
  EXPECT_EQ(running["command"], "tessarin doctor --examples --port 9000");
  // Giving a port turns off the running stream's address even when the value equals the default,
  // so the source goes back to default although a stream is still running.
  Value given = Answer(Call(session, "tessarin_connect_info", R"({"port":8787})"));
  EXPECT_EQ(given["source"], "default");
  EXPECT_EQ(given["port"], 8787);
}

TEST(MCPEndpoints, HostsAsURLsWriteThem) {
  // The IPv6 host needs brackets in all four URLs. The ports show the layout: 9000 for WebSocket
  // and control, 9001 for SSE and 9002 for UDP.
  Value v6 = mockEndpoints("::1", 9000);
  EXPECT_EQ(v6["ws_url"], "ws://[::1]:9000/zxi");
  EXPECT_EQ(v6["sse_url"], "http://[::1]:9001/zxi/sse");
  EXPECT_EQ(v6["udp_url"], "udp://[::1]:9002");
  EXPECT_EQ(v6["control_url"], "http://[::1]:9000/control/status");
  // An empty host gives the loopback address, and the SSE port is 8787 + 1.
  Value blank = mockEndpoints("", 8787);
  EXPECT_EQ(blank["sse_url"], "http://127.0.0.1:8788/zxi/sse");
}

TEST(MCPDir, ADirectoryAsGivenElseKQCFG005) {
  lib::testing::TempDir home;
  const char* old = ::getenv("HOME");
  // The value is copied before setenv, which may make the pointer from getenv invalid. After that
  // old serves only to tell whether HOME was set at all, so the end of the test can restore it or
  // unset it.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.str().c_str(), 1);
  // The temporary stream is closed at the end of this statement, so the file exists before mcpDir
  // looks at it.
  std::ofstream(home.path() / "file") << "x";
  EXPECT_EQ(*mcpDir("  "), ".");
  EXPECT_EQ(*mcpDir(home.str()), home.str());
  // The path has a "." step and a trailing slash and names a file, not a directory. After tidying
  // it is the file directly under HOME, which the title then shows as ~/file.
  auto bad = mcpDir(home.str() + "/./file/");
  ASSERT_FALSE(bad);
  auto* e = bad.error().As<cli::CLIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "KQ-CFG-005");
  EXPECT_EQ(e->Title, "There is no directory at ~/file.");
  EXPECT_EQ(e->Hint, "Pass the app's directory as dir.");
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

// The table is the fourth block of the help page. Its count is a text label and is checked apart
// from the number of rows, as the two could drift. The first row is auth_status, without the
// tessarin_ prefix, and its summary is shorter than the one in the spec.
TEST(MCPDoc, TheToolsTableAndFirstSentences) {
  ui::Doc doc = mcpDoc();
  ASSERT_EQ(doc.blocks.size(), 4u);
  const auto* table = doc.blocks[3].As<ui::Table>();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->count, "15");
  ASSERT_EQ(table->rows.size(), 15u);
  EXPECT_EQ(table->rows[0], (std::vector<std::string>{"auth_status", "Where credentials load from and when they expire"}));
  // A sentence ends at a full stop followed by a space, or at the end of the text, and the stop
  // and outer spaces are dropped. A stop in first place doesn't end a sentence, or the second case
  // would give an empty result.
  EXPECT_EQ(firstSentence(" One thing. Then another. "), "One thing");
  EXPECT_EQ(firstSentence(". Starts with a stop."), ". Starts with a stop");
  EXPECT_EQ(firstSentence("No stop"), "No stop");
}

}  // namespace
}  // namespace mcpcmd
