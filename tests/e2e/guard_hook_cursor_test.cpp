// tessarin guard hook --host cursor with Cursor's payloads on standard input, under a
// temporary HOME with a rules file and a real checkout: the replies, their key order,
// the event log, approvals of shell calls and the MCP provenance store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "lib/json.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the real program as a hook and checks both its reply on standard output and the event it
// logged. Each test gets its own home, rules and git checkout. The payload builders return JSON
// text, Hook feeds it to a new process, and Last reads the newest logged event. Nothing is kept in
// memory between two Hook calls, so approvals and remembered ids pass only through files under the
// home, and the order of calls within a test matters.
class GuardHookCursor : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  // Canonical because replies quote absolute paths and the tests compare them with W; a symlinked
  // temporary directory could be spelled differently. The members below are each built from the
  // one above, so their order must stay.
  fs::path home = fs::canonical(tmp.path());
  std::string H = home.string();
  std::string W = H + "/work";

  // The first line of the user and agent message when an ask becomes a deny; the rule's own text
  // follows after a newline.
  static constexpr const char* kCannotAsk =
      "Tessarin guard would ask you first, but Cursor cannot ask before this kind of action, so it stopped it.";

  void SetUp() override {
    fs::create_directories(home / ".tessarin/guard");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any hook runs.
    std::ofstream(home / ".tessarin/guard/rules.yaml")
        << "rules: [{id: t.write, action: file.write, verdict: ask, say: w}, "
           "{id: t.rm, action: shell.rm_recursive, verdict: ask, say: r}, "
           "{id: t.env, action: file.read, where: {path: \"*/.env\"}, verdict: ask, say: e}]\n";
    fs::create_directories(W);
    // The exports keep the machine's own git configuration out and supply the identity a commit
    // needs. The empty commit gives main a commit to point at, and the remote is where the
    // expected repo "acme/app" comes from.
    std::string git = "cd '" + W +
                      "' && export GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@x "
                      "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@x && git init -q -b main && "
                      "git remote add origin git@github.com:acme/app.git && git commit -q --allow-empty -m one";
    ASSERT_EQ(std::system(git.c_str()), 0);
  }

  // A verdict shows only in the returned text: even a denied or unreadable call must exit 0 with
  // nothing on standard error. The checks are EXPECT because gtest's ASSERT cannot be used in a
  // function that returns a value.
  std::string Hook(const std::string& payload, const std::string& host = "cursor") {
    e2e::Options o;
    o.stdin_text = payload;
    auto r = e2e::Run(home, {"guard", "hook", "--host", host}, o);
    EXPECT_EQ(r.exit_code, 0) << payload << "\n" << r.err;
    EXPECT_EQ(r.err, "") << payload;
    return r.out;
  }
  std::vector<lib::json::Value> Events() { return e2e::GuardEvents(home); }
  // With an empty log this records a failure and returns an empty value, since back() on an empty
  // vector is undefined.
  lib::json::Value Last() {
    auto ev = Events();
    EXPECT_FALSE(ev.empty());
    return ev.empty() ? lib::json::Value() : ev.back();
  }

  // Fills in cwd only when the caller set none.
  std::string Payload(lib::json::Value v) const {
    if (!v.contains("cwd")) v["cwd"] = W;
    return lib::json::Dump(v);
  }
  // The before and after events of one call must agree on command and gen, as the expected
  // tool_use_id is a hash over the conversation, gen and command.
  std::string Shell(const std::string& command, const std::string& event = "beforeShellExecution",
                    const std::string& gen = "g1") const {
    lib::json::Value v = lib::json::Value::object();
    v["hook_event_name"] = event;
    v["conversation_id"] = "c1";
    v["generation_id"] = gen;
    v["command"] = command;
    return Payload(v);
  }
  std::string Tool(const std::string& tool, const std::string& path) const {
    lib::json::Value v = lib::json::Value::object();
    v["hook_event_name"] = "preToolUse";
    v["conversation_id"] = "c1";
    v["tool_name"] = tool;
    v["tool_input"] = lib::json::Value::object();
    v["tool_input"]["file_path"] = path;
    v["tool_use_id"] = "u1";
    return Payload(v);
  }
  // Here tool_input is a string holding JSON text, not a nested object as in Tool; result_json is
  // a string too, and is left out when empty.
  std::string MCP(const std::string& event, const std::string& server, const std::string& input,
                  const std::string& result = "") const {
    lib::json::Value v = lib::json::Value::object();
    v["hook_event_name"] = event;
    v["conversation_id"] = "c1";
    v["generation_id"] = "g1";
    v["mcp_server_name"] = server;
    v["tool_name"] = "fetch";
    v["tool_input"] = input;
    if (!result.empty()) v["result_json"] = result;
    return Payload(v);
  }
};

TEST_F(GuardHookCursor, ShellCallsAreAllowedOrAskedAndApprovedOnceTheyRan) {
  // Must stay the first call: the next check needs a log that does not exist yet, and the push
  // below creates it.
  EXPECT_EQ(Hook(Shell("ls")), "{\"permission\":\"allow\"}\n");
  EXPECT_FALSE(fs::exists(home / ".tessarin/guard/events.jsonl")) << "nothing to judge, nothing logged";
  EXPECT_EQ(Hook(Shell("git push origin feature")), "{\"permission\":\"allow\"}\n");
  EXPECT_EQ(Last()["repo"], "acme/app") << "the checkout the command runs in";
  EXPECT_EQ(Last()["branch"], "main");
  EXPECT_FALSE(Last().contains("verdict"));

  std::string out = Hook(Shell("rm -rf /srv/app/data"));
  auto v = e2e::ParseJSON(out);
  EXPECT_THAT(out, StartsWith(R"({"permission":"ask","user_message":"Tessarin guard [t.rm]: r Approving it lets )"
                              R"(the same action through for the rest of this session.)"));
  EXPECT_EQ(v["agent_message"], v["user_message"]);
  auto ev = Last();
  EXPECT_EQ(ev["host"], "cursor");
  EXPECT_EQ(ev["tool"], "Shell");
  // The first 16 hex digits of SHA-256 over "c1\0g1\0shell\0rm -rf /srv/app/data".
  EXPECT_EQ(ev["tool_use_id"], "cursor:8a2e49fb11d28e0f");
  EXPECT_EQ(ev["session"], "c1");
  EXPECT_EQ(ev["verdict"], "ask");

  // The after event is what turns the ask into an approval: it shows that the command ran. Its id
  // equals that of the ask because conversation, generation and command are unchanged.
  EXPECT_EQ(Hook(Shell("rm -rf /srv/app/data", "afterShellExecution")), "");
  ev = Last();
  EXPECT_EQ(ev["ev"], "post");
  EXPECT_EQ(ev["tool_use_id"], "cursor:8a2e49fb11d28e0f");
  // A new generation gives the call another id, yet it passes, so the approval holds for the
  // session and not for one call.
  EXPECT_EQ(Hook(Shell("rm -rf /srv/app/data", "beforeShellExecution", "g2")), "{\"permission\":\"allow\"}\n");
  EXPECT_EQ(Last()["remembered"], e2e::ParseJSON(R"(["t.rm"])"));
}

TEST_F(GuardHookCursor, ReadsAndWritesThatWouldBeAskedAreStopped) {
  // The path is relative while the rule's pattern has a slash before .env, so the match relies on
  // cwd being joined to it.
  lib::json::Value read = lib::json::Value::object();
  read["hook_event_name"] = "beforeReadFile";
  read["conversation_id"] = "c1";
  read["file_path"] = ".env";
  std::string out = Hook(Payload(read));
  std::string m = std::string(kCannotAsk) +
                  "\nTessarin guard [t.env]: e (The developer can allow it once from their terminal: tessarin guard "
                  "allow t.env --for 1h)";
  // Compared as text, not parsed, so that the order of the keys is checked as well.
  EXPECT_EQ(out, R"({"permission":"deny","user_message":)" + lib::json::Dump(m) + R"(,"agent_message":)" +
                     lib::json::Dump(m) + "}\n");
  EXPECT_EQ(Last()["verdict"], "deny");
  EXPECT_EQ(Last()["tool"], "Read");

  // The rule that answers is not in the fixture's rules file, and its deny wins over t.write,
  // which asks about any file.write.
  auto hooks = e2e::ParseJSON(Hook(Tool("Write", "a/.cursor/hooks.json")));
  EXPECT_EQ(hooks["permission"], "deny");
  EXPECT_THAT(hooks["agent_message"].get<std::string>(),
              HasSubstr("Tessarin guard [guard.protect-hooks]: This would change or remove the hooks"));
  EXPECT_THAT(hooks["agent_message"].get<std::string>(), HasSubstr(" (Matched " + W + "/a/.cursor/hooks.json.)"));
  EXPECT_EQ(Last()["kinds"], e2e::ParseJSON(R"(["file.write"])"));
  EXPECT_EQ(Hook(Tool("Edit", "a/.cursor/hooks.json")), "{\"permission\":\"allow\"}\n")
      << "Cursor reports edits by no other name";
}

TEST_F(GuardHookCursor, TheHostIsChosenExactly) {
  // Under any other spelling the Claude Code adapter runs, which knows no Cursor event.
  EXPECT_EQ(Hook(Shell("rm -rf /srv/app/data"), "Cursor"), "");
  EXPECT_FALSE(fs::exists(home / ".tessarin/guard/events.jsonl"));
  // The counterpart of the silent case above: under the same spelling a Claude Code payload is
  // answered, so the empty reply came from the unknown event and not from a hook that did nothing.
  std::string claude = R"({"session_id":"s1","cwd":")" + W +
                       R"(","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /srv/x"},)"
                       R"("tool_use_id":"t1"})";
  EXPECT_THAT(Hook(claude, "Cursor"), StartsWith(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse")"));
  EXPECT_FALSE(Last().contains("host"));
}

TEST_F(GuardHookCursor, InputThatCannotBeRead) {
  EXPECT_EQ(Hook("not json"), "{\"permission\":\"allow\"}\n");
  EXPECT_EQ(Last()["err"], "bad hook input");
  EXPECT_EQ(Last()["host"], "cursor");
  // Valid JSON, but the path is an array where a string belongs. Unlike the unparsable text above,
  // the event is known to be a read, so the reply is deny.
  auto v = e2e::ParseJSON(Hook(R"({"hook_event_name":"beforeReadFile","file_path":["/etc/shadow"]})"));
  EXPECT_EQ(v["permission"], "deny") << "a read that names itself is not let through unjudged";
  EXPECT_THAT(v["user_message"].get<std::string>(), StartsWith("Tessarin guard could not check this call"));
  EXPECT_EQ(Hook(R"({"hook_event_name":"sessionStart","session_id":"s1","workspace_roots":[")" + W + R"("]})"),
            "{}\n");
}

TEST_F(GuardHookCursor, IdsAnMCPServerReturnedAreNotAskedAboutWhenSentBack) {
  const std::string id = "Zq8pX2vLm4Rt7Wn1Ks9Bd3Hf6Jy0Tc5a";
  const std::string other = "Hn3kW9qPz7Lx2Vb5Rt8Md4Yc6Jf1Gs0e";
  EXPECT_EQ(Hook(MCP("afterMCPExecution", "notion", R"({"query":"roadmap"})",
                     R"({"results":[{"id":")" + id + R"("}]})")),
            "");
  EXPECT_EQ(Hook(MCP("afterMCPExecution", "notion", "{}", "page " + other + " created")), "")
      << "a result that is not JSON is kept as text";
  fs::path seen = home / ".tessarin/guard/seen/c1.json";
  ASSERT_TRUE(fs::exists(seen));

  for (const std::string& token : {id, other}) {
    EXPECT_EQ(Hook(MCP("beforeMCPExecution", "notion", R"({"id":")" + token + R"("})")),
              "{\"permission\":\"allow\"}\n")
        << token;
    EXPECT_EQ(Last()["kinds"], e2e::ParseJSON(R"(["mcp.call"])"));
  }
  // Same session and same id, but another server: what notion returned does not count here. It
  // also proves that the id does trip the secret check, so the allows above come from the store.
  auto v = e2e::ParseJSON(Hook(MCP("beforeMCPExecution", "other", R"({"id":")" + id + R"("})")));
  EXPECT_EQ(v["permission"], "ask");
  EXPECT_THAT(v["agent_message"].get<std::string>(), HasSubstr("high-entropy token (possible secret) at argument id"));

  // Has to come last, as it deletes the store. The two ids differ on purpose: the file removed is
  // the one named after conversation_id.
  EXPECT_EQ(Hook(R"({"hook_event_name":"sessionEnd","conversation_id":"c1","session_id":"s1"})"), "");
  EXPECT_FALSE(fs::exists(seen));
}

}  // namespace
