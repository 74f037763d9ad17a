/*
 * Feeds agent events as JSON text to the Claude Code, Cursor and Droid handlers and reads back
 * what they leave in a temporary home: the session's lines, the error log and the outbox. The
 * HookTest fixture holds the environment that the handlers share, with a fixed clock, a resolver
 * that records what it is asked and a project directory that a test may change between events.
 * Events of one session append to one file, so later checks in a test index lines after the
 * earlier ones. The closing tests call the path helpers directly.
 */
#include <gtest/gtest.h>

#include "facts/facts.h"
#include "facts/hooks.h"
#include "facts/testutil.h"
#include "guard/corr.h"
#include "guard/event.h"

namespace facts {
namespace {

using testing::ExpectedCallHash;
using testing::ExpectedMac;
using testing::FactsHome;
using testing::JsonLines;
using testing::kSalt;

// A home with facts on and a checkout inside it (a ".git" directory is all the root
// lookup needs), with a resolver that names it.
class HookTest : public ::testing::Test {
 protected:
  // The lambdas capture this and run while a handler works, so a test can set project_dir after
  // construction and the next event sees it. They also tie env to this fixture object, which must
  // outlive each handler call.
  HookTest() {
    std::filesystem::create_directories(repo + "/.git");
    std::filesystem::create_directories(repo + "/src/deep");
    env.home = home.str();
    env.clock = [] { return testing::At(0); };
    env.resolver = [this](const std::string& dir) {
      resolved.push_back(dir);
      return std::pair<std::string, std::string>("acme/app", "main");
    };
    // With project_dir left empty, CURSOR_PROJECT_DIR reads as "", the same as a name that is not
    // set.
    env.getenv = [this](const char* name) { return std::string(name) == "CURSOR_PROJECT_DIR" ? project_dir : ""; };
  }

  std::vector<lib::json::Value> Lines(const std::string& session = "s1") { return JsonLines(home.session(session)); }
  std::vector<lib::json::Value> Errors() { return JsonLines(guard::EventsPath(home.str())); }

  // Must stay declared before repo: members are initialised in declaration order, and repo's
  // initialiser calls home.str().
  FactsHome home;
  std::string repo = home.str() + "/R";
  std::string project_dir;
  // Directories the resolver was asked about, in call order, which lets a test show when the
  // lookup happens as well as its argument.
  std::vector<std::string> resolved;
  HookEnv env;
};

// Appends the closing brace itself. Where members already closes the object, the extra brace is
// trailing input after the first value, which the handler does not read.
std::string Claude(const std::string& members) { return R"({"session_id":"s1",)" + members + "}"; }

TEST_F(HookTest, ClaudeToolCallsAndPrompts) {
  std::string out;
  // No event name is a PreToolUse; the file becomes relative to the checkout.
  ClaudeHookTo(Claude(R"("cwd":")" + repo + R"(/src/deep","tool_name":"Edit","tool_input":{"file_path":"../__tests__/a.js"}})"), out, env);
  ClaudeHookTo(Claude(R"("hook_event_name":"PreToolUse","cwd":")" + repo + R"(","tool_name":"Read","tool_input":{"file_path":"src/a.go"}})"), out, env);
  ClaudeHookTo(Claude(R"("hook_event_name":"UserPromptSubmit","prompt":"go on","is_continuation":true})"), out, env);
  ClaudeHookTo(Claude(R"("hook_event_name":"UserPromptSubmit","prompt":"Fix the bug"})"), out, env);
  EXPECT_EQ(out, "");
  auto lines = Lines();
  // Four events leave three lines, because the prompt marked is_continuation is not recorded.
  ASSERT_EQ(lines.size(), 3u);
  // "../__tests__/a.js" against the cwd src/deep is src/__tests__/a.js, and the "/__tests__/" in
  // it makes the class "test".
  EXPECT_EQ(lines[0]["x"], "test");
  EXPECT_EQ(lines[0]["e"], true);
  // The hash covers the tool input as the agent sent it, so the path in it stays relative to the
  // cwd.
  EXPECT_EQ(lines[0]["h"], ExpectedCallHash("Edit", R"({"file_path":"../__tests__/a.js"})"));
  // Read is not an edit tool, so its line has neither the edit mark nor a file class.
  EXPECT_EQ(lines[1].count("e") + lines[1].count("x"), 0u);
  EXPECT_EQ(lines[2]["k"], "prompt");
  EXPECT_EQ(lines[2]["c"], "bug_fix");
  EXPECT_EQ(lines[0]["ts"], "2026-01-01T12:00:00Z");
}

TEST_F(HookTest, ClaudeComponentsComeFromTheCheckout) {
  testing::WriteFile(repo + "/components.yaml", "components:\n  - name: core\n    paths: [src]\n");
  std::string out;
  ClaudeHookTo(Claude(R"("cwd":")" + repo + R"(","tool_name":"Write","tool_input":{"file_path":")" + repo + R"(/src/x.go"}})"), out, env);
  ClaudeHookTo(Claude(R"("cwd":")" + repo + R"(","tool_name":"Write","tool_input":{"file_path":"/elsewhere/src/x.go"}})"), out, env);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["c"], "core");
  // A path outside the checkout matches no component, although it too contains "src/x.go".
  EXPECT_EQ(lines[1].count("c"), 0u);
  // Without a resolver there is no checkout, so no component.
  env.resolver = nullptr;
  ClaudeHookTo(Claude(R"("cwd":")" + repo + R"(","tool_name":"Write","tool_input":{"file_path":"src/x.go"}})"), out, env);
  EXPECT_EQ(Lines()[2].count("c"), 0u);
}

// The kind does not follow from the event name alone: a PostToolUse counts as failed when its
// response says "interrupted" or the event carries is_interrupt.
TEST_F(HookTest, ClaudeResultsFailuresAndInterrupts) {
  std::string out;
  struct Case {
    std::string members, kind;
  } cases[] = {
      {R"("hook_event_name":"PostToolUse","tool_response":{"stdout":"ok","stderr":""})", "post"},
      {R"("hook_event_name":"PostToolUseFailure","error":"boom")", "post_fail"},
      {R"("hook_event_name":"PostToolUse","tool_response":{"interrupted":true})", "post_fail"},
      {R"("hook_event_name":"PostToolUse","is_interrupt":true)", "post_fail"},
  };
  for (const auto& c : cases) {
    ClaudeHookTo(Claude(R"("tool_name":"Bash","tool_use_id":"toolu_9","tool_input":{"command":"ls"},)" + c.members), out, env);
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i]["k"], cases[i].kind) << i;
    // The length 4 keeps the NUL that ends the label; built from the bare literal, the string
    // would stop before it and the MAC would differ.
    EXPECT_EQ(lines[i]["r"], ExpectedMac(kSalt, std::string("use\0", 4) + "toolu_9")) << i;
  }
  // The error text is the output when the response is empty: a failed test run still
  // gets its counts.
  ClaudeHookTo(Claude(R"("hook_event_name":"PostToolUseFailure","tool_name":"Bash","tool_input":{"command":"go test ./..."},"error":"FAIL\tpkg/a\t0.1s")"), out, env);
  // The raw string's \t is a JSON escape, so the handler sees a tab-separated go test line for one
  // failed package, and f becomes 1.
  EXPECT_EQ(Lines()[4]["f"], 1);
  EXPECT_EQ(Lines()[4]["c"], "go_test");
}

TEST_F(HookTest, TheNudgeSeamsPrintOneSystemMessage) {
  std::string out;
  auto saved_prompt = PromptNudge();
  auto saved_tool = ToolNudge();
  PromptNudge() = [](const PromptNudgeInput& in) { return in.prompt == "big" ? std::string("<context> & more") : ""; };
  // The throw must stay inside the handler: the tool call is still recorded and adds nothing to
  // out.
  ToolNudge() = [](const ToolNudgeInput&) -> std::string { throw std::runtime_error("x"); };
  ClaudeHookTo(Claude(R"("hook_event_name":"UserPromptSubmit","prompt":"big"})"), out, env);
  ClaudeHookTo(Claude(R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{}})"), out, env);
  PromptNudge() = saved_prompt;
  ToolNudge() = saved_tool;
  EXPECT_EQ(out, "{\"systemMessage\":\"\\u003ccontext\\u003e \\u0026 more\"}\n");
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(HookTest, BadInputIsLoggedOnce) {
  std::string out;
  // Six inputs, one error line for each: text that is not JSON, no bytes, a non-object, a
  // tool_input that is a string, a repeated session_id whose later value is a number, and one byte
  // more than kHookInputLimit.
  for (std::string bad : {std::string("not json"), std::string(), std::string("[1]"),
                          Claude(R"("tool_input":"ls"})"), Claude(R"("session_id":5})"),
                          std::string(kHookInputLimit + 1, ' ')}) {
    ClaudeHookTo(bad, out, env);
  }
  DroidHook(R"({"hook_event_name":"PreToolUse","tool_input":[1]})", env);
  CursorHook(R"({"workspace_roots":"x"})", env);
  EXPECT_EQ(out, "");
  auto errors = Errors();
  // Six from the loop, plus one each from Droid (a list as tool_input) and Cursor (a string as
  // workspace_roots).
  ASSERT_EQ(errors.size(), 8u);
  for (const auto& e : errors) {
    EXPECT_EQ(e["ev"], "error");
    EXPECT_EQ(e["err"], "facts: bad hook input");
  }
  // Bad input must be refused before anything is stored, so not even the facts directory appears.
  EXPECT_FALSE(std::filesystem::exists(home.guard() + "/facts"));
  // Trailing bytes after the first value are not read.
  ClaudeHookTo(Claude(R"("tool_name":"Bash"})") + " trailing", out, env);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(HookTest, CursorEventsRecordAPreAndAPost) {
  // The Cursor event comes after the command has run, so this one event has to supply both the pre
  // line and the post line.
  CursorHook(R"({"hook_event_name":"afterShellExecution","conversation_id":"c1","generation_id":"g1","command":"ls"})", env);
  auto lines = Lines("c1");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["k"], "pre");
  EXPECT_EQ(lines[1]["k"], "post");
  EXPECT_EQ(lines[0]["h"], ExpectedCallHash("Bash", R"({"command":"ls"})"));
  // The guard's ask for the same call carries the same reference.
  NoteAsk(home.str(), "c1", guard::CursorCorr("c1", "g1", {"shell", "ls"}), testing::At(1));
  lines = Lines("c1");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["k"], "ask");
  // The equal reference ties the ask to the call's result. It depends on the handler and
  // CursorCorr building the same key from conversation, generation and command.
  EXPECT_EQ(lines[2]["r"], lines[1]["r"]);

  // No ids: no key, so the post has no reference.
  CursorHook(R"({"hook_event_name":"afterShellExecution","session_id":"c2","command":"ls"})", env);
  // session_id names the file when there is no conversation_id, but it does not make a correlation
  // key.
  EXPECT_EQ(Lines("c2")[1].count("r"), 0u);

  // Here tool_input is a string holding JSON. It is parsed before hashing, and its key order b, a
  // does not matter because the hash uses the canonical form.
  CursorHook(R"({"hook_event_name":"afterMCPExecution","conversation_id":"c3","generation_id":"g","mcp_server_name":"gh","tool_name":"list","tool_input":"{\"b\":1,\"a\":2}"})", env);
  EXPECT_EQ(Lines("c3")[0]["h"], ExpectedCallHash("mcp__gh__list", R"({"a":2,"b":1})"));
}

TEST_F(HookTest, CursorWorkingDirectoryFallbacks) {
  std::string edit = R"("hook_event_name":"postToolUse","tool_name":"Edit","tool_input":{"file_path":"src/__tests__/a.js"})";
  // The empty first root is passed over and the second becomes the working directory; the next
  // event has no roots and falls back to CURSOR_PROJECT_DIR.
  CursorHook(R"({"conversation_id":"c1","workspace_roots":["",")" + repo + R"("],)" + edit + "}", env);
  project_dir = repo;
  CursorHook(R"({"conversation_id":"c1",)" + edit + "}", env);
  ASSERT_EQ(resolved.size(), 0u);  // no repository name is asked for but at the end
  CursorHook(R"({"hook_event_name":"sessionEnd","conversation_id":"c1"})", env);
  // The sessionEnd event names no directory, so this repo comes from project_dir, and it is asked
  // for once.
  EXPECT_EQ(resolved, (std::vector<std::string>{repo}));
  auto out = testing::Names(home.guard() + "/outbox");
  ASSERT_EQ(out.size(), 1u);
  auto v = lib::json::Parse(lib::testing::ReadText(home.guard() + "/outbox/" + out[0]));
  EXPECT_EQ((*v)["host"], "cursor");
  EXPECT_EQ((*v)["tools"]["edits"], 2);
  EXPECT_EQ((*v)["task_type"], "test");
}

TEST_F(HookTest, DroidTools) {
  auto pre = [&](const std::string& tool, const std::string& input) {
    DroidHook(R"({"hook_event_name":"PreToolUse","session_id":"s1","cwd":")" + repo + R"(","tool_name":")" + tool +
                  R"(","tool_input":)" + input + "}",
              env);
  };
  // The patch names src/x.go in three headers and /dev/null in one, which must come out as a
  // single edit of one code file.
  pre("ApplyPatch", R"({"patch":"*** Begin Patch\n*** Update File: src/x.go\n--- a/src/x.go\n+++ b/src/x.go\n--- /dev/null\n*** End Patch\n"})");
  pre("Create", R"({"file_path":"docs/guide.md","content":"x"})");
  pre("Execute", R"({"command":"ls","timeout":5})");
  pre("Search", R"({"pattern":"x"})");
  pre("mcp__gh__list", R"({})");
  auto lines = Lines();
  // Five calls leave four lines. The first three are the patch, the created file and the command,
  // so one of the last two calls is not recorded.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["x"], "code");
  EXPECT_EQ(lines[0]["e"], true);
  EXPECT_EQ(lines[1]["x"], "docs");
  // Execute is hashed as Bash with the command alone; the timeout is dropped, so it cannot change
  // the hash.
  EXPECT_EQ(lines[2]["h"], ExpectedCallHash("Bash", R"({"command":"ls"})"));
  EXPECT_EQ(lines[3].count("e"), 0u);

  DroidHook(R"({"hook_event_name":"PostToolUse","session_id":"s1","tool_name":"Execute","tool_input":{"command":"ls","timeout":5}})", env);
  // Unlike the hash, the correlation key is built from Droid's own tool name and the whole input,
  // timeout included. It stands in for the tool-use id, which this event lacks.
  NoteAsk(home.str(), "s1", guard::DroidCorr("s1", "Execute", *lib::json::Parse(R"({"command":"ls","timeout":5})")),
          testing::At(1));
  lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4]["k"], "post");
  EXPECT_EQ(lines[5]["r"], lines[4]["r"]);
  DroidHook(R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","prompt":"write docs"})", env);
  EXPECT_EQ(Lines()[6]["c"], "docs");
}

TEST(PatchPaths, OncePerPathInOrder) {
  // Covers a CRLF ending, the a/ and b/ prefixes, text after a tab, blanks around a name, a
  // repeated path, /dev/null and an empty name.
  EXPECT_EQ(PatchPaths("*** Add File: a.go\r\n--- a/b.go\t2026\n+++ b/b.go\n*** Update File:  a.go \n--- /dev/null\n"
                       "*** Move to: c.go\n*** Delete File: \n"),
            (std::vector<std::string>{"a.go", "b.go", "c.go"}));
}

TEST(AbsPath, HomeForms) {
  EXPECT_EQ(AbsPath("~/x", "/w", "/h"), "/h/x");
  EXPECT_EQ(AbsPath("$HOME/x", "/w", "/h"), "/h/x");
  EXPECT_EQ(AbsPath("${HOME}", "/w", "/h"), "/h");
  // The variable name must end after HOME: "$HOMEx" is another name and stays as an ordinary path
  // part under the cwd.
  EXPECT_EQ(AbsPath("$HOMEx/y", "/w", "/h"), "/w/$HOMEx/y");
  // With no home known, "~" is kept as a literal directory name.
  EXPECT_EQ(AbsPath("~/x", "/w", ""), "/w/~/x");
  EXPECT_EQ(AbsPath("a/../b", "/w", "/h"), "/w/b");
  EXPECT_EQ(AbsPath("/abs/./p", "", "/h"), "/abs/p");
}

TEST(RepoRoot, TheNearestCheckoutUpwards) {
  lib::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "r/a/b");
  testing::WriteFile(dir.path() / "r/.git", "gitdir: elsewhere\n");  // a worktree's file
  EXPECT_EQ(RepoRoot(dir.str() + "/r/a/b"), dir.str() + "/r");
  // The search climbs to the filesystem root, so this also relies on no directory above the
  // temporary one holding ".git".
  EXPECT_EQ(RepoRoot(dir.str()), "");
  EXPECT_EQ(RepoRoot(""), "");
  EXPECT_EQ(RepoRoot("/"), "");
}

}  // namespace
}  // namespace facts
