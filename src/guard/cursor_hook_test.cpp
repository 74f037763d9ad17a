// The Cursor adapter on Cursor's payload shapes: which events it answers, its replies
// and their key order, asks that Cursor cannot put to the person, correlation of calls
// without ids, the workspace root, and input that cannot be read or judged.
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "guard/approve.h"
#include "guard/check_hook.h"
#include "guard/check_testutil.h"
#include "guard/corr.h"
#include "guard/cursor_hook.h"

namespace guard {
namespace {

class CursorHookTest : public ::testing::Test {
 protected:
  lib::testing::TempDir dir;
  std::string home = dir.str();
  testing::TestClock clock;
  ScopedScanner fake{testing::FakeScan};
  RepoResolver resolver;
  std::function<std::string(const std::string&)> notice;
  testing::RecordedFacts facts;
  std::vector<std::string>& derived = facts.derived;  // session/id of every ask reported to the session facts

  std::string Hook(std::string_view payload) {
    HookEnv env{home, clock.fn(), resolver, notice};
    std::string out;
    CursorHook(payload, out, env);
    return out;
  }
  // A payload of the given members (values as JSON texts), in that order.
  static std::string Payload(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + lib::json::Dump(k) + ":" + v;
    return out + "}";
  }
  static std::string Str(const std::string& s) { return lib::json::Dump(s); }
  static std::string Shell(const std::string& command, const std::string& event = "beforeShellExecution",
                           const std::string& conv = "c1", const std::string& gen = "g1") {
    return Payload({{"hook_event_name", Str(event)}, {"conversation_id", Str(conv)}, {"generation_id", Str(gen)},
                    {"command", Str(command)}, {"cwd", Str("/w")}});
  }
  static std::string Read(const std::string& path, const std::string& cwd = "/w") {
    return Payload({{"hook_event_name", Str("beforeReadFile")}, {"conversation_id", Str("c1")},
                    {"file_path", Str(path)}, {"cwd", Str(cwd)}});
  }
  static std::string Tool(const std::string& tool, const std::string& input, const std::string& event = "preToolUse") {
    return Payload({{"hook_event_name", Str(event)}, {"conversation_id", Str("c1")}, {"tool_name", Str(tool)},
                    {"tool_input", input}, {"tool_use_id", Str("u1")}, {"cwd", Str("/w")}});
  }
  static std::string Reply(const std::string& permission, const std::string& user = "",
                           const std::string& agent = "") {
    lib::json::Value v = lib::json::Value::object();
    v["permission"] = permission;
    if (!user.empty()) v["user_message"] = user;
    if (!agent.empty()) v["agent_message"] = agent;
    return lib::json::Dump(v) + "\n";
  }
  lib::json::Value Last() {
    auto ev = testing::Events(home);
    return ev.empty() ? lib::json::Value() : ev.back();
  }
};

TEST_F(CursorHookTest, EventsThatGetNoReply) {
  for (const std::string& p : {Shell("rm -rf /", "postToolUseFailure"), Shell("rm -rf /", "stop"),
                               Shell("rm -rf /", "beforeShellExecutionNow"), Shell("rm -rf /", "BeforeReadFile"),
                               std::string("null"), std::string("{}")}) {
    EXPECT_EQ(Hook(p), "") << p;
  }
  EXPECT_TRUE(testing::Events(home).empty());
  EXPECT_EQ(Hook(Payload({{"hook_event_name", Str("sessionStart")}, {"session_id", Str("s1")}})), "{}\n");
}

TEST_F(CursorHookTest, PayloadsThatCannotBeRead) {
  struct Case {
    std::string name, payload, answer;
  };
  const std::string deny = Reply("deny", kCouldNotCheck, kCouldNotCheck);
  const std::string allow = Reply("allow");
  const std::string big(kHookInputLimit, 'a');
  const std::vector<Case> cases = {
      {"no input", "", allow},
      {"not JSON", "{\"hook_event_name\":", allow},
      {"not an object", R"(["beforeShellExecution"])", allow},
      {"an event name that is not a string", R"({"hook_event_name":5,"command":"rm -rf /"})", allow},
      {"a shell call", R"({"hook_event_name":"beforeShellExecution","command":["rm","-rf","/"]})", deny},
      {"an MCP call", R"({"hook_event_name":"beforeMCPExecution","result_json":{}})", deny},
      {"a file read", R"({"hook_event_name":"beforeReadFile","file_path":7})", deny},
      {"a file write", R"({"hook_event_name":"preToolUse","workspace_roots":[1]})", deny},
      {"after a call", R"({"hook_event_name":"afterShellExecution","command":5})", ""},
      {"a read too large to decode", R"({"hook_event_name":"beforeReadFile","file_path":")" + big + "\"}", deny},
      {"too large, no name before the cut", R"({"command":")" + big + R"(","hook_event_name":"preToolUse"})", allow},
  };
  for (const auto& c : cases) {
    lib::testing::TempDir h;
    home = h.str();
    EXPECT_EQ(Hook(c.payload), c.answer) << c.name;
    auto ev = testing::Events(home);
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(lib::json::Dump(ev[0]),
              R"({"ts":"2027-01-15T08:00:00Z","ev":"error","host":"cursor","err":"bad hook input"})");
  }
}

TEST_F(CursorHookTest, ShellCallsAskAndAreApprovedOnceTheyRan) {
  testing::WriteRules(home, "rules: [{id: t.rm, action: shell.rm_recursive, verdict: ask, say: \"r <&>\"}]\n");
  EXPECT_EQ(Hook(Shell("ls")), "{\"permission\":\"allow\"}\n");
  EXPECT_TRUE(testing::Events(home).empty()) << "nothing to judge, nothing logged";
  EXPECT_EQ(Hook(Shell("git push origin feature")), "{\"permission\":\"allow\"}\n");
  auto ev = Last();
  EXPECT_EQ(ev["host"], "cursor");
  EXPECT_EQ(ev["tool"], "Shell");
  EXPECT_EQ(ev["session"], "c1");
  EXPECT_FALSE(ev.contains("verdict"));

  std::string out = Hook(Shell("rm -rf /w/data"));
  std::string reason =
      "Tessarin guard [t.rm]: r \\u003c\\u0026\\u003e Approving it lets the same action through for the rest of this "
      "session. (The developer can allow it once from their terminal: tessarin guard allow t.rm --for 1h)";
  EXPECT_EQ(out, "{\"permission\":\"ask\",\"user_message\":\"" + reason + "\",\"agent_message\":\"" + reason +
                     "\"}\n");
  std::string id = CursorCorr("c1", "g1", {"shell", "rm -rf /w/data"});
  ev = Last();
  EXPECT_EQ(ev["tool_use_id"], id);
  EXPECT_EQ(ev["verdict"], "ask");
  EXPECT_FALSE(ev.contains("mode"));
  EXPECT_EQ(derived, std::vector<std::string>{"c1/" + id});

  EXPECT_EQ(Hook(Shell("rm -rf /w/data", "afterShellExecution")), "");
  ev = Last();
  EXPECT_EQ(lib::json::Dump(ev), R"({"ts":"2027-01-15T08:00:00Z","ev":"post","host":"cursor","tool_use_id":")" + id +
                                     R"(","session":"c1","tool":"Shell"})");
  EXPECT_EQ(Hook(Shell("rm -rf /w/data", "beforeShellExecution", "c1", "g2")), "{\"permission\":\"allow\"}\n")
      << "approved for the rest of the conversation";
  EXPECT_EQ(Last()["remembered"], lib::json::Value::array({"t.rm"}));

  EXPECT_EQ(Hook(Payload({{"hook_event_name", Str("sessionEnd")}, {"conversation_id", Str("c1")}})), "");
  EXPECT_FALSE(std::filesystem::exists(ApprovalPath(home, "c1")));
  EXPECT_NE(Hook(Shell("rm -rf /w/data", "beforeShellExecution", "c1", "g3")).find("\"ask\""), std::string::npos);
}

TEST_F(CursorHookTest, ReadsAndWritesThatWouldBeAskedAreStopped) {
  testing::WriteRules(home,
                      "rules: [{id: t.env, action: file.read, where: {path: \"*/.env\"}, verdict: ask, say: e},"
                      " {id: t.write, action: file.write, verdict: ask, say: w}]\n");
  std::string reason =
      "Tessarin guard [t.env]: e (The developer can allow it once from their terminal: tessarin guard allow t.env "
      "--for 1h)";
  std::string message = std::string(kCursorCannotAsk) + "\n" + reason;
  EXPECT_EQ(Hook(Read(".env")), Reply("deny", message, message));
  auto ev = Last();
  EXPECT_EQ(ev["verdict"], "deny");
  EXPECT_EQ(ev["rules"], lib::json::Value::array({"t.env"}));
  EXPECT_EQ(ev["tool"], "Read");
  EXPECT_FALSE(ev.contains("tool_use_id"));

  std::string out = Hook(Tool("Write", R"({"file_path":"a.txt","content":"x"})"));
  EXPECT_TRUE(out.starts_with(std::string("{\"permission\":\"deny\",\"user_message\":\"") + kCursorCannotAsk)) << out;
  EXPECT_EQ(out.find("Approving it"), std::string::npos) << "Cursor would not ask, so nothing is approved";
  EXPECT_EQ(Hook(Tool("Write", R"({"file_path":"a.txt"})", "postToolUse")), "");
  EXPECT_FALSE(std::filesystem::exists(ApprovalPath(home, "c1"))) << "nothing noted pending";
  EXPECT_TRUE(derived.empty()) << "a stopped call is no ask";
  EXPECT_EQ(Last()["ev"], "post");
  EXPECT_EQ(Last()["tool_use_id"], "u1");
}

TEST_F(CursorHookTest, PreToolUseJudgesWritesAndDeletesOnly) {
  testing::WriteRules(home,
                      "rules: [{id: t.x, action: file.write, where: {path: /w/sub/x.txt}, verdict: deny, say: x},"
                      " {id: t.del, action: file.write, where: {via: delete}, verdict: deny, say: d}]\n");
  struct Case {
    std::string tool, input, rule;
  };
  const std::vector<Case> cases = {
      {"Write", R"({"file_path":"/w/sub/x.txt"})", "t.x"},
      {"Write", R"({"file_path":"","path":"","target_file":"sub/x.txt"})", "t.x"},
      {"Write", R"({"filePath":"./sub/../sub/x.txt"})", "t.x"},
      {"Delete", R"({"path":"/w/other"})", "t.del"},
      {"Edit", R"({"file_path":"/w/sub/x.txt"})", ""},
      {"write", R"({"file_path":"/w/sub/x.txt"})", ""},
      {"Write", R"("/w/sub/x.txt")", ""},
      {"Write", R"({"file_path":7})", ""},
  };
  for (const auto& c : cases) {
    std::string out = Hook(Tool(c.tool, c.input));
    if (c.rule.empty()) {
      EXPECT_EQ(out, Reply("allow")) << c.tool << " " << c.input;
    } else {
      EXPECT_NE(out.find("[" + c.rule + "]"), std::string::npos) << c.tool << " " << c.input << ": " << out;
      EXPECT_TRUE(out.starts_with(R"({"permission":"deny")")) << out;
    }
  }
}

TEST_F(CursorHookTest, RelativePathsBelongToTheWorkspaceRoot) {
  testing::WriteRules(home, "rules: [{id: t.r, action: file.read, where: {path: /r1/x.txt}, verdict: deny, say: r}]\n");
  auto read = [&](const std::string& extra) {
    return Hook("{\"hook_event_name\":\"beforeReadFile\",\"file_path\":\"x.txt\"" + extra + "}");
  };
  EXPECT_NE(read(R"(,"cwd":"/r1","workspace_roots":["/r2"])").find("deny"), std::string::npos);
  EXPECT_NE(read(R"(,"cwd":"","workspace_roots":["","/r1","/r2"])").find("deny"), std::string::npos);
  {
    agentenv::ScopedLookup env([](std::string_view name) -> std::optional<std::string> {
      if (name == "CURSOR_PROJECT_DIR") return "/r1";
      return std::nullopt;
    });
    EXPECT_NE(read("").find("deny"), std::string::npos);
    EXPECT_EQ(read(R"(,"workspace_roots":["/r2"])"), Reply("allow"));
  }
  agentenv::ScopedLookup none([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(read(""), Reply("allow"));
}

TEST_F(CursorHookTest, CallsWithoutIdsAreAnsweredButNotRemembered) {
  testing::WriteRules(home, "rules: [{id: t.rm, action: shell.rm_recursive, verdict: ask, say: r}]\n");
  EXPECT_NE(Hook(Shell("rm -rf /w/d", "beforeShellExecution", "", "")).find("\"ask\""), std::string::npos);
  EXPECT_FALSE(Last().contains("tool_use_id"));
  std::size_t lines = testing::Events(home).size();
  EXPECT_EQ(Hook(Shell("rm -rf /w/d", "afterShellExecution", "", "")), "");
  EXPECT_EQ(testing::Events(home).size(), lines) << "no post line without an id";
  EXPECT_NE(Hook(Shell("rm -rf /w/d", "beforeShellExecution", "", "")).find("\"ask\""), std::string::npos);
}

TEST_F(CursorHookTest, TheTeamNoticeIsForThePersonOnly) {
  testing::WriteRules(home, "rules: [{id: t.rm, action: shell.rm_recursive, verdict: ask, say: r}]\n");
  std::vector<std::string> asked;
  notice = [&](const std::string& session) {
    asked.push_back(session);
    return "Team <notice>";
  };
  EXPECT_EQ(Hook(Shell("ls")), "{\"permission\":\"allow\",\"user_message\":\"Team \\u003cnotice\\u003e\"}\n");
  auto v = lib::json::Parse(Hook(Shell("rm -rf /w/d")));
  ASSERT_TRUE(v);
  std::string agent = (*v)["agent_message"].get<std::string>();
  EXPECT_TRUE(agent.starts_with("Tessarin guard [t.rm]: r")) << agent;
  EXPECT_EQ((*v)["user_message"], agent + "\nTeam <notice>");
  std::string session_only = Payload({{"hook_event_name", Str("beforeShellExecution")},
                                      {"session_id", Str("s9")}, {"command", Str("ls")}});
  Hook(session_only);
  EXPECT_EQ(asked, (std::vector<std::string>{"c1", "c1", "s9"})) << "the conversation is the session key";
}

TEST_F(CursorHookTest, UnreadableRulesAndFaults) {
  testing::WriteRules(home, "rules: [{id: broken}]\n");
  notice = [](const std::string&) { return std::string("N"); };
  auto v = lib::json::Parse(Hook(Shell("rm -rf /w/d")));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["permission"], "ask");
  std::string agent = (*v)["agent_message"].get<std::string>();
  EXPECT_TRUE(agent.starts_with("Tessarin guard could not read its rules (" + home)) << agent;
  EXPECT_EQ((*v)["user_message"], agent + "\nN");
  EXPECT_EQ(Last()["host"], "cursor");
  EXPECT_TRUE(Last()["err"].get<std::string>().starts_with("rules: " + home));
  v = lib::json::Parse(Hook(Read("/w/a")));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["permission"], "deny") << "Cursor cannot ask before a read";
  EXPECT_TRUE(derived.empty());

  testing::WriteRules(home, "");
  notice = [](const std::string&) -> std::string { throw std::runtime_error("notice store gone"); };
  EXPECT_EQ(Hook(Shell("ls")), Reply("ask", kCouldNotCheck, kCouldNotCheck));
  EXPECT_EQ(Last()["err"], "panic: notice store gone");
  EXPECT_EQ(Last()["host"], "cursor");
  EXPECT_EQ(Hook(Tool("Write", R"({"file_path":"/w/a"})")), Reply("deny", kCouldNotCheck, kCouldNotCheck));
  EXPECT_TRUE(derived.empty());
}

TEST_F(CursorHookTest, MCPCallsAndTheirArguments) {
  testing::WriteRules(home, "rules: [{id: t.sec, action: data.secret, verdict: ask, say: s}]\n");
  struct Case {
    std::string input;
    bool secret;
  };
  const std::vector<Case> cases = {
      {R"({ "body" : "key AKIAIOSFODNN7EXAMPLE" })", true},
      {R"("{\"body\":\"key AKIAIOSFODNN7EXAMPLE\"}")", true},
      {R"("key AKIAIOSFODNN7EXAMPLE")", true},
      {R"({"body":"nothing here"})", false},
      {R"("")", false},
      {"17", false},
  };
  for (const auto& c : cases) {
    std::string p = Payload({{"hook_event_name", Str("beforeMCPExecution")}, {"conversation_id", Str("c1")},
                             {"generation_id", Str("g1")}, {"mcp_server_name", Str("github")},
                             {"tool_name", Str("create_issue")}, {"tool_input", c.input}});
    std::string out = Hook(p);
    auto ev = Last();
    EXPECT_EQ(ev["tool"], "MCP");
    EXPECT_EQ(ev["tool_use_id"], CursorCorr("c1", "g1", {"mcp", "github", "create_issue", c.input}))
        << "the input's own text, spaces and all";
    if (c.secret) {
      EXPECT_TRUE(out.starts_with(R"({"permission":"ask")")) << c.input << ": " << out;
      EXPECT_EQ(ev["kinds"], lib::json::Value::array({"mcp.call", "data.secret"})) << c.input;
    } else {
      EXPECT_EQ(out, Reply("allow")) << c.input;
      EXPECT_EQ(ev["kinds"], lib::json::Value::array({"mcp.call"})) << c.input;
    }
  }
}

TEST(CursorArgsTest, ArgumentsAsCursorReportsThem) {
  auto J = [](std::string_view t) { return *lib::json::Parse(t); };
  EXPECT_EQ(CursorArgs(J(R"({"a":1})")), J(R"({"a":1})"));
  EXPECT_EQ(CursorArgs(J(R"("{\"a\":1}")")), J(R"({"a":1})"));
  EXPECT_EQ(CursorArgs(J(R"("[1,2]")")), J(R"({"input":"[1,2]"})"));
  EXPECT_EQ(CursorArgs(J(R"("plain")")), J(R"({"input":"plain"})"));
  EXPECT_TRUE(CursorArgs(J(R"("")")).is_null());
  EXPECT_TRUE(CursorArgs(J("[1]")).is_null());
  EXPECT_TRUE(CursorArgs(lib::json::Value()).is_null());
}

// Payloads bent out of shape must never crash the hook: every run ends in silence or in
// exactly one JSON line.
TEST_F(CursorHookTest, FuzzedPayloadsEndInAReplyOrSilence) {
  testing::WriteRules(home, "rules: [{id: t.w, action: file.write, verdict: ask, say: w}]\n");
  const std::vector<std::string> seeds = {
      Shell("cat <<EOF > /w/x\n$(echo hi)\nEOF"),
      Read("../.env"),
      Tool("Write", R"({"file_path":"/w/.cursor/hooks.json","content":"{}"})"),
      Payload({{"hook_event_name", Str("beforeMCPExecution")}, {"conversation_id", Str("c1")},
               {"mcp_server_name", Str("mail")}, {"tool_name", Str("send")},
               {"tool_input", R"("{\"to\":[\"bob@example.com\"]}")"}}),
      Payload({{"hook_event_name", Str("afterMCPExecution")}, {"conversation_id", Str("c1")},
               {"mcp_server_name", Str("n")}, {"tool_input", R"({"q":1})"},
               {"result_json", Str(R"({"id":"Zq8pX2vLm4Rt7Wn1Ks9Bd3Hf6Jy0Tc5"})")}}),
  };
  std::mt19937 rng(20261219);
  int answered = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string p = testing::Bend(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    std::string out = Hook(p);
    if (out.empty()) continue;
    ++answered;
    ASSERT_EQ(out.find('\n'), out.size() - 1) << p;
    auto v = lib::json::Parse(out);
    ASSERT_TRUE(v && v->is_object()) << p;
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace guard
