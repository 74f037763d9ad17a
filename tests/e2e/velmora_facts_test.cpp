// tessarin velmora telemetry facts hook through the program: the three agents' payloads
// under a temporary home, in a real git checkout whose origin names the repository.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

// A named namespace: the end-to-end files are compiled in batches, and the others have
// helpers of the same names.
namespace facts_hook_e2e {

namespace fs = std::filesystem;

// Creates the parent directories and replaces the file. The temporary stream is closed when the
// statement ends, so the next program run sees the full text.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Uses lstat, so a symbolic link would be reported as itself and not as its target. The mask drops
// the file type and keeps the permission bits: 0100600 becomes 0600.
unsigned ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Computed here with OpenSSL's HMAC, not by the program.
std::string Mac32(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Both lengths are passed explicitly, so NUL bytes inside the data are part of the digest. The
  // tests depend on that, since their fields are separated by NUL.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Half of the 32-byte SHA-256 result is kept, which gives 32 hex digits. The high four bits come
  // first: the byte 0xa7 adds "a" and then "7".
  for (int i = 0; i < 16; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Reads a file with one JSON value on each line. A missing file gives an empty list, so callers
// check the size before they index.
std::vector<lib::json::Value> Lines(const fs::path& p) {
  std::vector<lib::json::Value> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(e2e::ParseJSON(line));
  return out;
}

// Every event is a separate run of the program, so what connects the events of a session is the
// files under the guard directory. The tests send events and then read those files.
class FactsHook : public e2e::ProgramTest {
 protected:
  // Leaves out consent on purpose; a test that expects facts to be recorded calls Consent itself.
  // The origin address is where the "acme/app" in the records comes from.
  void SetUp() override {
    fs::create_directories(repo);
    git({"init", "-q"});
    git({"remote", "add", "origin", "https://github.com/acme/app.git"});
  }
  // The -C option points git at the checkout whatever the working directory of the process is.
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-C", repo.string()};
    a.insert(a.end(), args.begin(), args.end());
    ASSERT_EQ(e2e::RunProgram("git", home.path(), a).exit_code, 0);
  }
  // Puts in place the two files that turning facts on would write, without needing a terminal. The
  // fixed salt lets Mac32 work out the expected digests; its 64 characters are the key as they
  // stand, not hex to be decoded.
  void Consent() {
    Write(guard / "consent.json", R"({"tier":2,"version":2,"at":"2026-01-01T00:00:00Z"})");
    Write(guard / "facts.salt", std::string(64, 'a'));
  }
  // Runs the hook with the payload. An event whose derivation missed its budget is
  // dropped by design and logged as a timeout; on a loaded machine (the sanitizer build
  // beside other tests) that can happen to any event, so such an event is sent again.
  e2e::Result Hook(const std::string& payload, const std::vector<std::string>& flags = {}) {
    e2e::Options o;
    o.stdin_text = payload;
    o.cwd = repo;
    std::vector<std::string> args = {"velmora", "telemetry", "facts", "hook"};
    args.insert(args.end(), flags.begin(), flags.end());
    e2e::Result r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      // A count that has not moved after the run means the event was not dropped, and the loop
      // ends. After five attempts the last result is returned as it is.
      const std::size_t before = Timeouts();
      r = e2e::Run(home.path(), args, o);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // The hook must be silent in every attempt. Tests that expect a message from it start the
      // program directly instead.
      EXPECT_EQ(r.out, "");
      if (Timeouts() == before) break;
    }
    return r;
  }
  std::size_t Timeouts() {
    std::size_t n = 0;
    // Adds one for each event whose err is the timeout text; the empty default covers events
    // without an err member.
    for (const auto& e : e2e::GuardEvents(home.path())) n += e.value("err", "") == "facts: timeout";
    return n;
  }
  // Builds a payload from the session id, the checkout and raw JSON members. The members come
  // without outer braces and must not be empty, because a comma is already placed before them.
  std::string Claude(const std::string& session, const std::string& members) {
    return R"({"session_id":")" + session + R"(","cwd":")" + repo.string() + R"(",)" + members + "}";
  }
  std::vector<fs::path> Outbox() {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code form turns a missing outbox into an empty list instead of an exception.
    // Directory order is not defined, so tests look at a single entry.
    for (const auto& e : fs::directory_iterator(guard / "outbox", ec)) out.push_back(e.path());
    return out;
  }

  // These initialisers use home from the base class, which is constructed before them.
  fs::path repo = home.path() / "R";
  fs::path guard = home.path() / ".tessarin/guard";
};

TEST_F(FactsHook, WithoutConsentNothingIsWritten) {
  // The event is a valid one, so the missing consent is what keeps the facts directory from being
  // created.
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"})"));
  EXPECT_FALSE(fs::exists(guard / "facts"));
}

TEST_F(FactsHook, APreToolUseIsOneSaltedLine) {
  Consent();
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"})"));
  auto lines = Lines(guard / "facts/s1.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  // Three members, k, ts and h, are the whole line, so the command itself is not stored in
  // readable form.
  EXPECT_EQ(lines[0].size(), 3u);
  EXPECT_EQ(lines[0]["k"], "pre");
  EXPECT_TRUE(lines[0]["ts"].get<std::string>().ends_with("Z"));
  // The digest covers the word call, the tool name and the compact JSON input, with a NUL after
  // each of the first two. The length 10 is 4+1+4+1; without it the string would end at the first
  // NUL, after "call".
  EXPECT_EQ(lines[0]["h"], Mac32(std::string(64, 'a'), std::string("call\0Bash\0", 10) + R"({"command":"ls"})"));
  EXPECT_EQ(ModeOf(guard / "facts/s1.jsonl"), 0600u);
  EXPECT_EQ(ModeOf(guard / "facts"), 0700u);
}

TEST_F(FactsHook, EditsReadsAndSessionIDs) {
  // The edit is given by absolute path and marked as a test through its __tests__ directory. The
  // read is recorded too, but has neither the edit mark nor a file class.
  Consent();
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":")" +
                        (repo / "src/__tests__/a.js").string() + R"("})"));
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"src/a.go"})"));
  auto lines = Lines(guard / "facts/s1.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["e"], true);
  EXPECT_EQ(lines[0]["x"], "test");
  EXPECT_EQ(lines[1].count("e") + lines[1].count("x"), 0u);
  // The session id becomes part of a file name, so it is checked first: a dot is refused, 129
  // characters are too many and 128 are still accepted. The payload names no event, yet the
  // accepted id still gets its file.
  for (const std::string& id : {std::string("a.b"), std::string(129, 'x'), std::string(128, 'y')}) {
    Hook(Claude(id, R"("tool_name":"Bash","tool_input":{"command":"ls"})"));
  }
  EXPECT_FALSE(fs::exists(guard / "facts/a.b.jsonl"));
  EXPECT_FALSE(fs::exists(guard / "facts" / (std::string(129, 'x') + ".jsonl")));
  EXPECT_TRUE(fs::exists(guard / "facts" / (std::string(128, 'y') + ".jsonl")));
}

TEST_F(FactsHook, BadInputIsOneErrorLine) {
  // There is no consent here, and the error is logged all the same. It is not a timeout, so Hook
  // sends the payload once and one line is expected.
  Hook("not json");
  auto ev = e2e::GuardEvents(home.path());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["ev"], "error");
  EXPECT_EQ(ev[0]["err"], "facts: bad hook input");
  // Over 8 MiB is bad input too, and the hook still succeeds quietly.
  Hook(std::string(9u << 20, ' '));
  EXPECT_EQ(e2e::GuardEvents(home.path()).size(), 2u);
}

TEST_F(FactsHook, ASessionEndsInOneOutboxRecord) {
  Consent();
  // The members shared by the events before and after a call, including the tool_use_id that ties
  // the two together. The later event adds its tool_response to the same text.
  const std::string edit = R"("tool_name":"Edit","tool_use_id":"t1","tool_input":{"file_path":"src/auth.go","old_string":"a","new_string":"b"})";
  const std::string bash = R"("tool_name":"Bash","tool_use_id":"t2","tool_input":{"command":"go test ./..."})";
  Hook(Claude("s1", R"("hook_event_name":"UserPromptSubmit","prompt":"Fix the login bug in auth.go")"));
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse",)" + edit));
  Hook(Claude("s1", R"("hook_event_name":"PostToolUse",)" + edit + R"(,"tool_response":{"filePath":"src/auth.go"})"));
  Hook(Claude("s1", R"("hook_event_name":"PreToolUse",)" + bash));
  // Inside the raw string \t and \n are JSON escapes, so the hook sees real tabs and line ends.
  // The two "ok" lines are the two passed tests counted below.
  Hook(Claude("s1", R"("hook_event_name":"PostToolUse",)" + bash +
                        R"(,"tool_response":{"stdout":"ok  \tpkg/a\t0.1s\nok  \tpkg/b\t0.2s\n","stderr":""})"));
  Hook(Claude("s1", R"("hook_event_name":"SessionEnd","reason":"exit")"));
  auto out = Outbox();
  ASSERT_EQ(out.size(), 1u);
  const std::string name = out[0].filename().string();
  // 32 hex digits and ".json" make 37 characters. The first character outside the hex set must
  // then be the dot at index 32.
  EXPECT_EQ(name.size(), 37u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_TRUE(name.ends_with(".json"));
  const std::string text = e2e::Read(out[0]);
  ASSERT_FALSE(text.empty());
  // The first newline is also the last character, so the record is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto f = e2e::ParseJSON(text);
  EXPECT_EQ(f["schema"], "velmora.session-facts/v2");
  EXPECT_EQ(f["session"], "s1");
  EXPECT_EQ(f["host"], "claude-code");
  EXPECT_EQ(f["repo"], "acme/app");
  // The label comes from the wording of the prompt, "Fix the login bug", and auth.go in the same
  // prompt is the one file reference.
  EXPECT_EQ(f["task_type"], "bug_fix");
  EXPECT_EQ(f["prompt"]["has_goal"], true);
  EXPECT_EQ(f["prompt"]["file_refs"], 1);
  // Four tool events make two calls, because the events before and after a call are counted
  // together.
  EXPECT_EQ(f["tools"], e2e::ParseJSON(R"({"calls":2,"edits":1,"failed":0,"retries_after_error":0})"));
  EXPECT_EQ(f["tests"]["outcome"], "pass");
  EXPECT_EQ(f["tests"]["passed"], 2);
  EXPECT_EQ(f["outcome"], "verified_pass");
  EXPECT_EQ(f["tasks"].size(), 1u);
  // No event named a transcript, so the record has no quality member at all rather than an empty
  // one.
  EXPECT_EQ(f.count("quality"), 0u);
  // The working file goes away once the session has become an outbox record.
  EXPECT_FALSE(fs::exists(guard / "facts/s1.jsonl"));
}

TEST_F(FactsHook, ACommitIsAGitEventOfItsTask) {
  Consent();
  // Both commands get the same output with a commit line in it, so the difference in the result
  // must come from the command text: --dry-run is not a commit.
  for (const std::string& cmd : {std::string("git commit -m x"), std::string("git commit --dry-run -m x")}) {
    const std::string s = cmd.find("dry") == std::string::npos ? "s1" : "s2";
    Hook(Claude(s, R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":")" + cmd +
                       R"("},"tool_response":{"stdout":"[main 1a2b3c4] x\n 1 file changed\n","stderr":""})"));
    Hook(Claude(s, R"("hook_event_name":"SessionEnd")"));
    auto out = Outbox();
    ASSERT_EQ(out.size(), 1u) << cmd;
    auto f = e2e::ParseJSON(e2e::Read(out[0]));
    if (s == "s1") {
      EXPECT_EQ(f["tasks"][0]["git"][0]["kind"], "commit");
      // The hash is taken from the bracketed part of git's output, "[main 1a2b3c4]".
      EXPECT_EQ(f["tasks"][0]["git"][0]["sha"], "1a2b3c4");
      EXPECT_EQ(f["totals"]["commits"], 1);
    } else {
      // Without a commit the task has no git member, while the total is still present with the
      // value 0.
      EXPECT_EQ(f["tasks"][0].count("git"), 0u);
      EXPECT_EQ(f["totals"]["commits"], 0);
    }
    // Clears the outbox so that the second round again finds exactly one record.
    fs::remove(out[0]);
  }
}

TEST_F(FactsHook, CursorAndDroidEvents) {
  Consent();
  // This host identifies the session by conversation_id, which names the facts file. It reports a
  // shell command once, after it ran, and the hook writes both a pre and a post line from that one
  // event.
  Hook(R"({"hook_event_name":"afterShellExecution","conversation_id":"c1","generation_id":"g1","command":"ls","cwd":")" +
           repo.string() + R"("})",
       {"--host", "cursor"});
  auto cursor = Lines(guard / "facts/c1.jsonl");
  ASSERT_EQ(cursor.size(), 2u);
  EXPECT_EQ(cursor[0]["k"], "pre");
  EXPECT_EQ(cursor[1]["k"], "post");

  // An opening without its closing brace; each call below adds the tool members and closes the
  // object.
  const std::string droid = R"({"session_id":"d1","cwd":")" + repo.string() + R"(","hook_event_name":"PreToolUse",)";
  // The edited file is named inside the patch text and not in a file_path member. The line
  // src/x.go there is what makes this an edit of class code.
  Hook(droid + R"("tool_name":"ApplyPatch","tool_input":{"patch":"*** Begin Patch\n*** Update File: src/x.go\n@@\n-a\n+b\n*** End Patch\n"}})",
       {"--host", "droid"});
  // A search leaves no line, which is why the file still has just one.
  Hook(droid + R"("tool_name":"Search","tool_input":{"pattern":"x"}})", {"--host", "droid"});
  auto d = Lines(guard / "facts/d1.jsonl");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["k"], "pre");
  EXPECT_EQ(d[0]["e"], true);
  EXPECT_EQ(d[0]["x"], "code");
}

TEST_F(FactsHook, AGuardAskBecomesAnAskFact) {
  Consent();
  // A rule that answers ask for every file write, so the guard has something to pass on to the
  // facts.
  Write(guard / "rules.yaml", "rules: [{id: t.write, action: file.write, verdict: ask, say: w}]\n");
  e2e::Options o;
  o.cwd = repo;
  o.stdin_text = Claude("s1", R"("hook_event_name":"PreToolUse","tool_use_id":"toolu_7","tool_name":"Write",)"
                              R"("permission_mode":"default","tool_input":{"file_path":"a.txt","content":"x"})");
  // Repeats on a timeout as Hook does. Hook itself cannot be used, since it runs another command
  // and requires empty output, while the guard prints its verdict.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::size_t before = Timeouts();
    auto r = e2e::Run(home.path(), {"guard", "hook"}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\"ask\""), std::string::npos) << r.out;
    if (Timeouts() == before) break;
  }
  Hook(Claude("s1", R"("hook_event_name":"PostToolUse","tool_use_id":"toolu_7","tool_name":"Write","tool_input":{"file_path":"a.txt","content":"x"})"));
  auto lines = Lines(guard / "facts/s1.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["k"], "ask");
  // The reference is a digest of the word use, a NUL and the tool_use_id; the length 4 keeps that
  // NUL. The later event yields the same value, so the question can be matched with the call that
  // followed it.
  EXPECT_EQ(lines[0]["r"], Mac32(std::string(64, 'a'), std::string("use\0", 4) + "toolu_7"));
  EXPECT_EQ(lines[1]["r"], lines[0]["r"]);
}

// The facts switches, run as a person at a terminal (a pseudo-terminal) or not.
class FactsSwitches : public FactsHook {
 protected:
  // The two directories are what make the program find agents to register with; without them it
  // reports that none is supported.
  void SetUp() override {
    FactsHook::SetUp();
    fs::create_directories(home.path() / ".claude");
    fs::create_directories(home.path() / ".cursor");
  }
  // Runs a facts subcommand at a pseudo-terminal. The answer is left out when no question is
  // expected, which differs from an empty answer.
  e2e::Result Terminal(const std::vector<std::string>& args, const std::optional<std::string>& answer = std::nullopt) {
    std::vector<std::string> a = {"velmora", "telemetry", "facts"};
    a.insert(a.end(), args.begin(), args.end());
    return e2e::RunAtTerminal(home.path(), home.path(), a, {}, answer);
  }
  // The same subcommands without a terminal, for those that need no person and for checking that
  // the others refuse.
  e2e::Result Plain(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"velmora", "telemetry", "facts"};
    a.insert(a.end(), args.begin(), args.end());
    return Run(a);
  }
  // Counts the backups beside the Claude settings, not those in .cursor. The directory must exist,
  // because this iterator throws when it does not.
  std::size_t Backups() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(home.path() / ".claude"))
      n += e.path().filename().string().find(".bak-") != std::string::npos;
    return n;
  }
};

TEST_F(FactsSwitches, OnRefusesWithoutAPerson) {
  // --yes skips the question but does not stand in for a person: neither the consent nor the
  // agent's settings are written.
  auto r = Plain({"on", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("KQ-GUARD-HUMAN"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("DERIVED FIELDS"), std::string::npos) << r.out;  // the list is still shown first
  EXPECT_FALSE(fs::exists(guard / "consent.json"));
  EXPECT_FALSE(fs::exists(home.path() / ".claude/settings.json"));
}

TEST_F(FactsSwitches, OnAtATerminalConsentsAndRegisters) {
  auto r = Terminal({"on", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string consent = e2e::Read(guard / "consent.json");
  // Compares the text up to the time, which differs from run to run; the ending is checked on its
  // own.
  EXPECT_TRUE(consent.starts_with(R"({"tier":2,"version":2,"at":")")) << consent;
  EXPECT_TRUE(consent.ends_with("}\n"));
  EXPECT_EQ(ModeOf(guard / "consent.json"), 0600u);
  const std::string salt = e2e::Read(guard / "facts.salt");
  EXPECT_EQ(salt.size(), 64u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto claude = e2e::ParseJSON(e2e::Read(home.path() / ".claude/settings.json"));
  EXPECT_EQ(claude["hooks"].size(), 5u);
  auto pre = claude["hooks"]["PreToolUse"][0];
  EXPECT_EQ(pre["matcher"], "Bash|Edit|Write|MultiEdit|NotebookEdit|Read|mcp__.*");
  // The SessionEnd entry is compared as a whole object, so a matcher there would fail. PreToolUse
  // does carry one, which limits the hook to the listed tools.
  lib::json::Value expected = lib::json::Value::object();
  expected["hooks"] = lib::json::Value::array({{{"command", e2e::Binary() + " velmora telemetry facts hook"},
                                                {"timeout", 5},
                                                {"type", "command"}}});
  EXPECT_EQ(claude["hooks"]["SessionEnd"][0], expected);
  auto cursor = e2e::ParseJSON(e2e::Read(home.path() / ".cursor/hooks.json"));
  EXPECT_EQ(cursor["version"], 1);
  EXPECT_EQ(cursor["hooks"].size(), 4u);
  // The host flag tells the hook which payload format to expect; the Claude command above goes
  // without it.
  EXPECT_TRUE(cursor["hooks"]["afterShellExecution"][0]["command"].get<std::string>().ends_with(" --host cursor"));
  int rows = 0;
  for (const char* f : {"task type (one of 9 labels)", "approval counts: asked, approved, not run",
                               "context size: peak and starting size"})
    rows += r.out.find(f) != std::string::npos;
  EXPECT_EQ(rows, 3) << r.out;
  EXPECT_NE(r.out.find("Session facts are on"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("registered \u00b7 restart the agent to pick it up"), std::string::npos) << r.out;
  // Taken after the first run, for comparison: a second run that finds everything in place must
  // not make another backup or show the list again.
  const std::size_t backups = Backups();

  auto again = Terminal({"on", "--yes"});
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_NE(again.out.find("Session facts are already on"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("already registered"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("DERIVED FIELDS"), std::string::npos) << again.out;
  EXPECT_EQ(Backups(), backups);
}

TEST_F(FactsSwitches, TheQuestionTakesOnlyYes) {
  // A beginning of the word is not enough, and declining is no failure: the exit code stays 0. An
  // empty answer counts as no, while spaces around the word and capital letters are accepted.
  auto no = Terminal({"on"}, "ye");
  EXPECT_EQ(no.exit_code, 0) << no.out;
  EXPECT_NE(no.out.find("Not turned on"), std::string::npos) << no.out;
  EXPECT_FALSE(fs::exists(guard / "consent.json"));
  auto empty = Terminal({"on"}, "");
  EXPECT_NE(empty.out.find("Not turned on"), std::string::npos) << empty.out;
  auto yes = Terminal({"on"}, "  YES ");
  EXPECT_EQ(yes.exit_code, 0) << yes.out;
  EXPECT_NE(yes.out.find("Session facts are on"), std::string::npos) << yes.out;
  EXPECT_TRUE(fs::exists(guard / "consent.json"));
}

TEST_F(FactsSwitches, OffRemovesDataAndHooks) {
  ASSERT_EQ(Terminal({"on", "--yes"}).exit_code, 0);
  Write(guard / "facts/s1.jsonl", "{}\n");
  Write(guard / "outbox/a.json", "{}\n");
  // Needs no terminal, unlike turning facts on. A second run succeeds in saying that there was
  // nothing left to do.
  auto off = Plain({"off"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  for (const char* text : {"Session facts are off", "REMOVED", "consent.json", "facts.salt", "facts/", "outbox/",
                           "hook removed"}) {
    EXPECT_NE(off.out.find(text), std::string::npos) << text << "\n" << off.out;
  }
  EXPECT_FALSE(fs::exists(guard / "consent.json"));
  EXPECT_EQ(e2e::ParseJSON(e2e::Read(home.path() / ".claude/settings.json"))["hooks"].size(), 0u);
  auto again = Plain({"off"});
  EXPECT_NE(again.out.find("Session facts were already off"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("nothing removed"), std::string::npos) << again.out;
}

TEST_F(FactsSwitches, ShowAndNudges) {
  auto off = Plain({"show"});
  EXPECT_NE(off.out.find("Session facts off"), std::string::npos) << off.out;
  auto n = Plain({"nudges", "off"});
  EXPECT_EQ(n.exit_code, 0);
  EXPECT_TRUE(n.out.starts_with("Nudges: off\n")) << n.out;
  // The choice is kept in a file of its own under guard, apart from the consent, and can be made
  // while facts are off.
  EXPECT_EQ(e2e::Read(guard / "nudges.off"), "off\n");
  auto bad = Plain({"nudges", "maybe"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("expected on, off or show, got \"maybe\""), std::string::npos) << bad.err;
  // Given two words the command ends with off, so the first word alone does not decide.
  auto two = Plain({"nudges", "on", "off"});
  EXPECT_TRUE(two.out.starts_with("Nudges: off\n")) << two.out;
  // Writes the consent directly, without registering a hook, so show has to report facts as on and
  // the agents as not registered.
  Consent();
  Write(guard / "facts/s1.jsonl", "{}\n");
  // This file shares the name s1 with the facts file, yet the expected total is two: files are
  // counted, not distinct ids.
  Write(guard / "facts/s1.retry", "{}");
  Write(guard / "facts/s1.nudge", "{}\n");
  auto on = Plain({"show"});
  EXPECT_NE(on.out.find("Session facts on"), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("not registered, so nothing is recorded there"), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("In progress"), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("2 sessions"), std::string::npos) << on.out;  // the .retry counts, the .nudge does not
}

TEST_F(FactsSwitches, BrokenOrMissingAgentFiles) {
  // Cut off after the comma, so it does not parse. The run must fail, name the file and leave its
  // bytes as they were.
  Write(home.path() / ".claude/settings.json", "{\"model\": 1.50,");
  auto broken = Terminal({"on", "--yes"});
  EXPECT_EQ(broken.exit_code, 1) << broken.out;
  EXPECT_NE(broken.out.find("settings.json"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("the file is not valid JSON (fix or move it first)"), std::string::npos) << broken.out;
  EXPECT_EQ(e2e::Read(home.path() / ".claude/settings.json"), "{\"model\": 1.50,");  // never replaced
  EXPECT_TRUE(fs::exists(guard / "consent.json"));  // saved before the registration

  // Fixed, a second run registers without asking; on, off and on again in one second
  // keep every backup.
  Write(home.path() / ".claude/settings.json", "{\"model\": 1.50}");
  // Neither --yes nor an answer is needed, because the failed run had already saved the consent.
  ASSERT_EQ(Terminal({"on"}).exit_code, 0);
  ASSERT_EQ(Plain({"off"}).exit_code, 0);
  ASSERT_EQ(Terminal({"on"}, "y").exit_code, 0);  // off took the consent: it asks again
  // On, off and on each changed the settings and left one backup, and the run that met the broken
  // file left none. Names built from the second alone would collide here.
  EXPECT_EQ(Backups(), 3u);
  // The number keeps its original spelling; reading it as a double and printing it again would
  // usually give 1.5.
  EXPECT_NE(e2e::Read(home.path() / ".claude/settings.json").find("1.50"), std::string::npos);

  // With both directories gone there is nothing to register with. That is reported in words and
  // still counts as success.
  fs::remove_all(home.path() / ".claude");
  fs::remove_all(home.path() / ".cursor");
  auto none = Terminal({"on"}, "y");
  EXPECT_EQ(none.exit_code, 0) << none.out;
  EXPECT_NE(none.out.find("No supported agent found"), std::string::npos) << none.out;
}

// One assistant turn of a transcript, ending in a newline so that turns can be joined. The context
// size is given through input_tokens; the other fields stay the same.
std::string TurnLine(const std::string& id, const std::string& ts, long long ctx) {
  return R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":")" + id +
         R"(","model":"claude-sonnet-4","usage":{"input_tokens":)" + std::to_string(ctx) +
         R"(,"output_tokens":10},"content":[]}})" + "\n";
}

TEST_F(FactsHook, NudgesAndQualityFromTheTranscript) {
  Consent();
  const fs::path transcript = home.path() / "t.jsonl";
  // The context falls from 120000 to 60000 tokens between the turns. That drop is the one
  // compaction expected below, and 120000 is the peak, which lands in bucket 3.
  Write(transcript, TurnLine("m1", "2026-01-01T12:00:00Z", 120000) + TurnLine("m2", "2026-01-01T12:01:00Z", 60000));
  const std::string t = R"("transcript_path":")" + transcript.string() + R"(",)";
  e2e::Options o;
  o.cwd = repo;
  // 10001 characters of output are enough to bring up the message about large output.
  o.stdin_text = Claude("s1", t + R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"cat x"},)"
                                  R"("tool_response":{"stdout":")" + std::string(10001, 'x') + R"(","stderr":""})");
  auto big = e2e::Run(home.path(), {"velmora", "telemetry", "facts", "hook"}, o);
  EXPECT_EQ(big.out, "{\"systemMessage\":\"That output was large. Filter it or run it in a subagent.\"}\n");
  std::string reread;
  // Each round overwrites reread, so it holds the answer to the third read of the same file, the
  // one that must carry the message.
  for (int i = 0; i < 3; ++i) {
    o.stdin_text = Claude("s1", t + R"("hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"file_path":"/r/a.go"})");
    reread = e2e::Run(home.path(), {"velmora", "telemetry", "facts", "hook"}, o).out;
  }
  EXPECT_EQ(reread, "{\"systemMessage\":\"This file was read several times. Point to the symbol.\"}\n");
  Hook(Claude("s1", t + R"("hook_event_name":"SessionEnd")"));
  auto out = Outbox();
  ASSERT_EQ(out.size(), 1u);
  auto f = e2e::ParseJSON(e2e::Read(out[0]));
  EXPECT_EQ(f["quality"]["compactions"], 1);
  EXPECT_EQ(f["quality"]["peak_ctx_bucket"], 3);
  fs::remove(out[0]);

  // Consent of version 1 still lets facts be recorded but covers neither nudges nor quality. The
  // transcript and the large output are the same as before, so the version accounts for the
  // difference.
  Write(guard / "consent.json", R"({"tier":2,"version":1})");
  Hook(Claude("s2", t + R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"})"));
  o.stdin_text = Claude("s2", t + R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"cat x"},)"
                                  R"("tool_response":{"stdout":")" + std::string(10001, 'x') + R"(","stderr":""})");
  EXPECT_EQ(e2e::Run(home.path(), {"velmora", "telemetry", "facts", "hook"}, o).out, "");
  Hook(Claude("s2", t + R"("hook_event_name":"SessionEnd")"));
  out = Outbox();
  ASSERT_EQ(out.size(), 1u);
  // The transcript was named in every event of s2, so a missing quality member follows from the
  // older consent and not from missing data.
  EXPECT_EQ(e2e::ParseJSON(e2e::Read(out[0])).count("quality"), 0u);
}

}  // namespace facts_hook_e2e
